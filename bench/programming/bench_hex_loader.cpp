/*
 * Measures how fast the HEX loader turns record text into a filled region table, once from text in
 * memory and once from a file on disk. Both benchmarks take their text from a cached generator and
 * load it into a table with one region that matches the image's address and size. The difference
 * between the two at the same size is therefore the cost of reaching the file.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "programming/HexLoader.h"
#include "programming/test_hex_util.h"

namespace {

// An image of `bytes` random data from 0x10000, 16 data bytes a record
// (the densest common layout, so the most records per byte).
const std::string& Image(std::size_t bytes) {
    // Each size is generated once and kept. A std::map never moves its elements, so a returned
    // reference stays valid when another size is added.
    static std::map<std::size_t, std::string> images;
    auto it = images.find(bytes);
    if (it == images.end()) {
        // Seeding with the size gives the same image for a given size in each run, so results can
        // be compared.
        std::mt19937 random(static_cast<unsigned>(bytes));
        std::vector<std::uint8_t> data(bytes);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        it = images.emplace(bytes, galyx::test::WriteHexImage({{0x10000, data}}, 16, "\r\n")).first;
    }
    return it->second;
}

galyx::RegionTable Table(std::size_t bytes) {
    return galyx::test::MakeTable({{1, 0x10000, static_cast<std::uint32_t>(bytes)}}, 1);
}

void BM_LoadHexText(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const std::string& text = Image(bytes);
    galyx::RegionTable table = Table(bytes);
    for (auto _ : state) {
        // The table is reused, so each iteration overwrites the same buffer and allocating it is
        // not timed.
        const bool loaded = galyx::LoadHexText(text.data(), text.size(), table);
        benchmark::DoNotOptimize(loaded);
        if (!loaded) state.SkipWithError("image did not load");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LoadHexImage(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const auto path = std::filesystem::temp_directory_path() / ("galyx_bench_" + std::to_string(bytes) + ".hex");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first load.
    std::ofstream(path, std::ios::binary) << Image(bytes);
    galyx::RegionTable table = Table(bytes);
    for (auto _ : state) {
        const bool loaded = galyx::LoadHexImage(path, table);
        benchmark::DoNotOptimize(loaded);
        if (!loaded) state.SkipWithError("image did not load");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    std::filesystem::remove(path);
}

// At 16 data bytes a record, 64 KiB makes 4096 data records and 1 MiB makes 65536.
BENCHMARK(BM_LoadHexText)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHexImage)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
