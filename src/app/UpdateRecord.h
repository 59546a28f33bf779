#pragma once
// How an instrument's update is written down when it ends: the same record
// for the console's JSON, its result lines and the history of every update,
// from the window and the console updater alike.
#include <filesystem>
#include <optional>
#include <string>

#include "app/UpdateStatus.h"
#include "common/FirmwareVersion.h"
#include "common/LocalTime.h"
#include "history/History.h"
#include "usb/DeviceBus.h"

namespace galyx {

class RunLog;
class UpdateController;

// One instrument's ended update.
struct EndedUpdate {
    std::string location;
    std::string serial;
    std::optional<FirmwareVersion> before;  // none for a device found in its bootloader
    FirmwareVersion after = 0;              // what it answered after its reset; 0 when it did not
    enum class Result { Updated, Failed, UpToDate } result = Result::Failed;
    bool verified = false;
    std::string error;  // Failed: the cause
    LocalTime ended;
    double seconds = 0;
    bool interrupted = false;          // a stop request changed its course
    std::optional<std::string> state;  // "application", "bootloader" or "gone"; none when it cannot be told
};

const char* ResultName(EndedUpdate::Result result);  // "updated", "failed", "up-to-date"

// Where a device is after its update, as the bus shows it: by its serial
// number where it has one, else by its location; none without either. One
// that was `restarted` and is seen in neither mode is on its way to its
// bootloader, or still in it.
std::optional<std::string> StateAfter(IDeviceBus& bus, const std::string& location, const std::string& serial,
                                      bool restarted);

// What the user does next for an update that did not end updated and checked;
// empty when nothing is needed. `program` names the console updater.
std::string NextStep(const EndedUpdate& update, const std::string& program);

// The run an update belongs to, for its record.
struct RunInfo {
    std::string program;         // "galyx-updater", "galyx-updater-cli", ...
    std::string programVersion;  // the program's own
    FirmwareVersion bundle = 0;
};
HistoryRecord MakeHistoryRecord(const EndedUpdate& update, const RunInfo& run);

// Appends the record; a history that cannot be written changes nothing of
// the update and is noted in the run's log.
void KeepInHistory(const std::filesystem::path& file, const EndedUpdate& update, const RunInfo& run, RunLog* log);

// The window's keeper of the history: it watches its controller and writes a
// record whenever an update ends with an outcome.
class HistoryKeeper final : public IUpdateObserver {
public:
    HistoryKeeper(UpdateController& controller, std::filesystem::path file, RunInfo run, RunLog* log);
    void OnStatus(const UpdateStatus& status, unsigned changes) override;

private:
    UpdateController& controller_;
    std::filesystem::path file_;
    RunInfo run_;
    RunLog* log_;
    std::uint32_t startTick_ = 0;
    std::optional<FirmwareVersion> before_;
};

}  // namespace galyx
