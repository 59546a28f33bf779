#include "bundle/Inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace galyx {

namespace {

// zlib counts in 32-bit units; feed it in slices no larger than that.
constexpr std::size_t kZlibSlice = std::numeric_limits<uInt>::max();

}  // namespace

WholeInflater::WholeInflater() : stream_(new z_stream{}) { ready_ = inflateInit2(stream_, -15) == Z_OK; }

WholeInflater::~WholeInflater() {
    if (ready_) inflateEnd(stream_);
    delete stream_;
}

WholeInflater::Result WholeInflater::Inflate(std::span<const std::uint8_t> in, std::uint8_t* out,
                                             std::size_t capacity, std::size_t& produced) {
    produced = 0;
    if (!ready_ || inflateReset(stream_) != Z_OK) return Result::Damaged;
    z_stream& zs = *stream_;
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
        // With room for all of it, zlib inflates straight into `out` and
        // never allocates its window.
        rc = inflate(&zs, Z_FINISH);
        inLeft -= inSlice - zs.avail_in;
        outLeft -= outSlice - zs.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        // More can come only when a slice was used up and the other side still has bytes.
        const bool moreIn = inLeft > 0 && zs.avail_in == 0;
        const bool moreOut = outLeft > 0 && zs.avail_out == 0;
        if (!moreIn && !moreOut) break;
    }
    produced = capacity - outLeft;
    if (rc == Z_STREAM_END) return Result::Ok;
    // Out of room with the stream still going: longer than allowed.
    return (rc == Z_DATA_ERROR || outLeft == 0) ? Result::Damaged : Result::Truncated;
}

}  // namespace galyx
