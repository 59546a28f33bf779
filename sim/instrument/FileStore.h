#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/instrument/TranscriptLog.h"
#include "sim/instrument/Wire.h"

// The instrument's file store and what CMD_FILE does with it: listings read
// in chunks, files created, written in chunks, closed and deleted. Names are
// the wire's 8-bit texts and compare without regard to letter case.
namespace galyx::sim {

class FileStore {
public:
    // Name and contents, in creation order (a replaced file keeps its place, as in a FAT directory).
    using Entry = std::pair<std::string, Bytes>;

    // Request `n`, a CMD_FILE request of `length` bytes; the answer, or nothing.
    std::optional<Bytes> Handle(TranscriptLog& transcript, int n, const std::uint8_t* d, std::size_t length);
    // A new enumeration: no listing or file is open any more.
    void CloseAll() { open_ = Open::None; }

    const std::vector<Entry>& Entries() const { return files_; }
    // Puts a file in, replacing one of the same name where it stands.
    void Put(const std::string& name, Bytes contents);
    // The same for a file read back from a saved state, except that a file of
    // that name keeps the spelling it has.
    void Restore(const std::string& name, Bytes contents);

private:
    enum class Open { None, Listing, File };

    std::vector<Entry>::iterator Find(const std::string& name);
    void CheckNothingOpen(const RequestCheck& check) const;

    std::vector<Entry> files_;
    Open open_ = Open::None;
    std::string listing_;
    std::size_t listingPos_ = 0;
    std::string openFile_;
};

}  // namespace galyx::sim
