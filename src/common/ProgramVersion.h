#pragma once

namespace galyx {

// The program's own version (the bundle's version is another matter).
#ifndef GALYX_PROGRAM_VERSION
#define GALYX_PROGRAM_VERSION "1.0.0"
#endif
inline constexpr const char* kProgramVersion = GALYX_PROGRAM_VERSION;

}  // namespace galyx
