#pragma once
// What the console updater tells the technician: the live display of the
// instruments in progress (a block redrawn in place on a terminal, plain lines
// otherwise), a result line per finished instrument, the JSON, and the next
// steps at the end of a run.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/ConsoleUpdater.h"
#include "app/cli/Instrument.h"
#include "app/cli/LiveDisplay.h"

namespace galyx {

class Fleet;

class Report {
public:
    using Json = nlohmann::ordered_json;
    explicit Report(const CliPlatform& platform);

    bool json = false;      // only JSON on standard output
    bool watching = false;  // watch: finished instruments get their line with the running count

    // Draws what changed since the last call (on a terminal at most ten times
    // a second, unless `force`).
    void Render(std::vector<std::unique_ptr<Instrument>>& instruments, bool force = false);
    // A stop request (the how-manyth, and what it does): on a terminal a line
    // above the block and the status line's words; otherwise on standard error.
    void Stopping(int interrupts, const std::string& text);
    // The run's last frame, then the block leaves the terminal: before
    // anything else is printed at the end of a run.
    void Close(std::vector<std::unique_ptr<Instrument>>& instruments);

    std::string ResultText(const Instrument& instrument) const;
    // The line a finished instrument gets once: when it ended, its name, its
    // result and, unless it was updated and checked, what to do next.
    std::string ResultLine(const Instrument& instrument) const;
    Json ResultJson(const Instrument& instrument) const;
    // The whole run as one JSON array.
    void PrintJson(const std::vector<std::unique_ptr<Instrument>>& instruments);
    // The end of a run: each instrument that needs something, with that step
    // (those given, or in watch every one that finished in the session).
    void Summary(const std::vector<std::unique_ptr<Instrument>>& instruments);
    void Summary();
    // Devices in their bootloader that no instrument of the run owns.
    void Unowned(Fleet& fleet);
    // watch: the counts so far.
    int updated = 0, failed = 0, upToDate = 0;

private:
    std::ostream& Out() { return *p_.out; }
    std::ostream& Err() { return *p_.err; }
    // The block on a terminal; not for JSON, whose progress goes to standard error.
    bool Live() const { return p_.outIsTerminal && !json; }
    LiveDisplay& Display();
    void Reported(Instrument& instrument);
    std::vector<LiveRow> Rows(const std::vector<std::unique_ptr<Instrument>>& instruments) const;
    std::string StatusLine(const std::vector<LiveRow>& rows, bool recovering) const;

    struct Finished {
        std::string name;
        EndedUpdate update;
    };
    void Summary(const std::vector<Finished>& finished);

    const CliPlatform& p_;
    std::optional<LiveDisplay> display_;  // made at the first frame, once `json` is known
    int interrupts_ = 0;
    bool redrawNow_ = false;  // a stop request is shown at once
    int finished_ = 0;  // result lines so far
    std::vector<Finished> needing_;  // watch: finished instruments that need something
};

// The serial number in JSON: null when the device has none.
nlohmann::ordered_json SerialJson(const std::string& serial);

}  // namespace galyx
