#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "bundle/BundleTestSupport.h"
#include "bundle/ExtractArena.h"
#include "bundle/ZipExtractor.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ExtractMode;
using test::Snapshot;
using test::TempFolder;
using test::ToBytes;
using test::WriteBytes;
using test::WriteText;
using tool::ZipWriter;

// Python's zipfile in three forms; "streamed" writes through ZipFile.open(name, 'w')
// to a stream that cannot seek, so every entry carries a data descriptor.
constexpr const char* kPythonZip = R"PY(
import io, os, sys, zipfile
src, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): return self.f.write(b)
def entries():
    for dirpath, dirs, files in os.walk(src):
        dirs.sort()
        rel = os.path.relpath(dirpath, src)
        if rel != '.': yield rel.replace(os.sep, '/') + '/', None
        for n in sorted(files):
            p = os.path.join(dirpath, n)
            yield os.path.relpath(p, src).replace(os.sep, '/'), p
with open(out, 'wb') as raw:
    target = Unseekable(raw) if mode == 'streamed' else raw
    method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(target, 'w', method) as z:
        for name, path in entries():
            if path is None:
                z.writestr(zipfile.ZipInfo(name), b'')
            elif mode == 'streamed':
                with z.open(name, 'w') as w, open(path, 'rb') as f: w.write(f.read())
            else:
                z.write(path, name)
)PY";

