// --version of every console program: "<program> <version>" on stdout, exit 0,
// and nothing else done. The version is project()'s, handed in by CMake.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/FileContents.h"

namespace {

namespace fs = std::filesystem;

struct VersionCase {
    const char* name;     // test name
    const char* program;  // the name it prints
    const char* path;
    const char* args;
};

using galyx::test::ReadText;

class ProgramVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ProgramVersionTest, PrintsNameAndVersionAndExitsZero) {
    const VersionCase& c = GetParam();
    const fs::path dir =
        fs::temp_directory_path() / ("galyx-version-" + std::to_string(getpid()) + "-" + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The data folder a program would stage its work folder in if it ran an update.
    const std::string command = "XDG_DATA_HOME='" + (dir / "appdata").string() + "' '" + c.path + "' " +
                                c.args + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() +
                                "' </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadText(dir / "err");
    EXPECT_EQ(ReadText(dir / "out"), std::string(c.program) + " " + GALYX_PROJECT_VERSION + "\n");
    EXPECT_EQ(ReadText(dir / "err"), "");
    EXPECT_FALSE(fs::exists(dir / "appdata")) << "--version went on to run the program";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    ConsolePrograms, ProgramVersionTest,
    ::testing::Values(VersionCase{"bundle_tool", "galyx-bundle", GALYX_BUNDLE_PROGRAM, "--version"},
                      VersionCase{"simulator", "galyx-updater-sim", GALYX_SIM_PROGRAM, "--version"},
                      // Among options that would run an update, --version still only prints.
                      VersionCase{"simulator_with_options", "galyx-updater-sim", GALYX_SIM_PROGRAM,
                                  "--console --no-instrument --version"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

}  // namespace
