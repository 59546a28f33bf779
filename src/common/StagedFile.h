#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace galyx {

// What staging wrote into a file of the work folder: its size and CRC-32, as
// the bundle gives them and the extractor checked them.
struct StagedDigest {
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    bool operator==(const StagedDigest&) const = default;
};

enum class StagedRead {
    Read,        // the file holds what staging wrote
    Unreadable,  // it cannot be opened or read (common/PrivateFile.h)
    Changed,     // it holds something else now, or staging never wrote it
};

// Reads a staged file back whole from the work folder and compares it with
// what staging wrote. `bytes` holds the file as read; nothing read back
// unchecked reaches the instrument.
StagedRead ReadStagedFile(const std::filesystem::path& file, const std::optional<StagedDigest>& staged,
                          std::vector<std::uint8_t>& bytes);

}  // namespace galyx
