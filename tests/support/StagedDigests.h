#pragma once
// What StageBundle records of the files it wrote, for the tests that put a
// manifest together themselves: the push and the programming read back only
// files that still hold it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/Crc32.h"
#include "common/StagedFile.h"
#include "support/FileContents.h"

namespace galyx::test {

inline StagedDigest DigestOf(const std::vector<std::uint8_t>& bytes) { return {bytes.size(), Crc32(bytes)}; }

// The digest of a file as it stands now.
inline StagedDigest DigestOfFile(const std::filesystem::path& file) { return DigestOf(ReadBytes(file)); }

}  // namespace galyx::test
