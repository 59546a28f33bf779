#include "protocol/PushWorker.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/FailureCauses.h"
#include "common/Messages.h"
#include "common/StagedFile.h"
#include "common/Texts.h"
#include "protocol/FileService.h"
#include "protocol/InstrumentCommands.h"
#include "usb/CommandChannel.h"

namespace galyx {

namespace {

constexpr int kMarkerBytes = 2;

std::filesystem::path PayloadPath(const UpdateContext& ctx, const std::string& name) {
    // Names are UTF-8; a char8_t string says so on every platform.
    const std::u8string u8name(name.begin(), name.end());
    return ctx.manifest.workFolder / texts::kPayloadFolderName / std::filesystem::path(u8name);
}

// The cause of a file that did not reach the instrument whole.
std::string FileCause(const CommandChannel& ch, const std::string& name, const FileWriteFailure& failure) {
    const std::string how = DescribeTransferFault(ch.lastFault);
    switch (failure.step) {
        case FileWriteFailure::NameRefused: return causes::FileNameRefused(name);
        case FileWriteFailure::Create: return causes::FileWrite(name, causes::FileStep::Create, 0, how);
        case FileWriteFailure::Write: return causes::FileWrite(name, causes::FileStep::Write, failure.offset, how);
        case FileWriteFailure::Close:
        case FileWriteFailure::None: break;
    }
    return causes::FileWrite(name, causes::FileStep::Close, 0, how);
}

std::optional<StagedDigest> PayloadDigest(const UpdateContext& ctx, std::size_t index) {
    const auto& digests = ctx.manifest.payloadDigests;
    return index < digests.size() ? digests[index] : std::nullopt;
}

// Reads payload file `index` back from the work folder, checked against what
// staging wrote; false with the cause set when it cannot be read or changed.
bool ReadPayloadFile(UpdateContext& ctx, std::size_t index, std::vector<std::uint8_t>& bytes) {
    const std::string& name = ctx.manifest.payloadNames[index];
    switch (ReadStagedFile(PayloadPath(ctx, name), PayloadDigest(ctx, index), bytes)) {
        case StagedRead::Read:
            if (bytes.size() <= std::numeric_limits<std::uint32_t>::max()) return true;
            [[fallthrough]];
        case StagedRead::Unreadable: ctx.failureCause = causes::FileUnreadable(name); return false;
        case StagedRead::Changed: ctx.failureCause = causes::FileChanged(name); return false;
    }
    return false;
}

// Every staged file the update will read, payload and image, still holds
// what staging wrote: checked before the first request changes anything on
// the instrument. Each file is read and checked again when it is used.
bool CheckStagedFiles(UpdateContext& ctx) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < ctx.manifest.payloadNames.size(); ++i)
        if (!ReadPayloadFile(ctx, i, bytes)) return false;
    if (ctx.manifest.imagePath.empty()) return true;  // nothing to program follows
    const std::u8string image = ctx.manifest.imagePath.filename().u8string();
    switch (ReadStagedFile(ctx.manifest.imagePath, ctx.manifest.imageDigest, bytes)) {
        case StagedRead::Read: return true;
        case StagedRead::Unreadable: ctx.failureCause = causes::ImageNotLoaded(0, "cannot open the image file"); break;
        case StagedRead::Changed: ctx.failureCause = causes::ImageChanged(std::string(image.begin(), image.end())); break;
    }
    return false;
}

// Sends one payload file. True when it is empty (nothing to send) or went
// over whole; otherwise false with the cause set.
bool PushPayloadFile(UpdateContext& ctx, std::size_t index) {
    const std::string& name = ctx.manifest.payloadNames[index];
    std::vector<std::uint8_t> bytes;
    if (!ReadPayloadFile(ctx, index, bytes)) return false;
    if (bytes.empty()) return true;  // an empty file sends no request at all
    FileWriteFailure failure;
    const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
    if (WriteInstrumentFile(*ctx.channel, name, bytes.data(), size, ctx.loop, &failure)) return true;
    ctx.failureCause = FileCause(*ctx.channel, name, failure);
    return false;
}

// The marker records the version the instrument had: minor, then major.
bool PushVersionMarker(UpdateContext& ctx) {
    const std::uint8_t marker[kMarkerBytes] = {
        static_cast<std::uint8_t>(VersionMinor(ctx.instrumentVersion)),
        static_cast<std::uint8_t>(VersionMajor(ctx.instrumentVersion))};
    FileWriteFailure failure;
    if (WriteInstrumentFile(*ctx.channel, texts::kMarkerFileName, marker, kMarkerBytes, ctx.loop, &failure))
        return true;
    ctx.failureCause = FileCause(*ctx.channel, texts::kMarkerFileName, failure);
    return false;
}

}  // namespace

void PushWorkerProc(UpdateContext* context) {
    UpdateContext& ctx = *context;
    IUpdateLoop* loop = ctx.loop;
    CommandChannel& channel = *ctx.channel;

    // A file that did not reach the instrument whole must not be followed by
    // the restart: the new firmware would start on an incomplete store. The
    // push stops at the first such file; the rest would fail just the same.
    // A stop request is honoured between files, with the same outcome.
    bool pushed = CheckStagedFiles(ctx);
    const std::size_t count = ctx.manifest.payloadNames.size();
    for (std::size_t i = 0; i < count && pushed; ++i) {
        if (ctx.stopRequest != StopNone) {
            ctx.failureCause = causes::StoppedBeforeRestart();
            pushed = false;
            break;
        }
        pushed = PushPayloadFile(ctx, i);
    }
    if (pushed && ctx.manifest.bundleVersion > kVersion1_0 && ctx.instrumentVersion > kVersion1_0) {
        pushed = PushVersionMarker(ctx);
    }
    if (pushed && ctx.stopRequest != StopNone) {
        ctx.failureCause = causes::StoppedBeforeRestart();
        pushed = false;
    }

    if (!pushed) {
        channel.CloseChannel();
        if (loop != nullptr) PostUpdateEvent(*loop, EV_FAILED);
        return;
    }
    if (ctx.holdRestart) {
        // The controller restarts it when no other instrument is in its bootloader.
        if (loop != nullptr) PostUpdateEvent(*loop, EV_FILES_PUSHED);
        return;
    }
    HandOverToBootloader(ctx);
}

void HandOverToBootloader(UpdateContext& ctx) {
    IUpdateLoop* loop = ctx.loop;
    CommandChannel& channel = *ctx.channel;
    // The controller relies on this order: state and timer are in place
    // before EV_RESTARTING arrives, and little but the restart follows it.
    ctx.updateState = AwaitingBootloader;
    ctx.phaseStartTick = ctx.ticks != nullptr ? ctx.ticks->GetTickCount() : 0;
    if (loop != nullptr) {
        loop->SendToUiThread([&ctx] {
            if (ctx.atHandOver) ctx.atHandOver();
        });
        // The timer must tick on the loop's thread, so it is armed there.
        loop->SendToUiThread(
            [loop, &ctx] { ctx.timerId = loop->SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs); });
    }
    // Whether the restart was taken is known only after it is sent, but the
    // event must go out before it; the controller reads it once the worker
    // has been joined.
    if (loop != nullptr) PostUpdateEvent(*loop, EV_RESTARTING);
    ctx.restartSent = RestartToBootloader(channel);
    channel.CloseChannel();
}

}  // namespace galyx
