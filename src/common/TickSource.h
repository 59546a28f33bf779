#pragma once
#include <cstdint>

namespace galyx {

// GetTickCount-like millisecond counter: unsigned 32-bit, wrapping. Every time
// limit is an unsigned difference of two readings, so a wrap does no harm.
class ITickSource {
public:
    virtual ~ITickSource() = default;
    virtual std::uint32_t GetTickCount() = 0;
};

// Steady clock in milliseconds, optionally running `scale` times faster.
class SystemTickSource final : public ITickSource {
public:
    explicit SystemTickSource(double scale = 1.0);
    std::uint32_t GetTickCount() override;

private:
    double scale_;
};

}  // namespace galyx
