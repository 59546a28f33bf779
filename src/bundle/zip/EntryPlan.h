#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bundle/zip/ZipDirectory.h"
#include "common/LittleEndian.h"

// What the archive alone says about each entry, before anything touches the
// disk: whether it may be extracted at all, where it lands, and how its
// contents will be checked.
namespace galyx::zip {

// Entries up to this size are inflated into memory and checked before their
// file is created, so a damaged one never reaches the disk. Larger ones are
// inflated a block at a time into a temporary file that is renamed into place
// once its CRC matched.
constexpr std::size_t kMaxInMemoryEntry = 8u << 20;

struct PlannedEntry {
    CentralEntry e;
    std::optional<std::string> refused;  // why the archive itself rules it out
    std::vector<std::string> parts;      // the name's components below the destination
    bool utf8 = false;
    bool folder = false;
    std::span<const std::uint8_t> data;  // the stored or deflated bytes
    bool inMemory = false;               // checked in memory before its file is created
    std::size_t cost = 0;                // bytes of memory that check holds
};

// Plans entry `e` of the archive in `r` (offsets shifted by `base`, its data
// ending by `dataLimit`); the reasons come in the order they are given.
PlannedEntry PlanEntry(const LeReader& r, CentralEntry e, std::size_t base, std::size_t dataLimit);

// One component of an entry's name as a path: UTF-8 when the entry says so,
// else as the system reads 8-bit names.
std::filesystem::path PartPath(const std::string& part, bool utf8);

}  // namespace galyx::zip
