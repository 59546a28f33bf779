#include "bundle/ZipExtractor.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "common/SystemErrorText.h"

namespace galyx {

namespace {

using Bytes = std::vector<std::uint8_t>;

// End of central directory record.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEndEntriesOnDisk = 8;
constexpr std::size_t kEndDiskNumber = 4;
constexpr std::size_t kEndCentralDisk = 6;
constexpr std::size_t kEndTotalEntries = 10;
constexpr std::size_t kEndCentralSize = 12;
constexpr std::size_t kEndCentralOffset = 16;
constexpr std::size_t kEndCommentLength = 20;
constexpr std::size_t kMaxCommentLength = 0xFFFF;
// ZIP64 end-of-central-directory locator, just before the end record.
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;

// Central directory file header.
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kCentralMadeBy = 4;
constexpr std::size_t kCentralFlags = 8;
constexpr std::size_t kCentralMethod = 10;
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralCompressedSize = 20;
constexpr std::size_t kCentralSizeField = 24;
constexpr std::size_t kCentralNameLength = 28;
constexpr std::size_t kCentralExtraLength = 30;
constexpr std::size_t kCentralCommentLength = 32;
constexpr std::size_t kCentralExternalAttributes = 38;
constexpr std::size_t kCentralLocalOffset = 42;

// Local file header.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kLocalNameLength = 26;
constexpr std::size_t kLocalExtraLength = 28;

constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostDarwin = 19;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

constexpr std::size_t kWriteBlock = 64 * 1024;

// Bounds-checked little-endian reads of the archive image.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : b_(bytes) {}
    std::size_t size() const { return b_.size(); }
    bool Has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(b_[at] | (b_[at + 1] << 8)); }
    std::uint32_t U32(std::size_t at) const {
        return static_cast<std::uint32_t>(U16(at)) | (static_cast<std::uint32_t>(U16(at + 2)) << 16);
    }
    const std::uint8_t* At(std::size_t at) const { return b_.data() + at; }

private:
    const Bytes& b_;
};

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

std::optional<Bytes> ReadWholeFile(const std::filesystem::path& file) {
    // Block reads: a byte-at-a-time stream iterator costs more than the inflate.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes;
    for (;;) {
        const std::size_t at = bytes.size();
        bytes.resize(at + kWriteBlock);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(kWriteBlock));
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The end record nearest the end whose comment ends exactly at the end of
// the archive (so a signature inside a comment is passed over); failing
// that, the nearest whose comment fits (trailing bytes after the archive).
std::optional<std::size_t> FindEndRecord(const Reader& r) {
    if (r.size() < kEndSize) return std::nullopt;
    const std::size_t last = r.size() - kEndSize;
    const std::size_t first = last > kMaxCommentLength ? last - kMaxCommentLength : 0;
    std::optional<std::size_t> fitting;
    for (std::size_t at = last + 1; at-- > first;) {
        if (r.U32(at) != kEndSig) continue;
        const std::size_t end = at + kEndSize + r.U16(at + kEndCommentLength);
        if (end == r.size()) return at;
        if (end < r.size() && !fitting) fitting = at;
    }
    return fitting;
}

// The stored name cut into components below the destination, or why it may
// not be extracted: nothing may land outside the destination.
std::optional<std::string> CheckName(const std::string& name, std::vector<std::string>& parts) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string::npos) return "name holds a NUL byte";
    if (name.front() == '/') return "absolute path";
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "drive letter";
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..") return "\"..\" in path";
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty()) return "empty name";
    return std::nullopt;
}

std::filesystem::path PartPath(const std::string& part, bool utf8) {
    if (utf8) return std::filesystem::path(std::u8string(part.begin(), part.end()));
    return std::filesystem::path(part);
}

