/*
 * Lays out queued entries as a ZIP archive. The Add methods only collect entries in entries_;
 * checksums, compression and layout happen in Finish, which writes local headers with data in a
 * first pass and the central directory in a second, then the end record. A Written per entry
 * carries sizes, CRC and offset between the passes. Entries keep the order in which they were
 * added. There are no Zip64 records, so sizes and offsets must fit in 32 bits, and the entry
 * count, name lengths and comment length in 16.
 */
#include "tools/galyx-bundle/ZipWriter.h"
#include "tools/galyx-bundle/LittleEndian.h"

#include <zlib.h>

#include <stdexcept>

namespace galyx::tool {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndRecordSig = 0x06054b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;  // host Unix, format version 2.0
constexpr std::uint16_t kFlagDataDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;

// Names are UTF-8; the flag tells every extractor so (an ASCII name needs none).
bool NeedsUtf8Flag(const std::string& name) {
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
    // and fail the comparison.
    for (unsigned char c : name)
        if (c >= 0x80) return true;
    return false;
}

void PutBytes(std::vector<std::uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// What the central directory must repeat about an entry; element i belongs to entries_[i].
struct Written {
    std::uint16_t method;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t compressedSize;
    std::uint32_t size;
    std::uint32_t localOffset;
};

}  // namespace

std::vector<std::uint8_t> DeflateRaw(std::span<const std::uint8_t> data, int level) {
    z_stream zs{};
    // Negative window bits ask zlib for a raw stream with a 32 KB window and no header or trailer,
    // the form ZIP method 8 holds.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // the stream.
    std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked only after deflateEnd, so the zlib state is released before the throw.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

void ZipWriter::Add(Entry entry) { entries_.push_back(std::move(entry)); }

void ZipWriter::AddFile(const std::string& name, std::span<const std::uint8_t> data, Method method) {
    Entry e;
    e.name = name;
    e.data.assign(data.begin(), data.end());
    e.method = method;
    Add(std::move(e));
}

void ZipWriter::AddDirectory(const std::string& name) {
    Entry e;
    e.name = name;
    // The trailing slash is what marks an entry as a folder in a ZIP.
    if (e.name.empty() || e.name.back() != '/') e.name += '/';
    e.method = Method::Store;
    // Octal: the directory type 040000 plus permissions 0755. The DOS attribute 0x10 says the same
    // to readers that use that field.
    e.unixMode = 040755;
    e.dosAttributes = 0x10;
    Add(std::move(e));
}

void ZipWriter::AddSymlink(const std::string& name, const std::string& target) {
    Entry e;
    e.name = name;
    // A symbolic link is stored as an entry whose data is the target path; the link type 0120000
    // in the mode tells it from a file.
    e.data.assign(target.begin(), target.end());
    e.method = Method::Store;
    e.unixMode = 0120777;
    e.dosAttributes = 0;
    Add(std::move(e));
}

std::vector<std::uint8_t> ZipWriter::Finish(const std::string& comment) const {
    std::vector<std::uint8_t> out;
    std::vector<Written> written;
    written.reserve(entries_.size());

    for (const Entry& e : entries_) {
        Written w{};
        w.size = static_cast<std::uint32_t>(e.data.size());
        // Taken over the uncompressed data, whichever method is chosen below.
        w.crc = static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
        std::vector<std::uint8_t> deflated;
        bool deflate = e.method == Method::Deflate;
        // Auto stores the data when deflating gains nothing, equal size included. Empty data skips
        // the attempt, since even an empty stream takes two bytes. An explicit Deflate is kept
        // even if it grows.
        if (e.method == Method::Auto && !e.data.empty()) {
            deflated = DeflateRaw(e.data);
            deflate = deflated.size() < e.data.size();
        } else if (deflate) {
            deflated = DeflateRaw(e.data);
        }
        const std::span<const std::uint8_t> body = deflate ? std::span<const std::uint8_t>(deflated)
                                                           : std::span<const std::uint8_t>(e.data);
        w.method = deflate ? 8 : 0;
        w.compressedSize = static_cast<std::uint32_t>(body.size());
        w.flags = static_cast<std::uint16_t>((e.dataDescriptor ? kFlagDataDescriptor : 0) |
                                             (NeedsUtf8Flag(e.name) ? kFlagUtf8Name : 0));
        // Must be read before the signature is appended: the central directory points to the
        // header's first byte.
        w.localOffset = static_cast<std::uint32_t>(out.size());

        const bool dd = e.dataDescriptor;
        Put32(out, kLocalHeaderSig);
        Put16(out, 20);  // version needed: 2.0 (deflate, folders)
        Put16(out, w.flags);
        Put16(out, w.method);
        Put16(out, kDefaultDosTime);
        Put16(out, kDefaultDosDate);
        // With a data descriptor these fields are zero and the real values follow the data; the
        // central directory holds the real ones in both cases.
        Put32(out, dd ? 0 : w.crc);
        Put32(out, dd ? 0 : w.compressedSize);
        Put32(out, dd ? 0 : w.size);
        Put16(out, static_cast<std::uint32_t>(e.name.size()));
        Put16(out, 0);  // extra length
        PutBytes(out, e.name);
        out.insert(out.end(), body.begin(), body.end());
        if (dd) {
            Put32(out, kDataDescriptorSig);
            Put32(out, w.crc);
            Put32(out, w.compressedSize);
            Put32(out, w.size);
        }
        written.push_back(w);
    }

    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        const Written& w = written[i];
        Put32(out, kCentralHeaderSig);
        Put16(out, kMadeByUnix);
        Put16(out, 20);
        Put16(out, w.flags);
        Put16(out, w.method);
        Put16(out, kDefaultDosTime);
        Put16(out, kDefaultDosDate);
        Put32(out, w.crc);
        Put32(out, w.compressedSize);
        Put32(out, w.size);
        Put16(out, static_cast<std::uint32_t>(e.name.size()));
        Put16(out, 0);  // extra length
        Put16(out, 0);  // comment length
        Put16(out, 0);  // disk number start
        Put16(out, 0);  // internal attributes
        // The Unix mode sits in the upper half: a default file, 0100644 or 0x81A4, with attribute
        // 0x20 gives 0x81A40020.
        Put32(out, (e.unixMode << 16) | e.dosAttributes);
        Put32(out, w.localOffset);
        PutBytes(out, e.name);
    }
    // Measured before the end record is appended, which is not part of the directory.
    const std::uint32_t centralSize = static_cast<std::uint32_t>(out.size()) - centralOffset;

    Put32(out, kEndRecordSig);
    Put16(out, 0);  // this disk
    Put16(out, 0);  // disk with the central directory
    // Entries on this disk, then in total; equal because the archive is a single piece.
    Put16(out, static_cast<std::uint32_t>(entries_.size()));
    Put16(out, static_cast<std::uint32_t>(entries_.size()));
    Put32(out, centralSize);
    Put32(out, centralOffset);
    Put16(out, static_cast<std::uint32_t>(comment.size()));
    PutBytes(out, comment);
    return out;
}

}  // namespace galyx::tool