std::size_t Find(const Bytes& hay, const Bytes& needle, std::size_t from = 0) {
    const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

void Patch32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offset of the n-th central directory header.
std::size_t CentralHeader(const Bytes& archive, int n) {
    const Bytes sig = {'P', 'K', 1, 2};
    std::size_t at = Find(archive, sig);
    while (n-- > 0 && at != std::string::npos) at = Find(archive, sig, at + 1);
    return at;
}
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralCompressedSize = 20;
constexpr std::size_t kCentralSize = 24;

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class ZipExtractorTest : public ::testing::TestWithParam<ExtractMode> {
protected:
    const ZipExtractOptions& Options() const { return GetParam().options; }
    fs::path Src() const { return tmp_ / "src"; }
    fs::path Dest() const { return tmp_ / "dest"; }

    // Text that deflates well, noise that does not, an empty file, a hidden
    // file, a name with a blank, nested and empty folders.
    void MakeSourceTree() {
        std::string text;
        for (int i = 0; i < 20000; ++i) text += "T" + std::to_string(i) + "=Measure thickness\r\n";
        WriteText(Src() / "text.txt", text);
        WriteBytes(Src() / "noise.bin", test::NoiseBytes(150000, 7));
        WriteText(Src() / "empty.txt", "");
        WriteText(Src() / ".hidden", "hidden");
        WriteText(Src() / "with blank.txt", "blank");
        WriteText(Src() / "gaLyxFiles" / "SCR001.BMP", "BM....");
        WriteText(Src() / "gaLyxFiles" / "deep" / "deeper" / "X.TXT", "x");
        fs::create_directories(Src() / "emptydir");
    }

    ZipExtractReport ExpectRoundTrip(const fs::path& archive) {
        ZipExtractReport report;
        EXPECT_TRUE(ExtractZip(archive, Dest(), &report, Options()));
        EXPECT_TRUE(report.problems.empty()) << (report.problems.empty() ? "" : report.problems.front());
        EXPECT_EQ(report.extracted, report.entries);
        EXPECT_GT(report.entries, 0u);
        EXPECT_EQ(Snapshot(Dest()), Snapshot(Src()));
        return report;
    }

    // Only what the test put there: the source tree, the archives and the destination.
    void ExpectNothingOutsideDest(const std::vector<std::string>& allowedTop) {
        for (const auto& e : fs::directory_iterator(tmp_.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(std::find(allowedTop.begin(), allowedTop.end(), name), allowedTop.end()) << "stray " << name;
        }
    }

    fs::path Write(const std::string& name, const Bytes& bytes) {
        WriteBytes(tmp_ / name, bytes);
        return tmp_ / name;
    }

    TempFolder tmp_;
};

TEST_P(ZipExtractorTest, InfoZipStoredAndDeflated) {
    if (!test::OnPath("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    MakeSourceTree();
    ASSERT_TRUE(test::RunIn(Src(), "zip -q -r -0 ../stored.zip ."));
    ASSERT_TRUE(test::RunIn(Src(), "zip -q -r -9 ../deflated.zip ."));
    ExpectRoundTrip(tmp_ / "stored.zip");
    fs::remove_all(Dest());
    ExpectRoundTrip(tmp_ / "deflated.zip");
}

TEST_P(ZipExtractorTest, PythonStoredDeflatedAndStreamed) {
    if (!test::OnPath("python3")) GTEST_SKIP() << "python3 not installed";
    MakeSourceTree();
    WriteText(tmp_ / "mk.py", kPythonZip);
    for (const std::string mode : {"stored", "deflated", "streamed"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(test::RunIn(tmp_.path(), "python3 mk.py src py-" + mode + ".zip " + mode));
        if (mode == "streamed") {
            // General-purpose bit 3: sizes only in the descriptor and the central directory.
            const Bytes archive = test::ReadBytes(tmp_ / ("py-" + mode + ".zip"));
            ASSERT_GE(archive.size(), 8u);
            EXPECT_TRUE(archive[6] & 0x08);
        }
        fs::remove_all(Dest());
        ExpectRoundTrip(tmp_ / ("py-" + mode + ".zip"));
    }
}

TEST_P(ZipExtractorTest, SevenZip) {
    if (!test::OnPath("7z")) GTEST_SKIP() << "7z not installed";
    MakeSourceTree();
    ASSERT_TRUE(test::RunIn(Src(), "7z a -tzip -bd ../7z.zip ."));
    ExpectRoundTrip(tmp_ / "7z.zip");
}

TEST_P(ZipExtractorTest, CMakeTarZip) {
    MakeSourceTree();
    ASSERT_TRUE(test::RunIn(Src(), "cmake -E tar cf ../cmake.zip --format=zip ."));
    ExpectRoundTrip(tmp_ / "cmake.zip");
}

TEST_P(ZipExtractorTest, OwnWriterWithCommentDescriptorsAndPrefix) {
    ZipWriter w;
    w.AddDirectory("gaLyxFiles");
    w.AddFile("gaLyxFiles/A.TXT", ToBytes(std::string(5000, 'a')));
    ZipWriter::Entry dd;
    dd.name = "descriptor.bin";
    dd.data = test::NoiseBytes(3000, 3);
    dd.dataDescriptor = true;
    dd.method = ZipWriter::Method::Deflate;
    w.Add(dd);
    // A comment holding an end-record signature must not be mistaken for one.
    const std::string comment = std::string("PK\x05\x06", 4) + std::string(18, '\0') + "tail";
    Bytes archive = w.Finish(comment);
    // Bytes in front, as a self-extractor stub puts there, offsets not adjusted.
    archive.insert(archive.begin(), 777, 0x4D);

    ZipExtractReport report;
    EXPECT_TRUE(ExtractZip(Write("own.zip", archive), Dest(), &report, Options()));
    EXPECT_EQ(report.entries, 3u);
    EXPECT_EQ(report.extracted, 3u);
    EXPECT_EQ(test::ReadBytes(Dest() / "gaLyxFiles" / "A.TXT"), ToBytes(std::string(5000, 'a')));
    EXPECT_EQ(test::ReadBytes(Dest() / "descriptor.bin"), test::NoiseBytes(3000, 3));
}

TEST_P(ZipExtractorTest, NamesAreKeptAsBytesAndBackslashesBecomeFolders) {
    ZipWriter w;
    w.AddFile("caf\xE9.txt", ToBytes("latin-1 name"));
    w.AddFile("dir\\file.txt", ToBytes("backslash"));
    w.AddFile("./dot/./x.txt", ToBytes("dots"));
    EXPECT_TRUE(ExtractZip(Write("names.zip", w.Finish()), Dest(), nullptr, Options()));
    EXPECT_EQ(test::ReadBytes(Dest() / "caf\xE9.txt"), ToBytes("latin-1 name"));
    EXPECT_EQ(test::ReadBytes(Dest() / "dir" / "file.txt"), ToBytes("backslash"));
    EXPECT_EQ(test::ReadBytes(Dest() / "dot" / "x.txt"), ToBytes("dots"));
}

TEST_P(ZipExtractorTest, TruncatedArchiveExtractsNothing) {
    ZipWriter w;
    w.AddFile("a.txt", ToBytes(std::string(4000, 'x')));
    w.AddFile("b.txt", ToBytes("b"));
    Bytes archive = w.Finish();
    archive.resize(archive.size() / 2);
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("cut.zip", archive), Dest(), &report, Options()));
    EXPECT_FALSE(report.problems.empty());
    EXPECT_EQ(report.extracted, 0u);
    EXPECT_TRUE(Snapshot(Dest()).empty());
}

TEST_P(ZipExtractorTest, TruncatedEntryLeavesNoFile) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    ZipWriter w;
    w.AddFile("short.txt", ToBytes(text), ZipWriter::Method::Deflate);
    w.AddFile("huge.txt", ToBytes("tiny"), ZipWriter::Method::Deflate);
    w.AddFile("beyond.txt", ToBytes("beyond"), ZipWriter::Method::Store);
    w.AddFile("fine.txt", ToBytes("fine"));
    Bytes archive = w.Finish();
    // The deflate stream of short.txt stops halfway.
    const std::size_t c0 = CentralHeader(archive, 0);
    const std::uint32_t csize = archive[c0 + kCentralCompressedSize] | (archive[c0 + kCentralCompressedSize + 1] << 8);
    Patch32(archive, c0 + kCentralCompressedSize, csize / 2);
    // huge.txt claims nearly 4 GB; beyond.txt's data would run past the archive.
    Patch32(archive, CentralHeader(archive, 1) + kCentralSize, 0xFFFFFFF0u);
    Patch32(archive, CentralHeader(archive, 2) + kCentralCompressedSize, 0x7FFFFFFFu);
    Patch32(archive, CentralHeader(archive, 2) + kCentralSize, 0x7FFFFFFFu);

    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("bad.zip", archive), Dest(), &report, Options()));
    EXPECT_EQ(report.entries, 4u);
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_EQ(report.problems.size(), 3u);
    // No partial file and no temporary file is left behind.
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"fine.txt", ToBytes("fine")}}));
}

