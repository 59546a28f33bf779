// Arbitrary version.txt contents: the parser must never fail and may only set
// the major (bits 16-23) and minor (bits 0-7) fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bundle/StageBundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const galyx::FirmwareVersion version = galyx::ParseVersionText(text);
    if (version & ~0x00FF00FFu) std::abort();
    // Lines are read independently, so a line feed in front cannot change the result.
    if (galyx::ParseVersionText("\n" + text) != version) std::abort();
    return 0;
}
