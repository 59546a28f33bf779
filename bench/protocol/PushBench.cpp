// CPU cost of the application-mode protocol over the zero-latency simulated
// bus: one FILE_WRITE exchange, and a whole push of a ~1 MB payload.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/HeadlessWindowHost.h"
#include "protocol/FileService.h"
#include "protocol/PushWorker.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "usb/CommandChannel.h"

namespace {

using namespace galyx;
namespace fs = std::filesystem;

// The clock comes first because the bus and the instrument are built on it. The channel comes
// last, so it is destroyed before the bus it is open on.
struct SimSetup {
    sim::FakeSimClock clock;
    sim::SimBus bus{clock};
    std::shared_ptr<sim::SimInstrument> instrument;
    CommandChannel ch;

    SimSetup() {
        instrument = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
        const std::string path = "sim:" + std::to_string(bus.Plug(instrument));
        ch.OpenChannel(bus, path, OpenShare::Exclusive);
    }
};

// One file of 100 chunks per iteration: 100 FILE_WRITE exchanges plus find,
// close, (delete, read,) create and close around them.
void BM_FileWriteExchange(benchmark::State& state) {
    // One instrument serves all iterations, so after the first one BENCH.BIN already exists and
    // each write replaces it.
    SimSetup setup;
    constexpr std::uint32_t kChunks = 100;
    // The size is an exact multiple of the chunk size, so the file takes exactly kChunks writes
    // with no partial chunk at the end.
    const std::vector<std::uint8_t> data(kChunks * kChunkBytes, 0x5A);
    int exchanges = 0;
    for (auto _ : state) {
        const bool ok =
            WriteInstrumentFile(setup.ch, "BENCH.BIN", data.data(), static_cast<std::uint32_t>(data.size()), nullptr);
        if (!ok) state.SkipWithError("write failed");
        // Only the chunk writes are counted, while the timing also holds the exchanges around
        // them. The rate is therefore somewhat lower than that of bare FILE_WRITE exchanges.
        exchanges += static_cast<int>(kChunks);
    }
    state.counters["FILE_WRITE/s"] = benchmark::Counter(exchanges, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_FileWriteExchange)->Unit(benchmark::kMicrosecond);

// A staged payload like the sample bundle's: ~100 files, ~1 MB, sizes varied
// so most files end in a partial chunk.
struct StagedPayload {
    fs::path work;
    BundleManifest manifest;
    StagedPayload() {
        // The object's address in the name keeps payloads that are alive at the same time in
        // separate folders.
        work = fs::temp_directory_path() /
               ("galyx-bench-push-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(work);
        // The files go into the gaLyxFiles folder below the work folder, while the manifest lists
        // their bare names.
        fs::create_directories(work / "gaLyxFiles");
        manifest.workFolder = work;
        manifest.bundleVersion = MakeFirmwareVersion(1, 62);
        for (int i = 0; i < 100; ++i) {
            const std::string name = "DATA" + std::to_string(i) + ".BIN";
            // Sizes run from 6000 bytes for DATA0.BIN to 6000 + 99 * 83 = 14217 for DATA99.BIN,
            // 1010850 bytes in all.
            const std::size_t size = 6000 + static_cast<std::size_t>(i) * 83;
            std::vector<char> bytes(size, static_cast<char>(i));
            std::ofstream(work / "gaLyxFiles" / name, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(size));
            manifest.payloadNames.push_back(name);
            // The total is kept in step with the files written, as the benchmark takes its byte
            // rate from it.
            manifest.payloadTotal += static_cast<std::uint32_t>(size);
        }
    }
    ~StagedPayload() { fs::remove_all(work); }
};

// The payload is staged once and only read afterwards, but each iteration gets a new instrument
// and context, so each push starts from the same point. Both are set up with the timer paused.
void BM_WholePush(benchmark::State& state) {
    StagedPayload payload;
    HeadlessWindowHost host;
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<SimSetup>();
        UpdateContext ctx;
        ctx.channel = &setup->ch;
        ctx.loop = &host;
        ctx.ticks = &setup->clock;
        ctx.manifest = payload.manifest;
        ctx.instrumentVersion = MakeFirmwareVersion(1, 50);
        ctx.updateState = PushingFiles;
        state.ResumeTiming();
        // The call runs the whole push on this thread and returns when it is over; success shows
        // only as the change of updateState to AwaitingBootloader.
        PushWorkerProc(&ctx);
        state.PauseTiming();
        if (ctx.updateState != AwaitingBootloader) state.SkipWithError("push failed");
        // The simulated instrument is torn down before the timer resumes, so freeing its files and
        // transcript is not measured.
        setup.reset();
        state.ResumeTiming();
    }
    state.counters["payload_bytes"] = payload.manifest.payloadTotal;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * payload.manifest.payloadTotal);
}
BENCHMARK(BM_WholePush)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