TEST_P(ZipExtractorTest, CrcMismatchLeavesNoFile) {
    if (!test::OnPath("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    WriteText(Src() / "good.txt", "good content");
    WriteText(Src() / "bad.txt", "UNIQUE-MARKER-CONTENT-0123456789");
    ASSERT_TRUE(test::RunIn(Src(), "zip -q -0 ../crc.zip good.txt bad.txt"));
    Bytes archive = test::ReadBytes(tmp_ / "crc.zip");
    const std::size_t at = Find(archive, ToBytes("UNIQUE-MARKER"));
    ASSERT_NE(at, std::string::npos);
    archive[at + 3] ^= 0x01;

    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("crc.zip", archive), Dest(), &report, Options()));
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_TRUE(Contains(report.problems, "bad.txt: CRC mismatch"));
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"good.txt", ToBytes("good content")}}));
}

TEST_P(ZipExtractorTest, CrcMismatchOfADeflatedEntry) {
    ZipWriter w;
    w.AddFile("d.txt", ToBytes(std::string(10000, 'd')), ZipWriter::Method::Deflate);
    Bytes archive = w.Finish();
    Patch32(archive, CentralHeader(archive, 0) + kCentralCrc, 0x12345678u);
    EXPECT_FALSE(ExtractZip(Write("crc.zip", archive), Dest(), nullptr, Options()));
    EXPECT_TRUE(Snapshot(Dest()).empty());
}

