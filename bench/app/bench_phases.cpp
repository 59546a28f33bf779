// Whole phases of an update in one process, on the zero-latency simulated
// instrument (FakeSimClock: every wait passes at once), so what is measured is
// the host's own work plus the simulated instrument's:
//   BM_StageBundle      StageBundle of the sample bundle (and of the archive
//                       named by GALYX_BENCH_BIG_BUNDLE when set)
//   BM_PushSampleBundle the payload push of the staged sample bundle
//   BM_BootloaderPhase  QueryDevice + LoadHexImage + EraseAndProgram of the
//                       sample image into the default memory map
// Counters: exchanges (requests or reports per iteration) and per_exchange_us
// (CPU time per request/answer exchange).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bundle/StageBundle.h"
#include "common/HeadlessWindowHost.h"
#include "programming/BootloaderClient.h"
#include "programming/HexLoader.h"
#include "protocol/PushWorker.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "sim/SimInstrument.h"
#include "usb/CommandChannel.h"

#ifndef GALYX_SAMPLE_BUNDLE_PATH
#error "GALYX_SAMPLE_BUNDLE_PATH must name the sample bundle"
#endif

namespace {

using namespace galyx;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, because the iterators of a failed stream
// meet at once. StageArchive tests for that case; StagedSample passes the bytes on and leaves the
// verdict to Usable().
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id keeps two runs at the same time out of each other's folders, and the name keeps
// the users within one run apart. Whatever is already there under that name is deleted first, so a
// second call with the same name empties the folder the first one returned.
fs::path BenchFolder(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("galyx-bench-phases-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The sample bundle staged once, as the updater has it before an update.
struct StagedSample {
    // The initializer creates the folder before the constructor body runs, and the body stages
    // into it.
    fs::path appData = BenchFolder("staged");
    BundleManifest manifest;
    StagedSample() {
        HeadlessWindowHost host;
        const std::vector<std::uint8_t> archive = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
        StageBundle(manifest, host, archive, appData);
    }
    ~StagedSample() { fs::remove_all(appData); }
    // The constructor does not report how staging went, so a benchmark must ask here before it
    // uses the manifest. Both an image path and a nonzero bundle version are required.
    bool Usable() const { return !manifest.imagePath.empty() && manifest.bundleVersion != 0; }
};

// The static is built on the first call, so a run filtered down to other benchmarks never stages
// it. Google Benchmark may call a benchmark function several times while it settles the iteration
// count, and all those calls share this one staging. The folder lasts until the process exits, as
// the manifest's files must still be there when a benchmark reads them.
StagedSample& Sample() {
    static StagedSample sample;
    return sample;
}

// The archive is read before the loop, so the timing covers StageBundle alone and not the read of
// the source file. All rounds share one folder and one manifest, so from the second round on
// StageBundle also has to deal with what the round before left behind.
void StageArchive(benchmark::State& state, const fs::path& archivePath) {
    const std::vector<std::uint8_t> archive = ReadBytes(archivePath);
    if (archive.empty()) {
        state.SkipWithError("cannot read the archive");
        return;
    }
    const fs::path appData = BenchFolder("stage");
    HeadlessWindowHost host;
    BundleManifest manifest;
    for (auto _ : state) {
        StageBundle(manifest, host, archive, appData);
        if (manifest.imagePath.empty()) state.SkipWithError("staging failed");
    }
    state.counters["payload_files"] = static_cast<double>(manifest.payloadNames.size());
    // The byte rate is based on the payload size in the manifest, not on the size of the
    // compressed archive.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(manifest.payloadTotal));
    fs::remove_all(appData);
}

void BM_StageBundle_Sample(benchmark::State& state) { StageArchive(state, GALYX_SAMPLE_BUNDLE_PATH); }
// Process CPU: the extractor's helper threads count too.
BENCHMARK(BM_StageBundle_Sample)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_StageBundle_Big(benchmark::State& state) {
    const char* big = std::getenv("GALYX_BENCH_BIG_BUNDLE");
    // A variable that is set but empty counts as not set.
    if (!big || !*big) {
        state.SkipWithError("GALYX_BENCH_BIG_BUNDLE not set");
        return;
    }
    StageArchive(state, big);
}
// Real time settles the iteration count and the byte rate, while the CPU column sums the whole
// process. With helper threads at work the two can differ widely.
BENCHMARK(BM_StageBundle_Big)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// An instrument in application mode on a fresh bus, the channel open on it.
struct AppRig {
    // Member order matters: the bus is built on the clock, and destruction runs in reverse, so the
    // channel goes before the bus it is open on.
    sim::FakeSimClock clock{1000};
    sim::SimBus bus{clock};
    std::shared_ptr<sim::SimInstrument> instrument;
    CommandChannel ch;
    AppRig() {
        instrument = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
        // The channel path is made from the number Plug returns, so 0 gives "sim:0".
        const std::string path = "sim:" + std::to_string(bus.Plug(instrument));
        ch.OpenChannel(bus, path, OpenShare::Exclusive);
    }
};

// Each iteration pushes to a new instrument, so no push finds the files or the state left by an
// earlier one. Building and destroying the rig happens with the timer paused.
void BM_PushSampleBundle(benchmark::State& state) {
    StagedSample& sample = Sample();
    if (!sample.Usable()) {
        state.SkipWithError("sample bundle not staged");
        return;
    }
    HeadlessWindowHost host;
    std::size_t exchanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<AppRig>();
        UpdateContext ctx;
        ctx.channel = &rig->ch;
        ctx.loop = &host;
        ctx.ticks = &rig->clock;
        // The context gets its own copy of the manifest, so the shared sample stays the same for
        // later iterations.
        ctx.manifest = sample.manifest;
        ctx.instrumentVersion = MakeFirmwareVersion(1, 50);
        ctx.updateState = PushingFiles;
        state.ResumeTiming();
        // The worker procedure is called directly on this thread, so it has finished when the call
        // returns. Its outcome is read from updateState, which must have moved from PushingFiles
        // to AwaitingBootloader.
        PushWorkerProc(&ctx);
        state.PauseTiming();
        if (ctx.updateState != AwaitingBootloader) state.SkipWithError("push failed");
        // The transcript belongs to this iteration's instrument, so it must be read before the rig
        // is reset, and the counter ends up with the last iteration's figure.
        exchanges = rig->instrument->Transcript().size();
        rig.reset();
        state.ResumeTiming();
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
    // kIsRate divides the value by the CPU seconds and kInvert turns the result over, which leaves
    // microseconds per exchange. For example, 2000 exchanges in 10 iterations give 0.02; over 0.5
    // s that is 0.04, and inverted 25 us.
    state.counters["per_exchange_us"] = benchmark::Counter(
        static_cast<double>(exchanges) * static_cast<double>(state.iterations()) * 1e-6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["payload_bytes"] = sample.manifest.payloadTotal;
}
BENCHMARK(BM_PushSampleBundle)->Unit(benchmark::kMillisecond);

// The instrument already restarted into its bootloader, both handle slots open.
struct BootRig {
    sim::FakeSimClock clock{5000};
    sim::SimBus bus{clock};
    std::shared_ptr<sim::SimInstrument> instrument;
    CommandChannel ch;
    BootRig() {
        instrument = std::make_shared<sim::SimInstrument>(clock, sim::SimConfig{});
        bus.Plug(instrument);
        // The restart request goes straight to the instrument, not through the channel, which is
        // not open yet. It still lands in the transcript, which is why BM_BootloaderPhase takes
        // one off its count. The second byte is the length of the request.
        const std::uint8_t restart[2] = {0xB0, 2};
        instrument->HandleAppRequest(restart, sizeof restart);
        // The fake clock has to be moved past the restart delay by hand before the channel is
        // opened on the bootloader.
        clock.Advance(instrument->Config().bootloaderDelayMs);
        // The bus is new and holds one instrument, so the path is written out here instead of
        // being built from Plug's result.
        ch.OpenChannel(bus, "sim:0", OpenShare::Shared);
    }
};

void BM_BootloaderPhase(benchmark::State& state) {
    StagedSample& sample = Sample();
    if (!sample.Usable()) {
        state.SkipWithError("sample bundle not staged");
        return;
    }
    HeadlessWindowHost host;
    std::size_t reports = 0;
    std::uint32_t programmed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<BootRig>();
        auto ctx = std::make_unique<UpdateContext>();
        ctx->channel = &rig->ch;
        ctx->loop = &host;
        ctx->ticks = &rig->clock;
        ctx->manifest = sample.manifest;
        ctx->updateState = Programming;
        state.ResumeTiming();
        // The order is fixed: QueryDevice fills the region table, LoadHexImage puts the image into
        // that table's buffers, and EraseAndProgram sends them. The && chain stops at the first
        // step that fails, so nothing is programmed from a table that was not filled.
        const bool ok = QueryDevice(*ctx) && ctx->regionTable.regionCount > 0 &&
                        LoadHexImage(ctx->manifest.imagePath, ctx->regionTable) && EraseAndProgram(*ctx);
        state.PauseTiming();
        if (!ok) state.SkipWithError("bootloader phase failed");
        reports = rig->instrument->Transcript().size() - 1;  // less the restart request
        programmed = ctx->regionTable.regionTotal;
        // The buffers are released while the timer is paused, so freeing them is not charged to
        // the phase. The region total is read just before.
        ctx->regionTable.FreeBuffers();
        rig.reset();
        state.ResumeTiming();
    }
    state.counters["exchanges"] = static_cast<double>(reports);
    // The same inverted rate as in BM_PushSampleBundle, counted in bootloader reports.
    state.counters["per_exchange_us"] = benchmark::Counter(
        static_cast<double>(reports) * static_cast<double>(state.iterations()) * 1e-6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["region_bytes"] = programmed;
}
BENCHMARK(BM_BootloaderPhase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
