#include "bundle/zip/EntryPlan.h"

#include "bundle/EntryName.h"
#include "bundle/zip/ZipFormat.h"

namespace galyx::zip {

std::filesystem::path PartPath(const std::string& part, bool utf8) {
    if (utf8) return std::filesystem::path(std::u8string(part.begin(), part.end()));
    return std::filesystem::path(part);
}

PlannedEntry PlanEntry(const LeReader& r, CentralEntry e, std::size_t base, std::size_t dataLimit) {
    PlannedEntry p;
    p.e = std::move(e);
    const CentralEntry& c = p.e;
    p.utf8 = (c.flags & kFlagUtf8) != 0;
    if (c.flags & kFlagEncrypted) {
        p.refused = "encrypted";
        return p;
    }
    const unsigned host = c.madeBy >> 8;
    if ((host == kHostUnix || host == kHostDarwin) &&
        ((c.externalAttributes >> 16) & kUnixTypeMask) == kUnixSymlink) {
        p.refused = "symbolic link";
        return p;
    }
    if (auto why = CheckEntryName(c.name, p.parts)) {
        p.refused = std::move(why);
        return p;
    }
    if (c.name.back() == '/') {
        p.folder = true;
        return p;
    }
    if (c.method != kMethodStored && c.method != kMethodDeflated) {
        p.refused = "compression method " + std::to_string(c.method) + " not supported";
        return p;
    }
    if (auto why = LocateData(r, c, base, dataLimit, p.data)) {
        p.refused = std::move(why);
        return p;
    }
    p.inMemory = c.size <= kMaxInMemoryEntry;
    // Stored data is checked where it lies in the archive.
    p.cost = (p.inMemory && c.method == kMethodDeflated) ? std::size_t{c.size} + 1 : 0;
    return p;
}

}  // namespace galyx::zip
