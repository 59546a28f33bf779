#include <gtest/gtest.h>

#include <algorithm>

#include "bundle/BundleTestSupport.h"
#include "bundle/ZipExtractor.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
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

class ZipExtractorTest : public ::testing::Test {
protected:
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
        EXPECT_TRUE(ExtractZip(archive, Dest(), &report));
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

TEST_F(ZipExtractorTest, InfoZipStoredAndDeflated) {
    if (!test::OnPath("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    MakeSourceTree();
    ASSERT_TRUE(test::RunIn(Src(), "zip -q -r -0 ../stored.zip ."));
    ASSERT_TRUE(test::RunIn(Src(), "zip -q -r -9 ../deflated.zip ."));
    ExpectRoundTrip(tmp_ / "stored.zip");
    fs::remove_all(Dest());
    ExpectRoundTrip(tmp_ / "deflated.zip");
}

TEST_F(ZipExtractorTest, PythonStoredDeflatedAndStreamed) {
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

TEST_F(ZipExtractorTest, SevenZip) {
    if (!test::OnPath("7z")) GTEST_SKIP() << "7z not installed";
    MakeSourceTree();
    ASSERT_TRUE(test::RunIn(Src(), "7z a -tzip -bd ../7z.zip ."));
    ExpectRoundTrip(tmp_ / "7z.zip");
}

TEST_F(ZipExtractorTest, CMakeTarZip) {
    MakeSourceTree();
    ASSERT_TRUE(test::RunIn(Src(), "cmake -E tar cf ../cmake.zip --format=zip ."));
    ExpectRoundTrip(tmp_ / "cmake.zip");
}

TEST_F(ZipExtractorTest, OwnWriterWithCommentDescriptorsAndPrefix) {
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
    EXPECT_TRUE(ExtractZip(Write("own.zip", archive), Dest(), &report));
    EXPECT_EQ(report.entries, 3u);
    EXPECT_EQ(report.extracted, 3u);
    EXPECT_EQ(test::ReadBytes(Dest() / "gaLyxFiles" / "A.TXT"), ToBytes(std::string(5000, 'a')));
    EXPECT_EQ(test::ReadBytes(Dest() / "descriptor.bin"), test::NoiseBytes(3000, 3));
}

TEST_F(ZipExtractorTest, NamesAreKeptAsBytesAndBackslashesBecomeFolders) {
    ZipWriter w;
    w.AddFile("caf\xE9.txt", ToBytes("latin-1 name"));
    w.AddFile("dir\\file.txt", ToBytes("backslash"));
    w.AddFile("./dot/./x.txt", ToBytes("dots"));
    EXPECT_TRUE(ExtractZip(Write("names.zip", w.Finish()), Dest()));
    EXPECT_EQ(test::ReadBytes(Dest() / "caf\xE9.txt"), ToBytes("latin-1 name"));
    EXPECT_EQ(test::ReadBytes(Dest() / "dir" / "file.txt"), ToBytes("backslash"));
    EXPECT_EQ(test::ReadBytes(Dest() / "dot" / "x.txt"), ToBytes("dots"));
}

TEST_F(ZipExtractorTest, TruncatedArchiveExtractsNothing) {
    ZipWriter w;
    w.AddFile("a.txt", ToBytes(std::string(4000, 'x')));
    w.AddFile("b.txt", ToBytes("b"));
    Bytes archive = w.Finish();
    archive.resize(archive.size() / 2);
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("cut.zip", archive), Dest(), &report));
    EXPECT_FALSE(report.problems.empty());
    EXPECT_EQ(report.extracted, 0u);
    EXPECT_TRUE(Snapshot(Dest()).empty());
}

TEST_F(ZipExtractorTest, TruncatedEntryLeavesNoFile) {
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
    EXPECT_FALSE(ExtractZip(Write("bad.zip", archive), Dest(), &report));
    EXPECT_EQ(report.entries, 4u);
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_EQ(report.problems.size(), 3u);
    // No partial file and no temporary file is left behind.
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"fine.txt", ToBytes("fine")}}));
}

TEST_F(ZipExtractorTest, CrcMismatchLeavesNoFile) {
    if (!test::OnPath("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    WriteText(Src() / "good.txt", "good content");
    WriteText(Src() / "bad.txt", "UNIQUE-MARKER-CONTENT-0123456789");
    ASSERT_TRUE(test::RunIn(Src(), "zip -q -0 ../crc.zip good.txt bad.txt"));
    Bytes archive = test::ReadBytes(tmp_ / "crc.zip");
    const std::size_t at = Find(archive, ToBytes("UNIQUE-MARKER"));
    ASSERT_NE(at, std::string::npos);
    archive[at + 3] ^= 0x01;

    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("crc.zip", archive), Dest(), &report));
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_TRUE(Contains(report.problems, "bad.txt: CRC mismatch"));
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"good.txt", ToBytes("good content")}}));
}

