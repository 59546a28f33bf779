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
    Json ResultJson(const Instrument& instrument) const;
    // The whole run as one JSON array.
    void PrintJson(const std::vector<std::unique_ptr<Instrument>>& instruments);
    // Instruments that may wait in their bootloader, with the command that mends them.
    void LeftOver(const std::vector<std::unique_ptr<Instrument>>& instruments);
    // Devices in their bootloader that no instrument of the run owns.
    void Unowned(Fleet& fleet);
    // watch: the counts so far.
    int updated = 0, failed = 0, upToDate = 0;

private:
    std::ostream& Out() { return *p_.out; }
    std::ostream& Err() { return *p_.err; }
    void RenderPlain(Instrument& instrument, std::ostream& to);
    void RenderLive(std::vector<std::unique_ptr<Instrument>>& instruments);

    const CliPlatform& p_;
    std::size_t liveLines_ = 0;
};

// The serial number in JSON: null when the device has none.
nlohmann::ordered_json SerialJson(const std::string& serial);

}  // namespace galyx
