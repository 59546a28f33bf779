#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/FirmwareVersion.h"
#include "common/StagedFile.h"

namespace galyx {

// The staged bundle: filled once by StageBundle, only read afterwards.
struct BundleManifest {
    std::filesystem::path workFolder;        // app-data folder / "gaLyxUpdate" /
    std::filesystem::path imagePath;         // the HEX image, or empty
    std::vector<std::string> payloadNames;   // bare names in gaLyxFiles, enumeration order (UTF-8)
    std::uint32_t payloadTotal = 0;          // sum of sizes, modulo 2^32
    FirmwareVersion bundleVersion = 0;       // 0 when no version was read

    // What staging wrote into the image and each payload file (parallel to
    // payloadNames); none for a file the extractor did not write. The push and
    // the programming compare what they read back with it.
    std::optional<StagedDigest> imageDigest;
    std::vector<std::optional<StagedDigest>> payloadDigests;
    // Why staging stopped short, in plain words for the log; empty when it ran through.
    std::string stagingProblem;
};

}  // namespace galyx
