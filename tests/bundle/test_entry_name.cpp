// The extractor's name policy: what may come out of an archive on any system
// the bundle is staged on, Windows included.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bundle/BundleTestSupport.h"
#include "bundle/EntryName.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx::test {
namespace {

using tool::ZipWriter;

struct NameCase {
    std::string name;
    // The components below the destination; empty: refused.
    std::vector<std::string> parts;
    std::string reasonHolds = {};  // part of the reason given for a refusal
};

const NameCase kNames[] = {
    {"gaLyxFiles/LOGO.BMP", {"gaLyxFiles", "LOGO.BMP"}},
    {"./gaLyxFiles//x.bin", {"gaLyxFiles", "x.bin"}},
    {"gaLyxFiles/CONSOLE.TXT", {"gaLyxFiles", "CONSOLE.TXT"}},  // only the whole base name is a device
    {"gaLyxFiles/COM10.BIN", {"gaLyxFiles", "COM10.BIN"}},
    {"gaLyxFiles/LPT.BIN", {"gaLyxFiles", "LPT.BIN"}},
    {"gaLyxFiles/.hidden", {"gaLyxFiles", ".hidden"}},
    {"gaLyxFiles/a.b.c", {"gaLyxFiles", "a.b.c"}},
    {"gaLyxFiles/ lead", {"gaLyxFiles", " lead"}},
    // Climbing out, as before.
    {"../evil.txt", {}, "\"..\""},
    {"/abs", {}, "absolute"},
    {"C:/x", {}, "drive letter"},
    // ':' anywhere: on Windows "folder\Z:x" is a path of drive Z:, "a:b" a data stream.
    {"gaLyxFiles/Z:escaped.txt", {}, "':'"},
    {"gaLyxFiles/a.bin:stream", {}, "':'"},
    {"gaLyxFiles/a.bin::$DATA", {}, "':'"},
    {"x/C:", {}, "':'"},
    // Reserved device names, as any component, with or without an extension, in any case.
    {"gaLyxFiles/NUL", {}, "reserved device name"},
    {"gaLyxFiles/nul.txt", {}, "reserved device name"},
    {"gaLyxFiles/Con.tar.gz", {}, "reserved device name"},
    {"gaLyxFiles/NUL .txt", {}, "reserved device name"},
    {"PRN/x.bin", {}, "reserved device name"},
    {"aux", {}, "reserved device name"},
    {"gaLyxFiles/COM1", {}, "reserved device name"},
    {"gaLyxFiles/com9.bmp", {}, "reserved device name"},
    {"gaLyxFiles/LPT0.x", {}, "reserved device name"},
    {"gaLyxFiles/COM\xC2\xB9", {}, "reserved device name"},
    {"gaLyxFiles/LPT\xB3.txt", {}, "reserved device name"},
    {"gaLyxFiles/CONIN$", {}, "reserved device name"},
    {"gaLyxFiles/conout$.log", {}, "reserved device name"},
    // A trailing dot or space, which Windows drops.
    {"gaLyxFiles/trailing.", {}, "ends in a dot or a space"},
    {"gaLyxFiles/trailing ", {}, "ends in a dot or a space"},
    {"folder./x.bin", {}, "ends in a dot or a space"},
    {"gaLyxFiles/...", {}, "ends in a dot or a space"},
    {"gaLyxFiles/ ", {}, "ends in a dot or a space"},
};

TEST(EntryName, EachNameIsCutIntoItsPartsOrRefusedWithItsReason) {
    for (const NameCase& c : kNames) {
        std::vector<std::string> parts = {"left over"};
        const std::optional<std::string> why = CheckEntryName(c.name, parts);
        if (c.parts.empty()) {
            ASSERT_TRUE(why.has_value()) << c.name;
            EXPECT_NE(why->find(c.reasonHolds), std::string::npos) << c.name << ": " << *why;
            EXPECT_TRUE(parts.empty()) << c.name;
        } else {
            EXPECT_FALSE(why.has_value()) << c.name << ": " << why.value_or("");
            EXPECT_EQ(parts, c.parts) << c.name;
        }
    }
}

// The same table through the extractor: a refused entry leaves nothing on
// disk, anywhere, and is reported with its reason; the others are extracted.
TEST(EntryName, TheExtractorWritesOnlyTheNamesThePolicyAllows) {
    TempFolder temp;
    const fs::path dest = temp / "dest";
    fs::create_directories(dest);
    ZipWriter w;
    std::size_t allowed = 0;
    for (const NameCase& c : kNames) {
        w.AddFile(c.name, ToBytes("data of " + c.name));
        if (!c.parts.empty()) ++allowed;
    }
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(w.Finish(), dest, &report));
    EXPECT_EQ(report.extracted, allowed);
    EXPECT_EQ(report.problems.size(), std::size(kNames) - allowed);
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(temp.path()); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) ++files;
    EXPECT_EQ(files, allowed);
    for (const NameCase& c : kNames) {
        if (c.parts.empty()) {
            const bool reported = std::any_of(report.problems.begin(), report.problems.end(),
                                              [&](const std::string& p) { return p.rfind(c.name + ": ", 0) == 0; });
            EXPECT_TRUE(reported) << c.name;
            continue;
        }
        fs::path file = dest;
        for (const std::string& part : c.parts) file /= fs::path(std::u8string(part.begin(), part.end()));
        EXPECT_EQ(ReadBytes(file), ToBytes("data of " + c.name)) << c.name;
    }
}

}  // namespace
}  // namespace galyx::test
