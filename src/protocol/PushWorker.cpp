#include "protocol/PushWorker.h"

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/Messages.h"
#include "common/Texts.h"
#include "common/UpdateState.h"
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

// Sends one payload file. True when it is empty (nothing to send) or went
// over whole; false when it could not be opened, read whole or written.
bool PushPayloadFile(UpdateContext& ctx, const std::string& name) {
    std::ifstream file(PayloadPath(ctx, name), std::ios::binary);
    if (!file.is_open()) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    if (size == 0) return true;  // an empty file sends no request at all
    file.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    if (file.gcount() != size) return false;
    return WriteInstrumentFile(name, bytes.data(), static_cast<std::uint32_t>(size), ctx.host);
}

// The marker records the version the instrument had: minor, then major.
bool PushVersionMarker(UpdateContext& ctx) {
    const std::uint8_t marker[kMarkerBytes] = {
        static_cast<std::uint8_t>(VersionMinor(ctx.instrumentVersion)),
        static_cast<std::uint8_t>(VersionMajor(ctx.instrumentVersion))};
    return WriteInstrumentFile(texts::kMarkerFileName, marker, kMarkerBytes, ctx.host);
}

}  // namespace

void PushWorkerProc(UpdateContext* context) {
    UpdateContext& ctx = *context;
    IWindowHost* host = ctx.host;

    // A file that did not reach the instrument whole must not be followed by
    // the restart: the new firmware would start on an incomplete store. The
    // push stops at the first such file; the rest would fail just the same.
    bool pushed = true;
    const std::size_t count = ctx.manifest.payloadNames.size();
    for (std::size_t i = 0; i < count && pushed; ++i) {
        pushed = PushPayloadFile(ctx, ctx.manifest.payloadNames[i]);
    }
    if (pushed && ctx.manifest.bundleVersion > kVersion1_0 && ctx.instrumentVersion > kVersion1_0) {
        pushed = PushVersionMarker(ctx);
    }

    if (!pushed) {
        CloseChannel();
        if (host != nullptr) host->PostMessage(WM_UPDATE_EVENT, EV_FAILED, 0);
        return;
    }

    // The controller relies on this order: state and timer are in place
    // before EV_RESTARTING arrives, and little but the restart follows it.
    UpdateState = AwaitingBootloader;
    ctx.phaseStartTick = ctx.ticks != nullptr ? ctx.ticks->GetTickCount() : 0;
    if (host != nullptr) {
        host->SendToUiThread([host] { host->SetProgressPos(0); });
        // The timer must tick on the UI thread, so it is armed there.
        host->SendToUiThread(
            [host, &ctx] { ctx.timerId = host->SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs); });
        host->PostMessage(WM_UPDATE_EVENT, EV_RESTARTING, 0);
    }
    RestartToBootloader();
    CloseChannel();
}

}  // namespace galyx
