#include "history/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/SystemErrorText.h"
#include "common/Texts.h"
#include "common/linux/XdgFolder.h"

namespace galyx {
namespace history_file {
namespace {

std::string Reason(int error) { return SystemErrorText(std::error_code(error, std::generic_category())); }

// Closes the descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The file's folder and those above it that are missing, each 0700.
void MakeFolders(const std::filesystem::path& folder) {
    if (folder.empty() || folder == folder.root_path()) return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) return;
    MakeFolders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

// Opens without following a link and without waiting on a pipe or a device,
// then makes sure that what was opened is a regular file.
int OpenRegular(const std::filesystem::path& file, int flags, std::string& error, bool* missing = nullptr) {
    const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        error = errno == ELOOP ? "it is a symbolic link" : Reason(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "it is not a regular file";
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? Reason(errno) : "nothing was written";
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool AppendLine(const std::filesystem::path& file, std::string_view line, std::string& error) {
    MakeFolders(file.parent_path());
    Descriptor d;
    d.fd = OpenRegular(file, O_RDWR | O_APPEND | O_CREAT, error);
    if (d.fd < 0) return false;
    struct stat st {};
    std::string bytes;
    if (::fstat(d.fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(d.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes += '\n';  // end the cut line
    }
    bytes.append(line);
    if (!WriteAll(d.fd, bytes, error)) return false;
    if (::fsync(d.fd) != 0) {
        error = Reason(errno);
        return false;
    }
    return true;
}

HistoryRead ReadPieces(const std::filesystem::path& file, const std::function<void(std::string_view)>& piece,
                       std::string& error) {
    Descriptor d;
    bool missing = false;
    d.fd = OpenRegular(file, O_RDONLY, error, &missing);
    if (d.fd < 0) return missing ? HistoryRead::Missing : HistoryRead::Failed;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(d.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = Reason(errno);
            return HistoryRead::Failed;
        }
        if (n == 0) return HistoryRead::Read;
        piece(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

}  // namespace history_file

std::filesystem::path QueryHistoryFile() {
    const std::filesystem::path folder =
        XdgFolder("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
    if (folder.empty()) return {};
    return folder / (std::string(texts::kWorkFolderName) + "-history.jsonl");
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace galyx
