// Arbitrary listing text from the instrument: entries are the non-empty runs
// between line feeds, nothing more and nothing less.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/FileService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string listing(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = galyx::SplitListing(listing);
    std::size_t at = 0;
    for (const std::string& name : names) {
        if (name.empty() || name.find('\n') != std::string::npos) std::abort();
        // Each entry is the next run of the input, in order.
        const std::size_t found = listing.find(name, at);
        if (found == std::string::npos) std::abort();
        at = found + name.size();
    }
    std::size_t runs = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (listing[i] != '\n' && (i == 0 || listing[i - 1] == '\n')) ++runs;
    if (runs != names.size()) std::abort();
    return 0;
}
