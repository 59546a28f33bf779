#include "programming/BootloaderClient.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/FailureCauses.h"
#include "common/LittleEndian.h"
#include "common/Messages.h"
#include "common/StagedFile.h"
#include "programming/HexLoader.h"
#include "usb/CommandChannel.h"

namespace galyx {
namespace {

using Report = std::array<std::uint8_t, kReportSize>;

// Every report.
constexpr std::size_t kReportIdAt = 0;
constexpr std::size_t kCommandAt = 1;
// BL_UNLOCK_CONFIG.
constexpr std::size_t kUnlockRangeAt = 2;
// BL_PROGRAM_DEVICE: address, count, and data that always ends at the last byte.
constexpr LeU32 kProgramAddress{2};
constexpr std::size_t kProgramCountAt = 6;
constexpr std::size_t kProgramFirstDataAt = 7;
constexpr std::size_t kProgramDataEnd = kReportSize;
constexpr int kMaxBytesPerPacket = static_cast<int>(kProgramDataEnd - kProgramFirstDataAt);  // 58
// BL_QUERY_DEVICE answer: a header, then up to kMaxRegions region records.
constexpr LeU8 kAnswerBytesPerPacket{2};
constexpr LeU8 kAnswerFamily{3};
constexpr std::size_t kAnswerFirstRecordAt = 4;
constexpr std::size_t kRegionRecordSize = 9;
constexpr LeU8 kRecordType{0};
constexpr LeU32 kRecordAddress{1};
constexpr LeU32 kRecordSize{5};
// Device families.
constexpr std::uint8_t kFamilyBytesPerAddress1 = 1;
constexpr std::uint8_t kFamilyBytesPerAddress2 = 2;
constexpr std::uint8_t kFamilyBytesPerAddress1b = 3;

// Where region record `i` of a query answer starts.
constexpr std::size_t RecordAt(int i) { return kAnswerFirstRecordAt + static_cast<std::size_t>(i) * kRegionRecordSize; }
static_assert(RecordAt(kMaxRegions) <= kReportSize, "every region record lies inside the report");

// A report with only its command byte set (the report id is 0).
Report MakeCommandReport(std::uint8_t command) {
    Report report{};
    report[kReportIdAt] = 0;
    report[kCommandAt] = command;
    return report;
}

Report MakeUnlockConfigReport() {
    Report report = MakeCommandReport(BL_UNLOCK_CONFIG);
    report[kUnlockRangeAt] = 0;
    return report;
}

// Fills the reused programming report for one chunk; the bytes before the
// chunk keep what the previous chunk left there. False when it does not fit.
bool FillProgramReport(Report& report, std::uint32_t address, const std::uint8_t* data, std::size_t count) {
    if (count > static_cast<std::size_t>(kMaxBytesPerPacket)) return false;
    std::memcpy(report.data() + kProgramDataEnd - count, data, count);
    report[kProgramCountAt] = static_cast<std::uint8_t>(count);
    return StoreLe(report, kProgramAddress, address);
}

// A report moves only when the device takes all 65 bytes.
bool WriteReport(CommandChannel& ch, const Report& report) {
    const TransferResult r = ch.WriteReport(report.data(), report.size(), kReportWriteTimeoutMs);
    return r.status == TransferStatus::Completed && r.bytes == report.size();
}

bool ReadAnswer(CommandChannel& ch, Report& answer, std::uint32_t timeoutMs) {
    const TransferResult r = ch.ReadReport(answer.data(), answer.size(), timeoutMs);
    return r.status == TransferStatus::Completed && r.bytes == answer.size();
}

std::string How(const CommandChannel& ch) { return DescribeTransferFault(ch.lastFault); }

void EmptyTable(RegionTable& table) {
    table.FreeBuffers();
    table.regionCount = 0;
    for (MemoryRegion& region : table.regions) {
        region.type = kRegionUnused;
        region.address = 0;
        region.size = 0;
    }
}

void PostProgress(UpdateContext& context, std::size_t bytes) {
    if (context.loop) context.loop->PostMessage(WM_UPDATE_PROGRESS, bytes, 0);
}

// The reason ParseQueryAnswer refused an answer, as a failure cause.
std::string QueryCause(const std::uint8_t answer[kReportSize]) {
    const LeReader a(answer, kReportSize);
    const std::uint8_t family = a.Read(kAnswerFamily).value_or(0);
    if (family != kFamilyBytesPerAddress1 && family != kFamilyBytesPerAddress2 && family != kFamilyBytesPerAddress1b)
        return causes::UnknownFamily(family);
    const int packet = a.Read(kAnswerBytesPerPacket).value_or(0);
    if (packet < 1 || packet > kMaxBytesPerPacket) return causes::BadPacketSize(static_cast<unsigned>(packet));
    if (a.Read(kRecordType, RecordAt(0)) == kRegionUnused) return causes::NoRegions();
    return causes::RegionsTooLarge();
}

bool StopNowRequested(const UpdateContext& context) { return context.stopRequest == StopNow; }

}  // namespace

bool ParseQueryAnswer(const std::uint8_t answer[kReportSize], RegionTable& table) {
    EmptyTable(table);
    const LeReader a(answer, kReportSize);
    std::uint8_t family = 0;
    std::uint8_t packet = 0;
    if (!a.Read(kAnswerFamily, 0, family) || !a.Read(kAnswerBytesPerPacket, 0, packet)) return false;
    if (family == kFamilyBytesPerAddress1 || family == kFamilyBytesPerAddress1b)
        table.bytesPerAddress = 1;
    else if (family == kFamilyBytesPerAddress2)
        table.bytesPerAddress = 2;
    else
        return false;
    table.regionTotal = 0;
    table.bytesPerPacket = packet;
    // 0 would never advance a region, and more than 58 bytes do not fit a report.
    if (table.bytesPerPacket < 1 || table.bytesPerPacket > kMaxBytesPerPacket) return false;

    // Sizes come from the device: check the whole table's memory before taking any.
    const std::uint64_t bpa = static_cast<std::uint64_t>(table.bytesPerAddress);
    std::uint64_t totalBytes = 0;
    int count = 0;
    for (; count < kMaxRegions; ++count) {
        std::uint8_t type = 0;
        std::uint32_t size = 0;
        if (!a.Read(kRecordType, RecordAt(count), type) || type == kRegionUnused) break;
        if (!a.Read(kRecordSize, RecordAt(count), size)) return false;
        totalBytes += size * bpa;
    }
    if (count == 0 || totalBytes > kMaxRegionBytes) return false;

    for (int i = 0; i < count; ++i) {
        MemoryRegion& region = table.regions[i];
        // Every record up to `count` was read above, so these reads succeed.
        if (!a.Read(kRecordType, RecordAt(i), region.type) || !a.Read(kRecordAddress, RecordAt(i), region.address) ||
            !a.Read(kRecordSize, RecordAt(i), region.size)) {
            EmptyTable(table);
            table.regionTotal = 0;
            return false;
        }
        const std::size_t bytes = static_cast<std::size_t>(region.size * bpa);
        region.buffer.reset(new (std::nothrow) std::uint8_t[bytes ? bytes : 1]);
        if (!region.buffer) {
            EmptyTable(table);
            table.regionTotal = 0;
            return false;
        }
        std::memset(region.buffer.get(), 0xFF, bytes);
        region.bufferSize = bytes;
        ++table.regionCount;
        table.regionTotal += region.size;
    }
    return true;
}

bool QueryDevice(UpdateContext& context) {
    CommandChannel& ch = *context.channel;
    if (!ch.IsChannelOpen()) {
        EmptyTable(context.regionTable);
        context.failureCause = causes::BootloaderNotOpened(DescribeOpenError(ch.openError));
        return false;
    }
    Report answer{};
    const bool transferred = WriteReport(ch, MakeUnlockConfigReport()) &&
                             WriteReport(ch, MakeCommandReport(BL_QUERY_DEVICE)) &&
                             ReadAnswer(ch, answer, kQueryAnswerTimeoutMs);
    if (!transferred) {
        EmptyTable(context.regionTable);
        context.failureCause = causes::BootloaderQuery(How(ch));
        return false;
    }
    if (ParseQueryAnswer(answer.data(), context.regionTable)) return true;
    // In recovery a device whose answer is not that of our bootloader is not ours.
    context.deviceRefused = context.recovery;
    context.failureCause = context.recovery ? causes::DeviceDoesNotMatch() : QueryCause(answer.data());
    return false;
}

bool EraseAndProgram(UpdateContext& context) {
    CommandChannel& ch = *context.channel;
    // A stop at once that came before the erase leaves the old firmware whole.
    if (StopNowRequested(context)) {
        context.failureCause = causes::StoppedBeforeErase();
        return false;
    }
    // The bootloader answers only once the erase is done; the answer itself is not used.
    Report answer{};
    if (!WriteReport(ch, MakeCommandReport(BL_ERASE_DEVICE)) || !WriteReport(ch, MakeCommandReport(BL_QUERY_DEVICE)) ||
        !ReadAnswer(ch, answer, kEraseAnswerTimeoutMs)) {
        context.failureCause = StopNowRequested(context) ? causes::StoppedInBootloader() : causes::Erase(How(ch));
        return false;
    }

    RegionTable& table = context.regionTable;
    for (int i = 0; i < table.regionCount; ++i)
        if (table.regions[i].type == kRegionTypeConfig && !ProgramRegion(context, i)) return false;
    for (int i = 0; i < table.regionCount; ++i)
        if (table.regions[i].type != kRegionTypeConfig && !ProgramRegion(context, i)) return false;
    return true;
}

bool ProgramRegion(UpdateContext& context, int index) {
    RegionTable& table = context.regionTable;
    if (index < 0 || index >= table.regionCount || index >= kMaxRegions) return false;
    const MemoryRegion& region = table.regions[index];
    const int packet = table.bytesPerPacket;
    const std::uint32_t bpa = static_cast<std::uint32_t>(table.bytesPerAddress);
    if (packet < 1 || packet > kMaxBytesPerPacket || bpa < 1) return false;

    const std::uint64_t total = static_cast<std::uint64_t>(region.size) * bpa;
    if (total > region.bufferSize || (total && !region.buffer)) return false;

    CommandChannel& ch = *context.channel;
    auto failed = [&] {
        context.failureCause =
            StopNowRequested(context) ? causes::StoppedInBootloader() : causes::ProgramRegion(region.address, How(ch));
        return false;
    };
    Report report = MakeCommandReport(BL_PROGRAM_DEVICE);
    std::uint32_t address = region.address;
    std::uint64_t sent = 0;
    while (sent < total) {
        if (StopNowRequested(context)) return failed();
        const std::size_t chunk = static_cast<std::size_t>(total - sent < static_cast<std::uint64_t>(packet) ? total - sent : packet);
        const bool filled = FillProgramReport(report, address, region.buffer.get() + sent, chunk);
        sent += chunk;
        address += static_cast<std::uint32_t>(chunk) / bpa;
        if (!filled || !WriteReport(ch, report)) return failed();
        PostProgress(context, chunk);
    }
    if (!WriteReport(ch, MakeCommandReport(BL_PROGRAM_COMPLETE))) return failed();
    return true;
}

bool ResetAndClose(CommandChannel& ch) {
    const bool reset = WriteReport(ch, MakeCommandReport(BL_RESET_DEVICE));
    ch.CloseChannel();
    return reset;
}

bool LoadImageForProgramming(UpdateContext& context) {
    RegionTable& table = context.regionTable;
    HexLoadError error;
    std::uint64_t dropped = 0;
    context.imageBytesOutside = 0;
    // Read from the work folder as always, and taken only while it holds what
    // staging wrote: nothing has been erased yet.
    std::vector<std::uint8_t> image;
    const StagedRead read = ReadStagedFile(context.manifest.imagePath, context.manifest.imageDigest, image);
    if (read == StagedRead::Changed) {
        const std::u8string name = context.manifest.imagePath.filename().u8string();
        context.failureCause = causes::ImageChanged(std::string(name.begin(), name.end()));
        return false;
    }
    if (read == StagedRead::Unreadable) error.reason = "cannot open the image file";
    if (read != StagedRead::Read ||
        !LoadHexText(reinterpret_cast<const char*>(image.data()), image.size(), table, &error, &dropped)) {
        // In recovery the device is not known to be ours: a record that does
        // not fit its regions says so as clearly as data outside them.
        context.deviceRefused = context.recovery;
        context.failureCause =
            context.recovery ? causes::DeviceDoesNotMatch() : causes::ImageNotLoaded(error.line, error.reason);
        return false;
    }
    if (context.recovery && dropped > 0) {
        context.deviceRefused = true;
        context.failureCause = causes::DeviceDoesNotMatch();
        return false;
    }
    context.imageBytesOutside = dropped;
    return true;
}

void FinalizeWorkerProc(UpdateContext* context) {
    if (!context) return;
    RegionTable& table = context->regionTable;
    CommandChannel& ch = *context->channel;
    const bool finished = QueryDevice(*context) && table.regionCount > 0 && LoadImageForProgramming(*context) &&
                          EraseAndProgram(*context);
    if (finished && context->loop && context->beforeReset) context->loop->SendToUiThread(context->beforeReset);
    // The event goes out before the reset, as the main window expects.
    if (context->loop) PostUpdateEvent(*context->loop, finished ? EV_FINISHED : EV_FAILED);
    // A device found not to be ours gets nothing more, not even the reset.
    if (context->deviceRefused) {
        ch.CloseChannel();
    } else {
        ResetAndClose(ch);
    }
    table.FreeBuffers();
}

}  // namespace galyx
