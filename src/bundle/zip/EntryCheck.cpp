#include "bundle/zip/EntryCheck.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "bundle/zip/ZipFormat.h"
#include "common/Crc32.h"

namespace galyx::zip {
namespace {

// A large entry moves through memory this much at a time.
constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

Checked CheckInMemory(const PlannedEntry& p, WholeInflater& inflater, std::uint8_t* room) {
    Checked c;
    const CentralEntry& e = p.e;
    if (e.method == kMethodStored) {
        if (e.compressedSize != e.size) {
            c.why = "stored sizes differ";
            return c;
        }
        c.bytes = p.data;
    } else {
        // The room has one byte more than announced, to show a stream that runs on.
        std::size_t produced = 0;
        const WholeInflater::Result rc = inflater.Inflate(p.data, room, p.cost, produced);
        if (rc == WholeInflater::Result::Damaged || produced > e.size)
            c.why = "deflate data damaged or too long";
        else if (rc == WholeInflater::Result::Truncated)
            c.why = "deflate data truncated";
        c.bytes = std::span<const std::uint8_t>(room, produced);
    }
    if (!c.why && c.bytes.size() != e.size) c.why = "size differs from the directory";
    if (!c.why && Crc32(c.bytes) != e.crc) c.why = "CRC mismatch";
    if (c.why) c.bytes = {};
    return c;
}

std::optional<std::string> StreamData(const PlannedEntry& p, NewFile& out) {
    const CentralEntry& e = p.e;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t written = 0;
    bool writeOk = true;
    const auto emit = [&](const std::uint8_t* data, std::size_t n) {
        crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
        written += n;
        if (writeOk) writeOk = out.Write(std::span<const std::uint8_t>(data, n));
    };

    if (e.method == kMethodStored) {
        if (e.compressedSize != e.size) return "stored sizes differ";
        for (std::size_t off = 0; off < e.size; off += kBlock)
            emit(p.data.data() + off, std::min<std::size_t>(kBlock, e.size - off));
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -15) != Z_OK) return "inflate cannot start";
        zs.next_in = const_cast<Bytef*>(p.data.data());
        zs.avail_in = e.compressedSize;
        const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlock]);
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = block.get();
            zs.avail_out = static_cast<uInt>(kBlock);
            rc = inflate(&zs, Z_NO_FLUSH);
            const std::size_t produced = kBlock - zs.avail_out;
            if (written + produced > e.size) {
                rc = Z_DATA_ERROR;
                break;
            }
            emit(block.get(), produced);
            if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) break;
        }
        inflateEnd(&zs);
        if (rc != Z_STREAM_END)
            return rc == Z_DATA_ERROR ? "deflate data damaged or too long" : "deflate data truncated";
    }
    if (written != e.size) return "size differs from the directory";
    if (crc != e.crc) return "CRC mismatch";
    if (!writeOk) return "write failed";
    return std::nullopt;
}

}  // namespace galyx::zip
