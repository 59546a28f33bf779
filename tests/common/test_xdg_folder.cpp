// The XDG base directories, and root with another user's HOME or XDG_*
// folders (sudo -E keeps them): root's own home from the password database
// is taken instead, and the note for the log says so.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/linux/XdgFolder.h"
#include "support/TempFolder.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;

// Checks which folder XdgFolder picks and what it writes into the caller's note, while Environment
// objects hold HOME and XDG_DATA_HOME at chosen values. One test follows the ordinary rule inside
// a temporary home. The other needs root: it gives a home to this uid and expects root's own home
// in its place. The temporary folder is declared before the Environment objects, so the variables
// are restored before the folder they name is removed.
constexpr uid_t kOtherUser = 64123;

// Sets or clears an environment variable for the test's length.
class Environment {
public:
    // The old value is copied first, since setenv and unsetenv may invalidate what getenv
    // returned. No value unsets the variable, which is not the same as setting it to an empty
    // string. The name is kept as a pointer and must outlive the object; the callers pass
    // literals.
    Environment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Environment() {
        if (before_)
            ::setenv(name_, before_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set before; the destructor then unsets it again.
    std::optional<std::string> before_;
};

// Takes the home from the entry of uid 0 instead of assuming a path; without an entry the result
// is empty.
fs::path RootsHome() {
    const passwd* entry = ::getpwuid(0);
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path();
}

TEST(XdgFolder, TheVariableWhenAbsoluteElseBelowHome) {
    test::TempFolder temp("galyx-xdg-");
    const Environment home("HOME", temp.path().string());
    {
        const Environment xdg("XDG_DATA_HOME", (temp.path() / "data").string());
        std::string note = "untouched";
        EXPECT_EQ(XdgFolder("XDG_DATA_HOME", fs::path(".local") / "share", &note), temp.path() / "data");
        // The note is written only when a folder is set aside, so the caller's text survives here.
        EXPECT_EQ(note, "untouched");
    }
    const Environment relative("XDG_DATA_HOME", std::string("relative/ignored"));
    EXPECT_EQ(XdgFolder("XDG_DATA_HOME", fs::path(".local") / "share"), temp.path() / ".local" / "share");
}

struct ForeignCase {
    const char* what;
    bool homeIsForeign;                 // HOME belongs to another user
    std::optional<std::string> xdgBelowHome;  // XDG_DATA_HOME, below that HOME
    const char* noteHolds;
};

TEST(XdgFolder, RunAsRootAnotherUsersFolderGivesWayToRootsOwnHome) {
    // The chown calls below need root as well.
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's; this test runs as uid " << ::geteuid();
    const ForeignCase cases[] = {
        {"HOME of another user (sudo -E)", true, std::nullopt, "$HOME is "},
        {"XDG_DATA_HOME in another user's home", true, std::string(".local/share"), "$XDG_DATA_HOME is "},
        {"XDG_DATA_HOME not yet made, in another user's home", true, std::string("not/yet"), "$XDG_DATA_HOME is "},
    };
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder temp("galyx-xdg-");
        const fs::path tech = temp.path() / "home" / "tech";
        fs::create_directories(tech);
        ASSERT_EQ(::chown(tech.c_str(), kOtherUser, kOtherUser), 0);
        // Created as root, these folders must be handed over to count as the other user's. In the
        // "not/yet" case nothing is created, so the owner can only be told from an existing folder
        // further up.
        if (c.xdgBelowHome && std::string(*c.xdgBelowHome) == ".local/share") {
            fs::create_directories(tech / ".local" / "share");
            ::chown((tech / ".local").c_str(), kOtherUser, kOtherUser);
            ::chown((tech / ".local" / "share").c_str(), kOtherUser, kOtherUser);
        }
        const Environment home("HOME", tech.string());
        const Environment xdg("XDG_DATA_HOME",
                              c.xdgBelowHome ? std::optional<std::string>((tech / *c.xdgBelowHome).string())
                                             : std::nullopt);
        std::string note;
        const fs::path folder = XdgFolder("XDG_DATA_HOME", fs::path(".local") / "share", &note);
        EXPECT_EQ(folder, RootsHome() / ".local" / "share");
        EXPECT_NE(note.find(c.noteHolds), std::string::npos) << note;
        EXPECT_NE(note.find("belongs to another user (uid 64123)"), std::string::npos) << note;
        EXPECT_NE(note.find("root's own home " + RootsHome().string()), std::string::npos) << note;
    }

    // Root's own folders, wherever HOME points: no note.
    test::TempFolder temp("galyx-xdg-");
    const Environment home("HOME", temp.path().string());
    const Environment xdg("XDG_DATA_HOME", std::nullopt);
    std::string note;
    EXPECT_EQ(XdgFolder("XDG_DATA_HOME", fs::path(".local") / "share", &note), temp.path() / ".local" / "share");
    EXPECT_EQ(note, "");
}

}  // namespace
}  // namespace galyx
