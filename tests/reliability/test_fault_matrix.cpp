// A covering sample of the fault matrix: the first, middle and last request of
// every phase, each falling silent, unplugged or answered one byte short, and
// the bootloader scenarios. The whole matrix is the `fault-matrix` program.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "FaultMatrix.h"
#include "common/Texts.h"

namespace galyx::reliability {
namespace {

TEST(FaultMatrix, TheCleanRunSucceedsAndCoversEveryPhase) {
    FaultCase clean;
    clean.kind = "clean";
    const CaseOutcome out = RunCase(clean);
    EXPECT_TRUE(out.reportedSuccess) << out.finalMessage << " " << out.problem;
    EXPECT_TRUE(out.instrumentComplete);
    std::set<std::string> phases;
    for (const auto& line : CleanTranscript()) phases.insert(PhaseOf(line));
    for (const char* p : {"version", "push", "restart", "unlock", "query", "erase", "program", "complete", "reset"})
        EXPECT_TRUE(phases.count(p)) << p;
}

class SampledFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SampledFault, NeverReportsSuccessForAnIncompleteInstrumentAndOneMoreRunMendsIt) {
    const FaultCase& c = GetParam();
    const CaseOutcome out = RunCase(c);
    EXPECT_TRUE(out.problem.empty()) << c.kind << " at #" << c.request << " (" << c.phase << "): " << out.problem;
    ASSERT_TRUE(out.secondRun);
    EXPECT_EQ(out.notMended, "") << c.kind << " at #" << c.request << " (" << c.phase
                                 << "), after a power cycle and one more run";
}

INSTANTIATE_TEST_SUITE_P(Sample, SampledFault, ::testing::ValuesIn(BuildCases(false)),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string name = info.param.kind + "_" + info.param.phase + "_" +
                                                std::to_string(info.param.request);
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The same faults on the console updater, with a healthy instrument beside
// the faulty one.
class SampledPairFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SampledPairFault, TheHealthyOneIsUpdatedAndOneMoreRunMendsTheFaultyOne) {
    const FaultCase& c = GetParam();
    const CaseOutcome out = RunPairCase(c);
    EXPECT_TRUE(out.problem.empty()) << c.kind << " at #" << c.request << " (" << c.phase << "): " << out.problem;
    ASSERT_TRUE(out.secondRun);
    EXPECT_EQ(out.notMended, "") << c.kind << " at #" << c.request << " (" << c.phase << ")";
}

std::vector<FaultCase> PairCases() {
    std::vector<FaultCase> cases;
    for (const FaultCase& c : BuildCases(false))
        if (!c.plugSecondInstrument) cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sample, SampledPairFault, ::testing::ValuesIn(PairCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string name = info.param.kind + "_" + info.param.phase + "_" +
                                                std::to_string(info.param.request);
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Outcomes that are fixed by the waits rather than by a fault.
TEST(FaultMatrix, BootloaderTimingDecidesTheOutcome) {
    // Ticks come once a second from the end of the push: the last probe is at 30 s.
    const std::pair<std::uint32_t, bool> cases[] = {
        {19000, true}, {25000, true}, {30000, true}, {30500, false}, {32000, false}};
    for (auto [delay, succeeds] : cases) {
        FaultCase c;
        c.kind = "timing";
        c.faults.lateBootloaderMs = delay;
        const CaseOutcome out = RunCase(c);
        EXPECT_TRUE(out.problem.empty()) << delay << ": " << out.problem;
        EXPECT_EQ(out.reportedSuccess, succeeds) << delay << " ms: " << out.finalMessage;
    }
}

}  // namespace
}  // namespace galyx::reliability
