// What a hostile local process or a careless administrator leaves at the
// names of the updater's own files (the work folder, the instance lock, the
// log, the history): links to elsewhere, dangling links, FIFOs, folders,
// files of another user. None of them is followed, waited on or written
// through; the work folder and the lock are refused with "Cannot extract
// update files" and the log says why; the log and the history are simply
// not written. And whatever the umask, what the updater makes is its
// owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/CgaLyxUpdaterDlg.h"
#include "bundle/AppDataFolder.h"
#include "common/PrivateFile.h"
#include "common/Texts.h"
#include "history/History.h"
#include "log/RunLog.h"
#include "support/FakeWindowHost.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"
#include "usb/DeviceBus.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "the sample bundle path is set by the build"
#endif

namespace galyx::test {
namespace {

namespace fs = std::filesystem;

// Another user's id, for files that must not be taken for the updater's.
constexpr uid_t kOtherUser = 64123;

class NoDevices final : public IDeviceBus {
public:
    bool ListDevices(DeviceKind, std::vector<BusDevice>& out) override {
        out.clear();
        return true;
    }
    std::unique_ptr<IDeviceHandle> Open(const std::string&, OpenAccess, OpenShare, OpenError*) override {
        return nullptr;
    }
};

class NoTicks final : public ITickSource {
public:
    std::uint32_t GetTickCount() override { return 0; }
};

enum class Target { WorkFolder, Lock, Log, History };
enum class Plant {
    LinkToFile,      // a symbolic link to a file elsewhere
    LinkToFolder,    // a symbolic link to a folder elsewhere
    DanglingLink,    // a link to a name that does not exist (as root: /etc/nologin)
    Fifo,            // a named pipe nobody reads
    Folder,          // a folder where a file belongs
    PlainFile,       // a file where a folder belongs
    HardLink,        // a second name of a file elsewhere
    OtherUsersFile,  // a regular file that belongs to another user
    OtherUsersFolder,
};

struct PlantCase {
    std::string name;
    Target target;
    Plant plant;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

// Every path below `root` with its kind and contents, links as links.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        const fs::file_status st = fs::symlink_status(it->path());
        if (fs::is_symlink(st))
            all[rel] = "link to " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            all[rel] = "folder";
        else if (fs::is_regular_file(st))
            all[rel] = ReadText(it->path());
        else
            all[rel] = "special";
    }
    return all;
}

class PlantedFiles : public ::testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override {
        appData = temp.path() / "share";
        state = temp.path() / "state";
        outside = temp.path() / "outside";
        fs::create_directories(appData);
        fs::create_directories(state);
        fs::create_directories(outside / "folder");
        std::ofstream(outside / "keep.txt") << "someone else's file\n";
        std::ofstream(outside / "folder" / "inner.txt") << "someone else's folder\n";
        archive = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    }

    fs::path PathOf(Target t) const {
        switch (t) {
            case Target::WorkFolder: return appData / texts::kWorkFolderName;
            case Target::Lock: return appData / texts::kLockFileName;
            case Target::Log: return state / "gaLyxUpdate.log";
            case Target::History: return state / "gaLyxUpdate-history.jsonl";
        }
        return {};
    }

    // Leaves `plant` at `at`; false when this system does not allow it.
    bool Leave(Plant plant, const fs::path& at) {
        switch (plant) {
            case Plant::LinkToFile: fs::create_symlink(outside / "keep.txt", at); return true;
            case Plant::LinkToFolder: fs::create_directory_symlink(outside / "folder", at); return true;
            case Plant::DanglingLink: fs::create_symlink(outside / "nologin", at); return true;
            case Plant::Fifo: return ::mkfifo(at.c_str(), 0666) == 0;
            case Plant::Folder: return fs::create_directory(at);
            case Plant::PlainFile: std::ofstream(at) << "a file\n"; return true;
            case Plant::HardLink: fs::create_hard_link(outside / "keep.txt", at); return true;
            case Plant::OtherUsersFile:
                std::ofstream(at) << "another user's file\n";
                return ::chown(at.c_str(), kOtherUser, kOtherUser) == 0;
            case Plant::OtherUsersFolder:
                fs::create_directory(at);
                return ::chown(at.c_str(), kOtherUser, kOtherUser) == 0;
        }
        return false;
    }

