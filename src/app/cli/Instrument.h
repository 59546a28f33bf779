#pragma once
// One instrument of a console run: what became of it, and what it shows of its
// controller's published status.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/UpdateController.h"
#include "app/UpdateRecord.h"
#include "app/cli/InstrumentLoop.h"
#include "usb/DeviceDiscovery.h"

namespace galyx {

struct Instrument final : IUpdateObserver {
    enum class Result { Pending, Updated, Failed, UpToDate };

    FoundDevice device;
    bool recovery = false;
    std::optional<FirmwareVersion> before;
    Result result = Result::Pending;
    std::string error;
    bool verified = false;
    FirmwareVersion after = 0;
    std::uint32_t startTick = 0;
    std::uint32_t endTick = 0;
    bool started = false;  // handed to its controller
    bool queued = false;   // a recovery waiting for its turn
    bool reported = false;
    // Once it has its result: when, whether a stop request changed its
    // course, and where it is now.
    LocalTime endedAt;
    bool interrupted = false;
    std::optional<std::string> state;
    bool recorded = false;  // its record is in the history

    int percent = 0;        // the phase's progress as last shown
    bool finished = false;  // the controller reached its outcome
    std::function<void()> onChange;  // the phase, the percent or the outcome changed

    std::unique_ptr<InstrumentLoop> loop;
    std::unique_ptr<UpdateController> controller;

    void OnStatus(const UpdateStatus& status, unsigned changes) override;

    std::string Name() const;
    // Its result as the report and the history write it down.
    EndedUpdate Ended() const;
    bool Busy() const { return started && result == Result::Pending; }
    bool WorkerMayRun() const {
        return controller && (controller->pushWorker.joinable() || controller->finalizeWorker.joinable());
    }
    // Restarted (or being recovered) and not finished: its bootloader, or the
    // device coming back after its reset, is on the bus.
    bool InBootloaderPhase() const;
};

// How the report names a device: by its location, or by its path where it has
// none, and by its serial number where it has one.
std::string NameOf(const FoundDevice& device);
// What tells one device on the bus from another in watch: a device swapped in
// at the same port, or one that came back under a new path, is another.
std::string IdentityOf(const FoundDevice& device);
// Where an update stands, in the console's words (empty before it has begun).
std::string PhaseOf(const UpdateController& controller);
std::string Lowered(std::string text);

}  // namespace galyx
