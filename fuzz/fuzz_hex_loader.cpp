// Feeds arbitrary text to the HEX loader over a small fixed region table, the
// shape the bootloader reports: program memory in two pieces and config bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "programming/HexLoader.h"

namespace {

struct RegionShape {
    std::uint8_t type;
    std::uint32_t address;
    std::uint32_t size;
};
constexpr RegionShape kRegions[] = {{1, 0x0000, 0x400}, {1, 0x1000, 0x200}, {3, 0x300000, 0x10}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    galyx::RegionTable table;
    table.bytesPerPacket = 56;
    for (const RegionShape& shape : kRegions) {
        galyx::MemoryRegion& r = table.regions[table.regionCount++];
        r.type = shape.type;
        r.address = shape.address;
        r.size = shape.size;
        r.bufferSize = shape.size;
        r.buffer.reset(new std::uint8_t[shape.size]);
        std::memset(r.buffer.get(), 0xFF, shape.size);
        table.regionTotal += shape.size;
    }
    // The loader must not read past the text it is given, so hand it an exact copy.
    char* text = static_cast<char*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(text, data, size);
    galyx::HexLoadError error;
    const bool ok = galyx::LoadHexText(text, size, table, &error);
    std::free(text);

    if (!ok && error.line <= 0) std::abort();  // every failure names its line
    // The table's shape belongs to the bootloader; loading only fills buffers.
    for (int i = 0; i < table.regionCount; ++i)
        if (table.regions[i].bufferSize != kRegions[i].size || !table.regions[i].buffer) std::abort();
    table.FreeBuffers();
    return 0;
}
