#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace galyx {

// A file the extractor wrote: its path below the destination, with the size
// and CRC-32 its contents were checked against.
struct ExtractedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

struct ZipExtractReport {
    std::size_t entries = 0;    // entries in the central directory
    std::size_t extracted = 0;  // files and folders written
    std::vector<std::string> problems;  // one line per entry not extracted, and why
    std::vector<std::string> names;     // every entry's name in directory order ('\\' read as '/')
    // Every file written, in directory order; a later one of the same name replaced it.
    std::vector<ExtractedFile> files;
};

struct ZipExtractOptions {
    // Threads that work on the archive, the caller's included: 0 takes one per
    // core (at most kMaxExtractThreads, and no more than the archive gives
    // work for), 1 does everything on the caller's thread. The files written
    // and the report are the same for any number.
    unsigned threads = 0;
};
inline constexpr unsigned kMaxExtractThreads = 4;

// Extracts every entry of the ZIP archive at `zipFile` below `destination`
// (stored and deflated, folders recreated, CRC of each entry checked).
// Entries whose names the name policy refuses (bundle/EntryName.h: absolute,
// "..", ':', Windows' device names, ...), symbolic-link entries, and entries
// that fail their CRC or are truncated are not extracted, and no file of
// theirs is left behind. A file is only ever created new (an existing file
// of that name is replaced as a whole, a link of that name is replaced, never
// followed). True when every entry was extracted.
bool ExtractZip(const std::filesystem::path& zipFile, const std::filesystem::path& destination,
                ZipExtractReport* report = nullptr, const ZipExtractOptions& options = {});

// The same for an archive already in memory.
bool ExtractZip(std::span<const std::uint8_t> archive, const std::filesystem::path& destination,
                ZipExtractReport* report = nullptr, const ZipExtractOptions& options = {});

}  // namespace galyx