// Creates the folders `parts` below `destination` one level at a time and
// refuses any level that exists as something other than a real folder (a
// link there could lead outside the destination).
std::optional<std::string> MakeFolders(const std::filesystem::path& destination, const std::vector<std::string>& parts,
                                       std::size_t count, bool utf8, std::filesystem::path& folder) {
    folder = destination;
    for (std::size_t i = 0; i < count; ++i) {
        folder /= PartPath(parts[i], utf8);
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(folder, ec);
        if (std::filesystem::is_directory(status)) continue;
        if (std::filesystem::exists(status)) return "\"" + parts[i] + "\" exists and is not a folder";
        if (!std::filesystem::create_directory(folder, ec) && ec) return "cannot create folder: " + SystemErrorText(ec);
    }
    return std::nullopt;
}

// Inflates or copies the entry's data into `out`, a block at a time; checks
// the size and the CRC. Returns why it failed, or nothing.
std::optional<std::string> WriteData(const CentralEntry& e, const std::uint8_t* data, std::ofstream& out) {
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t written = 0;
    const auto emit = [&](const std::uint8_t* p, std::size_t n) {
        crc = static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
        written += n;
        out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    };

    if (e.method == kMethodStored) {
        if (e.compressedSize != e.size) return "stored sizes differ";
        for (std::size_t off = 0; off < e.size; off += kWriteBlock)
            emit(data + off, std::min<std::size_t>(kWriteBlock, e.size - off));
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -15) != Z_OK) return "inflate cannot start";
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = e.compressedSize;
        // Not zero-filled: inflate writes every byte that is written out.
        const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kWriteBlock]);
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = block.get();
            zs.avail_out = static_cast<uInt>(kWriteBlock);
            rc = inflate(&zs, Z_NO_FLUSH);
            const std::size_t produced = kWriteBlock - zs.avail_out;
            if (written + produced > e.size) {
                rc = Z_DATA_ERROR;
                break;
            }
            emit(block.get(), produced);
            if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) break;
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) return rc == Z_DATA_ERROR ? "deflate data damaged or too long" : "deflate data truncated";
    }
    if (written != e.size) return "size differs from the directory";
    if (crc != e.crc) return "CRC mismatch";
    if (!out) return "write failed";
    return std::nullopt;
}

// One entry: a folder is created, a file written under a temporary name and
// renamed into place only once its CRC matched.
std::optional<std::string> ExtractEntry(const Reader& r, const CentralEntry& e, std::size_t base, std::size_t dataLimit,
                                        const std::filesystem::path& destination, std::size_t index) {
    if (e.flags & kFlagEncrypted) return "encrypted";
    const unsigned host = e.madeBy >> 8;
    if ((host == kHostUnix || host == kHostDarwin) && ((e.externalAttributes >> 16) & kUnixTypeMask) == kUnixSymlink)
        return "symbolic link";
    std::vector<std::string> parts;
    if (auto why = CheckName(e.name, parts)) return why;
    const bool utf8 = (e.flags & kFlagUtf8) != 0;
    std::filesystem::path folder;

    if (e.name.back() == '/') return MakeFolders(destination, parts, parts.size(), utf8, folder);

    if (e.method != kMethodStored && e.method != kMethodDeflated)
        return "compression method " + std::to_string(e.method) + " not supported";
    const std::size_t local = base + e.localOffset;
    if (!r.Has(local, kLocalSize) || r.U32(local) != kLocalSig) return "local header missing";
    const std::size_t dataStart = local + kLocalSize + r.U16(local + kLocalNameLength) + r.U16(local + kLocalExtraLength);
    if (dataStart > dataLimit || e.compressedSize > dataLimit - dataStart) return "data truncated";

    if (auto why = MakeFolders(destination, parts, parts.size() - 1, utf8, folder)) return why;
    const std::filesystem::path target = folder / PartPath(parts.back(), utf8);
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) return "a folder of that name exists";
    const std::filesystem::path temp = folder / (".galyx-extract-" + std::to_string(index) + ".tmp");

    std::optional<std::string> why;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot create file";
        why = WriteData(e, r.At(dataStart), out);
        out.close();
        if (!why && !out) why = "write failed";
    }
    if (!why) {
        std::filesystem::rename(temp, target, ec);
        if (ec) why = "cannot rename into place: " + SystemErrorText(ec);
    }
    if (why) std::filesystem::remove(temp, ec);
    return why;
}

}  // namespace

