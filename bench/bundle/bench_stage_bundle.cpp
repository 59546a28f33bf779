// Start-up cost of the bundle: staging the sample bundle (empty the work
// folder left by the previous round, write data.zip, extract, read and list),
// and the extraction and folder removal on their own.
#include <benchmark/benchmark.h>

#include "bundle/BundleTestSupport.h"
#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"
#include "bundle/ZipExtractor.h"
#include "support/FakeWindowHost.h"

namespace {

namespace fs = std::filesystem;
using galyx::test::TempFolder;

const galyx::test::Bytes& Sample() {
    static const galyx::test::Bytes bytes = galyx::test::ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    return bytes;
}

// The argument is the extractor's thread count; CPU is the whole process's,
// helper threads included.
void BM_StageSampleBundle(benchmark::State& state) {
    TempFolder tmp;
    galyx::test::FakeWindowHost host;
    galyx::ZipExtractOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        galyx::BundleManifest manifest;
        galyx::StageBundle(manifest, host, Sample(), tmp.path(), galyx::RemoveFileDefault, options);
        if (manifest.payloadNames.empty()) state.SkipWithError("staging failed");
        benchmark::DoNotOptimize(manifest.payloadTotal);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Sample().size()));
}
BENCHMARK(BM_StageSampleBundle)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ExtractSampleBundle(benchmark::State& state) {
    TempFolder tmp;
    galyx::ZipExtractOptions options;
    options.threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        // Into an empty folder each time, as staging does.
        state.PauseTiming();
        fs::remove_all(tmp / "out");
        state.ResumeTiming();
        if (!galyx::ExtractZip(Sample(), tmp / "out", nullptr, options)) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Sample().size()));
}
BENCHMARK(BM_ExtractSampleBundle)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_DeleteStagedTree(benchmark::State& state) {
    TempFolder tmp;
    for (auto _ : state) {
        state.PauseTiming();
        galyx::ExtractZip(Sample(), tmp / "work");
        state.ResumeTiming();
        galyx::DeleteFolderTree(tmp / "work", true);
    }
}
BENCHMARK(BM_DeleteStagedTree)->Unit(benchmark::kMillisecond);

}  // namespace
