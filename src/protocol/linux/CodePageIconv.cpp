// Wire text in Windows-1251 through glibc's iconv. The instrument's dialog
// font asks for the Cyrillic character set, so its store expects names in the
// Cyrillic ANSI code page; a fixed page keeps names the same on every PC.
#include <errno.h>
#include <iconv.h>

#include <cstddef>
#include <string>

#include "protocol/CodePage.h"

namespace galyx {

namespace {

constexpr const char* kWireCodePage = "WINDOWS-1251";
constexpr char kNoForm = '?';

// One descriptor per thread and direction: iconv state is not shareable.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts `in`; every input unit without a form becomes '?'. `unitLength`
    // gives the byte length of the input unit at (position, bytes left).
    // Returns false when something had to be replaced.
    template <typename UnitLength>
    bool Convert(const std::string& in, std::string& out, UnitLength unitLength) {
        out.clear();
        if (!Valid()) {
            out.assign(in.size(), kNoForm);
            return in.empty();
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        bool exact = true;
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char buffer[256];
        while (srcLeft > 0) {
            char* dst = buffer;
            std::size_t dstLeft = sizeof buffer;
            const std::size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            if (r != static_cast<std::size_t>(-1)) {
                // Irreversible conversions count as having no exact form too.
                if (r > 0) exact = false;
                continue;
            }
            if (errno == E2BIG) continue;
            // EILSEQ (no form, or a malformed sequence) or EINVAL (cut short at
            // the end): one '?' for the unit, then go on after it.
            exact = false;
            out.push_back(kNoForm);
            const std::size_t skip = unitLength(src, srcLeft);
            src += skip;
            srcLeft -= skip;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return exact;
    }

private:
    iconv_t cd_;
};

// Byte length of the UTF-8 character at `p`: its lead byte and the
// continuation bytes that follow it, so a malformed sequence never swallows
// the next character. At least 1.
std::size_t Utf8UnitLength(const char* p, std::size_t left) {
    const auto lead = static_cast<unsigned char>(p[0]);
    std::size_t want = 1;
    if (lead >= 0xC2 && lead < 0xE0)
        want = 2;
    else if (lead >= 0xE0 && lead < 0xF0)
        want = 3;
    else if (lead >= 0xF0 && lead < 0xF5)
        want = 4;
    std::size_t n = 1;
    while (n < want && n < left && (static_cast<unsigned char>(p[n]) & 0xC0u) == 0x80u) ++n;
    return n;
}

std::size_t SingleByte(const char*, std::size_t) { return 1; }

Converter& ToWire() {
    thread_local Converter c(kWireCodePage, "UTF-8");
    return c;
}

Converter& FromWire() {
    thread_local Converter c("UTF-8", kWireCodePage);
    return c;
}

}  // namespace

std::string ToWireText(const std::string& utf8) {
    std::string out;
    ToWire().Convert(utf8, out, Utf8UnitLength);
    return out;
}

std::string FromWireText(const std::string& bytes) {
    std::string out;
    FromWire().Convert(bytes, out, SingleByte);
    return out;
}

bool IsRepresentable(const std::string& utf8) {
    std::string out;
    return ToWire().Convert(utf8, out, Utf8UnitLength);
}

}  // namespace galyx
