/*
 * Saves an instrument's state as a folder of plain files and reads the restartable part of it
 * back. Both directions build flash file names with the same helper from the region's type and
 * address, so a region finds its contents again only if the two agree. The transcript and
 * violations are written for people and are not read back. Reading demands a usable
 * instrument.txt, whereas absent store files or flash files merely come back as nothing.
 */
#include "sim/instrument/StateFile.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "sim/instrument/TranscriptLog.h"

namespace galyx::sim {
namespace {

// A store name as a file name of this computer: no folder separators, no "." or "..".
std::string SafeFileName(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    // The prefix gives an empty name something to be stored under and turns ".." into "_..", which
    // no longer means the parent folder.
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name;
}

std::string FlashFileName(const SimRegion& r) {
    // Type 1 at address 0x1000 gives "flash-1-1000.bin"; the address is in hex without a prefix.
    return Format("flash-%u-%x.bin", r.type, static_cast<unsigned>(r.address));
}

bool WriteBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers all three steps.
    return static_cast<bool>(out.flush());
}

bool WriteText(const std::filesystem::path& path, const std::string& text) {
    return WriteBytes(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

bool WriteStateFolder(const std::filesystem::path& dir, const std::vector<SimRegion>& regions,
                      const InstrumentState& state) {
    std::error_code ec;
    const std::filesystem::path filesDir = dir / "files";
    // Emptying the folder first keeps files that have since been deleted from the store from
    // coming back at the next read.
    std::filesystem::remove_all(filesDir, ec);
    std::filesystem::create_directories(filesDir, ec);
    if (ec) return false;
    bool ok = true;
    for (const auto& [name, contents] : state.files) {
        // The write stands before "&& ok" so that it still runs after an earlier failure; swapped,
        // the first failure would skip the remaining files.
        ok = WriteBytes(filesDir / SafeFileName(name), contents.data(), contents.size()) && ok;
    }
    for (std::size_t i = 0; i < state.flash.size() && i < regions.size(); ++i) {
        ok = WriteBytes(dir / FlashFileName(regions[i]), state.flash[i].data(), state.flash[i].size()) && ok;
    }
    std::string text;
    for (const TranscriptLine& line : state.transcript) {
        text += std::to_string(line.number);
        // Request 3 with bytes 0x44 and 0x03 becomes "3 44 03".
        for (std::uint8_t b : line.bytes) text += Format(" %02x", b);
        text += '\n';
    }
    ok = WriteText(dir / "transcript.txt", text) && ok;
    text.clear();
    for (const std::string& v : state.violations) text += v + '\n';
    ok = WriteText(dir / "violations.txt", text) && ok;
    ok = WriteText(dir / "instrument.txt",
                   Format("version %u.%u\nfirmware %s\n", VersionMajor(state.held), VersionMinor(state.held),
                          state.firmwareValid ? "valid" : "erased")) &&
         ok;
    return ok;
}

std::optional<SavedState> ReadStateFolder(const std::filesystem::path& dir,
                                          const std::vector<SimRegion>& regions) {
    std::ifstream state(dir / "instrument.txt");
    if (!state) return std::nullopt;
    unsigned major = 0, minor = 0;
    std::string firmware;
    std::string line;
    bool haveVersion = false;
    while (std::getline(state, line)) {
        if (std::sscanf(line.c_str(), "version %u.%u", &major, &minor) == 2) haveVersion = true;
        // 9 is the length of "firmware " with its space, so "firmware valid" leaves "valid".
        if (line.rfind("firmware ", 0) == 0) firmware = line.substr(9);
    }
    if (!haveVersion || (firmware != "valid" && firmware != "erased")) return std::nullopt;
    SavedState saved;
    std::error_code ec;
    // With the error code given, a missing folder yields no entries instead of an exception. Names
    // come back as SafeFileName wrote them, in whatever order the file system lists them.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "files", ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        saved.files.emplace_back(entry.path().filename().string(),
                                 Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    for (const SimRegion& r : regions) {
        std::ifstream in(dir / FlashFileName(r), std::ios::binary);
        if (!in) {
            // The empty entry keeps flash[i] in step with regions[i]; a file that exists but is
            // empty gives an empty Bytes instead.
            saved.flash.emplace_back();
            continue;
        }
        saved.flash.emplace_back(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{}));
    }
    saved.held = MakeFirmwareVersion(major, minor);
    saved.firmwareValid = firmware == "valid";
    return saved;
}

}  // namespace galyx::sim
