#pragma once
// What a bundle leaves on an instrument that holds it: every payload file
// byte for byte, the version marker, and flash equal to the image loaded into
// the instrument's memory map. Read from the bundle itself with the updater's
// own extractor and loader.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle/StageBundle.h"
#include "bundle/ZipExtractor.h"
#include "programming/HexLoader.h"
#include "sim/SimInstrument.h"
#include "support/TempFolder.h"

namespace galyx::test {

class BundleOnInstrument {
public:
    explicit BundleOnInstrument(const std::filesystem::path& zip) : folder_("galyx-expected-") {
        ok_ = ExtractZip(zip, folder_.path());
        for (const FolderEntry& e : ListFolder(folder_.path() / "gaLyxFiles")) {
            if (e.isDirectory || e.size == 0) continue;
            files_[e.name] = Read(folder_.path() / "gaLyxFiles" / e.name);
        }
        for (const FolderEntry& e : ListFolder(folder_.path()))
            if (!e.isDirectory && e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".hex" && image_.empty())
                image_ = folder_.path() / e.name;
    }

    bool Usable() const { return ok_ && !image_.empty(); }

    // Empty when the instrument holds the bundle; else what is missing.
    // `marker`: the FWV.txt bytes it must hold (nullopt: none is required).
    std::string Mismatch(sim::SimInstrument& instrument, std::optional<std::vector<std::uint8_t>> marker) const {
        const std::string files = FilesMismatch(instrument, marker);
        return files.empty() ? FlashMismatch(instrument) : files;
    }

    std::string FilesMismatch(sim::SimInstrument& instrument, std::optional<std::vector<std::uint8_t>> marker) const {
        auto stored = instrument.Files();
        for (const auto& [name, bytes] : files_) {
            if (!stored.count(name)) return "missing file " + name;
            if (stored[name] != bytes) return "file " + name + " differs";
        }
        if (marker && stored["FWV.txt"] != *marker) return "FWV.txt differs";
        return "";
    }

    // Flash equal to the image loaded into the instrument's memory map.
    std::string FlashMismatch(sim::SimInstrument& instrument) const {
        RegionTable table;
        const auto& regions = instrument.Config().regions;
        table.regionCount = static_cast<int>(regions.size());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            MemoryRegion& r = table.regions[i];
            r.type = regions[i].type, r.address = regions[i].address, r.size = regions[i].size;
            r.buffer.reset(new std::uint8_t[r.size]);
            r.bufferSize = r.size;
            std::fill_n(r.buffer.get(), r.size, 0xFF);
        }
        if (!LoadHexImage(image_, table)) return "the image does not load";
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const auto flash = instrument.Flash(static_cast<int>(i));
            if (flash.size() < table.regions[i].size ||
                !std::equal(flash.begin(), flash.begin() + table.regions[i].size, table.regions[i].buffer.get()))
                return "flash region " + std::to_string(i) + " differs";
        }
        return "";
    }

private:
    static std::vector<std::uint8_t> Read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    TempFolder folder_;
    bool ok_ = false;
    std::filesystem::path image_;
    std::map<std::string, std::vector<std::uint8_t>> files_;
};

}  // namespace galyx::test
