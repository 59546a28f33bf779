#include "bundle/ZipExtractor.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "bundle/zip/EntryPlacer.h"
#include "bundle/zip/EntryPlan.h"
#include "bundle/zip/ExtractScheduler.h"
#include "bundle/zip/ZipDirectory.h"
#include "common/LittleEndian.h"

// The extractor's jobs are parts of their own in bundle/zip: the directory
// (ZipDirectory), what the archive alone says of each entry (EntryPlan, with
// the name policy of bundle/EntryName), the contents' checks (EntryCheck),
// the threads (ExtractScheduler) and the disk (EntryPlacer).
namespace galyx {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Where an entry lands, below the destination.
fs::path RelativePath(const zip::PlannedEntry& p) {
    fs::path path;
    for (const std::string& part : p.parts) path /= zip::PartPath(part, p.utf8);
    return path;
}

// Block reads of the archive file.
constexpr std::size_t kReadBlock = 64 * 1024;

std::optional<Bytes> ReadWholeFile(const fs::path& file) {
    // Block reads: a byte-at-a-time stream iterator costs more than the inflate.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes;
    for (;;) {
        const std::size_t at = bytes.size();
        bytes.resize(at + kReadBlock);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(kReadBlock));
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
        if (!in) break;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

bool ExtractZip(const fs::path& zipFile, const fs::path& destination, ZipExtractReport* report,
                const ZipExtractOptions& options) {
    const std::optional<Bytes> bytes = ReadWholeFile(zipFile);
    if (!bytes) {
        if (report) {
            *report = {};
            report->problems.push_back("cannot read the archive");
        }
        return false;
    }
    return ExtractZip(std::span<const std::uint8_t>(*bytes), destination, report, options);
}

bool ExtractZip(std::span<const std::uint8_t> archive, const fs::path& destination, ZipExtractReport* report,
                const ZipExtractOptions& options) {
    ZipExtractReport local;
    ZipExtractReport& rep = report ? *report : local;
    rep = {};
    const auto fail = [&](std::string why) {
        rep.problems.push_back(std::move(why));
        return false;
    };

    const LeReader r(archive);
    zip::Directory directory;
    const std::optional<std::string> refused = zip::ReadDirectory(r, directory);
    rep.entries = directory.totalEntries;
    if (refused) return fail(*refused);

    std::error_code ec;
    fs::create_directories(destination, ec);

    // The whole directory first; the entries before a damaged header are
    // still extracted.
    std::vector<zip::PlannedEntry> entries;
    entries.reserve(directory.entries.size());
    for (zip::CentralEntry& e : directory.entries) {
        if (report) rep.names.push_back(e.name);
        // Entry data never reaches into the central directory.
        entries.push_back(zip::PlanEntry(r, std::move(e), directory.base, directory.centralStart));
    }

    std::vector<std::optional<std::string>> outcomes;
    {
        const unsigned threads = options.threads != 0
                                     ? options.threads
                                     : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxExtractThreads);
        zip::ExtractScheduler scheduler(entries, threads);
        outcomes = zip::EntryPlacer(entries, destination, scheduler).Run();
    }
    bool allExtracted = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (outcomes[i]) {
            rep.problems.push_back(entries[i].e.name + ": " + *outcomes[i]);
            allExtracted = false;
        } else {
            ++rep.extracted;
            if (!entries[i].folder) rep.files.push_back({RelativePath(entries[i]), entries[i].e.size, entries[i].e.crc});
        }
    }
    if (directory.damage) return fail(*directory.damage);
    return allExtracted;
}

}  // namespace galyx
