#include "bundle/zip/ZipDirectory.h"

#include <algorithm>

#include "bundle/zip/ZipFormat.h"

namespace galyx::zip {
namespace {

// The end record's fields that say where the directory is.
struct EndRecord {
    std::uint16_t diskNumber = 0;
    std::uint16_t centralDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t totalEntries = 0;
    std::uint32_t centralSize = 0;
    std::uint32_t centralOffset = 0;
};

bool ReadEndRecord(const LeReader& r, std::size_t at, EndRecord& end) {
    return r.Read(kEndDiskNumber, at, end.diskNumber) && r.Read(kEndCentralDisk, at, end.centralDisk) &&
           r.Read(kEndEntriesOnDisk, at, end.entriesOnDisk) &&
           r.Read(kEndTotalEntries, at, end.totalEntries) && r.Read(kEndCentralSize, at, end.centralSize) &&
           r.Read(kEndCentralOffset, at, end.centralOffset);
}

// The end record nearest the end whose comment ends exactly at the end of
// the archive (so a signature inside a comment is passed over); failing
// that, the nearest whose comment fits (trailing bytes after the archive).
std::optional<std::size_t> FindEndRecord(const LeReader& r) {
    if (r.size() < kEndSize) return std::nullopt;
    const std::size_t last = r.size() - kEndSize;
    const std::size_t first = last > kMaxCommentLength ? last - kMaxCommentLength : 0;
    std::optional<std::size_t> fitting;
    for (std::size_t at = last + 1; at-- > first;) {
        std::uint16_t commentLength = 0;
        if (r.Read(kEndSignature, at) != kEndSig || !r.Read(kEndCommentLength, at, commentLength)) continue;
        const std::size_t end = at + kEndSize + commentLength;
        if (end == r.size()) return at;
        if (end < r.size() && !fitting) fitting = at;
    }
    return fitting;
}

// The central header at `at` with its name, and in `next` where the one after
// it starts; nothing when it is not a header or does not end by `limit`.
std::optional<CentralEntry> ReadCentralHeader(const LeReader& r, std::size_t at, std::size_t limit,
                                              std::size_t& next) {
    if (!r.Has(at, kCentralSize) || at + kCentralSize > limit || r.Read(kCentralSignature, at) != kCentralSig)
        return std::nullopt;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    CentralEntry e;
    if (!r.Read(kCentralNameLength, at, nameLength) || !r.Read(kCentralExtraLength, at, extraLength) ||
        !r.Read(kCentralCommentLength, at, commentLength) || !r.Read(kCentralMadeBy, at, e.madeBy) ||
        !r.Read(kCentralFlags, at, e.flags) || !r.Read(kCentralMethod, at, e.method) ||
        !r.Read(kCentralCrc, at, e.crc) || !r.Read(kCentralCompressedSize, at, e.compressedSize) ||
        !r.Read(kCentralSizeField, at, e.size) ||
        !r.Read(kCentralExternalAttributes, at, e.externalAttributes) ||
        !r.Read(kCentralLocalOffset, at, e.localOffset))
        return std::nullopt;
    next = at + kCentralSize + nameLength + extraLength + commentLength;
    const std::optional<std::span<const std::uint8_t>> name = r.Bytes(at + kCentralSize, nameLength);
    if (next > limit || !name) return std::nullopt;
    e.name.assign(name->begin(), name->end());
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    return e;
}

}  // namespace

std::optional<std::string> ReadDirectory(const LeReader& r, Directory& directory) {
    directory = {};
    const std::optional<std::size_t> found = FindEndRecord(r);
    EndRecord end;
    if (!found || !ReadEndRecord(r, *found, end)) return "not a ZIP archive (no end of central directory)";
    const std::size_t eocd = *found;

    const std::uint32_t centralSize = end.centralSize;
    const std::uint32_t centralOffset = end.centralOffset;
    const std::uint16_t totalEntries = end.totalEntries;
    directory.totalEntries = totalEntries;
    if (eocd >= kZip64LocatorSize &&
        r.Read(kZip64LocatorSignature, eocd - kZip64LocatorSize) == kZip64LocatorSig)
        return "ZIP64 archives are not supported";
    if (centralSize == 0xFFFFFFFF || centralOffset == 0xFFFFFFFF) return "ZIP64 archives are not supported";
    if (end.diskNumber != 0 || end.centralDisk != 0 || end.entriesOnDisk != totalEntries)
        return "multi-volume archives are not supported";
    if (centralSize > eocd || centralOffset > eocd - centralSize)
        return "central directory outside the archive";
    directory.base = eocd - centralSize - centralOffset;
    directory.centralStart = directory.base + centralOffset;

    // The whole directory; the entries before a damaged header still count.
    std::size_t at = directory.centralStart;
    for (std::size_t i = 0; i < totalEntries; ++i) {
        std::size_t next = 0;
        std::optional<CentralEntry> read = ReadCentralHeader(r, at, eocd, next);
        if (!read) {
            directory.damage = "central directory damaged at entry " + std::to_string(i + 1);
            break;
        }
        at = next;
        directory.entries.push_back(std::move(*read));
    }
    return std::nullopt;
}

std::optional<std::string> LocateData(const LeReader& r, const CentralEntry& e, std::size_t base,
                                      std::size_t limit, std::span<const std::uint8_t>& data) {
    const std::size_t local = base + e.localOffset;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    if (!r.Has(local, kLocalSize) || r.Read(kLocalSignature, local) != kLocalSig ||
        !r.Read(kLocalNameLength, local, nameLength) || !r.Read(kLocalExtraLength, local, extraLength))
        return "local header missing";
    const std::size_t dataStart = local + kLocalSize + nameLength + extraLength;
    std::optional<std::span<const std::uint8_t>> bytes;
    if (dataStart > limit || e.compressedSize > limit - dataStart ||
        !(bytes = r.Bytes(dataStart, e.compressedSize)))
        return "data truncated";
    data = *bytes;
    return std::nullopt;
}

}  // namespace galyx::zip
