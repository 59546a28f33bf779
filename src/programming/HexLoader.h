#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "common/MemoryRegion.h"

namespace galyx {

// Why a load failed: the 1-based line and a short reason (for the bundle
// checker and tests; the updater only sees true or false).
struct HexLoadError {
    int line = 0;
    std::string reason;
};

// Loads the Intel HEX image at `imagePath` into the region buffers of
// `table`. Sets bytesPerAddress to 1 once the file is open. Data records in
// no region are dropped; `dropped` (when given) counts their bytes.
bool LoadHexImage(const std::filesystem::path& imagePath, RegionTable& table, HexLoadError* error = nullptr,
                  std::uint64_t* dropped = nullptr);

// The same on text already in memory (the fuzzer and benchmarks use it).
bool LoadHexText(const char* text, std::size_t length, RegionTable& table, HexLoadError* error = nullptr,
                 std::uint64_t* dropped = nullptr);

// Told of every data record the loader reads: its first address and its byte count.
using HexDataVisitor = std::function<void(std::uint32_t address, std::size_t count)>;
bool LoadHexText(const char* text, std::size_t length, RegionTable& table, HexLoadError* error,
                 std::uint64_t* dropped, const HexDataVisitor* visit);

// The addresses the image's data covers, as the loader reads it: runs of
// consecutive addresses, in address order, end one past the last byte.
struct AddressRange {
    std::uint32_t start = 0;
    std::uint64_t end = 0;
};
bool HexDataRanges(const std::filesystem::path& imagePath, std::vector<AddressRange>& ranges,
                   HexLoadError* error = nullptr);

}  // namespace galyx
