#pragma once
#include <cstdint>

#include "common/MemoryRegion.h"
#include "common/UpdateContext.h"
#include "usb/CommandChannel.h"

namespace galyx {

constexpr int kReportSize = 65;
constexpr std::uint8_t BL_QUERY_DEVICE = 2;
constexpr std::uint8_t BL_UNLOCK_CONFIG = 3;
constexpr std::uint8_t BL_ERASE_DEVICE = 4;
constexpr std::uint8_t BL_PROGRAM_DEVICE = 5;
constexpr std::uint8_t BL_PROGRAM_COMPLETE = 6;
constexpr std::uint8_t BL_RESET_DEVICE = 8;

constexpr std::uint32_t kQueryAnswerTimeoutMs = 5000;
constexpr std::uint32_t kEraseAnswerTimeoutMs = 30000;
constexpr std::uint32_t kReportWriteTimeoutMs = 5000;
constexpr std::uint64_t kMaxRegionBytes = 16u * 1024u * 1024u;

// Parses a 65-byte query answer into `table` (buffers allocated, 0xFF). False
// when the family is unknown, bytesPerPacket is outside 1..58, there are no
// regions, or the buffers would be too large.
bool ParseQueryAnswer(const std::uint8_t answer[kReportSize], RegionTable& table);

// Each of these works on the context's channel; on failure it leaves the
// cause in the context's failureCause.
bool QueryDevice(UpdateContext& context);
// The image, read back from the work folder and checked against what staging
// wrote, loaded into the region table; in recovery, data outside every region
// is a failure too. On the normal road such data is dropped and counted in
// imageBytesOutside.
bool LoadImageForProgramming(UpdateContext& context);
bool EraseAndProgram(UpdateContext& context);
bool ProgramRegion(UpdateContext& context, int index);
bool ResetAndClose(CommandChannel& channel);

// Second phase of an update, on its own thread.
void FinalizeWorkerProc(UpdateContext* context);

}  // namespace galyx
