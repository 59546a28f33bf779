// Loads one Intel HEX file into a single region from address 0 and exits:
// 0 when it loaded, 1 when not, 2 on bad usage.
//   hexload_cli IMAGE [REGION_BYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "programming/HexLoader.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s IMAGE [REGION_BYTES]\n", argv[0]);
        return 2;
    }
    // Base 0 lets the size be given in decimal or as hex with 0x. Without the argument the region
    // is 16 MiB.
    const unsigned long size = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 16ul * 1024 * 1024;
    galyx::RegionTable table;
    table.regionCount = 1;
    table.regions[0].type = 1;
    table.regions[0].address = 0;
    table.regions[0].size = static_cast<std::uint32_t>(size);
    // A size of zero still allocates one byte. The nothrow form returns null when memory runs out,
    // so the program can exit with 2 instead of ending in an exception.
    table.regions[0].buffer.reset(new (std::nothrow) std::uint8_t[size ? size : 1]);
    if (!table.regions[0].buffer) return 2;
    table.regions[0].bufferSize = size;
    // Addresses the image does not cover start out as 0xFF.
    std::memset(table.regions[0].buffer.get(), 0xFF, size);

    galyx::HexLoadError error;
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = galyx::LoadHexImage(argv[1], table, &error);
    const auto end = std::chrono::steady_clock::now();
    // The time covers LoadHexImage alone, not the buffer setup, and is printed for a failed load
    // too. The variable only has to exist; its value is not looked at.
    if (std::getenv("HEXLOAD_VERBOSE"))
        std::fprintf(stderr, "load %.3f ms\n", std::chrono::duration<double, std::milli>(end - start).count());
    if (!loaded) {
        std::fprintf(stderr, "%s: line %d: %s\n", argv[1], error.line, error.reason.c_str());
        return 1;
    }
    return 0;
}
