/*
 * Reads a whole file through PrivateFile and compares its size and CRC-32 with the recorded
 * digest.
 */
#include "common/StagedFile.h"

#include "common/Crc32.h"
#include "common/PrivateFile.h"

namespace galyx {

StagedRead ReadStagedFile(const std::filesystem::path& file, const std::optional<StagedDigest>& staged,
                          std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    PrivateFile in;
    if (!in.Open(file, PrivateFile::Mode::Read) || !in.ReadAll(bytes)) {
        bytes.clear();
        return StagedRead::Unreadable;
    }
    const StagedDigest now{bytes.size(), Crc32(bytes)};
    // An empty `staged` gives Changed even for a readable file; `bytes` still holds what was read.
    return staged && *staged == now ? StagedRead::Read : StagedRead::Changed;
}

}  // namespace galyx
