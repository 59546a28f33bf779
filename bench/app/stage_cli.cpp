// Stages a bundle archive into an application-data folder as the updater does
// at start-up (empty the work folder, write data.zip, extract, read the
// version, find the image, list the payload) and exits: 0 when the manifest is
// usable, 1 when not, 2 on bad usage. Lets bench/compare time StageBundle as a
// whole process beside unzip and bsdtar.
//   stage_cli [--threads N] BUNDLE.zip APPDATA_FOLDER
// (default: the updater's own choice of threads)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/StageBundle.h"
#include "common/HeadlessWindowHost.h"

namespace {

int Usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--threads N] BUNDLE.zip APPDATA_FOLDER\n", self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    galyx::ZipExtractOptions options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            options.threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!a.empty() && a[0] == '-') {
            return Usage(argv[0]);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return Usage(argv[0]);
    // One read of the whole file: the product has its archive in memory already.
    std::ifstream in(positional[0], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> archive(in ? static_cast<std::size_t>(in.tellg()) : 0);
    if (!in || !in.seekg(0).read(reinterpret_cast<char*>(archive.data()), static_cast<std::streamsize>(archive.size()))) {
        std::fprintf(stderr, "cannot read %s\n", positional[0].c_str());
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(positional[1], ec);
    const std::filesystem::path appData = std::filesystem::absolute(positional[1], ec);

    galyx::HeadlessWindowHost host;
    galyx::BundleManifest manifest;
    galyx::StageBundle(manifest, host, archive, appData, galyx::RemoveFileDefault, options);
    const bool usable = !manifest.imagePath.empty() && manifest.bundleVersion != 0;
    if (!usable) std::fprintf(stderr, "%s: not a usable bundle\n", positional[0].c_str());
    return usable ? 0 : 1;
}
