#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/FirmwareVersion.h"
#include "sim/instrument/FileStore.h"
#include "sim/instrument/TranscriptLog.h"
#include "sim/instrument/Wire.h"

// The instrument running its normal firmware: it answers the version and
// clock requests, keeps its file store, and restarts into its bootloader
// when asked.
namespace galyx::sim {

class AppFirmware {
public:
    explicit AppFirmware(FirmwareVersion running) : running_(running) {}

    struct Outcome {
        std::optional<Bytes> answer;  // nothing: no answer is queued
        bool restart = false;         // it leaves the bus to restart into its bootloader
    };
    // Request `n` of `length` bytes as written to the command endpoint.
    Outcome Handle(TranscriptLog& transcript, int n, const std::uint8_t* d, std::size_t length);

    FirmwareVersion Running() const { return running_; }
    void Run(FirmwareVersion version) { running_ = version; }
    // The 7 clock bytes last set.
    const std::optional<Bytes>& LastClock() const { return clock_; }
    FileStore& Store() { return store_; }

private:
    void SetClock(const RequestCheck& check);

    FirmwareVersion running_;
    std::optional<Bytes> clock_;
    FileStore store_;
};

}  // namespace galyx::sim
