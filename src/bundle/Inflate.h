#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "bundle/ZipExtractor.h"

namespace galyx {

// Whole-buffer inflate of a raw deflate stream and CRC-32, with zlib or, where
// it is built in, libdeflate. One per thread: it keeps the inflater's state.
class WholeInflater {
public:
    enum class Result { Ok, Damaged, Truncated };

    explicit WholeInflater(ZipInflater which);
    ~WholeInflater();
    WholeInflater(const WholeInflater&) = delete;
    WholeInflater& operator=(const WholeInflater&) = delete;

    // Inflates `in` into out[0, capacity). Ok: the stream ended and `produced`
    // bytes were written. Damaged: bad data, or more than `capacity` bytes.
    // Truncated: the input ended first. The same verdict from either library.
    Result Inflate(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t capacity, std::size_t& produced);

    std::uint32_t Crc32(std::span<const std::uint8_t> data) const;

private:
    Result InflateZlib(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t capacity,
                       std::size_t& produced);

    ZipInflater which_;
    void* libdeflate_ = nullptr;  // libdeflate's decompressor, when that is the inflater
};

// The library a ZipInflater stands for in this build (Default resolved).
ZipInflater ResolveInflater(ZipInflater which);

}  // namespace galyx
