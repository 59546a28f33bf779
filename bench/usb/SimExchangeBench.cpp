// Request-and-answer exchanges per second through the command channel and the
// simulated bus, on a clock whose waits take no time: the cost of the host's
// channel plus the simulated instrument, which bounds how fast a simulated
// update's twenty thousand file exchanges can run.
#include <benchmark/benchmark.h>

#include <memory>

#include "sim/SimBus.h"
#include "usb/CommandChannel.h"
#include "usb/DeviceDiscovery.h"

namespace {

using namespace galyx;

struct OpenInstrument {
    sim::FakeSimClock clock;
    sim::SimBus bus{clock};
    CommandChannel ch;
    OpenInstrument() {
        bus.Plug(std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{}));
        DeviceEntry* head = nullptr;
        FindDevices(bus, ApplicationMode, head);
        ch.OpenChannel(bus, head->path, OpenShare::Exclusive);
        FreeDeviceList(head);
    }
};

void BM_VersionExchange(benchmark::State& state) {
    OpenInstrument device;
    CommandChannel& ch = device.ch;
    ch.commandBuffer[0] = 0x44;
    ch.commandBuffer[1] = 2;
    ch.sendLength = 2;
    ch.expectedLength = 4;
    for (auto _ : state) {
        if (!ch.Exchange()) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(ch.answerBuffer[2]);
    }
    state.SetItemsProcessed(state.iterations());
}
// Fixed counts: the instrument keeps a transcript line per request.
BENCHMARK(BM_VersionExchange)->Iterations(500000);

// A full 50-byte FILE_WRITE chunk into an open file: the push's common case.
// Every 1000 chunks the file is started afresh (two more exchanges), so it
// stays the size of a large payload file.
void SendRequest(CommandChannel& ch, const std::uint8_t* request, int length, int expected) {
    std::copy(request, request + length, ch.commandBuffer);
    ch.sendLength = length;
    ch.expectedLength = expected;
    ch.Exchange();
}

void BM_FileWriteExchange(benchmark::State& state) {
    OpenInstrument device;
    CommandChannel& ch = device.ch;
    const std::uint8_t create[] = {0xA0, 9, 0xA2, 'A', '.', 'B', 'I', 'N', 0};
    const std::uint8_t close[] = {0xA0, 3, 0xA4};
    std::uint8_t chunk[53] = {0xA0, 53, 0xA5};
    int written = 0;
    for (auto _ : state) {
        if (written++ % 1000 == 0) {
            SendRequest(ch, close, sizeof close, 2);
            SendRequest(ch, create, sizeof create, 3);
        }
        SendRequest(ch, chunk, sizeof chunk, 2);
        if (ch.answerBuffer[1] != 2) state.SkipWithError("exchange failed");
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileWriteExchange)->Iterations(500000);

}  // namespace

BENCHMARK_MAIN();
