#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/LittleEndian.h"

// Reading an archive's table of contents: the end record, the central
// directory's headers, and where each entry's stored bytes lie.
namespace galyx::zip {

// One central directory header.
struct CentralEntry {
    std::string name;  // as stored, '\' turned into '/'
    std::uint16_t madeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localOffset = 0;
};

struct Directory {
    std::size_t totalEntries = 0;  // as the end record gives it
    std::size_t base = 0;          // bytes in front of the archive (a self-extractor stub) shift every offset
    std::size_t centralStart = 0;  // the directory's first byte: entry data ends before it
    std::vector<CentralEntry> entries;  // the headers read, in order
    std::optional<std::string> damage;  // why the headers stop before totalEntries
};

// Reads the directory of the archive in `r`. Returns why the archive is not
// one this reader takes (no end record, ZIP64, several volumes, a directory
// outside the archive); `directory.totalEntries` is set once the end record
// was found. A damaged header ends the list early and says so in `damage`.
std::optional<std::string> ReadDirectory(const LeReader& r, Directory& directory);

// The stored bytes of `e` behind its local header, ending by `limit`; or why
// they cannot be had ("local header missing", "data truncated").
std::optional<std::string> LocateData(const LeReader& r, const CentralEntry& e, std::size_t base,
                                      std::size_t limit, std::span<const std::uint8_t>& data);

}  // namespace galyx::zip