TEST_P(ZipExtractorTest, EntriesThatWouldLandOutsideAreRefused) {
    ZipWriter w;
    for (const char* name : {"../evil", "/abs", "C:/x", "c:drive", "a/../../evil2", "..\\evil3", "ok/../../evil4",
                             "\\rooted", "../"})
        w.AddFile(name, ToBytes("evil"));
    w.AddFile("good.txt", ToBytes("good"));
    const fs::path dest = Dest() / "inner";
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("slip.zip", w.Finish()), dest, &report, Options()));
    EXPECT_EQ(report.entries, 10u);
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_EQ(report.problems.size(), 9u);
    EXPECT_TRUE(Contains(report.problems, "../evil: \"..\" in path"));
    EXPECT_TRUE(Contains(report.problems, "/abs: absolute path"));
    EXPECT_TRUE(Contains(report.problems, "C:/x: drive letter"));
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"inner/", {}}, {"inner/good.txt", ToBytes("good")}}));
    ExpectNothingOutsideDest({"slip.zip", "dest"});
    EXPECT_FALSE(fs::exists("/abs"));
}

TEST_P(ZipExtractorTest, SymbolicLinkEntriesAreNotExtracted) {
    ZipWriter w;
    w.AddSymlink("link", "../outside");
    w.AddFile("link/x.txt", ToBytes("inside"));
    w.AddFile("plain.txt", ToBytes("plain"));
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("links.zip", w.Finish()), Dest(), &report, Options()));
    EXPECT_TRUE(Contains(report.problems, "link: symbolic link"));
    // The later entry below "link" makes a real folder inside the destination.
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{
                                    {"link/", {}}, {"link/x.txt", ToBytes("inside")}, {"plain.txt", ToBytes("plain")}}));
}

TEST_P(ZipExtractorTest, InfoZipSymlinksAreNotExtracted) {
    if (!test::OnPath("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    WriteText(tmp_ / "outside" / "secret", "s");
    WriteText(Src() / "plain.txt", "plain");
    fs::create_directory_symlink("../outside", Src() / "escape");
    fs::create_symlink("/etc/passwd", Src() / "passwd");
    ASSERT_TRUE(test::RunIn(Src(), "zip -q --symlinks -r ../sym.zip plain.txt escape passwd"));
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(tmp_ / "sym.zip", Dest(), &report, Options()));
    EXPECT_EQ(report.entries, 3u);
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"plain.txt", ToBytes("plain")}}));
}

TEST_P(ZipExtractorTest, ALinkAlreadyInTheDestinationIsNotFollowed) {
    fs::create_directories(tmp_ / "outside");
    fs::create_directories(Dest());
    fs::create_directory_symlink(tmp_ / "outside", Dest() / "escape");
    ZipWriter w;
    w.AddFile("escape/evil.txt", ToBytes("evil"));
    EXPECT_FALSE(ExtractZip(Write("through.zip", w.Finish()), Dest(), nullptr, Options()));
    EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

TEST_P(ZipExtractorTest, EmptyOrMissingArchive) {
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("empty.zip", {}), Dest(), &report, Options()));
    EXPECT_EQ(report.entries, 0u);
    EXPECT_FALSE(report.problems.empty());
    EXPECT_FALSE(ExtractZip(tmp_ / "absent.zip", Dest(), &report, Options()));
    EXPECT_TRUE(Snapshot(Dest()).empty());
}

