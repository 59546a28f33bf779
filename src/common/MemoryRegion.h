#pragma once
#include <cstdint>
#include <memory>

namespace galyx {

constexpr int kMaxRegions = 6;
constexpr std::uint8_t kRegionUnused = 0xFF;
constexpr std::uint8_t kRegionTypeConfig = 3;  // programmed before all others

// One programmable memory region of the bootloader.
struct MemoryRegion {
    std::uint8_t type = kRegionUnused;
    std::uint32_t address = 0;  // device address units
    std::uint32_t size = 0;     // device address units
    std::unique_ptr<std::uint8_t[]> buffer;  // size x bytesPerAddress bytes, 0xFF-filled
    std::size_t bufferSize = 0;
};

// The bootloader's region table, filled by the query and freed by the finalize worker.
struct RegionTable {
    MemoryRegion regions[kMaxRegions];
    std::int32_t regionCount = 0;
    std::int32_t bytesPerAddress = 1;
    std::int32_t bytesPerPacket = 0;
    std::uint32_t regionTotal = 0;  // sum of sizes, address units

    void FreeBuffers() {
        for (auto& r : regions) {
            r.buffer.reset();
            r.bufferSize = 0;
        }
    }
};

}  // namespace galyx
