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

// Deletes one file (or link); returns the system error, empty on success.
using FileRemover = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code RemoveFileDefault(const std::filesystem::path& file);

// Deletes everything inside `folder`: sub-folders depth first, then the
// folder's files; then the folder itself when `removeFolder`. A file that
// cannot be deleted stops the routine with a FileError. Links are removed as
// links, never followed. An empty or relative path is refused with a
// FileError before anything is touched.
void DeleteFolderTree(const std::filesystem::path& folder, bool removeFolder,
                      const FileRemover& remove = RemoveFileDefault);

}  // namespace galyx
