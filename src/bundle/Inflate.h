#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

struct z_stream_s;

namespace galyx {

// Whole-buffer inflate of a raw deflate stream with zlib, whose verdicts on
// damaged data the extractor has always given. One per thread: it keeps its
// state from entry to entry instead of allocating it for each.
class WholeInflater {
public:
    enum class Result { Ok, Damaged, Truncated };

    WholeInflater();
    ~WholeInflater();
    WholeInflater(const WholeInflater&) = delete;
    WholeInflater& operator=(const WholeInflater&) = delete;

    // Inflates `in` into out[0, capacity). Ok: the stream ended and `produced`
    // bytes were written. Damaged: bad data, or more than `capacity` bytes.
    // Truncated: the input ended first.
    Result Inflate(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t capacity, std::size_t& produced);

private:
    z_stream_s* stream_ = nullptr;
    bool ready_ = false;
};

}  // namespace galyx
