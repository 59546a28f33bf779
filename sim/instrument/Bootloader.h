#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/FirmwareVersion.h"
#include "sim/SimInstrument.h"
#include "sim/instrument/TranscriptLog.h"
#include "sim/instrument/Wire.h"

// The instrument in its HID bootloader, with the flash it programs: it
// answers the query with its regions, erases, programs (bits only go from 1
// to 0), takes each region's complete and resets. The firmware held in the
// flash can run once every region has been completed after an erase.
namespace galyx::sim {

class Bootloader {
public:
    Bootloader(const SimConfig& config, const SimFaults& faults);

    struct Outcome {
        std::optional<SimInstrument::BootAnswer> answer;  // nothing: no input report
        bool reset = false;                               // it leaves the bus to start again
    };
    // Report `n` of `length` bytes as written (65, byte 0 the report id 0), at `now`.
    Outcome Handle(TranscriptLog& transcript, int n, const std::uint8_t* d, std::size_t length,
                   std::uint32_t now);
    // It came up on the bus: the host has said nothing yet.
    void StartSession() { unlocked_ = queried_ = erased_ = false; }

    FirmwareVersion HeldVersion() const { return held_; }
    bool FirmwareValid() const { return firmwareValid_; }
    void Hold(FirmwareVersion version, bool valid) {
        held_ = version;
        firmwareValid_ = valid;
    }
    // One buffer per configured region, its size times the bytes per address.
    std::vector<Bytes>& Flash() { return flash_; }
    bool ResetReceived() const { return resetReceived_; }
    bool EraseReceived() const { return eraseReceived_; }

private:
    Bytes QueryAnswer() const;
    void Program(const RequestCheck& check, std::uint32_t now);

    const SimConfig& config_;
    const SimFaults& faults_;
    std::vector<Bytes> flash_;
    // The firmware in flash: its version, and whether it can run. An erase
    // leaves none until every region has been programmed to its complete.
    FirmwareVersion held_;
    bool firmwareValid_;
    std::size_t completesSinceErase_ = 0;
    // What the host has said since the bootloader appeared.
    bool unlocked_ = false;
    bool queried_ = false;
    bool erased_ = false;
    std::uint32_t eraseTick_ = 0;
    bool resetReceived_ = false;
    bool eraseReceived_ = false;
};

}  // namespace galyx::sim
