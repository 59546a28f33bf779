/*
 * Plays the instrument's side of the file protocol: a request comes in through the link's
 * responder, is counted and checked, then changes the in-memory files and gets an answer. Listing
 * text, read position and the open file's name persist between requests, so a find must come
 * before its reads and a create before its writes. Broken rules are collected in a list for the
 * test to inspect instead of failing on the spot.
 */
#pragma once
// A small file store behind the scripted link, for checking the file
// service's requests byte for byte. Faults count requests from 1.
#include <map>
#include <string>

#include "protocol/ScriptedLink.h"

namespace galyx::testing {

struct MiniStore {
    std::map<std::string, Bytes> files;  // wire name -> contents
    // When set, FILE_FIND announces exactly this listing.
    std::optional<std::string> listingOverride;
    int silentAfter = 0;  // from request N on nothing is answered
    int shortAnswer = 0;  // the answer to request N is one byte short
    int requests = 0;
    std::vector<std::string> violations;

    // The responder keeps a pointer to this store, so the store must stay at the same address for
    // as long as the link may call it.
    void Attach(ScriptedLink& link) {
        link.responder = [this](const Bytes& r) { return Handle(r); };
    }

private:
    std::string listing_;
    std::size_t listingPos_ = 0;
    std::optional<std::string> openFile_;

    static std::string NameOf(const Bytes& r) {
        std::string name;
        for (std::size_t i = 3; i < r.size() && r[i] != 0; ++i) name.push_back(static_cast<char>(r[i]));
        return name;
    }

    // Builds n bytes in total: two zero bytes, then data cut to fit. The short-answer fault drops
    // the last byte here, after the request has already taken effect.
    Bytes Answer(std::size_t n, const std::string& data = {}) {
        Bytes a(n, 0);
        for (std::size_t i = 0; i < data.size() && i + 2 < n; ++i)
            a[i + 2] = static_cast<std::uint8_t>(data[i]);
        if (requests == shortAnswer) a.pop_back();
        return a;
    }

    std::optional<Bytes> Handle(const Bytes& r) {
        ++requests;
        // Silence comes before any change of state, so an unanswered request is counted but alters
        // no file.
        if (silentAfter != 0 && requests >= silentAfter) return std::nullopt;
        // The second byte normally holds the whole request's length; the nine-byte clock request
        // carries 2 instead.
        const std::size_t lengthByte = r.size() == 9 && r[0] == 0x47 ? 2 : r.size();
        if (r.size() < 2 || static_cast<std::size_t>(r[1]) != lengthByte) {
            violations.push_back("bad length byte in request " + std::to_string(requests));
        }
        if (r[0] != 0xA0 || r.size() < 3) return std::nullopt;
        switch (r[2]) {
            case 0xA8: {  // FILE_FIND
                const std::string pattern = NameOf(r);
                if (listingOverride) {
                    listing_ = *listingOverride;
                } else {
                    listing_.clear();
                    for (const auto& [name, contents] : files) {
                        if (pattern == "*.*" || pattern == name) listing_ += name + "\n";
                    }
                }
                listingPos_ = 0;
                // The listing's size goes out low byte first: "A.BIN\n" is 6 bytes, so the answer
                // is 0, 0, 6, 0.
                const auto size = static_cast<std::uint16_t>(listing_.size());
                return Answer(4, std::string{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8)});
            }
            case 0xA1: {  // FILE_READ_NEXT
                // A 120-byte listing is read as 50, 50 and 20 bytes; a further read gets just the
                // two leading bytes.
                const std::size_t chunk = std::min<std::size_t>(50, listing_.size() - listingPos_);
                const std::string part = listing_.substr(listingPos_, chunk);
                listingPos_ += chunk;
                return Answer(chunk + 2, part);
            }
            case 0xA4:  // FILE_CLOSE
                openFile_.reset();
                return Answer(2);
            case 0xA7:  // FILE_DELETE
                files.erase(NameOf(r));
                return Answer(2);
            case 0xA2:  // FILE_CREATE
                // An existing file has to be deleted first. The breach is recorded, and the file
                // is still emptied and opened.
                if (files.count(NameOf(r))) violations.push_back("create of an existing file");
                openFile_ = NameOf(r);
                files[*openFile_].clear();
                return Answer(3);
            case 0xA5:  // FILE_WRITE
                if (!openFile_) {
                    violations.push_back("write without an open file");
                    return std::nullopt;
                }
                // Data starts at byte 3 and is appended, so the contents depend on the order of
                // the writes.
                files[*openFile_].insert(files[*openFile_].end(), r.begin() + 3, r.end());
                return Answer(2);
        }
        return std::nullopt;
    }
};

}  // namespace galyx::testing
