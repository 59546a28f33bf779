// Request/answer exchanges per second through the real Linux backend, with
// umockdev standing in for the kernel and the simulated instrument answering.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"
#include "usb/linux/LinuxUsbBus.h"
#include "usb_linux/UmockdevInstrument.h"

namespace galyx {
namespace {

// Members are built in this order: the instrument needs the clock, and the emulated device needs
// the instrument.
struct Rig {
    sim::FakeSimClock clock;
    std::shared_ptr<sim::SimInstrument> instrument = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
    umock::UmockdevInstrument device{instrument};
    LinuxUsbBus bus;
};

void BM_VersionExchange(benchmark::State& state) {
    Rig rig;
    rig.device.PlugApplicationMode();
    DeviceEntry* head = nullptr;
    // The device has to be plugged in before the search, and exactly one match is expected.
    if (FindDevices(rig.bus, ApplicationMode, head) != 1) {
        state.SkipWithError("no emulated device");
        return;
    }
    CommandChannel ch;
    ch.OpenChannel(rig.bus, head->path, OpenShare::Exclusive);
    // The path lives in the list entry, so the list may be freed only after the channel has been
    // opened with it.
    FreeDeviceList(head);
    // The request is set up once and sent again by each Exchange: two bytes out, four expected
    // back.
    ch.commandBuffer[0] = 0x44;
    ch.commandBuffer[1] = 2;
    ch.sendLength = 2;
    ch.expectedLength = 4;
    for (auto _ : state) {
        if (!ch.Exchange()) {
            state.SkipWithError("exchange failed");
            // SkipWithError does not end a range-for loop by itself, so the break is needed to
            // stop after a failure.
            break;
        }
        benchmark::DoNotOptimize(ch.answerBuffer[2]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BootloaderQuery(benchmark::State& state) {
    Rig rig;
    const std::uint8_t restart[] = {0xB0, 2};
    rig.instrument->HandleAppRequest(restart, sizeof restart);
    // The instrument must be past its restart delay before the bootloader device is plugged in and
    // queried.
    rig.clock.Advance(rig.instrument->Config().bootloaderDelayMs);
    rig.device.PlugBootloader();
    DeviceEntry* head = nullptr;
    if (FindDevices(rig.bus, Bootloader, head) != 1) {
        state.SkipWithError("no emulated bootloader");
        return;
    }
    // Writing and reading use separate handles on the same device, so both are opened shared.
    auto writer = rig.bus.Open(head->path, OpenAccess::Write, OpenShare::Shared);
    auto reader = rig.bus.Open(head->path, OpenAccess::Read, OpenShare::Shared);
    FreeDeviceList(head);
    // Byte 0 stays zero and the query command, 2, sits in byte 1 of the 65-byte report.
    std::uint8_t query[65] = {};
    query[1] = 2;
    std::uint8_t answer[65];
    for (auto _ : state) {
        // The answer is read only after a complete write, and a short transfer in either direction
        // counts as a failure.
        if (writer->Write(query, sizeof query, 1000).bytes != 65 ||
            reader->Read(answer, sizeof answer, 1000).bytes != 65) {
            state.SkipWithError("report exchange failed");
            break;
        }
        benchmark::DoNotOptimize(answer[2]);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because an exchange may spend time waiting, which CPU time would leave out.
BENCHMARK(BM_BootloaderQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace galyx

int main(int argc, char** argv) {
    // umockdev relies on a library preloaded into the process, so this check comes before any
    // benchmark opens a device. It also sees argv before Initialize removes the benchmark flags
    // from it.
    if (!galyx::umock::EnsurePreloaded(argc, argv)) return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
