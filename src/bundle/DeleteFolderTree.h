#pragma once
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace galyx {

// A file that could not be deleted: names the file and carries the system error.
class FileError : public std::runtime_error {
public:
    FileError(std::filesystem::path file, std::error_code code);
    const std::filesystem::path& file() const { return file_; }
    std::error_code code() const { return code_; }

private:
    std::filesystem::path file_;
    std::error_code code_;
};

// Deletes one file (or link) by its full path; returns the system error,
// empty on success. A seam for the tests, which make a file undeletable with it.
using FileRemover = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code RemoveFileDefault(const std::filesystem::path& file);

// Deletes everything inside `folder`: sub-folders depth first, then the
// folder's files; then the folder itself when `removeFolder`. A file that
// cannot be deleted stops the routine with a FileError. Nothing outside the
// folder is ever touched: links are removed as links, never followed (on
// Linux every folder is opened without following one and its entries are
// removed relative to it), and a `folder` that is itself a link, no folder at
// all, or (on Linux) another user's, is left alone as one that is not there. Without `remove` the routine
// deletes each file itself. An empty or relative path is refused with a
// FileError before anything is touched.
void DeleteFolderTree(const std::filesystem::path& folder, bool removeFolder, const FileRemover& remove = {});

// Readies the work folder `folder` for staging: creates it when missing and
// checks that it is a real folder of this user, not a link or anything else,
// with mode 0700 (set when it had another) on Linux. False, with the reason
// in `why`, when it may not be used.
bool PrepareWorkFolder(const std::filesystem::path& folder, std::string* why);

}  // namespace galyx