    // The window's start with its log beside `state`: false after "Cannot
    // extract update files".
    bool StartWindow(RunLog& log) {
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &ticks;
        platform.bus = &bus;
        platform.archive = archive;
        platform.appDataFolder = appData;
        platform.log = &log;
        CgaLyxUpdaterDlg dialog(platform);
        const bool started = dialog.OnInitDialog();
        dialog.OnDestroy();
        return started;
    }

    TempFolder temp{"galyx-planted-"};
    fs::path appData, state, outside;
    std::vector<std::uint8_t> archive;
    FakeWindowHost host;
    NoDevices bus;
    NoTicks ticks;
};

HistoryRecord Record() {
    HistoryRecord r;
    r.program = "galyx-updater";
    r.bundle = "1.62";
    r.result = "updated";
    return r;
}

TEST_P(PlantedFiles, IsNeitherFollowedNorWaitedOnNorWrittenThrough) {
    const PlantCase& c = GetParam();
    const fs::path at = PathOf(c.target);
    if (!Leave(c.plant, at)) GTEST_SKIP() << "this system does not let the test leave it (chown needs root)";
    const auto outsideBefore = Snapshot(outside);
    const fs::file_status plantedBefore = fs::symlink_status(at);

    switch (c.target) {
        case Target::WorkFolder:
        case Target::Lock: {
            RunLog log(state / "gaLyxUpdate.log");
            EXPECT_FALSE(StartWindow(log));
            ASSERT_EQ(host.boxes.size(), 1u);
            EXPECT_EQ(host.boxes[0].text, texts::kCannotExtract);
            // The log says why, naming the file; never "another updater is running".
            const std::string logged = ReadText(log.File());
            EXPECT_NE(logged.find(DisplayPath(at)), std::string::npos) << logged;
            EXPECT_EQ(logged.find(InstanceLock::kAnotherUpdaterRuns), std::string::npos) << logged;
            break;
        }
        case Target::Log: {
            RunLog log(at);
            log.Write("a line that must not land anywhere");
            EXPECT_NE(log.Problem(), "");
            EXPECT_NE(log.Problem().find(DisplayPath(at)), std::string::npos) << log.Problem();
            break;
        }
        case Target::History: {
            std::string why;
            EXPECT_FALSE(AppendHistory(at, Record(), &why));
            EXPECT_NE(why, "");
            break;
        }
    }

    EXPECT_EQ(Snapshot(outside), outsideBefore) << "something outside was written or removed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nologin"))) << "a dangling link's target was created";
    EXPECT_EQ(fs::symlink_status(at).type(), plantedBefore.type()) << "what was left there is still there";
}

