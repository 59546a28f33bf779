#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace galyx {

struct ZipExtractReport {
    std::size_t entries = 0;    // entries in the central directory
    std::size_t extracted = 0;  // files and folders written
    std::vector<std::string> problems;  // one line per entry not extracted, and why
};

// Extracts every entry of the ZIP archive at `zipFile` below `destination`
// (stored and deflated, folders recreated, CRC of each entry checked). Entries
// that would land outside `destination` (absolute, drive letters, ".."),
// symbolic-link entries, and entries that fail their CRC or are truncated are
// not extracted. True when every entry was extracted.
bool ExtractZip(const std::filesystem::path& zipFile, const std::filesystem::path& destination,
                ZipExtractReport* report = nullptr);

}  // namespace galyx