TEST_P(ZipExtractorTest, Zip64IsRefusedCleanly) {
    ZipWriter w;
    w.AddFile("a.txt", ToBytes("a"));
    Bytes archive = w.Finish();
    Patch32(archive, archive.size() - 22 + 16, 0xFFFFFFFFu);  // central directory offset
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("z64.zip", archive), Dest(), &report, Options()));
    EXPECT_TRUE(Contains(report.problems, "ZIP64"));
}

// --- the memory checked entries wait in ------------------------------------

TEST(ExtractArena, PiecesNeverOverlapAndEverythingFitsOnceAllIsBack) {
    std::uint32_t seed = 12345;
    const auto next = [&](std::size_t n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::size_t>(seed >> 8) % n;
    };
    // Small blocks, so that pieces meet at every boundary; one larger than the part used at first.
    for (const std::size_t capacity : {std::size_t{4096}, std::size_t{5000}, std::size_t{1} << 20}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::to_string(capacity) + " round " + std::to_string(round));
            ExtractArena arena(capacity, 100000);
            const std::size_t largest = round % 2 ? capacity / 3 : capacity / 40;
            std::vector<std::pair<const std::uint8_t*, std::size_t>> out;  // pieces not yet given back
            for (int step = 0; step < 20000; ++step) {
                if (out.empty() || next(3) != 0) {
                    const std::size_t size = 1 + next(largest);
                    const std::uint8_t* p = arena.Take(size);
                    if (out.empty()) {
                        ASSERT_NE(p, nullptr) << "an empty arena refused " << size;
                    }
                    if (!p) continue;
                    ASSERT_GE(p, arena.Block());
                    ASSERT_LE(p + size, arena.Block() + arena.Limit());
                    ASSERT_LE(arena.Limit(), capacity);
                    for (const auto& [q, n] : out) ASSERT_TRUE(p + size <= q || q + n <= p) << "overlap";
                    out.emplace_back(p, size);
                } else {
                    // Given back in any order, mostly the oldest first.
                    const std::size_t k = next(4) == 0 ? next(out.size()) : 0;
                    arena.Give(out[k].first);
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
                }
            }
            for (const auto& piece : out) arena.Give(piece.first);
            EXPECT_NE(arena.Take(capacity), nullptr);
        }
    }
}

TEST(ExtractArena, UsesLittleOfTheBlockWhenLittleIsInFlight) {
    ExtractArena arena(16u << 20, 100000);
    std::vector<const std::uint8_t*> inFlight;
    for (int i = 0; i < 5000; ++i) {
        inFlight.push_back(arena.Take(20000));
        ASSERT_NE(inFlight.back(), nullptr);
        if (inFlight.size() > 8) {
            arena.Give(inFlight.front());
            inFlight.erase(inFlight.begin());
        }
    }
    // Nine pieces of 20 000 bytes in flight need no more than the smallest part it starts with, doubled.
    EXPECT_LE(arena.Limit(), 512u * 1024);
}

// --- entries checked in memory and written by several threads -------------

// Marks the n-th (0-based) entry called `name` as damaged: its CRC no longer matches.
void BreakCrc(Bytes& archive, const std::string& name, int nth = 0) {
    int seen = 0;
    for (int n = 0;; ++n) {
        const std::size_t at = CentralHeader(archive, n);
        ASSERT_NE(at, std::string::npos) << name;
        const std::size_t length = archive[at + 28] | (archive[at + 29] << 8);
        if (std::string(archive.begin() + static_cast<std::ptrdiff_t>(at + 46),
                        archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + length)) != name)
            continue;
        if (seen++ < nth) continue;
        archive[at + kCentralCrc] ^= 0x5A;
        return;
    }
}

// 9 MB: more than is ever checked in memory, so it goes through a temporary file.
constexpr std::size_t kLargeEntry = 9u << 20;

struct TrickyArchive {
    const char* what;
    std::function<Bytes()> build;
};

