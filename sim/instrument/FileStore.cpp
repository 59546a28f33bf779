/*
 * Keeps the instrument's files in memory and answers the file requests on them. At most one thing
 * is open at a time, a listing or a file: FILE_FIND builds the listing that FILE_READ_NEXT hands
 * out in chunks, and FILE_CREATE opens the file that FILE_WRITE appends to. FILE_CLOSE ends either
 * one. A request sent while something is still open is recorded as a violation but carried out.
 * Names match without regard to case, while the store keeps a spelling as it was given.
 */
#include "sim/instrument/FileStore.h"

#include <algorithm>

namespace galyx::sim {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes compare as they are.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    // The sizes must be compared first, since std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

// '*' any run, '?' one character, letters without regard to case.
bool Glob(const std::string& pattern, const std::string& name) {
    // Remembers only the last '*'. On a mismatch that star takes one more character and matching
    // resumes behind it: "A*C" on "abcc" first ends at the third character, goes back, and matches
    // at the fourth.
    std::size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            // No star to fall back on, so the mismatch is final.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Like a FAT store, "X.*" also matches a name without an extension, so "*.*" matches all.
bool NameMatches(const std::string& pattern, const std::string& name) {
    if (Glob(pattern, name)) return true;
    // "*.*" on "README" fails in Glob for want of a dot; with ".*" cut off, "*" matches. Names
    // that contain a dot get no second try.
    const bool dotStar = pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
    return dotStar && name.find('.') == std::string::npos &&
           Glob(pattern.substr(0, pattern.size() - 2), name);
}

const char* FileRequestName(std::uint8_t sub) {
    switch (sub) {
        case wire::kFind:
            return "FILE_FIND";
        case wire::kReadNext:
            return "FILE_READ_NEXT";
        case wire::kClose:
            return "FILE_CLOSE";
        case wire::kDelete:
            return "FILE_DELETE";
        case wire::kCreate:
            return "FILE_CREATE";
        case wire::kWrite:
            return "FILE_WRITE";
        default:
            return "CMD_FILE";
    }
}

}  // namespace

std::vector<FileStore::Entry>::iterator FileStore::Find(const std::string& name) {
    return std::find_if(files_.begin(), files_.end(),
                        [&](const Entry& f) { return SameName(f.first, name); });
}

// Replaces the whole entry, so a file created again under another case takes the new spelling but
// keeps its place in listings. Restore keeps the old spelling.
void FileStore::Put(const std::string& name, Bytes contents) {
    auto it = Find(name);
    if (it != files_.end()) {
        *it = {name, std::move(contents)};
    } else {
        files_.emplace_back(name, std::move(contents));
    }
}

void FileStore::Restore(const std::string& name, Bytes contents) {
    auto it = Find(name);
    if (it != files_.end()) {
        it->second = std::move(contents);
    } else {
        files_.emplace_back(name, std::move(contents));
    }
}

// Only records the violation; the callers go on and may replace what was open.
void FileStore::CheckNothingOpen(const RequestCheck& check) const {
    if (open_ == Open::Listing) check.Violation("a listing is still open, no FILE_CLOSE");
    if (open_ == Open::File) check.Violation("a file is still open, no FILE_CLOSE");
}

std::optional<Bytes> FileStore::Handle(TranscriptLog& transcript, int n, const std::uint8_t* d,
                                       std::size_t length) {
    const std::uint8_t sub = d[wire::kSubCommand];
    const RequestCheck check{transcript, n, FileRequestName(sub), d, length};
    switch (sub) {
        case wire::kFind: {
            check.LengthByte();
            const std::string pattern = check.Name();
            CheckNothingOpen(check);
            // The listing is a copy of the names as they are now; files created or deleted later
            // do not change it.
            listing_.clear();
            for (const auto& f : files_) {
                if (!NameMatches(pattern, f.first)) continue;
                // Names are separated, not ended, by a line break: "A.TXT" and "B.TXT" make 11
                // bytes.
                if (!listing_.empty()) listing_ += '\n';
                listing_ += f.first;
            }
            // Cut before its size is stored in 16 bits, so the size announced is the size handed
            // out. The cut may fall inside a name.
            if (listing_.size() > wire::kMaxListing) listing_.resize(wire::kMaxListing);
            listingPos_ = 0;
            // An empty listing is open too and needs its FILE_CLOSE.
            open_ = Open::Listing;
            Bytes answer{wire::kFile, 4, 0, 0};
            if (!StoreLe(answer, wire::kListingSize, static_cast<std::uint16_t>(listing_.size())))
                return std::nullopt;
            return answer;
        }
        case wire::kReadNext: {
            check.Fixed(3, 3);
            if (open_ != Open::Listing) {
                check.Violation("no listing open");
                return Bytes{wire::kFile, 2};
            }
            // Reading past the end, or from an empty listing, is a violation, answered with no
            // data bytes.
            if (listingPos_ >= listing_.size()) {
                check.Violation("no listing bytes left");
                return Bytes{wire::kFile, 2};
            }
            const std::size_t chunk = std::min(listing_.size() - listingPos_, wire::kMaxChunk);
            // The length byte counts the two header bytes: a chunk of 11 gives 13. Reading the
            // last chunk does not close the listing.
            Bytes answer{wire::kFile, static_cast<std::uint8_t>(chunk + 2)};
            answer.insert(answer.end(), listing_.begin() + listingPos_,
                          listing_.begin() + listingPos_ + chunk);
            listingPos_ += chunk;
            return answer;
        }
        case wire::kClose:
            check.Fixed(3, 3);
            open_ = Open::None;
            return Bytes{wire::kFile, 2};
        case wire::kDelete: {
            check.LengthByte();
            const std::string name = check.Name();
            CheckNothingOpen(check);
            // The open file is being deleted, so a later FILE_WRITE is told that no file is open.
            if (open_ == Open::File && SameName(openFile_, name)) open_ = Open::None;
            auto it = Find(name);
            // A name that does not exist gets the same answer as one that was deleted.
            if (it != files_.end()) files_.erase(it);
            return Bytes{wire::kFile, 2};
        }
        case wire::kCreate: {
            check.LengthByte();
            const std::string name = check.Name();
            CheckNothingOpen(check);
            // An existing file of that name is emptied, so the writes that follow start from
            // nothing.
            Put(name, Bytes{});
            open_ = Open::File;
            openFile_ = name;
            return Bytes{wire::kFile, 3, 0};
        }
        case wire::kWrite: {
            check.LengthByte();
            const std::size_t k = length - wire::kPayload;
            if (k < 1 || k > wire::kMaxChunk)
                check.Violation(Format("%zu data bytes, expected 1 to %zu", k, wire::kMaxChunk));
            if (open_ != Open::File) {
                check.Violation("no file open");
                return Bytes{wire::kFile, 2};
            }
            auto it = Find(openFile_);
            // Appends, so a file grows by one chunk per request in the order received. A chunk of
            // the wrong size is recorded above and still stored.
            if (it != files_.end()) it->second.insert(it->second.end(), d + wire::kPayload, d + length);
            return Bytes{wire::kFile, 2};
        }
        default:
            check.Violation(Format("unknown sub-command 0x%02X", sub));
            return std::nullopt;
    }
}

}  // namespace galyx::sim
