/*
 * Exposes the archive linked into the program as a view between two symbols, copying nothing.
 */
#include "bundle/EmbeddedArchive.h"

extern "C" {
extern const std::uint8_t galyx_embedded_bundle_start[];
extern const std::uint8_t galyx_embedded_bundle_end[];
}

namespace galyx {

std::span<const std::uint8_t> EmbeddedArchive() {
    return {galyx_embedded_bundle_start, galyx_embedded_bundle_end};
}

}  // namespace galyx
