// The whole fault matrix: every request of an update x {silent, unplug, short},
// plus the bootloader scenarios, each followed by a power cycle and one more
// run; printed as a table.
#include <cstdio>
#include <map>
#include <string>

#include "FaultMatrix.h"

int main() {
    using namespace galyx::reliability;
    const auto cases = BuildCases(true);
    struct Row {
        int cases = 0, passed = 0, failed = 0, success = 0, recovered = 0, mended = 0;
    };
    std::map<std::string, Row> rows;
    Row total;
    std::vector<std::string> failures;
    for (const auto& c : cases) {
        const CaseOutcome out = RunCase(c);
        Row& row = rows[c.kind + " / " + c.phase];
        ++row.cases, ++total.cases;
        if (out.reportedSuccess) ++row.success, ++total.success;
        if (out.recoveryOffered) ++row.recovered, ++total.recovered;
        const std::string where = c.kind + " at #" + std::to_string(c.request) + " (" + c.phase + "): ";
        if (out.problem.empty() && out.secondRun && out.notMended.empty()) {
            ++row.passed, ++total.passed;
            ++row.mended, ++total.mended;
        } else {
            ++row.failed, ++total.failed;
            failures.push_back(where + (out.problem.empty() ? "after a power cycle and one more run: " + out.notMended
                                                             : out.problem));
        }
    }
    // passed: the first run held every rule and, after a power cycle, one more
    // run left the instrument exactly as the bundle says.
    std::printf("%-34s %6s %6s %6s %9s %9s %7s\n", "fault / phase", "cases", "passed", "failed", "succeeded",
                "recovery", "mended");
    for (const auto& [name, r] : rows)
        std::printf("%-34s %6d %6d %6d %9d %9d %7d\n", name.c_str(), r.cases, r.passed, r.failed, r.success, r.recovered,
                    r.mended);
    std::printf("%-34s %6d %6d %6d %9d %9d %7d\n", "total", total.cases, total.passed, total.failed, total.success,
                total.recovered, total.mended);
    // The same faults with two instruments on the console updater.
    Row pairs;
    for (const auto& c : cases) {
        if (c.plugSecondInstrument) continue;  // two instruments already
        const CaseOutcome out = RunPairCase(c);
        ++pairs.cases;
        if (out.reportedSuccess) ++pairs.success;
        if (out.recoveryOffered) ++pairs.recovered;
        if (out.problem.empty() && out.secondRun && out.notMended.empty()) {
            ++pairs.passed, ++pairs.mended;
        } else {
            ++pairs.failed;
            failures.push_back("two instruments, " + c.kind + " at #" + std::to_string(c.request) + " (" + c.phase +
                               "): " + (out.problem.empty() ? out.notMended : out.problem));
        }
    }
    std::printf("%-34s %6d %6d %6d %9d %9d %7d\n", "two instruments, console updater", pairs.cases, pairs.passed,
                pairs.failed, pairs.success, pairs.recovered, pairs.mended);
    for (const auto& f : failures) std::printf("FAILED %s\n", f.c_str());
    std::printf("%d passed, %d failed\n", total.passed + pairs.passed, total.failed + pairs.failed);
    return total.failed + pairs.failed == 0 ? 0 : 1;
}
