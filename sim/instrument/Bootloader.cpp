/*
 * Plays the bootloader's side of a firmware update: reports from the host change session flags,
 * flash buffers and the validity of the firmware. The expected order is unlock and query, erase, a
 * query that is answered once the erase time has passed, program packets, one complete for each
 * region, then reset. Steps out of order are mostly recorded as violations and still carried out,
 * so a test sees both the mistake and its effect. A reset is only reported in the outcome, for the
 * caller to act on.
 */
#include "sim/instrument/Bootloader.h"

#include <algorithm>

#include "sim/instrument/Presence.h"

namespace galyx::sim {
namespace {

const char* ReportName(std::uint8_t command) {
    switch (command) {
        case wire::kQuery:
            return "BL_QUERY_DEVICE";
        case wire::kUnlock:
            return "BL_UNLOCK_CONFIG";
        case wire::kErase:
            return "BL_ERASE_DEVICE";
        case wire::kProgram:
            return "BL_PROGRAM_DEVICE";
        case wire::kComplete:
            return "BL_PROGRAM_COMPLETE";
        case wire::kReset:
            return "BL_RESET_DEVICE";
        default:
            return "report";
    }
}

}  // namespace

// Flash starts out erased, as 0xFF bytes. Family 2 holds two bytes per address, so a region of
// size 14 gets 28 bytes there and 14 otherwise. The config and faults are kept by reference and
// must outlive this object.
Bootloader::Bootloader(const SimConfig& config, const SimFaults& faults)
    : config_(config), faults_(faults), held_(config.version), firmwareValid_(!config.startInBootloader) {
    const std::size_t bytesPerAddress = config.family == 2 ? 2 : 1;
    for (const SimRegion& r : config.regions)
        flash_.emplace_back(static_cast<std::size_t>(r.size) * bytesPerAddress, 0xFF);
}

Bootloader::Outcome Bootloader::Handle(TranscriptLog& transcript, int n, const std::uint8_t* d,
                                       std::size_t length, std::uint32_t now) {
    if (length != wire::kReport) {
        transcript.Violation(n, "report", Format("length %zu, expected %zu", length, wire::kReport));
        return {};
    }
    if (d[0] != 0) {
        transcript.Violation(n, "report", Format("report id %u, expected 0", d[0]));
        return {};
    }
    // Reading at fixed offsets is possible from here on, because the length has been checked to be
    // exactly kReport.
    const std::uint8_t command = d[wire::kReportCommand];
    const RequestCheck check{transcript, n, ReportName(command), d, length};
    switch (command) {
        case wire::kUnlock:
            if (d[2] != 0) check.Violation(Format("byte 2 is %u, expected 0", d[2]));
            unlocked_ = true;
            return {};
        case wire::kQuery: {
            queried_ = true;
            // The query still counts as received; it just gets no answer.
            if (erased_ && faults_.eraseNeverCompletes) return {};
            SimInstrument::BootAnswer answer{QueryAnswer(), now};
            // The answer is made now but marked for later: with an erase at tick 1000 taking 1500
            // ms, a query at 1800 is ready at 2500. Without an erase in this session it is ready
            // at once.
            if (erased_ && !Reached(now, eraseTick_, config_.eraseMs))
                answer.readyTick = eraseTick_ + config_.eraseMs;
            return {answer};
        }
        case wire::kErase:
            if (!unlocked_) check.Violation("before BL_UNLOCK_CONFIG");
            if (!queried_) check.Violation("before BL_QUERY_DEVICE");
            for (Bytes& f : flash_) std::fill(f.begin(), f.end(), 0xFF);
            erased_ = eraseReceived_ = true;
            eraseTick_ = now;
            // From here until enough completes arrive, a reset or power cycle leads back to the
            // bootloader.
            firmwareValid_ = false;
            completesSinceErase_ = 0;
            return {};
        case wire::kProgram:
            Program(check, now);
            return {};
        case wire::kComplete:
            // The order of the test matters: a complete before an erase in this session is not
            // counted. With two regions the second complete makes the firmware valid, and only
            // then does the held version change.
            if (erased_ && ++completesSinceErase_ >= config_.regions.size()) {
                firmwareValid_ = true;
                if (config_.versionAfterReset != 0) held_ = config_.versionAfterReset;
            }
            return {};
        case wire::kReset:
            resetReceived_ = true;
            return {std::nullopt, true};
        default:
            check.Violation(Format("unknown command %u", command));
            return {};
    }
}

Bytes Bootloader::QueryAnswer() const {
    Bytes r(wire::kReport, 0);
    r[1] = wire::kQuery;
    r[2] = config_.bytesPerPacket;
    r[3] = config_.family;
    std::size_t at = wire::kFirstRecord;
    // Regions beyond kMaxRegions are left out of the answer. The end mark is written only when
    // fewer than that are listed.
    const std::size_t count = std::min(config_.regions.size(), wire::kMaxRegions);
    for (std::size_t i = 0; i < count; ++i, at += wire::kRegionRecord) {
        r[at] = config_.regions[i].type;
        // Six records always fit the report.
        if (!StoreLe(r, wire::kRecordAddress, config_.regions[i].address, at) ||
            !StoreLe(r, wire::kRecordSize, config_.regions[i].size, at))
            break;
    }
    if (count < wire::kMaxRegions) r[at] = wire::kEndOfRecords;
    return r;
}

// Order and packet size violations do not stop the write; a count too large for the report or an
// address outside the regions does.
void Bootloader::Program(const RequestCheck& check, std::uint32_t now) {
    const std::uint8_t* d = check.d;
    const std::uint32_t address = LeReader(d, wire::kReport).Read(wire::kReportAddress).value_or(0);
    const std::size_t c = d[wire::kReportCount];
    if (!erased_) {
        check.Violation("before BL_ERASE_DEVICE");
    } else if (!Reached(now, eraseTick_, config_.eraseMs)) {
        check.Violation("while the erase is still running");
    }
    if (c > config_.bytesPerPacket)
        check.Violation(Format("%zu data bytes, at most %u per packet", c, config_.bytesPerPacket));
    // The data pointer below is counted back from the end of the report, so a larger count would
    // reach into its header.
    if (c > wire::kMaxReportData) return;  // cannot be laid out in a report
    for (std::size_t i = 0; i < config_.regions.size(); ++i) {
        const SimRegion& r = config_.regions[i];
        const std::uint64_t offset = static_cast<std::uint64_t>(address) - r.address;
        // The subtraction above wraps when the address lies below the region, which the first test
        // catches. A packet must fit whole: 56 bytes at 0x1FFF0 in a region of 0x1F000 bytes from
        // 0x1000 end at offset 0x1F028 and are refused.
        if (address < r.address || offset + c > flash_[i].size()) continue;
        // Flash bits only go from 1 to 0 without an erase.
        const std::uint8_t* data = d + wire::kReport - c;
        // Data sits at the end of the report: 4 bytes fill the last 4 of it. Writing 0xF0 over
        // 0x0F leaves 0x00.
        for (std::size_t j = 0; j < c; ++j) flash_[i][offset + j] &= data[j];
        return;
    }
    check.Violation(Format("%zu bytes at 0x%X outside every region", c, static_cast<unsigned>(address)));
}

}  // namespace galyx::sim
