#include "protocol/FileService.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/LittleEndian.h"
#include "common/Messages.h"
#include "protocol/CodePage.h"
#include "protocol/Wire.h"
#include "usb/CommandChannel.h"

namespace galyx {

namespace {

constexpr const char* kAllFiles = "*.*";
constexpr int kFindAnswerBytes = 4;
constexpr int kCreateAnswerBytes = 3;
constexpr int kAckAnswerBytes = 2;
constexpr LeU16 kListingSize{wire::kAnswerDataOffset};

// The white-space set of the Windows C runtime's iswspace for the Unicode
// range, fixed here so trimming does not depend on the process locale.
bool IsWideSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// One UTF-8 character starting at `pos`: its code point and byte length.
// A malformed byte counts as one character of its own.
char32_t DecodeUtf8(const std::string& s, std::size_t pos, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t want = 1;
    char32_t cp = b0;
    if (b0 >= 0xC2 && b0 < 0xE0) {
        want = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        want = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 < 0xF5) {
        want = 4;
        cp = b0 & 0x07u;
    }
    std::size_t n = 1;
    while (n < want && pos + n < s.size() && (static_cast<unsigned char>(s[pos + n]) & 0xC0u) == 0x80u) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + n]) & 0x3Fu);
        ++n;
    }
    length = n;
    return n == want ? cp : static_cast<char32_t>(0xFFFD);
}

// The pattern as the find sends it: trimmed, "*.*" when blank, at most 12
// characters (not bytes).
std::string FindPattern(const std::string& pattern) {
    struct Char {
        std::size_t pos, len;
        bool space;
    };
    std::vector<Char> chars;
    for (std::size_t pos = 0; pos < pattern.size();) {
        std::size_t len = 1;
        const char32_t cp = DecodeUtf8(pattern, pos, len);
        chars.push_back({pos, len, IsWideSpace(cp)});
        pos += len;
    }
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && chars[first].space) ++first;
    while (last > first && chars[last - 1].space) --last;
    if (first == last) return kAllFiles;
    last = std::min(last, first + static_cast<std::size_t>(kMaxPatternChars));
    const std::size_t begin = chars[first].pos;
    const std::size_t end = chars[last - 1].pos + chars[last - 1].len;
    return pattern.substr(begin, end - begin);
}

// Send n bytes, then read the answer, as the requests that spell it out
// themselves do (same as Exchange, with the length given here).
bool SendAndReceive(CommandChannel& ch, int length) {
    return ch.IsChannelOpen() && ch.SendCommand(length) && ch.ReceiveAnswer();
}

// Ends a listing or a file; the outcome tells only whether it was acknowledged.
bool SendFileClose(CommandChannel& ch) {
    const int length = wire::PutFileRequest(ch, FILE_CLOSE);
    ch.sendLength = length;
    ch.expectedLength = kAckAnswerBytes;
    return SendAndReceive(ch, length);
}

// FILE_FIND and the FILE_READ_NEXT reads; false when the listing failed or
// announced nothing.
bool ReadListing(CommandChannel& ch, const std::string& wirePattern, std::string& listing) {
    wire::ZeroBuffers(ch);
    ch.sendLength = wire::PutFileNameRequest(ch, FILE_FIND, wirePattern);
    ch.expectedLength = kFindAnswerBytes;
    if (!ch.Exchange()) return false;
    const std::optional<std::uint16_t> announced = wire::Answer(ch).Read(kListingSize);
    if (!announced || *announced == 0) return false;
    const std::size_t size = *announced;

    listing.assign(size, '\0');
    ch.sendLength = wire::PutFileRequest(ch, FILE_READ_NEXT);
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t chunk = std::min<std::size_t>(size - offset, kChunkBytes);
        ch.expectedLength = static_cast<std::int32_t>(chunk + wire::kAnswerDataOffset);
        if (!ch.Exchange()) return false;
        std::memcpy(listing.data() + offset, ch.answerBuffer + wire::kAnswerDataOffset, chunk);
        offset += chunk;
    }
    return true;
}

}  // namespace

std::vector<std::string> SplitListing(const std::string& listing) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        if (end > start) entries.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

void ListInstrumentFiles(CommandChannel& ch, std::vector<std::string>& names, const std::string& pattern) {
    names.clear();
    std::string listing;
    const bool ok = ReadListing(ch, ToWireText(FindPattern(pattern)), listing);
    // Every listing is ended, a failed one too.
    SendFileClose(ch);
    if (!ok) return;
    for (const std::string& entry : SplitListing(listing)) names.push_back(FromWireText(entry));
}

bool WriteInstrumentFile(CommandChannel& ch, const std::string& name, const std::uint8_t* data,
                         std::uint32_t length, IUpdateLoop* loop, FileWriteFailure* failure) {
    FileWriteFailure unused;
    FileWriteFailure& stop = failure ? *failure : unused;
    stop = {};
    const std::string wireName = ToWireText(name);
    // A longer name would not fit the request with its NUL; an inner NUL
    // would cut the name short on the instrument.
    if (wireName.size() > static_cast<std::size_t>(kMaxWireNameBytes) ||
        wireName.find('\0') != std::string::npos || (length > 0 && data == nullptr)) {
        stop.step = FileWriteFailure::NameRefused;
        return false;
    }

    std::vector<std::string> existing;
    ListInstrumentFiles(ch, existing, name);
    if (!existing.empty()) {
        // Whether the delete went through is not looked at: the create follows.
        ch.sendLength = wire::PutFileNameRequest(ch, FILE_DELETE, wireName);
        ch.expectedLength = kAckAnswerBytes;
        SendAndReceive(ch, ch.sendLength);
    }

    wire::ZeroBuffers(ch);
    ch.sendLength = wire::PutFileNameRequest(ch, FILE_CREATE, wireName);
    ch.expectedLength = kCreateAnswerBytes;
    if (!SendAndReceive(ch, ch.sendLength)) {  // nothing to write into, nothing to close
        stop.step = FileWriteFailure::Create;
        return false;
    }

    for (std::uint32_t offset = 0; offset < length;) {
        const int k = static_cast<int>(std::min<std::uint32_t>(length - offset, kChunkBytes));
        const int sent = wire::PutFileWrite(ch, data + offset, k);
        // Progress counts the chunk before it goes out.
        if (loop != nullptr && loop->IsWindow()) {
            loop->PostMessage(WM_UPDATE_PROGRESS, static_cast<std::uintptr_t>(k), 0);
        }
        ch.sendLength = sent;
        ch.expectedLength = kAckAnswerBytes;
        if (!SendAndReceive(ch, sent)) {
            stop = {FileWriteFailure::Write, offset};
            break;
        }
        offset += static_cast<std::uint32_t>(k);
    }
    // A write that broke off is closed too; the part written stays.
    const bool closed = SendFileClose(ch);
    if (stop.step != FileWriteFailure::None) return false;
    if (!closed) stop.step = FileWriteFailure::Close;
    return closed;
}

}  // namespace galyx
