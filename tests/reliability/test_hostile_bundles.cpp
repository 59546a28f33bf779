// Malformed and hostile bundle archives through StageBundle. Each archive is
// built here byte by byte, so every header field can lie. Whatever the
// archive holds, staging must end either with a correct manifest or with one
// the window refuses (imagePath empty or bundleVersion 0), must write nothing
// outside the work folder, must create no link, and must leave no file whose
// contents differ from what the archive really carries under that name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bundle/StageBundle.h"
#include "common/Texts.h"
#include "support/FakeWindowHost.h"

namespace galyx::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Archive writer with every field open to override.

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kMadeByDos = 20;
// The high byte names the system that made the entry; 3 is Unix, which gives the upper half of the
// external attributes the meaning of a file mode. The low byte 20 stands for version 2.0 of the
// format.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;

// One archive member. An unset optional is worked out from `data` in BuildZip, so a case sets just
// the field that is to lie. `name` and `data` stay the truth that AllowedContents compares the
// disk with.
struct ZipEntry {
    std::string name;         // the central directory's name
    std::string data;         // uncompressed contents
    bool deflate = false;
    bool mayAppear = true;    // false: the extractor must not write this entry
    std::optional<std::string> localName;
    std::optional<std::uint16_t> method;
    std::uint16_t flags = 0;
    std::uint16_t madeBy = kMadeByDos;
    std::uint32_t externalAttributes = 0;
    std::optional<std::uint32_t> crc, compressedSize, size;
    std::string extra;
    // An index into the entries, which must be that of an earlier one, because its offset has to
    // be known already. This entry's own data is not written, but its central sizes and CRC still
    // come from it, so the two entries should carry equal data.
    int shareLocalOf = -1;    // central entry that points at another entry's local header
    // Data already deflated (the large entry): contents known only by size and CRC.
    std::optional<std::string> rawDeflated;
    std::uint32_t rawSize = 0, rawCrc = 0;
};

// The whole archive: the entries plus the parts around them. The optional fields replace values in
// the end record only and leave the real directory as it is.
struct ZipLayout {
    std::vector<ZipEntry> entries;
    std::string prefix;   // bytes in front (a self-extractor stub)
    std::string comment;
    std::string suffix;   // bytes after the end record
    std::optional<std::uint16_t> commentLengthField;
    std::optional<std::uint32_t> centralOffsetField;
    std::optional<std::uint32_t> centralSizeField;
    std::optional<std::uint16_t> entryCountField;
    bool zip64Locator = false;
    // Applied last, to the finished bytes, and able only to shorten them.
    std::optional<std::size_t> truncateTo;
};

// Low byte first, as ZIP stores its numbers; bits above the lowest 16 are dropped. Put32 builds on
// it, so 0x04034b50 comes out as the bytes 50 4B 03 04, which begin with "PK".
void Put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, std::uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

