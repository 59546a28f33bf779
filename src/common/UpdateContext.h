#pragma once
#include <cstdint>
#include <thread>

#include "common/BundleManifest.h"
#include "common/FirmwareVersion.h"
#include "common/LocalTime.h"
#include "common/MemoryRegion.h"
#include "common/TickSource.h"
#include "common/WindowHost.h"

namespace galyx {

class IDeviceBus;

// Everything about one run of the updater that outlives a single handler. The
// main window is this context; the workers receive it as their only argument.
struct UpdateContext {
    IWindowHost* host = nullptr;
    ITickSource* ticks = nullptr;
    IDeviceBus* bus = nullptr;
    LocalTimeSource localTime;

    BundleManifest manifest;
    FirmwareVersion instrumentVersion = 0;

    std::thread pushWorker;
    std::uint32_t pushedBytes = 0;
    std::thread finalizeWorker;
    std::uint32_t programmedBytes = 0;

    std::uint32_t phaseStartTick = 0;
    unsigned timerId = 0;

    RegionTable regionTable;
};

}  // namespace galyx
