#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/BundleManifest.h"
#include "common/FirmwareVersion.h"
#include "common/LocalTime.h"
#include "common/MemoryRegion.h"
#include "common/TickSource.h"
#include "common/UpdateState.h"
#include "common/UpdateLoop.h"

namespace galyx {

class IDeviceBus;
struct CommandChannel;

// What a stop request asks of an update's workers (the console updater's Ctrl-C).
enum StopRequests : int {
    StopNone = 0,
    StopBeforeRestart = 1,  // finish the file being written, then no further file and no restart
    StopNow = 2,            // end after the current transfer
};

// Everything about one instrument's update that outlives a single handler:
// the main window is this context for its one instrument, the console
// updater has one per instrument. The workers receive it as their only
// argument.
struct UpdateContext {
    IUpdateLoop* loop = nullptr;  // where its messages, timer and UI-thread calls go
    ITickSource* ticks = nullptr;
    IDeviceBus* bus = nullptr;
    LocalTimeSource localTime;

    // This instrument's link (usb/CommandChannel.h), owned beside the context.
    CommandChannel* channel = nullptr;

    // The UI thread writes it; the push worker writes AwaitingBootloader once.
    std::atomic<int> updateState{Idle};

    BundleManifest manifest;
    FirmwareVersion instrumentVersion = 0;
    std::string instrumentLocation;  // where the instrument was found (lowered; may be empty)
    std::string instrumentSerial;    // its USB serial number; empty when it has none

    std::thread pushWorker;
    std::uint32_t pushedBytes = 0;
    std::thread finalizeWorker;
    std::uint32_t programmedBytes = 0;

    std::uint32_t phaseStartTick = 0;
    unsigned timerId = 0;

    RegionTable regionTable;
    // Bytes of the image outside every region the bootloader reports: the
    // normal road drops them (LoadImageForProgramming sets it, the log tells it).
    std::uint64_t imageBytesOutside = 0;

    // Programming an instrument found waiting in its bootloader: the image
    // must lie wholly inside the regions it reports before anything is erased.
    bool recovery = false;
    // Recovery found the device not to be this instrument's (its answer or
    // its memory does not fit the image): nothing more is sent to it.
    bool deviceRefused = false;
    // Whether the restart request was taken (the push worker writes it
    // before posting EV_RESTARTING).
    bool restartSent = false;
    // The one cause of a failed update, in plain words. A worker writes it
    // before it posts EV_FAILED; the UI thread reads it when that arrives.
    std::string failureCause;

    std::atomic<int> stopRequest{StopNone};

    // The console updater holds the restart of instruments it cannot tell
    // apart by location, so that only one is ever in its bootloader: the push
    // worker then stops after the files and the controller restarts it later.
    bool holdRestart = false;

    // Called on the loop's thread at the hand-over to the bootloader, just
    // before the restart request goes out: the controller notes what is on the
    // bus before the instrument leaves it, and the progress starts again at 0.
    std::function<void()> atHandOver;
    // Called on the loop's thread once every byte is programmed, just before
    // the final event and the reset: what is on the bus then was there before
    // the instrument came back.
    std::function<void()> beforeReset;
};

}  // namespace galyx