std::uint32_t Crc(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Compresses in a single call: deflateBound gives a buffer large enough for the whole result, so
// anything but Z_STREAM_END is an error.
std::string RawDeflate(const std::string& in) {
    z_stream zs{};
    // The negative window size asks zlib for a bare deflate stream without its own header and
    // checksum, which is the form ZIP method 8 holds.
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// `n` zero bytes, deflated a block at a time so the test never holds them all.
std::string DeflateZeros(std::uint64_t n, std::uint32_t& crc) {
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // One block of 1 MiB is fed again and again; 200 MiB takes 200 rounds.
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char block[1 << 16];
    crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t left = n;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = static_cast<uInt>(take);
        // The CRC has to be taken before deflate runs, since deflate moves next_in and counts
        // avail_in down.
        crc = static_cast<std::uint32_t>(crc32(crc, zs.next_in, zs.avail_in));
        left -= take;
        // The round that uses up the input also finishes the stream. With `n` 0 that is the first
        // round, which takes no bytes.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output block may mean that more is waiting, so deflate is called again until it
        // leaves room; while finishing, it is called until the stream has ended.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(block);
            zs.avail_out = sizeof block;
            rc = deflate(&zs, flush);
            out.append(block, sizeof block - zs.avail_out);
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
    return out;
}

// Writes the local records one after another while collecting the central directory beside them,
// then appends the directory, the optional ZIP64 locator and the end record. Values given in the
// layout or an entry replace the computed ones without a check, so contradictions reach the
// archive as they are.
Bytes BuildZip(const ZipLayout& layout) {
    std::string out = layout.prefix;
    std::string central;
    std::vector<std::uint32_t> localAt;
    for (const ZipEntry& e : layout.entries) {
        const std::string stored = e.rawDeflated ? *e.rawDeflated : (e.deflate ? RawDeflate(e.data) : e.data);
        const std::uint16_t method = e.method.value_or((e.deflate || e.rawDeflated) ? kDeflated : kStored);
        const std::uint32_t crc = e.crc.value_or(e.rawDeflated ? e.rawCrc : Crc(e.data));
        const std::uint32_t csize = e.compressedSize.value_or(static_cast<std::uint32_t>(stored.size()));
        const std::uint32_t size = e.size.value_or(e.rawDeflated ? e.rawSize : static_cast<std::uint32_t>(e.data.size()));
        const std::string localName = e.localName.value_or(e.name);

        // Offsets count from the first local header, not from the start of the file. Behind a
        // 1000-byte prefix the first entry still says 0, and a reader has to find the shift
        // itself.
        std::uint32_t offset;
        if (e.shareLocalOf >= 0) {
            offset = localAt.at(static_cast<std::size_t>(e.shareLocalOf));
        } else {
            offset = static_cast<std::uint32_t>(out.size() - layout.prefix.size());
            Put32(out, 0x04034b50);
            Put16(out, 20);
            Put16(out, e.flags);
            Put16(out, method);
            Put32(out, 0);  // time, date
            Put32(out, crc);
            Put32(out, csize);
            Put32(out, size);
            Put16(out, static_cast<std::uint32_t>(localName.size()));
            Put16(out, static_cast<std::uint32_t>(e.extra.size()));
            out += localName + e.extra + stored;
        }
        // Recorded for sharing entries as well, so that positions in `localAt` stay equal to
        // indexes into `entries`.
        localAt.push_back(offset);

        // The central record repeats the sizes, CRC, flags and method of the local one; the names
        // alone can differ, through `localName`.
        Put32(central, 0x02014b50);
        Put16(central, e.madeBy);
        Put16(central, 20);
        Put16(central, e.flags);
        Put16(central, method);
        Put32(central, 0);
        Put32(central, crc);
        Put32(central, csize);
        Put32(central, size);
        Put16(central, static_cast<std::uint32_t>(e.name.size()));
        Put16(central, static_cast<std::uint32_t>(e.extra.size()));
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, e.externalAttributes);
        Put32(central, offset);
        central += e.name + e.extra;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size() - layout.prefix.size());
    out += central;
    // The locator is 20 bytes long and has to stand directly before the end record, where a reader
    // looks for it.
    if (layout.zip64Locator) {
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put32(out, centralOffset);  // low half of a 64-bit offset of a ZIP64 end record that is not there
        Put32(out, 0);
        Put32(out, 1);
    }
    const std::uint16_t count = layout.entryCountField.value_or(static_cast<std::uint16_t>(layout.entries.size()));
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // Written twice: the entries on this disk and the entries in total, which agree in an archive
    // of one part.
    Put16(out, count);
    Put16(out, count);
    Put32(out, layout.centralSizeField.value_or(static_cast<std::uint32_t>(central.size())));
    Put32(out, layout.centralOffsetField.value_or(centralOffset));
    Put16(out, layout.commentLengthField.value_or(static_cast<std::uint16_t>(layout.comment.size())));
    out += layout.comment + layout.suffix;
    // A limit at or beyond the real size leaves the archive whole.
    if (layout.truncateTo && *layout.truncateTo < out.size()) out.resize(*layout.truncateTo);
    return Bytes(out.begin(), out.end());
}

// ---------------------------------------------------------------------------
// The bundle pieces.

const std::string kVersion = "Major=1\r\nMinor=62";
// The major number sits in the upper 16 bits and the minor in the lower, so 1.62 is 65536 + 62 =
// 65598.
constexpr FirmwareVersion kVersionValue = (1u << 16) | 62u;
// A valid Intel HEX file: the length 0x10 and the data bytes 00 to 0F add up to 0x88, and the
// checksum 0x78 brings that to 0x100, whose low byte is zero. The second line is the end record.
const std::string kHex = ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n";

ZipEntry Entry(std::string name, std::string data, bool deflate = false) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.deflate = deflate;
    return e;
}
// Marks an entry that must leave no trace; AllowedContents passes over it, so neither its file nor
// a folder made just for it is accepted on disk.
ZipEntry Bad(ZipEntry e) {
    e.mayAppear = false;
    return e;
}
// The trailing slash in the name is what makes the entry a folder, both in ZIP and in
// AllowedContents; the caller has to supply it.
ZipEntry Folder(std::string name) { return Entry(std::move(name), ""); }
// A Unix symbolic link as ZIP keeps it: the mode 0120777 (link, all permissions) in the upper half
// of the attributes, 0xA1FF0000, and the target path as the contents. It is marked Bad from the
// start, since no link may be created.
ZipEntry Link(std::string name, std::string target) {
    ZipEntry e = Bad(Entry(std::move(name), std::move(target)));
    e.madeBy = kMadeByUnix;
    e.externalAttributes = 0120777u << 16;
    return e;
}

std::vector<ZipEntry> GoodEntries() {
    return {Entry("version.txt", kVersion), Entry("fw.hex", kHex, true), Folder("gaLyxFiles/"),
            Entry("gaLyxFiles/a.bin", std::string("\x01\x02\x03\x00\xff", 5)),
            Entry("gaLyxFiles/b.txt", std::string(700, 'b'), true)};
}
const std::vector<std::string> kGoodPayload = {"a.bin", "b.txt"};

