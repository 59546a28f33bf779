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

void BM_StageSampleBundle(benchmark::State& state) {
    TempFolder tmp;
    galyx::test::FakeWindowHost host;
    for (auto _ : state) {
        galyx::BundleManifest manifest;
        galyx::StageBundle(manifest, host, Sample(), tmp.path());
        if (manifest.payloadNames.empty()) state.SkipWithError("staging failed");
        benchmark::DoNotOptimize(manifest.payloadTotal);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Sample().size()));
}
BENCHMARK(BM_StageSampleBundle)->Unit(benchmark::kMillisecond);

void BM_ExtractSampleBundle(benchmark::State& state) {
    TempFolder tmp;
    galyx::test::WriteBytes(tmp / "data.zip", Sample());
    for (auto _ : state) {
        if (!galyx::ExtractZip(tmp / "data.zip", tmp / "out")) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Sample().size()));
}
BENCHMARK(BM_ExtractSampleBundle)->Unit(benchmark::kMillisecond);

void BM_DeleteStagedTree(benchmark::State& state) {
    TempFolder tmp;
    galyx::test::WriteBytes(tmp / "data.zip", Sample());
    for (auto _ : state) {
        state.PauseTiming();
        galyx::ExtractZip(tmp / "data.zip", tmp / "work");
        state.ResumeTiming();
        galyx::DeleteFolderTree(tmp / "work", true);
    }
}
BENCHMARK(BM_DeleteStagedTree)->Unit(benchmark::kMillisecond);

}  // namespace
