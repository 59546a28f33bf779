#include "bundle/DeleteFolderTree.h"

#include "bundle/FolderTree.h"
#include "common/PrivateFile.h"
#include "common/SystemErrorText.h"

namespace galyx {

namespace {

std::string DescribeFailure(const std::filesystem::path& file, std::error_code code) {
    return "Cannot delete " + DisplayPath(file) + ": " + SystemErrorText(code);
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
    DeleteTreeBelow(folder, removeFolder, remove);
}

}  // namespace galyx