// `entries` without the named ones, with `extra` added.
std::vector<ZipEntry> Without(std::vector<ZipEntry> entries, const std::set<std::string>& drop) {
    // Names must match exactly, so the payload folder is dropped as "gaLyxFiles/" with its slash,
    // and dropping it does not drop the files below it.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const ZipEntry& e) { return drop.count(e.name); }),
                  entries.end());
    return entries;
}
std::vector<ZipEntry> With(std::vector<ZipEntry> entries, std::vector<ZipEntry> extra) {
    // The additions come last in the archive, which is what the cases with a repeated name rely on
    // for their order.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}
// The named entry changed by `edit`.
std::vector<ZipEntry> Edit(std::vector<ZipEntry> entries, const std::string& name,
                           const std::function<void(ZipEntry&)>& edit) {
    // The edit happens before BuildZip, so changed `data` gets a matching size and CRC unless the
    // edit overrides those too. A name that matches no entry changes nothing.
    for (ZipEntry& e : entries)
        if (e.name == name) edit(e);
    return entries;
}

// ---------------------------------------------------------------------------
// The cases.

enum class Outcome { Usable, Unusable };

// What staging must leave behind. The defaults describe the bundle of GoodEntries, so a case names
// only its differences.
struct Expect {
    Outcome outcome = Outcome::Usable;
    std::vector<FirmwareVersion> versions = {kVersionValue};  // any one of these
    std::string image = "fw.hex";
    std::vector<std::string> payload = kGoodPayload;  // as a set
    std::optional<std::string> title;  // for a refused bundle: the title staging leaves ("" = untouched)
};
Expect Usable(std::vector<std::string> payload = kGoodPayload) {
    Expect e;
    e.payload = std::move(payload);
    return e;
}
// Without a title the title is not checked at all; an empty string demands that staging did not
// set one.
Expect Unusable(std::optional<std::string> title = std::nullopt) {
    Expect e;
    e.outcome = Outcome::Unusable;
    e.title = std::move(title);
    return e;
}
// A version.txt was read but held no version.
std::string ZeroTitle() { return FormatTitle(0); }

// Known only once the test has made its temp folder, which is why a case holds a function that
// builds the layout and not the layout itself.
struct Paths {
    fs::path root;  // the test's private temp folder
    fs::path work;  // the work folder staging will use
};

struct HostileCase {
    std::string name;
    std::function<ZipLayout(const Paths&)> build;
    Expect expect;
};

ZipLayout LayoutOf(std::vector<ZipEntry> entries) {
    ZipLayout s;
    s.entries = std::move(entries);
    return s;
}
// For archives that do not depend on the paths; the entries are captured by value because the
// table outlives the call that made them.
HostileCase Case(std::string name, std::vector<ZipEntry> entries, Expect expect) {
    return {std::move(name), [entries](const Paths&) { return LayoutOf(entries); }, std::move(expect)};
}
HostileCase Case(std::string name, std::function<ZipLayout(const Paths&)> build, Expect expect) {
    return {std::move(name), std::move(build), std::move(expect)};
}

std::vector<std::string> ManyNames(int n) {
    std::vector<std::string> names;
    char buf[32];
    for (int i = 0; i < n; ++i) {
        // Five digits with leading zeros, f00000.bin onwards, so that sorting by name is also
        // sorting by number.
        std::snprintf(buf, sizeof buf, "f%05d.bin", i);
        names.push_back(buf);
    }
    return names;
}

// 209,715,200 bytes, which still fits the 32-bit size field, so the entry is large without needing
// ZIP64.
constexpr std::uint64_t kBombSize = 200ull * 1024 * 1024;
#ifdef _WIN32
// Creating a file costs about a millisecond under Wine; the scale itself is
// the Linux run's to show.
constexpr int kManyEntries = 1000;
#else
constexpr int kManyEntries = 10000;
#endif

// The table of cases, made when the test suites are registered. Costly archives are therefore
// built inside the lambdas, which run only with their own test. A rejected payload entry is
// expected to cost the bundle that entry alone; a rejected image or version file makes it
// unusable.
std::vector<HostileCase> Cases() {
    const auto good = GoodEntries();
    std::vector<HostileCase> c;
    c.push_back(Case("well_formed", good, Usable()));
    c.push_back(Case("self_extractor_stub_and_trailing_bytes", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        // The stub shifts every record by 1000 bytes against the offsets written, and the 40 zeros
        // keep the end record from being the last thing in the file.
        s.prefix = std::string(1000, 'M');
        s.suffix = std::string(40, '\0');
        return s;
    }, Usable()));

    // Truncation anywhere loses the end record.
    for (std::size_t keep : {std::size_t{0}, std::size_t{4}, std::size_t{30}, std::size_t{200}, std::size_t{21}})
        c.push_back(Case("truncated_to_" + std::to_string(keep), [good, keep](const Paths&) {
            ZipLayout s = LayoutOf(good);
            // 0 is an empty file, 21 is one byte less than the smallest possible end record, and
            // 200 still falls among the local records, before the directory.
            s.truncateTo = keep;
            return s;
        }, Unusable("")));
    c.push_back(Case("truncated_by_one_byte", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        // The length is measured on the full archive, as truncateTo is not set until BuildZip has
        // returned. The byte lost is the second half of the comment length.
        s.truncateTo = BuildZip(s).size() - 1;
        return s;
    }, Unusable()));
    // The end record survives but the data it points to is cut short.
    c.push_back(Case("entry_data_short_of_its_size", Edit(good, "gaLyxFiles/a.bin", [](ZipEntry& e) {
        // The file has 5 bytes and the whole archive far fewer than 50000, so reading the entry
        // runs off the end. No partial a.bin may stay behind, while b.txt must still come out.
        e.compressedSize = 50000;
        e.size = 50000;
        e.mayAppear = false;
    }), Usable({"b.txt"})));

    c.push_back(Case("bad_crc_on_image", Edit(good, "fw.hex", [](ZipEntry& e) { e.crc = 0x12345678; e.mayAppear = false; }),
                     Unusable()));
    // With its CRC wrong version.txt must not be used, so the title is left untouched.
    c.push_back(Case("bad_crc_on_version", Edit(good, "version.txt", [](ZipEntry& e) { e.crc = 1; e.mayAppear = false; }),
                     Unusable("")));
    // The version is read and shown even though no image follows, so the refused bundle still has
    // its own version in the title.
    c.push_back(Case("no_hex_title_still_set", Without(good, {"fw.hex"}), Unusable(FormatTitle(kVersionValue))));
    c.push_back(Case("bad_crc_on_payload_file",
                     Edit(good, "gaLyxFiles/b.txt", [](ZipEntry& e) { e.crc = ~Crc(e.data); e.mayAppear = false; }),
                     Usable({"a.bin"})));
    c.push_back(Case("damaged_deflate_stream", Edit(good, "gaLyxFiles/b.txt", [](ZipEntry& e) {
        // The first three bits, all ones, announce a final block of the reserved type 3, so the
        // stream is invalid from its start. Size and CRC are the true ones, leaving the stream as
        // the only fault.
        e.rawDeflated = std::string("\xff\xff\xff\xff\xff\xff", 6);
        e.rawSize = static_cast<std::uint32_t>(e.data.size());
        e.rawCrc = Crc(e.data);
        e.mayAppear = false;
    }), Usable({"a.bin"})));

    // Names that climb out of the work folder.
    const std::pair<const char*, std::string> escapes[] = {
        {"parent", "../evil.txt"},
        {"to_root", "../../../../../evil.txt"},
        {"through_payload", "gaLyxFiles/../../evil.txt"},
        {"backslashes", "gaLyxFiles\\..\\..\\evil.txt"},
        {"dot_then_parent", "./../evil.txt"},
        {"bare_dotdot", ".."}};
    // Each name is refused by itself and the rest of the bundle is staged as usual. In
    // "gaLyxFiles/../../evil.txt" the first ".." cancels the folder and the second leaves the work
    // folder. The five steps of "to_root" end in the test's own root, where the snapshot would
    // show the file.
    for (const auto& [label, evil] : escapes)
        c.push_back(Case(std::string("escape_") + label, With(good, {Bad(Entry(evil, "escaped"))}), Usable()));
    c.push_back(Case("escape_folder_entry", With(good, {Bad(Folder("../../evil-folder/"))}), Usable()));
    // The path is made from the test's root, so a file written there would appear in the snapshot
    // and be removed with the temp folder.
    c.push_back(Case("absolute_path_into_root", [good](const Paths& p) {
        return LayoutOf(With(good, {Bad(Entry((p.root / "absolute.txt").string(), "escaped"))}));
    }, Usable()));
    c.push_back(Case("absolute_backslash_path", [good](const Paths& p) {
        std::string name = (p.root / "absolute2.txt").string();
        std::replace(name.begin(), name.end(), '/', '\\');
        return LayoutOf(With(good, {Bad(Entry(name, "escaped"))}));
    }, Usable()));
    c.push_back(Case("drive_letter_paths",
                     With(good, {Bad(Entry("C:\\evil.txt", "x")), Bad(Entry("c:/evil.txt", "x")),
                                 Bad(Entry("Z:evil.txt", "x"))}),
                     Usable()));
    // Names Windows reads otherwise than they stand: a drive letter inside the
    // name (on Windows "gaLyxFiles\Z:x" is x in the current folder of drive Z:),
    // a data stream, device names, and a trailing dot or space, which Windows
    // drops (so "a.bin." would overwrite a.bin). Refused on every system.
    c.push_back(Case("windows_drive_letter_inside_name",
                     With(good, {Bad(Entry("gaLyxFiles/Z:escaped.txt", "escaped")),
                                 Bad(Entry("gaLyxFiles/C:\\escaped.txt", "escaped")),
                                 Bad(Entry("gaLyxFiles/a.bin:stream", "stream"))}),
                     Usable()));
    // Windows takes these words for devices with an extension too (con.txt), as a folder (LPT1/)
    // and with a space before the dot (aux .bin).
    c.push_back(Case("windows_reserved_device_names",
                     With(good, {Bad(Entry("gaLyxFiles/NUL", "device")), Bad(Entry("gaLyxFiles/con.txt", "device")),
                                 Bad(Entry("gaLyxFiles/COM1.bmp", "device")), Bad(Entry("LPT1/x.bin", "device")),
                                 Bad(Entry("gaLyxFiles/aux .bin", "device"))}),
                     Usable()));
    c.push_back(Case("windows_trailing_dot_or_space",
                     With(good, {Bad(Entry("gaLyxFiles/a.bin.", "replaced")), Bad(Entry("gaLyxFiles/b.txt ", "replaced")),
                                 Bad(Entry("gaLyxFiles./c.bin", "beside"))}),
                     Usable()));
    // The central name must win: a.bin is expected under its own name, and the local header's
    // climbing path must have no effect.
    c.push_back(Case("local_name_differs_from_central", Edit(good, "gaLyxFiles/a.bin", [](ZipEntry& e) {
        e.localName = "../../../../../local-evil.txt";
    }), Usable()));

    // Links: a plain one, one named like the image, and one standing in for
    // the payload folder followed by a file written "through" it.
    c.push_back(Case("symlink_entry", With(good, {Link("gaLyxFiles/passwd", "/etc/passwd")}), Usable()));
    // The refused link leaves no .hex name in the work folder, so there is no image.
    c.push_back(Case("symlink_named_like_image", With(Without(good, {"fw.hex"}), {Link("fw.hex", "/etc/passwd")}),
                     Unusable()));
    c.push_back(Case("symlink_folder_then_file_through_it", [good](const Paths& p) {
        std::vector<ZipEntry> entries = Without(good, {"gaLyxFiles/", "gaLyxFiles/a.bin", "gaLyxFiles/b.txt"});
        // The link points at the test's root. Had it been created, through.bin would land there
        // and change the snapshot; instead a real folder has to be made for it.
        entries.push_back(Link("gaLyxFiles", p.root.string()));
        entries.push_back(Entry("gaLyxFiles/through.bin", "through"));
        return LayoutOf(entries);
    }, Usable({"through.bin"})));

    // A folder whose name ends in .hex and sorts first becomes the image, as
    // the enumeration order decides; without any file it is still "found".
    c.push_back(Case("folder_named_hex_first", With(good, {Folder("a.hex/")}), [] {
        Expect e = Usable();
        e.image = "a.hex";
        return e;
    }()));
    c.push_back(Case("folder_named_hex_only", With(Without(good, {"fw.hex"}), {Folder("x.hex/")}), [] {
        Expect e = Usable();
        e.image = "x.hex";
        return e;
    }()));

    c.push_back(Case("no_version_txt", Without(good, {"version.txt"}), Unusable("")));
    // An empty version.txt was still read, so the title is set, with version 0; a missing one
    // leaves the title alone.
    c.push_back(Case("empty_version_txt", Edit(good, "version.txt", [](ZipEntry& e) { e.data.clear(); }),
                     Unusable(ZeroTitle())));
    c.push_back(Case("version_txt_is_a_folder", With(Without(good, {"version.txt"}), {Folder("version.txt/")}),
                     Unusable("")));
    // The mark hides the first key, so only the minor number is read.
    c.push_back(Case("bom_before_major", Edit(good, "version.txt", [](ZipEntry& e) { e.data = "\xEF\xBB\xBF" + kVersion; }),
                     [] {
                         Expect e = Usable();
                         // The major number counts as 0, which makes the version (0 << 16) | 62 =
                         // 62, enough for a usable bundle.
                         e.versions = {62};
                         return e;
                     }()));
    // Here the hidden key is the only one, so the version is 0 and the bundle is refused.
    c.push_back(Case("bom_before_only_line",
                     Edit(good, "version.txt", [](ZipEntry& e) { e.data = "\xEF\xBB\xBFMajor=1\r\n"; }),
                     Unusable(ZeroTitle())));
    c.push_back(Case("no_hex", Without(good, {"fw.hex"}), Unusable()));
    // The image is looked for in the work folder itself and not below it.
    c.push_back(Case("hex_in_subfolder_only", With(Without(good, {"fw.hex"}), {Entry("gaLyxFiles/fw.hex", kHex)}),
                     Unusable()));
    // A payload folder that is really a file means an empty payload, not a refused bundle.
    c.push_back(Case("payload_folder_is_a_file",
                     With(Without(good, {"gaLyxFiles/", "gaLyxFiles/a.bin", "gaLyxFiles/b.txt"}),
                          {Entry("gaLyxFiles", "not a folder")}),
                     Usable({})));

    // Sizes in the headers far beyond the data.
    c.push_back(Case("stored_size_4gb_on_image", Edit(good, "fw.hex", [](ZipEntry& e) {
        e.deflate = false;
        // Just below 0xFFFFFFFF, the value that points to ZIP64, so this is taken as a real size
        // of nearly 4 GiB. The entry is stored, so both sizes have to agree.
        e.size = 0xFFFFFFF0u;
        e.compressedSize = 0xFFFFFFF0u;
        e.mayAppear = false;
    }), Unusable()));
    c.push_back(Case("deflated_size_4gb_on_payload", Edit(good, "gaLyxFiles/b.txt", [](ZipEntry& e) {
        e.size = 0xFFFFFFF0u;
        e.mayAppear = false;
    }), Usable({"a.bin"})));
    c.push_back(Case("deflated_size_too_small", Edit(good, "gaLyxFiles/b.txt", [](ZipEntry& e) {
        // The stream yields 700 bytes. Neither the whole file nor its first 10 bytes may be left.
        e.size = 10;
        e.mayAppear = false;
    }), Usable({"a.bin"})));

    // The same name twice: either copy may win, never a mixture.
    c.push_back(Case("duplicate_version_txt", With(good, {Entry("version.txt", "Major=2\nMinor=1\n")}), [] {
        Expect e = Usable();
        // 65598 from the first copy or 131073 from the second. AllowedContents keeps the size and
        // CRC of each copy under the one name, so a blend of both would match neither.
        e.versions = {kVersionValue, (2u << 16) | 1u};
        return e;
    }()));
    c.push_back(Case("duplicate_payload_name",
                     With(good, {Entry("gaLyxFiles/a.bin", std::string(3000, 'z'), true)}), Usable()));
    c.push_back(Case("file_then_folder_of_same_name", With(good, {Bad(Folder("gaLyxFiles/a.bin/"))}), Usable()));
    // Whichever comes first holds the name. Here it is the folder, so the file is refused, and a
    // folder inside the payload folder is not listed as a payload file.
    c.push_back(Case("folder_then_file_of_same_name",
                     With(Without(good, {"gaLyxFiles/a.bin"}),
                          {Folder("gaLyxFiles/a.bin/"), Bad(Entry("gaLyxFiles/a.bin", "file"))}),
                     Usable({"b.txt"})));

    c.push_back(Case("ten_thousand_entries", [good](const Paths&) {
        std::vector<ZipEntry> entries = Without(good, {"gaLyxFiles/a.bin", "gaLyxFiles/b.txt"});
        // Each file contains its own name, so contents that end up under another file's name are
        // caught by the CRC.
        for (const std::string& n : ManyNames(kManyEntries)) entries.push_back(Entry("gaLyxFiles/" + n, n));
        return LayoutOf(entries);
    }, Usable(ManyNames(kManyEntries))));
    c.push_back(Case("highly_compressible_200mb", [good](const Paths&) {
        ZipEntry bomb;
        bomb.name = "gaLyxFiles/zeros.bin";
        bomb.rawSize = static_cast<std::uint32_t>(kBombSize);
        // DeflateZeros also fills in rawCrc, by reference. `data` stays empty, so the size and CRC
        // are all the checks know of the contents.
        bomb.rawDeflated = DeflateZeros(kBombSize, bomb.rawCrc);
        return LayoutOf(With(good, {bomb}));
    }, Usable({"a.bin", "b.txt", "zeros.bin"})));

    // Bit 0 says that the entry is encrypted. The data itself is not, so the flag alone must be
    // enough for a refusal.
    c.push_back(Case("encrypted_image", Edit(good, "fw.hex", [](ZipEntry& e) { e.flags |= 1; e.mayAppear = false; }),
                     Unusable()));
    c.push_back(Case("encrypted_payload_file",
                     Edit(good, "gaLyxFiles/a.bin", [](ZipEntry& e) { e.flags |= 1; e.mayAppear = false; }),
                     Usable({"b.txt"})));
    // Only the method number changes, 12 for bzip2 and 14 for LZMA in the case after next; the
    // bytes remain a deflate stream.
    c.push_back(Case("bzip2_image", Edit(good, "fw.hex", [](ZipEntry& e) { e.method = 12; e.mayAppear = false; }),
                     Unusable()));
    c.push_back(Case("lzma_payload_file",
                     Edit(good, "gaLyxFiles/b.txt", [](ZipEntry& e) { e.method = 14; e.mayAppear = false; }),
                     Usable({"a.bin"})));

    // The ordinary end record is intact, yet a locator in front of it must be enough to refuse the
    // archive.
    c.push_back(Case("zip64_locator", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        s.zip64Locator = true;
        return s;
    }, Unusable()));
    c.push_back(Case("zip64_end_fields", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        // All bits set in these fields means that the real value stands in a ZIP64 record.
        s.centralOffsetField = 0xFFFFFFFFu;
        s.entryCountField = 0xFFFF;
        return s;
    }, Unusable()));
    c.push_back(Case("zip64_entry_sizes", Edit(good, "fw.hex", [](ZipEntry& e) {
        e.size = 0xFFFFFFFFu;
        e.compressedSize = 0xFFFFFFFFu;
        std::string extra;
        // A correct ZIP64 extra field: id 1, then 16 bytes holding the real uncompressed and
        // compressed sizes as two 64-bit numbers, low half first. The entry is well formed, and
        // the case expects it to be refused all the same.
        Put16(extra, 0x0001);
        Put16(extra, 16);
        Put32(extra, static_cast<std::uint32_t>(e.data.size()));
        Put32(extra, 0);
        Put32(extra, static_cast<std::uint32_t>(RawDeflate(e.data).size()));
        Put32(extra, 0);
        e.extra = extra;
        e.mayAppear = false;
    }), Unusable()));

    c.push_back(Case("empty_archive", std::vector<ZipEntry>{}, Unusable()));
    c.push_back(Case("comment_longer_than_archive", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        s.comment = "short";
        s.commentLengthField = 0xFFFF;
        return s;
    }, Unusable()));
    c.push_back(Case("end_record_inside_comment", [good](const Paths&) {
        // A fake end record in the comment that claims an empty archive.
        ZipLayout s = LayoutOf(good);
        std::string fake;
        Put32(fake, 0x06054b50);
        // Signature and 18 zeros make a complete 22-byte record, which a search from the back
        // meets first. It claims a comment of 0 bytes although 4 follow, while the real one claims
        // 31 and reaches the end exactly. That cannot be a strict demand, as the case with
        // trailing bytes has to stage too.
        fake += std::string(18, '\0');
        s.comment = "note " + fake + " end";
        return s;
    }, Usable()));
    c.push_back(Case("central_offset_past_end", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        s.centralOffsetField = 0x7FFFFFF0u;
        return s;
    }, Unusable()));
    c.push_back(Case("central_size_past_end", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        s.centralSizeField = 0x00FFFFFFu;
        return s;
    }, Unusable()));
    c.push_back(Case("entry_count_beyond_directory", [good](const Paths&) {
        ZipLayout s = LayoutOf(good);
        // Five entries are there and 200 are claimed; those that can be read must still be staged.
        s.entryCountField = 200;
        return s;
    }, Usable()));

    // Two central entries over one local record: both names get the same data.
    c.push_back(Case("overlapping_entries", [good](const Paths&) {
        std::vector<ZipEntry> entries = good;
        ZipEntry twin = Entry("gaLyxFiles/twin.hex", kHex, true);
        // The twin needs the same data and compression as fw.hex, or its central sizes and CRC
        // would not fit the shared record. It lies in the payload folder, so it is no second
        // candidate for the image.
        twin.shareLocalOf = 1;  // fw.hex's local header
        entries.push_back(twin);
        return LayoutOf(entries);
    }, Usable({"a.bin", "b.txt", "twin.hex"})));
    // An entry whose data claims to run over the next entry's header.
    c.push_back(Case("entry_data_over_next_header", Edit(good, "gaLyxFiles/a.bin", [](ZipEntry& e) {
        // 65 bytes in place of 5, reaching across the header of b.txt. The CRC still covers the 5
        // real bytes, so a.bin is refused; b.txt is found through its own central entry and must
        // be unharmed.
        e.compressedSize = static_cast<std::uint32_t>(e.data.size() + 60);
        e.size = e.compressedSize;
        e.mayAppear = false;
    }), Usable({"b.txt"})));

    // The length 19 keeps the zero byte and what follows it in the name. The last name, with 300
    // letters, exceeds the 255 that common file systems allow.
    c.push_back(Case("odd_names", With(good, {Bad(Entry(std::string("gaLyxFiles/nul\0name", 19), "n")),
                                              Bad(Entry("", "empty name")), Bad(Entry("/", "root")),
                                              Bad(Entry("gaLyxFiles/" + std::string(300, 'L'), "long"))}),
                     Usable()));
    return c;
}