// Archives whose entries depend on each other's order: the same names twice,
// files and folders of one name, damaged copies, a name like the extractor's
// own temporary files, large entries among small ones, many entries.
std::vector<TrickyArchive> TrickyArchives() {
    return {
        {"same_name_twice", [] {
             ZipWriter w;
             w.AddFile("a.txt", ToBytes("first"), ZipWriter::Method::Deflate);
             w.AddFile("b.txt", ToBytes(std::string(3000, 'b')), ZipWriter::Method::Deflate);
             w.AddFile("a.txt", ToBytes(std::string(2000, 'A')), ZipWriter::Method::Deflate);
             w.AddFile("b.txt", ToBytes("damaged second copy"), ZipWriter::Method::Store);
             Bytes z = w.Finish();
             BreakCrc(z, "b.txt", 1);
             return z;
         }},
        {"files_and_folders_of_one_name", [] {
             ZipWriter w;
             w.AddFile("x", ToBytes("file x"));
             w.AddDirectory("x");
             w.AddFile("x/inner.txt", ToBytes("cannot land"));
             w.AddDirectory("y");
             w.AddFile("y", ToBytes("file y cannot land"));
             w.AddFile("y/inner.txt", ToBytes("lands"));
             return w.Finish();
         }},
        {"damaged_entries_among_good_ones", [] {
             ZipWriter w;
             for (int i = 0; i < 60; ++i) {
                 const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
                 w.AddFile(name, test::NoiseBytes(100 + 37 * i, i),
                           i % 2 ? ZipWriter::Method::Deflate : ZipWriter::Method::Store);
             }
             Bytes z = w.Finish();
             for (int i : {0, 7, 8, 33, 59})
                 BreakCrc(z, "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin");
             return z;
         }},
        {"temporary_file_names_in_the_archive", [] {
             ZipWriter w;
             w.AddFile(".galyx-extract-2.tmp", ToBytes("an entry of its own"));
             w.AddFile("t.txt", ToBytes("old"));
             w.AddFile("t.txt", ToBytes("new, through a temporary file"));
             w.AddFile(".galyx-extract-2-1.tmp", ToBytes("another"));
             w.AddFile("t.txt", ToBytes("newest"));
             return w.Finish();
         }},
        {"large_entries_among_small_ones", [] {
             ZipWriter w;
             w.AddFile("small1.txt", ToBytes("1"));
             w.AddFile("large.bin", Bytes(kLargeEntry, 0x42), ZipWriter::Method::Deflate);
             w.AddFile("small2.txt", ToBytes("2"));
             w.AddFile("large-damaged.bin", Bytes(kLargeEntry, 0x43), ZipWriter::Method::Deflate);
             w.AddFile("small1.txt", Bytes(kLargeEntry, 0x44), ZipWriter::Method::Deflate);
             w.AddFile("large.bin", ToBytes("small again"));
             Bytes z = w.Finish();
             BreakCrc(z, "large-damaged.bin");
             return z;
         }},
        {"entries_that_go_round_the_memory_many_times", [] {
             ZipWriter w;
             for (int i = 0; i < 400; ++i) {
                 // Text that deflates well and noise that does not, 1 to 100 KB.
                 const std::size_t n = 1000 + static_cast<std::size_t>(i * 7919 % 100000);
                 Bytes data = i % 3 ? test::NoiseBytes(n, i) : ToBytes(std::string(n, static_cast<char>('a' + i % 26)));
                 w.AddFile("r/" + std::to_string(i), data, ZipWriter::Method::Deflate);
             }
             return w.Finish();
         }},
        {"many_entries_in_many_folders", [] {
             ZipWriter w;
             for (int i = 0; i < 1500; ++i)
                 w.AddFile("g" + std::to_string(i % 7) + "/h" + std::to_string(i % 5) + "/e" + std::to_string(i),
                           test::NoiseBytes(static_cast<std::size_t>(i % 200), i), ZipWriter::Method::Deflate);
             return w.Finish();
         }},
    };
}