TEST_F(ZipExtractorTest, CrcMismatchOfADeflatedEntry) {
    ZipWriter w;
    w.AddFile("d.txt", ToBytes(std::string(10000, 'd')), ZipWriter::Method::Deflate);
    Bytes archive = w.Finish();
    Patch32(archive, CentralHeader(archive, 0) + kCentralCrc, 0x12345678u);
    EXPECT_FALSE(ExtractZip(Write("crc.zip", archive), Dest()));
    EXPECT_TRUE(Snapshot(Dest()).empty());
}

TEST_F(ZipExtractorTest, EntriesThatWouldLandOutsideAreRefused) {
    ZipWriter w;
    for (const char* name : {"../evil", "/abs", "C:/x", "c:drive", "a/../../evil2", "..\\evil3", "ok/../../evil4",
                             "\\rooted", "../"})
        w.AddFile(name, ToBytes("evil"));
    w.AddFile("good.txt", ToBytes("good"));
    const fs::path dest = Dest() / "inner";
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("slip.zip", w.Finish()), dest, &report));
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

TEST_F(ZipExtractorTest, SymbolicLinkEntriesAreNotExtracted) {
    ZipWriter w;
    w.AddSymlink("link", "../outside");
    w.AddFile("link/x.txt", ToBytes("inside"));
    w.AddFile("plain.txt", ToBytes("plain"));
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("links.zip", w.Finish()), Dest(), &report));
    EXPECT_TRUE(Contains(report.problems, "link: symbolic link"));
    // The later entry below "link" makes a real folder inside the destination.
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{
                                    {"link/", {}}, {"link/x.txt", ToBytes("inside")}, {"plain.txt", ToBytes("plain")}}));
}

TEST_F(ZipExtractorTest, InfoZipSymlinksAreNotExtracted) {
    if (!test::OnPath("zip")) GTEST_SKIP() << "Info-ZIP zip not installed";
    WriteText(tmp_ / "outside" / "secret", "s");
    WriteText(Src() / "plain.txt", "plain");
    fs::create_directory_symlink("../outside", Src() / "escape");
    fs::create_symlink("/etc/passwd", Src() / "passwd");
    ASSERT_TRUE(test::RunIn(Src(), "zip -q --symlinks -r ../sym.zip plain.txt escape passwd"));
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(tmp_ / "sym.zip", Dest(), &report));
    EXPECT_EQ(report.entries, 3u);
    EXPECT_EQ(report.extracted, 1u);
    EXPECT_EQ(Snapshot(Dest()), (std::map<std::string, Bytes>{{"plain.txt", ToBytes("plain")}}));
}

TEST_F(ZipExtractorTest, ALinkAlreadyInTheDestinationIsNotFollowed) {
    fs::create_directories(tmp_ / "outside");
    fs::create_directories(Dest());
    fs::create_directory_symlink(tmp_ / "outside", Dest() / "escape");
    ZipWriter w;
    w.AddFile("escape/evil.txt", ToBytes("evil"));
    EXPECT_FALSE(ExtractZip(Write("through.zip", w.Finish()), Dest()));
    EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

TEST_F(ZipExtractorTest, EmptyOrMissingArchive) {
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("empty.zip", {}), Dest(), &report));
    EXPECT_EQ(report.entries, 0u);
    EXPECT_FALSE(report.problems.empty());
    EXPECT_FALSE(ExtractZip(tmp_ / "absent.zip", Dest(), &report));
    EXPECT_TRUE(Snapshot(Dest()).empty());
}

TEST_F(ZipExtractorTest, Zip64IsRefusedCleanly) {
    ZipWriter w;
    w.AddFile("a.txt", ToBytes("a"));
    Bytes archive = w.Finish();
    Patch32(archive, archive.size() - 22 + 16, 0xFFFFFFFFu);  // central directory offset
    ZipExtractReport report;
    EXPECT_FALSE(ExtractZip(Write("z64.zip", archive), Dest(), &report));
    EXPECT_TRUE(Contains(report.problems, "ZIP64"));
}

}  // namespace
}  // namespace galyx
