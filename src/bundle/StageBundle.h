#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bundle/DeleteFolderTree.h"
#include "bundle/ZipExtractor.h"
#include "common/BundleManifest.h"
#include "common/WindowHost.h"

namespace galyx {

// Parses version.txt text with its key=value rules into a FirmwareVersion
// (0 when none). Exposed for the checker and the tests.
FirmwareVersion ParseVersionText(const std::string& text);

// The window title for a bundle version.
std::string FormatTitle(FirmwareVersion version);

// Stages the embedded archive into `appDataFolder`/gaLyxUpdate/: readies the
// folder (never a link, never another user's), empties it, writes data.zip,
// extracts it, reads version.txt, sets the title, finds the image and lists
// the payload with what was written into each file. Reports no error: the
// caller judges the manifest (imagePath empty or bundleVersion 0 =
// unusable), and stagingProblem says for the log why it stopped short.
// `remove` deletes each leftover file while the folder is emptied (tests make
// one fail); `extract` sets the extractor's threads (the result is the same
// for any). Returns once everything is extracted.
void StageBundle(BundleManifest& manifest, IWindowHost& window, std::span<const std::uint8_t> archive,
                 const std::filesystem::path& appDataFolder, const FileRemover& remove = {},
                 const ZipExtractOptions& extract = {});

// Names in a folder in the order the updater enumerates them (the order a
// Windows NTFS listing gives: case-insensitive by name).
struct FolderEntry {
    std::string name;
    bool isDirectory = false;
    std::uint64_t size = 0;
};
std::vector<FolderEntry> ListFolder(const std::filesystem::path& folder, bool* ok = nullptr);

}  // namespace galyx
