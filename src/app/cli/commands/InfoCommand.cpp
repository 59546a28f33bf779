// info: the embedded bundle: version, image, address ranges, files and the push estimate.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/commands/Commands.h"
#include "common/FailureCauses.h"
#include "common/Texts.h"
#include "programming/HexLoader.h"
#include "protocol/FileService.h"

namespace galyx {

using Json = nlohmann::ordered_json;

// Collects the figures first and prints them afterwards, so the JSON and the text rest on the same
// numbers. Each payload file adds its own exchanges to the total, and the estimate is that total
// times the milliseconds of one exchange, divided by 1000: were an exchange to take 2 ms, 5000 of
// them would come to 10 s.
int InfoCommand(const CliPlatform& p, const BundleManifest& manifest, bool json) {
    std::vector<AddressRange> ranges;
    HexLoadError error;
    const bool loaded = HexDataRanges(manifest.imagePath, ranges, &error);
    std::uint64_t exchanges = ExchangesForNewFile(2);  // the version marker
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const std::string& name : manifest.payloadNames) {
        std::error_code ec;
        // The name's bytes are taken as UTF-8. A path built from plain char would be read in the
        // system's code page on Windows, hence the step through char8_t.
        const std::u8string u8(name.begin(), name.end());
        const std::uint64_t size =
            std::filesystem::file_size(manifest.workFolder / texts::kPayloadFolderName / std::filesystem::path(u8), ec);
        // A file whose size cannot be read stays in the list with size 0 and counts like an empty
        // one. On an error file_size returns the largest value of its type, which must not get
        // into the sum.
        files.emplace_back(name, ec ? 0 : size);
        exchanges += ExchangesForNewFile(ec ? 0 : size);
    }
    const double seconds = static_cast<double>(exchanges) * kMillisecondsPerExchange / 1000.0;
    const std::u8string image = manifest.imagePath.filename().u8string();
    auto hex = [](std::uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    if (json) {
        Json o;
        o["bundle"] = causes::VersionText(manifest.bundleVersion);
        o["image"] = std::string(image.begin(), image.end());
        Json r = Json::array();
        for (const AddressRange& range : ranges) r.push_back({{"start", hex(range.start)}, {"end", hex(range.end)}});
        o["ranges"] = r;
        Json f = Json::array();
        for (const auto& [name, size] : files) f.push_back({{"name", name}, {"size", size}});
        o["files"] = f;
        o["payload_bytes"] = manifest.payloadTotal;
        o["exchanges"] = exchanges;
        // Rounded to one decimal, as the text form shows it: 12.34 becomes 123.4, then 123, then
        // 12.3.
        o["estimated_push_seconds"] = std::round(seconds * 10) / 10;
        *p.out << o.dump(2) << '\n';
    } else {
        std::ostream& out = *p.out;
        out << "bundle      " << causes::VersionText(manifest.bundleVersion) << '\n';
        out << "image       " << std::string(image.begin(), image.end()) << '\n';
        // A range's end lies one past its last byte. The text shows the last byte itself, so
        // 0x1000 to 0x1100 prints as 0x1000 - 0x10FF (256 bytes), while the JSON gives 0x1100 as
        // the end.
        for (const AddressRange& range : ranges)
            out << "  data      " << hex(range.start) << " - " << hex(range.end - 1) << " ("
                << (range.end - range.start) << " bytes)\n";
        if (!loaded)
            out << "  the image does not load: line " << error.line << ": " << error.reason << '\n';
        out << "files       " << files.size() << ", " << manifest.payloadTotal << " bytes\n";
        for (const auto& [name, size] : files) out << "  " << name << "  " << size << '\n';
        char estimate[128];
        std::snprintf(estimate, sizeof estimate, "push        about %.1f s (%llu requests and answers at %.0f ms each)",
                      seconds, static_cast<unsigned long long>(exchanges), kMillisecondsPerExchange);
        out << estimate << '\n';
    }
    return loaded ? kCliUpdated : kCliFailed;
}

}  // namespace galyx
