// `sudo -E galyx-updater-cli update` keeps the technician's HOME and XDG_*:
// run as root with them, the real console updater keeps its work folder,
// lock, log and history in root's own home from the password database, says
// so in the log, and creates or changes nothing in the technician's home
// (which has no ~/.local yet). A throwaway account plays the technician.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/TempFolder.h"

#ifndef GALYX_CLI_PROGRAM
#error "the console updater's path is set by the build"
#endif

namespace galyx::test {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Every path below `root` with its owner, mode, size and time of change.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        all[it->path().string()] = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                                   std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec);
    }
    struct stat top {};
    ::lstat(root.c_str(), &top);
    all[root.string()] = std::to_string(top.st_uid) + " " + std::to_string(top.st_mode);
    return all;
}

// A user account for the test's length, with an empty home of its own.
class ThrowawayAccount {
public:
    explicit ThrowawayAccount(const fs::path& home) : home_(home) {
        name_ = "galyxt" + std::to_string(::getpid() % 100000);
        created_ = std::system(("useradd --no-create-home --home-dir " + Quoted(home.string()) +
                                " --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1")
                                   .c_str()) == 0;
        if (!created_) return;
        const passwd* entry = ::getpwnam(name_.c_str());
        created_ = entry != nullptr;
        if (!created_) return;
        uid_ = entry->pw_uid;
        fs::create_directories(home);
        ::chown(home.c_str(), entry->pw_uid, entry->pw_gid);
        ::chmod(home.c_str(), 0755);
    }
    ~ThrowawayAccount() {
        if (created_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    bool created() const { return created_; }
    uid_t uid() const { return uid_; }

private:
    fs::path home_;
    std::string name_;
    bool created_ = false;
    uid_t uid_ = 0;
};

// What the run may create in root's home, removed again when it was not there before.
class RootsFiles {
public:
    explicit RootsFiles(const fs::path& home) {
        for (const fs::path& p : {home / ".local", home / ".local" / "share", home / ".local" / "state",
                                  home / ".local" / "share" / "gaLyxUpdate.lock",
                                  home / ".local" / "state" / "gaLyxUpdate.log",
                                  home / ".local" / "state" / "gaLyxUpdate-history.jsonl"})
            if (!fs::exists(fs::symlink_status(p))) absent_.push_back(p);
    }
    ~RootsFiles() {
        std::error_code ec;
        for (auto it = absent_.rbegin(); it != absent_.rend(); ++it) {
            if (fs::is_directory(fs::symlink_status(*it, ec)))
                fs::remove(*it, ec);  // only when empty: it may hold what others put there since
            else
                fs::remove(*it, ec);
        }
    }

private:
    std::vector<fs::path> absent_;
};

struct SudoCase {
    const char* what;
    bool xdgInTheUsersHome;  // XDG_DATA_HOME and XDG_STATE_HOME set into it as well
};

TEST(SudoKeepingTheEnvironment, RootsOwnHomeIsUsedAndTheUsersHomeIsLeftAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the updater as root (the CI runs as root); this is uid " << ::geteuid();
    if (std::system("command -v useradd >/dev/null 2>&1 && command -v userdel >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "useradd and userdel are needed for a throwaway account";
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const fs::path rootsHome = root->pw_dir;
    const fs::path rootsLog = rootsHome / ".local" / "state" / "gaLyxUpdate.log";

    for (const SudoCase& c : {SudoCase{"HOME only", false}, SudoCase{"HOME and XDG_*", true}}) {
        SCOPED_TRACE(c.what);
        TempFolder temp("galyx-sudo-");
        ::chmod(temp.path().c_str(), 0755);
        const fs::path home = temp.path() / "home";
        ThrowawayAccount user(home);
        if (!user.created()) GTEST_SKIP() << "useradd refused the throwaway account";
        const RootsFiles cleanup(rootsHome);
        const auto homeBefore = Snapshot(home);
        const std::string logBefore = ReadText(rootsLog);

        std::string command = "env -u XDG_DATA_HOME -u XDG_STATE_HOME HOME=" + Quoted(home.string());
        if (c.xdgInTheUsersHome)
            command += " XDG_DATA_HOME=" + Quoted((home / ".local" / "share").string()) +
                       " XDG_STATE_HOME=" + Quoted((home / ".local" / "state").string());
        const fs::path output = temp.path() / "output.txt";
        command += " " + Quoted(GALYX_CLI_PROGRAM) + " update >" + Quoted(output.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << ReadText(output);
        // No instrument here: nothing to update (2); never "cannot start" (3).
        EXPECT_EQ(WEXITSTATUS(status), 2) << ReadText(output);

        EXPECT_EQ(Snapshot(home), homeBefore) << "the technician's home was changed";
        EXPECT_FALSE(fs::exists(home / ".local")) << "folders were made in the technician's home";

        const std::string logged = ReadText(rootsLog);
        ASSERT_GT(logged.size(), logBefore.size()) << "nothing was logged in root's own home " << rootsLog;
        const std::string run = logged.substr(logBefore.size());
        EXPECT_NE(run.find("galyx-updater-cli "), std::string::npos) << run;
        EXPECT_NE(run.find("belongs to another user (uid " + std::to_string(user.uid()) + ")"),
                  std::string::npos)
            << run;
        EXPECT_NE(run.find("running as root, the updater keeps its files in root's own home " +
                           rootsHome.string() + " instead"),
                  std::string::npos)
            << run;
        EXPECT_TRUE(fs::exists(rootsHome / ".local" / "share" / "gaLyxUpdate.lock"));
        struct stat st {};
        ASSERT_EQ(::stat((rootsHome / ".local" / "share").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

}  // namespace
}  // namespace galyx::test