TEST(ZipExtractorModes, SameFilesAndReportForAnyNumberOfThreads) {
    TempFolder tmp;
    for (const TrickyArchive& t : TrickyArchives()) {
        SCOPED_TRACE(t.what);
        const Bytes archive = t.build();
        std::optional<std::map<std::string, Bytes>> first;
        ZipExtractReport firstReport;
        for (const ExtractMode& mode : test::ExtractModes({1, 2, 3, 8, 16})) {
            SCOPED_TRACE(mode.name);
            const fs::path dest = tmp / mode.name;
            ZipExtractReport report;
            ExtractZip(archive, dest, &report, mode.options);
            const auto tree = Snapshot(dest);
            fs::remove_all(dest);
            if (!first) {
                first = tree;
                firstReport = report;
                continue;
            }
            EXPECT_TRUE(tree == *first) << "files differ";
            EXPECT_EQ(report.entries, firstReport.entries);
            EXPECT_EQ(report.extracted, firstReport.extracted);
            EXPECT_EQ(report.problems, firstReport.problems);
        }
    }
}

class ZipExtractorModeTest : public ZipExtractorTest {};

TEST_P(ZipExtractorModeTest, LaterCopiesWinAndDamagedOnesLeaveTheEarlierCopy) {
    const Bytes archive = TrickyArchives()[0].build();
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(archive, Dest(), &report, Options()));
    EXPECT_EQ(report.extracted, 3u);
    EXPECT_EQ(report.problems, std::vector<std::string>{"b.txt: CRC mismatch"});
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"a.txt", ToBytes(std::string(2000, 'A'))},
                                                              {"b.txt", ToBytes(std::string(3000, 'b'))}}));
}

TEST_P(ZipExtractorModeTest, FilesAndFoldersOfOneNameKeepTheFirst) {
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(TrickyArchives()[1].build(), Dest(), &report, Options()));
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{
                                    {"x", ToBytes("file x")}, {"y/", {}}, {"y/inner.txt", ToBytes("lands")}}));
    EXPECT_EQ(report.problems, (std::vector<std::string>{"x/: \"x\" exists and is not a folder",
                                                         "x/inner.txt: \"x\" exists and is not a folder",
                                                         "y: a folder of that name exists"}));
}

TEST_P(ZipExtractorModeTest, TemporaryNamesNeverOverwriteAnEntry) {
    ZipExtractReport report;
    EXPECT_TRUE(ExtractZip(TrickyArchives()[3].build(), Dest(), &report, Options()));
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{".galyx-extract-2.tmp", ToBytes("an entry of its own")},
                                                              {".galyx-extract-2-1.tmp", ToBytes("another")},
                                                              {"t.txt", ToBytes("newest")}}));
}

TEST_P(ZipExtractorModeTest, LargeEntriesGoThroughATemporaryFileAndAreChecked) {
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(TrickyArchives()[4].build(), Dest(), &report, Options()));
    EXPECT_EQ(report.problems, std::vector<std::string>{"large-damaged.bin: CRC mismatch"});
    const auto tree = Snapshot(Dest());
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_TRUE(tree.at("small1.txt") == Bytes(kLargeEntry, 0x44));
    EXPECT_EQ(tree.at("small2.txt"), ToBytes("2"));
    EXPECT_EQ(tree.at("large.bin"), ToBytes("small again"));
}

TEST_P(ZipExtractorModeTest, EntriesThatGoRoundTheMemoryKeepTheirBytes) {
    const auto tricky = TrickyArchives();
    const auto it = std::find_if(tricky.begin(), tricky.end(), [](const TrickyArchive& t) {
        return std::string(t.what) == "entries_that_go_round_the_memory_many_times";
    });
    ASSERT_NE(it, tricky.end());
    ZipExtractReport report;
    ASSERT_TRUE(ExtractZip(it->build(), Dest(), &report, Options()));
    std::map<std::string, Bytes> expected{{"r/", {}}};
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = 1000 + static_cast<std::size_t>(i * 7919 % 100000);
        expected["r/" + std::to_string(i)] =
            i % 3 ? test::NoiseBytes(n, i) : ToBytes(std::string(n, static_cast<char>('a' + i % 26)));
    }
    EXPECT_TRUE(Snapshot(Dest()) == expected);
}

