#pragma once
// What the console updater tells the technician: a line per instrument as it
// goes (redrawn in place on a terminal, plain lines otherwise), the result
// lines, the JSON, and the next steps at the end of a run.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/ConsoleUpdater.h"
#include "app/cli/Instrument.h"

namespace galyx {

class Fleet;

class Report {
public:
    using Json = nlohmann::ordered_json;
    explicit Report(const CliPlatform& platform);

    bool json = false;      // only JSON on standard output
    bool watching = false;  // watch: finished instruments get their line with the running count

    // Draws what changed since the last call.
    void Render(std::vector<std::unique_ptr<Instrument>>& instruments);
    // A notice of the run's own (a stop request): on standard error.
    void Notice(const std::string& text);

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
    void RenderPlain(Instrument& instrument, std::ostream& to);
    void RenderLive(std::vector<std::unique_ptr<Instrument>>& instruments);

    struct Finished {
        std::string name;
        EndedUpdate update;
    };
    void Summary(const std::vector<Finished>& finished);

    const CliPlatform& p_;
    std::size_t liveLines_ = 0;
    std::vector<Finished> needing_;  // watch: finished instruments that need something
};

// The serial number in JSON: null when the device has none.
nlohmann::ordered_json SerialJson(const std::string& serial);

}  // namespace galyx
