#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bundle/Inflate.h"
#include "bundle/NewFile.h"
#include "bundle/zip/EntryPlan.h"

// Checking an entry's contents against the directory: inflated (or taken as
// stored), their size and CRC compared, before they count as the entry's.
namespace galyx::zip {

// An entry's contents, inflated and checked, or why they are wrong.
struct Checked {
    std::optional<std::string> why;
    std::span<const std::uint8_t> bytes;  // what goes into the file
};

// Checks entry `p` in memory; a deflated one is inflated into `room` (p.cost bytes).
Checked CheckInMemory(const PlannedEntry& p, WholeInflater& inflater, std::uint8_t* room);

// Inflates or copies a large entry's data into `out` a block at a time and
// checks the size and the CRC. Returns why it failed, or nothing.
std::optional<std::string> StreamData(const PlannedEntry& p, NewFile& out);

}  // namespace galyx::zip
