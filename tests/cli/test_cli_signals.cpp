// Stopping the console updater with real signals: SIGTERM, and Ctrl-C twice,
// while recoveries take turns. The run must end, name what was never begun and
// leave the instance lock free.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace galyx::test {
namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // standard output and error together
};

Child Start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads until `text` has appeared (true) or the output ended.
bool ReadUntil(const Child& child, std::string& output, const std::string& text) {
    char buffer[4096];
    while (output.find(text) == std::string::npos) {
        pollfd p{child.out, POLLIN, 0};
        // A guard against a hang of the program itself, not a timing.
        if (::poll(&p, 1, 120000) <= 0) return false;
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n <= 0) return false;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

int Finish(const Child& child, std::string& output) {
    ReadUntil(child, output, "\x01never\x01");  // to the end of its output
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SignalCase {
    const char* name;
    std::vector<int> signals;
};

class ConsoleSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ConsoleSignals, RecoveriesTakingTurnsEndAndTheQueuedOnesAreNotBegun) {
    TempFolder appData("galyx-signals-");
    const std::vector<std::string> recover = {GALYX_SIM_PROGRAM, "--no-location", "--instruments", "3",
                                              "--start-in-bootloader", "--app-data", appData.path().string(),
                                              "--history", (appData.path() / "history.jsonl").string(),
                                              "cli", "recover", "--yes"};
    const Child child = Start(recover);
    ASSERT_GT(child.pid, 0);
    std::string output;
    ASSERT_TRUE(ReadUntil(child, output, "programming")) << output;
    for (std::size_t i = 0; i < GetParam().signals.size(); ++i) {
        // Signals of one kind do not queue: the next one goes once the first was taken.
        if (i > 0) {
            ASSERT_TRUE(ReadUntil(child, output, "stopping")) << output;
        }
        ::kill(child.pid, GetParam().signals[i]);
    }
    EXPECT_EQ(Finish(child, output), 1) << output;
    EXPECT_NE(output.find("failed: not begun: stopped by the user"), std::string::npos) << output;

    // The lock went with the process: the next run starts and finds them waiting.
    std::vector<std::string> list = {GALYX_SIM_PROGRAM, "--no-instrument", "--app-data", appData.path().string(),
                                     "--history", (appData.path() / "history.jsonl").string(), "cli", "update"};
    const Child next = Start(list);
    std::string nextOutput;
    EXPECT_EQ(Finish(next, nextOutput), 2) << nextOutput;
    EXPECT_EQ(nextOutput.find("another updater is running"), std::string::npos) << nextOutput;
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleSignals,
                         ::testing::Values(SignalCase{"Terminate", {SIGTERM}},
                                           SignalCase{"InterruptTwice", {SIGINT, SIGINT}},
                                           SignalCase{"InterruptThenTerminate", {SIGINT, SIGTERM}}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galyx::test