std::vector<PlantCase> Cases() {
    std::vector<PlantCase> cases = {
        {"WorkFolderLinkToAFolder", Target::WorkFolder, Plant::LinkToFolder},
        {"WorkFolderDanglingLink", Target::WorkFolder, Plant::DanglingLink},
        {"WorkFolderLinkToAFile", Target::WorkFolder, Plant::LinkToFile},
        {"WorkFolderIsAFile", Target::WorkFolder, Plant::PlainFile},
        {"WorkFolderIsAFifo", Target::WorkFolder, Plant::Fifo},
        {"WorkFolderOfAnotherUser", Target::WorkFolder, Plant::OtherUsersFolder},
    };
    struct FileTarget {
        const char* name;
        Target target;
    };
    for (const FileTarget& t : {FileTarget{"Lock", Target::Lock}, FileTarget{"Log", Target::Log},
                                FileTarget{"History", Target::History}}) {
        struct Kind {
            const char* name;
            Plant plant;
        };
        for (const Kind& k : {Kind{"LinkToAFile", Plant::LinkToFile}, Kind{"DanglingLink", Plant::DanglingLink},
                              Kind{"LinkToAFolder", Plant::LinkToFolder}, Kind{"Fifo", Plant::Fifo},
                              Kind{"Folder", Plant::Folder}, Kind{"HardLink", Plant::HardLink},
                              Kind{"OfAnotherUser", Plant::OtherUsersFile}}) {
            cases.push_back({std::string(t.name) + k.name, t.target, k.plant});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedFiles, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for the test's length.
class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

using PrivateModes = PlantedFiles;

// Under umask 000 another user could otherwise replace firmware.hex between
// staging and programming: folders are 0700 and files 0600 whatever the umask.
TEST_F(PrivateModes, WhateverTheUmaskOnlyTheOwnerMayLookIn) {
    for (const mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(state);
        fs::remove_all(appData / texts::kWorkFolderName);
        fs::remove(appData / texts::kLockFileName);
        const Umask umask(mask);
        RunLog log(state / "logs" / "gaLyxUpdate.log");
        UpdaterPlatform platform;
        platform.host = &host;
        platform.ticks = &ticks;
        platform.bus = &bus;
        platform.archive = archive;
        platform.appDataFolder = appData;
        platform.log = &log;
        CgaLyxUpdaterDlg dialog(platform);
        ASSERT_TRUE(dialog.OnInitDialog());
        std::string why;
        ASSERT_TRUE(AppendHistory(state / "gaLyxUpdate-history.jsonl", Record(), &why)) << why;

        const fs::path work = dialog.manifest.workFolder;
        EXPECT_EQ(ModeOf(work), 0700u);
        EXPECT_EQ(ModeOf(work / texts::kPayloadFolderName), 0700u);
        EXPECT_EQ(ModeOf(work / texts::kArchiveFileName), 0600u);
        EXPECT_EQ(ModeOf(dialog.manifest.imagePath), 0600u);
        EXPECT_EQ(ModeOf(work / texts::kVersionFileName), 0600u);
        for (const std::string& name : dialog.manifest.payloadNames)
            EXPECT_EQ(ModeOf(work / texts::kPayloadFolderName / name), 0600u) << name;
        EXPECT_EQ(ModeOf(appData / texts::kLockFileName), 0600u);
        EXPECT_EQ(ModeOf(state / "logs"), 0700u);
        EXPECT_EQ(ModeOf(log.File()), 0600u);
        EXPECT_EQ(ModeOf(state / "gaLyxUpdate-history.jsonl"), 0600u);
        dialog.OnDestroy();
    }
}

// What an earlier run left under a careless umask is made private again.
TEST_F(PrivateModes, AWorkFolderAndFilesLeftOpenByAnEarlierRunAreMadePrivate) {
    const fs::path work = appData / texts::kWorkFolderName;
    fs::create_directory(work);
    ::chmod(work.c_str(), 0777);
    const fs::path logFile = state / "gaLyxUpdate.log";
    std::ofstream(logFile) << "an earlier line\n";
    ::chmod(logFile.c_str(), 0666);
    std::ofstream(appData / texts::kLockFileName) << "";
    ::chmod((appData / texts::kLockFileName).c_str(), 0666);

    RunLog log(logFile);
    UpdaterPlatform platform;
    platform.host = &host;
    platform.ticks = &ticks;
    platform.bus = &bus;
    platform.archive = archive;
    platform.appDataFolder = appData;
    platform.log = &log;
    CgaLyxUpdaterDlg dialog(platform);
    ASSERT_TRUE(dialog.OnInitDialog());
    EXPECT_EQ(ModeOf(work), 0700u);
    EXPECT_EQ(ModeOf(logFile), 0600u);
    EXPECT_EQ(ModeOf(appData / texts::kLockFileName), 0600u);
    EXPECT_EQ(ReadText(logFile).rfind("an earlier line\n", 0), 0u);
    dialog.OnDestroy();
}

// The console updater's folder for list and info, below the shared /tmp.
TEST(PrivateTempFolder, IsNewAndTheOwnersAlone) {
    const Umask umask(0);
    const fs::path a = CreatePrivateTempFolder("galyx-planted-test");
    const fs::path b = CreatePrivateTempFolder("galyx-planted-test");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(ModeOf(a), 0700u);
    fs::remove(a);
    fs::remove(b);
}

}  // namespace
}  // namespace galyx::test
