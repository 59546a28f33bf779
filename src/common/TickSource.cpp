/*
 * Turns the steady clock into a scaled 32-bit millisecond count.
 */
#include "common/TickSource.h"

#include <chrono>

namespace galyx {

SystemTickSource::SystemTickSource(double scale) : scale_(scale > 0 ? scale : 1.0) {}

std::uint32_t SystemTickSource::GetTickCount() {
    using namespace std::chrono;
    const auto ms = duration_cast<duration<double, std::milli>>(steady_clock::now().time_since_epoch()).count();
    // The 64-bit step makes the wrap well defined: 4294967301 ms becomes 5.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms * scale_));
}

}  // namespace galyx
