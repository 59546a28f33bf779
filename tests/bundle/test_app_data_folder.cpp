/*
 * Checks which folder QueryAppDataFolder picks from XDG_DATA_HOME and HOME and with what modes it
 * creates it, that an instance lock shuts out a second holder, and that the embedded archive
 * equals the configured bundle file. The folder tests steer the code through the process
 * environment, so the fixture saves both variables before a test and puts them back after it.
 * Folders are made below a temporary folder that each test gets afresh.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bundle/AppDataFolder.h"
#include "bundle/BundleTestSupport.h"
#include "bundle/EmbeddedArchive.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Permission bits of `p`, links followed; 0 when stat fails, so a missing folder cannot pass for
// one of mode 0700.
unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class AppDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"XDG_DATA_HOME", "HOME"}) {
            const char* value = std::getenv(v);
            saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // nullopt stands for a variable that was unset, as distinct from one set to an empty string;
    // TearDown unsets the former.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    TempFolder tmp_;
};

TEST_F(AppDataFolderTest, XdgDataHomeWhenAbsoluteCreatedPrivate) {
    fs::create_directory(tmp_ / "shared");
    // Set explicitly because the umask can narrow the mode that create_directory gives.
    fs::permissions(tmp_ / "shared", fs::perms(0755));
    ::setenv("XDG_DATA_HOME", (tmp_ / "shared" / "xdg" / "data").c_str(), 1);
    EXPECT_EQ(QueryAppDataFolder(), tmp_ / "shared" / "xdg" / "data");
    EXPECT_EQ(Mode(tmp_ / "shared" / "xdg"), 0700u);
    EXPECT_EQ(Mode(tmp_ / "shared" / "xdg" / "data"), 0700u);
    // A level that existed keeps its mode.
    EXPECT_EQ(Mode(tmp_ / "shared"), 0755u);
}

TEST_F(AppDataFolderTest, RelativeOrEmptyXdgFallsBackToHome) {
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    for (const char* xdg : {"relative/data", ""}) {
        ::setenv("XDG_DATA_HOME", xdg, 1);
        EXPECT_EQ(QueryAppDataFolder(), tmp_ / "home" / ".local" / "share");
    }
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(QueryAppDataFolder(), tmp_ / "home" / ".local" / "share");
    EXPECT_EQ(Mode(tmp_ / "home" / ".local" / "share"), 0700u);
}

TEST_F(AppDataFolderTest, NoHomeGivesNothing) {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_TRUE(QueryAppDataFolder().empty());
}

TEST_F(AppDataFolderTest, SecondLockFailsUntilTheFirstIsReleased) {
    auto first = InstanceLock::Acquire(tmp_.path());
    ASSERT_NE(first, nullptr);
    // The lock lives beside the work folder, never inside it.
    EXPECT_TRUE(fs::exists(tmp_ / "gaLyxUpdate.lock"));
    EXPECT_EQ(InstanceLock::Acquire(tmp_.path()), nullptr);
    first.reset();
    // This lock is a temporary, released again at the end of the statement.
    EXPECT_NE(InstanceLock::Acquire(tmp_.path()), nullptr);
    EXPECT_EQ(InstanceLock::Acquire(fs::path()), nullptr);
}

TEST(EmbeddedArchive, IsTheConfiguredBundle) {
    const auto embedded = EmbeddedArchive();
    const test::Bytes expected = test::ReadBytes(GALYX_EMBEDDED_BUNDLE_PATH);
    // Without this, two empty archives would compare equal and the test would pass.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(test::Bytes(embedded.begin(), embedded.end()), expected);
}

}  // namespace
}  // namespace galyx
