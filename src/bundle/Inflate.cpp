#include "bundle/Inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#ifdef GALYX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace galyx {

namespace {

// zlib counts in 32-bit units; feed it in slices no larger than that.
constexpr std::size_t kZlibSlice = std::numeric_limits<uInt>::max();

}  // namespace

bool InflaterAvailable(ZipInflater which) {
#ifdef GALYX_HAVE_LIBDEFLATE
    (void)which;
    return true;
#else
    return which != ZipInflater::Libdeflate;
#endif
}

ZipInflater ResolveInflater(ZipInflater which) {
    if (which == ZipInflater::Default || !InflaterAvailable(which))
        return InflaterAvailable(ZipInflater::Libdeflate) ? ZipInflater::Libdeflate : ZipInflater::Zlib;
    return which;
}

WholeInflater::WholeInflater(ZipInflater which) : which_(ResolveInflater(which)) {
#ifdef GALYX_HAVE_LIBDEFLATE
    if (which_ == ZipInflater::Libdeflate) {
        libdeflate_ = libdeflate_alloc_decompressor();
        if (!libdeflate_) which_ = ZipInflater::Zlib;  // out of memory: zlib still works
    }
#endif
}

WholeInflater::~WholeInflater() {
#ifdef GALYX_HAVE_LIBDEFLATE
    if (libdeflate_) libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(libdeflate_));
#endif
}

WholeInflater::Result WholeInflater::Inflate(std::span<const std::uint8_t> in, std::uint8_t* out,
                                             std::size_t capacity, std::size_t& produced) {
#ifdef GALYX_HAVE_LIBDEFLATE
    if (libdeflate_) {
        std::size_t actual = 0;
        const libdeflate_result rc = libdeflate_deflate_decompress(static_cast<libdeflate_decompressor*>(libdeflate_),
                                                                   in.data(), in.size(), out, capacity, &actual);
        if (rc == LIBDEFLATE_SUCCESS) {
            produced = actual;
            return Result::Ok;
        }
        // libdeflate does not tell cut-off data from bad data; zlib's verdict
        // keeps the reason the same whichever library inflates.
    }
#endif
    return InflateZlib(in, out, capacity, produced);
}

WholeInflater::Result WholeInflater::InflateZlib(std::span<const std::uint8_t> in, std::uint8_t* out,
                                                 std::size_t capacity, std::size_t& produced) {
    produced = 0;
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return Result::Damaged;
    int rc = Z_OK;
    std::size_t inLeft = in.size();
    std::size_t outLeft = capacity;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.next_out = out;
    for (;;) {
        const uInt inSlice = static_cast<uInt>(std::min(inLeft, kZlibSlice));
        const uInt outSlice = static_cast<uInt>(std::min(outLeft, kZlibSlice));
        zs.avail_in = inSlice;
        zs.avail_out = outSlice;
        rc = inflate(&zs, Z_FINISH);
        inLeft -= inSlice - zs.avail_in;
        outLeft -= outSlice - zs.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        // Progress is possible only while both sides have bytes left beyond the slice.
        const bool moreIn = inLeft > 0 && zs.avail_in == 0;
        const bool moreOut = outLeft > 0 && zs.avail_out == 0;
        if (!moreIn && !moreOut) break;
    }
    produced = capacity - outLeft;
    const bool full = outLeft == 0;
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) return Result::Ok;
    // Out of room with the stream still going: longer than allowed.
    return (rc == Z_DATA_ERROR || full) ? Result::Damaged : Result::Truncated;
}

std::uint32_t WholeInflater::Crc32(std::span<const std::uint8_t> data) const {
#ifdef GALYX_HAVE_LIBDEFLATE
    if (which_ == ZipInflater::Libdeflate) return libdeflate_crc32(0, data.data(), data.size());
#endif
    uLong crc = crc32(0, nullptr, 0);
    for (std::size_t off = 0; off < data.size(); off += kZlibSlice)
        crc = crc32(crc, data.data() + off, static_cast<uInt>(std::min(kZlibSlice, data.size() - off)));
    return static_cast<std::uint32_t>(crc);
}

}  // namespace galyx
