// The whole fault matrix: every request of an update x {silent, unplug, short},
// plus the bootloader scenarios, printed as a table.
#include <cstdio>
#include <map>
#include <string>

#include "FaultMatrix.h"

int main() {
    using namespace galyx::reliability;
    const auto cases = BuildCases(true);
    struct Row {
        int cases = 0, passed = 0, failed = 0, success = 0;
    };
    std::map<std::string, Row> rows;
    Row total;
    std::vector<std::string> failures;
    for (const auto& c : cases) {
        const CaseOutcome out = RunCase(c);
        Row& row = rows[c.kind + " / " + c.phase];
        ++row.cases, ++total.cases;
        if (out.reportedSuccess) ++row.success, ++total.success;
        if (out.problem.empty()) {
            ++row.passed, ++total.passed;
        } else {
            ++row.failed, ++total.failed;
            failures.push_back(c.kind + " at #" + std::to_string(c.request) + " (" + c.phase + "): " + out.problem);
        }
    }
    std::printf("%-34s %6s %6s %6s %9s\n", "fault / phase", "cases", "passed", "failed", "succeeded");
    for (const auto& [name, r] : rows)
        std::printf("%-34s %6d %6d %6d %9d\n", name.c_str(), r.cases, r.passed, r.failed, r.success);
    std::printf("%-34s %6d %6d %6d %9d\n", "total", total.cases, total.passed, total.failed, total.success);
    for (const auto& f : failures) std::printf("FAILED %s\n", f.c_str());
    std::printf("%d passed, %d failed\n", total.passed, total.failed);
    return total.failed == 0 ? 0 : 1;
}
