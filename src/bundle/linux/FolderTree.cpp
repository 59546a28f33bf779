// The work folder's removal and preparation on Linux: every folder is opened
// without following a link, and its entries are listed and removed relative
// to that open folder, so a link put anywhere in the tree, even one swapped
// in while it is being emptied, is removed as a link and never leads out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bundle/FolderName.h"
#include "bundle/FolderTree.h"
#include "common/PrivateFile.h"
#include "common/SystemErrorText.h"

namespace galyx {

namespace {

constexpr mode_t kFolderMode = 0700;

// A descriptor closed on every way out, exceptions included.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// O_NONBLOCK: a FIFO swapped in for a folder is refused, never waited on.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The entries of an open folder, links as links (never as what they point
// to), in enumeration order. Empty when it cannot be read.
std::vector<FolderEntry> ListOpenFolder(int folder) {
    std::vector<FolderEntry> entries;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return entries;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return entries;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = name;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            entry.isDirectory = ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        } else {
            entry.isDirectory = e->d_type == DT_DIR;
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    SortInEnumerationOrder(entries);
    return entries;
}

std::error_code RemoveEntry(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

// Empties the open folder `folder`, whose path (ending in a separator) is
// `prefix`: its sub-folders depth first, each removed once empty, then its files.
void EmptyOpenFolder(int folder, const std::filesystem::path& prefix, const FileRemover& remove) {
    std::vector<std::string> files;
    std::vector<std::string> subFolders;
    for (const FolderEntry& e : ListOpenFolder(folder)) (e.isDirectory ? subFolders : files).push_back(e.name);

    for (const std::string& name : subFolders) {
        const Descriptor sub(::openat(folder, name.c_str(), kFolderFlags));
        if (!sub.valid()) {
            const int error = errno;
            // Swapped for a link or a file since the listing: it goes as one.
            if (error == ELOOP || error == ENOTDIR) {
                files.push_back(name);
                continue;
            }
            // It cannot be read: treated as empty, and its removal fails silently.
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        std::filesystem::path subPrefix = prefix;
        subPrefix += PathFromName(name);
        EmptyOpenFolder(sub.get(), WithTrailingSeparator(subPrefix), remove);
        // A folder that still holds something stays, silently.
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }

    for (const std::string& name : files) {
        std::filesystem::path full = prefix;
        full += PathFromName(name);
        if (const std::error_code ec = remove ? remove(full) : RemoveEntry(folder, name)) throw FileError(full, ec);
    }
}

}  // namespace

void DeleteTreeBelow(const std::filesystem::path& folder, bool removeFolder, const FileRemover& remove) {
    // A trailing separator would make the system follow a link of that name.
    const std::filesystem::path target = WithoutTrailingSeparator(folder);
    {
        const Descriptor top(::open(target.c_str(), kFolderFlags));
        if (!top.valid() && (errno == ELOOP || errno == ENOTDIR)) return;  // a link or a file, not a folder
        // Another user's folder is not this updater's to empty, even as root.
        struct stat st {};
        if (top.valid() && ::fstat(top.get(), &st) == 0 && st.st_uid != ::geteuid()) return;
        if (top.valid()) EmptyOpenFolder(top.get(), WithTrailingSeparator(folder), remove);
    }
    // rmdir never follows a link; a folder that still holds something, or
    // is not there, stays as it is.
    if (removeFolder) ::rmdir(target.c_str());
}

bool PrepareWorkFolder(const std::filesystem::path& folder, std::string* why) {
    const std::filesystem::path target = WithoutTrailingSeparator(folder);
    const std::string name = DisplayPath(target);
    const auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (::mkdir(target.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return refuse("the work folder " + name + " cannot be created: " +
                      SystemErrorText(std::error_code(errno, std::generic_category())));
    const Descriptor fd(::open(target.c_str(), kFolderFlags));
    if (!fd.valid()) {
        if (errno == ELOOP) return refuse("the work folder " + name + " is a symbolic link");
        if (errno == ENOTDIR) return refuse("the work folder " + name + " is not a folder");
        return refuse("the work folder " + name + " cannot be opened: " +
                      SystemErrorText(std::error_code(errno, std::generic_category())));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("the work folder " + name + " is not a folder");
    if (st.st_uid != ::geteuid())
        return refuse("the work folder " + name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    // Whatever the umask was when it was made: only its owner may look in.
    if ((st.st_mode & 07777) != kFolderMode && ::fchmod(fd.get(), kFolderMode) != 0)
        return refuse("the work folder " + name + " cannot be made private: " +
                      SystemErrorText(std::error_code(errno, std::generic_category())));
    return true;
}

}  // namespace galyx
