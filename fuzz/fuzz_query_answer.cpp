// Arbitrary 65-byte bootloader query answers: a table either comes back
// consistent with its buffers or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "programming/BootloaderClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly one report on the heap, so a read past it is caught.
    auto* answer = static_cast<std::uint8_t*>(std::malloc(galyx::kReportSize));
    std::memset(answer, 0, galyx::kReportSize);
    std::memcpy(answer, data, size < galyx::kReportSize ? size : galyx::kReportSize);

    galyx::RegionTable table;
    const bool ok = galyx::ParseQueryAnswer(answer, table);
    std::free(answer);
    if (ok) {
        if (table.regionCount < 1 || table.regionCount > galyx::kMaxRegions) std::abort();
        if (table.bytesPerPacket < 1 || table.bytesPerPacket > 58) std::abort();
        if (table.bytesPerAddress != 1 && table.bytesPerAddress != 2) std::abort();
        std::uint64_t total = 0, bytes = 0;
        for (int i = 0; i < table.regionCount; ++i) {
            const galyx::MemoryRegion& r = table.regions[i];
            if (!r.buffer) std::abort();
            if (r.bufferSize != static_cast<std::uint64_t>(r.size) * table.bytesPerAddress) std::abort();
            // Touch both ends: the buffer really is that large.
            if (r.bufferSize && (r.buffer[0] != 0xFF || r.buffer[r.bufferSize - 1] != 0xFF)) std::abort();
            total += r.size;
            bytes += r.bufferSize;
        }
        if (table.regionTotal != static_cast<std::uint32_t>(total)) std::abort();
        if (bytes > galyx::kMaxRegionBytes) std::abort();
    } else {
        for (const galyx::MemoryRegion& r : table.regions)
            if (r.buffer) std::abort();  // nothing held after a refusal
    }
    table.FreeBuffers();
    return 0;
}
