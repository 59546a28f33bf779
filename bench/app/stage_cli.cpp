// Stages a bundle archive into an application-data folder as the updater does
// at start-up (empty the work folder, write data.zip, extract, read the
// version, find the image, list the payload) and exits: 0 when the manifest is
// usable, 1 when not, 2 on bad usage. Lets bench/compare time StageBundle as a
// whole process beside unzip and bsdtar.
//   stage_cli BUNDLE.zip APPDATA_FOLDER
#include <cstdio>
#include <fstream>
#include <vector>

#include "bundle/StageBundle.h"
#include "common/HeadlessWindowHost.h"

namespace {

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUNDLE.zip APPDATA_FOLDER\n", argv[0]);
        return 2;
    }
    // One read of the whole file: the product has its archive in memory already.
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> archive(in ? static_cast<std::size_t>(in.tellg()) : 0);
    if (!in || !in.seekg(0).read(reinterpret_cast<char*>(archive.data()), static_cast<std::streamsize>(archive.size()))) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    const std::filesystem::path appData = std::filesystem::absolute(argv[2], ec);

    galyx::HeadlessWindowHost host;
    galyx::BundleManifest manifest;
    galyx::StageBundle(manifest, host, archive, appData);
    const bool usable = !manifest.imagePath.empty() && manifest.bundleVersion != 0;
    if (!usable) std::fprintf(stderr, "%s: not a usable bundle\n", argv[1]);
    return usable ? 0 : 1;
}
