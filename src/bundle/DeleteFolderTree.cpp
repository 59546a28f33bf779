#include "bundle/DeleteFolderTree.h"

#include <vector>

#include "bundle/FolderName.h"
#include "bundle/StageBundle.h"
#include "common/SystemErrorText.h"

namespace galyx {

namespace {

std::string DescribeFailure(const std::filesystem::path& file, std::error_code code) {
    const std::u8string name = file.u8string();  // never throws for a name the code page lacks
    return "Cannot delete " + std::string(name.begin(), name.end()) + ": " + SystemErrorText(code);
}

}  // namespace

FileError::FileError(std::filesystem::path file, std::error_code code)
    : std::runtime_error(DescribeFailure(file, code)), file_(std::move(file)), code_(code) {}

std::error_code RemoveFileDefault(const std::filesystem::path& file) {
    std::error_code ec;
    // remove() reports a missing file as "nothing removed"; a delete of a file
    // that vanished since the listing is a failure like any other.
    if (!std::filesystem::remove(file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
}

void DeleteFolderTree(const std::filesystem::path& folder, bool removeFolder, const FileRemover& remove) {
    // Relative to the current folder is never what a caller means, and an
    // empty path would become the root once a separator is appended.
    if (folder.empty() || !folder.is_absolute())
        throw FileError(folder, std::make_error_code(std::errc::invalid_argument));

    const std::filesystem::path prefix = WithTrailingSeparator(folder);

    // Both lists are complete before anything is deleted, so the deletions
    // cannot disturb the listing. Links count as files: removed, never followed.
    std::vector<std::filesystem::path> subFolders;
    std::vector<std::filesystem::path> files;
    for (const FolderEntry& e : ListFolder(prefix)) {
        std::filesystem::path full = prefix;
        full += PathFromName(e.name);
        (e.isDirectory ? subFolders : files).push_back(std::move(full));
    }

    for (const auto& sub : subFolders) DeleteFolderTree(sub, true, remove);

    for (const auto& file : files) {
        if (const std::error_code ec = remove(file)) throw FileError(file, ec);
    }

    if (removeFolder) {
        std::filesystem::path target = folder;
        const auto& s = target.native();
        if (s.size() > 1 && (s.back() == '/' || s.back() == std::filesystem::path::preferred_separator))
            target = std::filesystem::path(s.substr(0, s.size() - 1));
        // Only ever a folder (never a file or link of that name); a failure,
        // e.g. one that still holds something, is ignored.
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec)))
            std::filesystem::remove(target, ec);
    }
}

}  // namespace galyx
