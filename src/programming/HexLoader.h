#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/MemoryRegion.h"

namespace galyx {

// Why a load failed: the 1-based line and a short reason (for the bundle
// checker and tests; the updater only sees true or false).
struct HexLoadError {
    int line = 0;
    std::string reason;
};

// One record as the loader reads it, told to a visitor once its checksum and
// length are good and before the loader acts on it.
struct HexRecordSeen {
    int line = 0;
    std::uint32_t type = 0;     // 0 data, 1 end (the last record read), 4 upper address; others are ignored
    std::uint32_t address = 0;  // data: the full address of its first byte
    std::size_t count = 0;      // data: its bytes
    bool placed = false;        // data: it lands in a region of the table (else it is dropped)
};
using HexRecordVisitor = std::function<void(const HexRecordSeen&)>;

// Loads the Intel HEX image at `imagePath` into the region buffers of
// `table`. Sets bytesPerAddress to 1 once the file is open. Data records in
// no region are dropped; `dropped` (when given) counts their bytes. `visit`
// (when given) is told of every record read.
bool LoadHexImage(const std::filesystem::path& imagePath, RegionTable& table, HexLoadError* error = nullptr,
                  std::uint64_t* dropped = nullptr, const HexRecordVisitor* visit = nullptr);

// The same on text already in memory (the fuzzer and benchmarks use it).
bool LoadHexText(const char* text, std::size_t length, RegionTable& table, HexLoadError* error = nullptr,
                 std::uint64_t* dropped = nullptr);
bool LoadHexText(const char* text, std::size_t length, RegionTable& table, HexLoadError* error,
                 std::uint64_t* dropped, const HexRecordVisitor* visit);

// The addresses the image's data covers, as the loader reads it: runs of
// consecutive addresses, in address order, end one past the last byte.
struct AddressRange {
    std::uint32_t start = 0;
    std::uint64_t end = 0;
};
bool HexDataRanges(const std::filesystem::path& imagePath, std::vector<AddressRange>& ranges,
                   HexLoadError* error = nullptr);

}  // namespace galyx