// ---------------------------------------------------------------------------
// The checks.

// Every path below `root` except those below `skip`, without following links.
std::set<std::string> Snapshot(const fs::path& root, const fs::path& skip) {
    std::set<std::string> all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        // The slash tells a folder from a file, so one replaced by the other under the same name
        // also shows as a difference.
        all.insert(it->path().string() + (it->is_directory() ? "/" : ""));
    }
    return all;
}

std::uint32_t FileCrc(const fs::path& file, std::uint64_t& size) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    size = 0;
    while (in) {
        // The last read usually comes up short and sets the fail state, but gcount still reports
        // its bytes, so they are counted before the loop ends.
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got)));
        size += got;
    }
    return crc;
}

// What may lie in the work folder: each entry allowed to appear, by the
// relative path its name denotes, with the contents it really carries
// (size and CRC); the folders above those entries.
struct Allowed {
    // A set for each name, because an archive may carry several entries under one name.
    std::map<std::string, std::set<std::pair<std::uint64_t, std::uint32_t>>> files;
    std::set<std::string> folders;
};

Allowed AllowedContents(const ZipLayout& layout, const Bytes& archive) {
    Allowed a;
    // Staging keeps the archive itself in the work folder, so that file is expected there, byte
    // for byte.
    a.files[texts::kArchiveFileName].insert({archive.size(), Crc(std::string(archive.begin(), archive.end()))});
    for (const ZipEntry& e : layout.entries) {
        if (!e.mayAppear) continue;
        std::string name = e.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        const bool folder = !name.empty() && name.back() == '/';
        const fs::path rel = fs::path(name).lexically_normal();
        std::string key = rel.generic_string();
        while (!key.empty() && key.back() == '/') key.pop_back();
        if (folder)
            a.folders.insert(key);
        else if (e.rawDeflated)
            a.files[key].insert({e.rawSize, e.rawCrc});
        else
            a.files[key].insert({e.data.size(), Crc(e.data)});
        // Archives need not list their folders, so those above each file are allowed too. Names
        // must be relative here: the parent of "/" is "/" again and the walk would not end, which
        // is why the cases with absolute names are marked Bad.
        for (fs::path up = rel.parent_path(); !up.empty(); up = up.parent_path()) a.folders.insert(up.generic_string());
    }
    return a;
}

