#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/FirmwareVersion.h"
#include "sim/SimClock.h"
#include "usb/DeviceBus.h"

namespace galyx::sim {

struct SimRegion {
    std::uint8_t type = 1;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// Faults to inject. Request numbers count every request (application mode)
// and report (bootloader) the instrument received, from 1, as the transcript
// numbers them. 0 = off.
struct SimFaults {
    int silentAfter = 0;              // from request N on (inclusive), nothing is answered
    int unplugAfter = 0;              // after request N the instrument leaves the bus for good
    int shortAnswer = 0;              // the answer to request N is one byte short
    bool versionUnanswered = false;   // CMD_GET_VERSION gets no answer
    bool noBootloader = false;        // after the restart request it never comes back
    bool bootloaderVanishes = false;  // the bootloader appears, then leaves after vanishAfterMs
    std::uint32_t vanishAfterMs = 3000;
    bool eraseNeverCompletes = false;  // the query after the erase is never answered
    std::uint32_t lateBootloaderMs = 0;  // the bootloader comes up this long after the restart (0: as configured)
};

struct SimConfig {
    FirmwareVersion version = MakeFirmwareVersion(1, 50);
    // Version of the firmware being programmed: reported in application mode
    // once a programming has completed (0: the version stays as it was).
    FirmwareVersion versionAfterReset = 0;
    bool returnAfterReset = true;  // back in application mode after BL_RESET_DEVICE
    bool startInBootloader = false;  // plugged in waiting in its bootloader (an earlier update broke off)
    std::uint32_t returnAfterResetMs = 2000;
    std::uint8_t family = 1;
    std::uint8_t bytesPerPacket = 56;
    std::vector<SimRegion> regions = {{1, 0x1000, 0x1F000}, {3, 0x300000, 14}};
    std::uint32_t bootloaderDelayMs = 22000;  // restart request -> bootloader on the bus
    std::uint32_t eraseMs = 1500;             // erase -> the query after it is answered
    // Location text reported on the bus in both modes; empty: "usb 1-N", N = plug index + 1.
    std::string location;
    // USB serial number reported in both modes; empty: the instrument has none.
    std::string serial;
    // Every open of the instrument fails so (None: opens work).
    OpenFailure openFailure = OpenFailure::None;
    std::string openFailureText;
};

struct TranscriptLine {
    int number = 0;                   // from 1, in the order received
    std::uint32_t tick = 0;           // clock reading when received
    bool bootloader = false;          // a HID report (65 bytes with report id) rather than a request
    std::vector<std::uint8_t> bytes;  // exactly as written by the host
};

// The instrument: application firmware with its file store and clock, then the
// HID bootloader with its flash. Transport-independent: the simulated bus and
// the umockdev tests feed it the bytes the host wrote and hand back its answers.
// Thread-safe: every method takes the instrument's lock.
class SimInstrument {
public:
    enum class Mode { Application, Bootloader, Absent };

    SimInstrument(ISimClock& clock, SimConfig config, SimFaults faults = {});

    // Where it is on the bus right now (time-dependent: restart delay, vanish, return).
    Mode CurrentMode();
    // Increases each time the instrument re-enumerates (a new identity or a return),
    // so handles opened before a change know they are stale.
    int Generation();

    // Application mode: one request as written to the command endpoint.
    // Returns the answer bytes the instrument queues (nullopt: no answer).
    std::optional<std::vector<std::uint8_t>> HandleAppRequest(const std::uint8_t* data, std::size_t length);

    // Bootloader: one report as written (65 bytes, byte 0 = report id 0).
    // Returns the input report (65 bytes, byte 0 = 0) when it answers, with the
    // tick from which the answer is ready (the erase takes eraseMs).
    struct BootAnswer {
        std::vector<std::uint8_t> report;
        std::uint32_t readyTick = 0;
    };
    std::optional<BootAnswer> HandleBootloaderReport(const std::uint8_t* data, std::size_t length);

    // Pulled out of the bus, and plugged in again (a new enumeration, the
    // same memory and file store, in application mode).
    void Unplug();
    void PlugBack();
    // Turned off and on: file store and flash stay, every fault is gone; it
    // starts in its bootloader when an erase left no complete firmware, else
    // in application mode with the version of the firmware it holds.
    void PowerCycle();
    bool FirmwareValid();
    FirmwareVersion HeldVersion();

    // Inspection.
    std::map<std::string, std::vector<std::uint8_t>> Files();  // name (wire bytes) -> contents
    void PutFile(const std::string& name, std::vector<std::uint8_t> contents);
    std::vector<std::uint8_t> Flash(int regionIndex);  // region's flash bytes
    std::vector<TranscriptLine> Transcript();
    std::vector<std::string> Violations();  // strictness failures, in order
    FirmwareVersion RunningVersion();
    bool ResetReceived();
    bool EraseReceived();
    std::optional<std::vector<std::uint8_t>> LastClock();  // the 7 clock bytes last set
    const SimConfig& Config() const { return config_; }
    // The clock its time passes on (a transport waits on it for an answer's readyTick).
    ISimClock& Clock() const { return clock_; }

    // DIR/files/, DIR/flash-TYPE-ADDRHEX.bin per region, DIR/transcript.txt,
    // DIR/violations.txt, DIR/instrument.txt (the firmware's version and
    // whether an erase left it incomplete).
    bool WriteState(const std::filesystem::path& dir);
    // The file store, the flash and the firmware of a state written before;
    // the instrument then starts as after a power cycle. False when DIR holds none.
    bool ReadState(const std::filesystem::path& dir);

private:
    struct Impl;
    ISimClock& clock_;
    SimConfig config_;
    SimFaults faults_;
    std::mutex mutex_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace galyx::sim