bool ExtractZip(const std::filesystem::path& zipFile, const std::filesystem::path& destination,
                ZipExtractReport* report) {
    ZipExtractReport local;
    ZipExtractReport& rep = report ? *report : local;
    rep = {};
    const auto fail = [&](std::string why) {
        rep.problems.push_back(std::move(why));
        return false;
    };

    const std::optional<Bytes> bytes = ReadWholeFile(zipFile);
    if (!bytes) return fail("cannot read the archive");
    const Reader r(*bytes);
    const std::optional<std::size_t> end = FindEndRecord(r);
    if (!end) return fail("not a ZIP archive (no end of central directory)");
    const std::size_t eocd = *end;

    const std::uint32_t centralSize = r.U32(eocd + kEndCentralSize);
    const std::uint32_t centralOffset = r.U32(eocd + kEndCentralOffset);
    const std::uint16_t totalEntries = r.U16(eocd + kEndTotalEntries);
    rep.entries = totalEntries;
    if (eocd >= kZip64LocatorSize && r.U32(eocd - kZip64LocatorSize) == kZip64LocatorSig)
        return fail("ZIP64 archives are not supported");
    if (centralSize == 0xFFFFFFFF || centralOffset == 0xFFFFFFFF) return fail("ZIP64 archives are not supported");
    if (r.U16(eocd + kEndDiskNumber) != 0 || r.U16(eocd + kEndCentralDisk) != 0 ||
        r.U16(eocd + kEndEntriesOnDisk) != totalEntries)
        return fail("multi-volume archives are not supported");
    if (centralSize > eocd || centralOffset > eocd - centralSize) return fail("central directory outside the archive");
    // Bytes in front of the archive (a self-extractor stub) shift every offset.
    const std::size_t base = eocd - centralSize - centralOffset;
    const std::size_t centralStart = base + centralOffset;

    std::error_code ec;
    std::filesystem::create_directories(destination, ec);

    bool allExtracted = true;
    std::size_t at = centralStart;
    for (std::size_t i = 0; i < totalEntries; ++i) {
        if (!r.Has(at, kCentralSize) || at + kCentralSize > eocd || r.U32(at) != kCentralSig) {
            rep.problems.push_back("central directory damaged at entry " + std::to_string(i + 1));
            return false;
        }
        const std::size_t nameLength = r.U16(at + kCentralNameLength);
        const std::size_t next = at + kCentralSize + nameLength + r.U16(at + kCentralExtraLength) +
                                 r.U16(at + kCentralCommentLength);
        if (next > eocd) {
            rep.problems.push_back("central directory damaged at entry " + std::to_string(i + 1));
            return false;
        }
        CentralEntry e;
        e.madeBy = r.U16(at + kCentralMadeBy);
        e.flags = r.U16(at + kCentralFlags);
        e.method = r.U16(at + kCentralMethod);
        e.crc = r.U32(at + kCentralCrc);
        e.compressedSize = r.U32(at + kCentralCompressedSize);
        e.size = r.U32(at + kCentralSizeField);
        e.externalAttributes = r.U32(at + kCentralExternalAttributes);
        e.localOffset = r.U32(at + kCentralLocalOffset);
        e.name.assign(reinterpret_cast<const char*>(r.At(at + kCentralSize)), nameLength);
        std::replace(e.name.begin(), e.name.end(), '\\', '/');
        at = next;

        // Entry data never reaches into the central directory.
        if (auto why = ExtractEntry(r, e, base, centralStart, destination, i)) {
            rep.problems.push_back(e.name + ": " + *why);
            allExtracted = false;
        } else {
            ++rep.extracted;
        }
    }
    return allExtracted;
}

}  // namespace galyx