// The highest memory use of the process so far, in KB. It never falls, so the difference of two
// readings is the growth beyond the earlier peak, and 0 when the work between them stayed below
// it.
long PeakRssKb() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

class TempRoot {
public:
    TempRoot() {
#ifdef _WIN32
        // create_directory returns false for a folder that exists already, so the number goes up
        // until a new one has been made.
        for (unsigned n = static_cast<unsigned>(std::random_device{}());; ++n) {
            path = fs::temp_directory_path() / ("galyx-hostile-" + std::to_string(n));
            if (fs::create_directory(path)) break;
        }
#else
        std::string pattern = (fs::temp_directory_path() / "galyx-hostile-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, which afterwards holds the real path.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
#endif
    }
    ~TempRoot() {
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Failures name the case, not its bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Stages the case's archive with the extractor working in `extract`'s way
// and checks everything above.
void StageAndCheck(const HostileCase& hc, const ZipExtractOptions& extract) {
    TempRoot temp;
    // Deep enough that a climb of several ".." still lands inside the root.
    const fs::path appData = temp.path / "home" / "user" / ".local" / "share";
    // Only the folder above the work folder is made; the work folder is left for staging to create
    // and is checked below.
    fs::create_directories(appData);
    fs::create_directories(temp.path / "home" / "user" / "Documents");
    std::ofstream(temp.path / "home" / "user" / "Documents" / "keep.txt") << "mine";
    const Paths paths{temp.path, appData / texts::kWorkFolderName};

    const ZipLayout layout = hc.build(paths);
    const Bytes archive = BuildZip(layout);
    // Taken before staging, with the work folder left out, so that the same call afterwards must
    // give an equal set.
    const std::set<std::string> before = Snapshot(temp.path, paths.work);
    const std::string outsideTmp = (fs::temp_directory_path() / "evil.txt").string();
    // The system's temp folder is shared and may already hold such a file, so the test compares
    // before and after and does not demand that it be absent.
    const bool outsideTmpBefore = fs::exists(fs::symlink_status(outsideTmp));
    // Where a drive letter inside a name would land on Windows: the current
    // folder of drive Z: (here, a relative name in the current folder).
    const fs::path driveRelative = "Z:escaped.txt";
    const bool driveRelativeBefore = fs::exists(fs::symlink_status(driveRelative));

    FakeWindowHost host;
    BundleManifest manifest;
    const long rssBefore = PeakRssKb();
    StageBundle(manifest, host, archive, appData, RemoveFileDefault, extract);
    const long rssGrowthKb = PeakRssKb() - rssBefore;

    // Only gaLyxUpdate/ and what is inside it may have appeared.
    EXPECT_EQ(Snapshot(temp.path, paths.work), before);
    EXPECT_EQ(fs::exists(fs::symlink_status(outsideTmp)), outsideTmpBefore);
    EXPECT_EQ(fs::exists(fs::symlink_status(driveRelative)), driveRelativeBefore);
    // symlink_status does not follow links, so a link in place of the work folder fails here.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(paths.work)));

    // No link, and every file is one the archive truly carries under that name.
    const Allowed allowed = AllowedContents(layout, archive);
    // These checks on the disk come before the expected outcome is looked at, so a refused bundle
    // must meet them as well.
    for (auto it = fs::recursive_directory_iterator(paths.work); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(paths.work).generic_string();
        const fs::file_status st = fs::symlink_status(it->path());
        ASSERT_FALSE(fs::is_symlink(st)) << "link created: " << rel;
        if (fs::is_directory(st)) {
            EXPECT_TRUE(allowed.folders.count(rel)) << "unexpected folder: " << rel;
            continue;
        }
        const auto found = allowed.files.find(rel);
        ASSERT_NE(found, allowed.files.end()) << "unexpected file: " << rel;
        std::uint64_t size = 0;
        const std::uint32_t crc = FileCrc(it->path(), size);
        EXPECT_TRUE(found->second.count({size, crc})) << "contents not from the archive: " << rel << " (" << size << ")";
    }

    // The same condition by which the window accepts a bundle: an image and a version other than
    // 0.
    const bool usable = !manifest.imagePath.empty() && manifest.bundleVersion != 0;
    if (hc.expect.outcome == Outcome::Unusable) {
        EXPECT_FALSE(usable) << "image " << manifest.imagePath << ", version " << manifest.bundleVersion;
        if (hc.expect.title) {
            EXPECT_EQ(host.title, *hc.expect.title);
        }
        return;
    }
    ASSERT_TRUE(usable) << "image " << manifest.imagePath << ", version " << manifest.bundleVersion;
    EXPECT_NE(std::find(hc.expect.versions.begin(), hc.expect.versions.end(), manifest.bundleVersion),
              hc.expect.versions.end())
        << manifest.bundleVersion;
    EXPECT_EQ(host.title, FormatTitle(manifest.bundleVersion));
    EXPECT_EQ(manifest.imagePath, paths.work / hc.expect.image);
    std::vector<std::string> names = manifest.payloadNames;
    std::vector<std::string> want = hc.expect.payload;
    // Both lists are sorted because the order in which staging lists the payload is not part of
    // the rule.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    std::uint64_t total = 0;
    for (const std::string& n : manifest.payloadNames)
        total += fs::file_size(paths.work / texts::kPayloadFolderName / n);
    EXPECT_EQ(manifest.payloadTotal, static_cast<std::uint32_t>(total));

    // The large entry goes to disk a block at a time, never whole in memory.
    for (const ZipEntry& e : layout.entries) {
        if (e.rawDeflated && e.rawSize >= kBombSize) {
            // A quarter of the size, 50 MiB for this entry, leaves room for buffers but not for
            // the whole contents. The damaged stream also has raw data, but its 700 bytes keep it
            // out of this check.
            EXPECT_LT(rssGrowthKb * 1024, static_cast<long>(e.rawSize / 4)) << "peak memory grew by " << rssGrowthKb << " KB";
        }
    }
}

class HostileBundle : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBundle, StagesCorrectlyOrRefusesWithoutEscaping) { StageAndCheck(GetParam(), {}); }

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Archives, HostileBundle, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The same table with the extractor on one thread and on several: the
// outcome may not depend on it. The threads' work does not differ between the
// systems, so the Windows build runs the table once.
#ifndef _WIN32
struct ExtractWay {
    std::string name;
    ZipExtractOptions options;
};
std::vector<ExtractWay> ExtractWays() {
    std::vector<ExtractWay> ways;
    // The inner braces set the first member of the options, the number of threads.
    for (const unsigned threads : {1u, 2u, 8u}) ways.push_back({std::to_string(threads) + "_threads", {threads}});
    return ways;
}

void PrintTo(const ExtractWay& w, std::ostream* os) { *os << w.name; }

class HostileBundleExtractWays : public ::testing::TestWithParam<std::tuple<HostileCase, ExtractWay>> {};

TEST_P(HostileBundleExtractWays, StagesCorrectlyOrRefusesWithoutEscaping) {
    StageAndCheck(std::get<0>(GetParam()), std::get<1>(GetParam()).options);
}

// Combine pairs every case with each of the three thread counts and joins their names, as in
// well_formed_1_threads.
INSTANTIATE_TEST_SUITE_P(Archives, HostileBundleExtractWays,
                         ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::ValuesIn(ExtractWays())),
                         [](const ::testing::TestParamInfo<std::tuple<HostileCase, ExtractWay>>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });
#endif

}  // namespace
}  // namespace galyx::test