TEST_P(ZipExtractorModeTest, ExistingFilesAndLinksAreReplacedNeverFollowed) {
    WriteText(tmp_ / "outside" / "target.txt", "outside, untouched");
    WriteText(Dest() / "plain.txt", "old contents, much longer than the new ones");
    fs::create_symlink(tmp_ / "outside" / "target.txt", Dest() / "link.txt");
    fs::create_symlink(tmp_ / "outside" / "nowhere.txt", Dest() / "dangling.txt");
    ZipWriter w;
    w.AddFile("plain.txt", ToBytes("new"));
    w.AddFile("link.txt", ToBytes("a file now"));
    w.AddFile("dangling.txt", ToBytes("a file too"), ZipWriter::Method::Deflate);
    ZipExtractReport report;
    EXPECT_TRUE(ExtractZip(w.Finish(), Dest(), &report, Options())) << report.problems.front();
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"plain.txt", ToBytes("new")},
                                                              {"link.txt", ToBytes("a file now")},
                                                              {"dangling.txt", ToBytes("a file too")}}));
    EXPECT_EQ(Snapshot(tmp_ / "outside"), (std::map<std::string, Bytes>{{"target.txt", ToBytes("outside, untouched")}}));
}

// Writes beyond `limit` bytes fail (EFBIG) while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        previousSignal_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit l = previous_;
        l.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, previousSignal_);
    }

private:
    rlimit previous_{};
    sighandler_t previousSignal_ = SIG_DFL;
};

TEST_P(ZipExtractorModeTest, AFailedWriteLeavesNoFile) {
    ZipWriter w;
    w.AddFile("small.txt", ToBytes("fits"), ZipWriter::Method::Deflate);
    w.AddFile("big.bin", test::NoiseBytes(200000, 1), ZipWriter::Method::Deflate);
    w.AddFile("dup.txt", ToBytes("first copy fits"));
    for (int i = 0; i < 40; ++i) w.AddFile("more/m" + std::to_string(i), test::NoiseBytes(1000, i));
    w.AddFile("dup.txt", test::NoiseBytes(100000, 2), ZipWriter::Method::Store);
    w.AddFile("huge.bin", Bytes(kLargeEntry, 0x11), ZipWriter::Method::Deflate);
    w.AddFile("big.bin/inner.txt", ToBytes("its folder is free again"));
    w.AddFile("last.txt", ToBytes("fits too"));
    const fs::path zip = Write("limit.zip", w.Finish());

    ZipExtractReport report;
    {
        const FileSizeLimit limit(64 * 1024);
        EXPECT_FALSE(ExtractZip(zip, Dest(), &report, Options()));
    }
    EXPECT_EQ(report.problems, (std::vector<std::string>{"big.bin: write failed", "dup.txt: write failed",
                                                         "huge.bin: write failed"}));
    auto tree = Snapshot(Dest());
    EXPECT_EQ(tree.erase("more/"), 1u);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(tree.erase("more/m" + std::to_string(i)));
    EXPECT_EQ(tree, (std::map<std::string, Bytes>{{"small.txt", ToBytes("fits")},
                                                   {"dup.txt", ToBytes("first copy fits")},
                                                   {"big.bin/", {}},
                                                   {"big.bin/inner.txt", ToBytes("its folder is free again")},
                                                   {"last.txt", ToBytes("fits too")}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZipExtractorTest, ::testing::ValuesIn(test::ExtractModes()), test::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, ZipExtractorModeTest, ::testing::ValuesIn(test::ExtractModes()), test::ModeName);

}  // namespace
}  // namespace galyx
