/*
 * Picks a base folder from an environment variable or $HOME and, for root, makes sure no existing
 * level of it belongs to someone else. XdgFolder takes the environment's answer first;
 * ForeignLevel checks the owners from the top down, and the home from the password database is the
 * replacement, which must pass the same check. Nothing is created here, and an empty path means
 * there is no folder to use.
 */
#include "common/linux/XdgFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace galyx {

namespace {

struct Foreign {
    std::filesystem::path level;
    uid_t owner = 0;
};

// The first level of `folder`, from the top, that exists and belongs to a
// user other than `uid` (links followed, as opening the folder would).
std::optional<Foreign> ForeignLevel(const std::filesystem::path& folder, uid_t uid) {
    std::filesystem::path level;
    for (const auto& part : folder) {
        level /= part;
        struct stat st {};
        if (::stat(level.c_str(), &st) != 0) return std::nullopt;  // the rest does not exist yet
        // With /home owned by root and /home/user by uid 1000, a check for uid 0 stops at
        // /home/user and returns it with 1000.
        if (st.st_uid != uid) return Foreign{level, st.st_uid};
    }
    return std::nullopt;
}

std::filesystem::path HomeFromPasswordDatabase(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then. The buffer must outlive
    // `entry`, whose strings point into it.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without an entry gives 0 with `found` null, so the return value alone does not tell.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return {};
    const std::filesystem::path home = found->pw_dir;
    return home.is_absolute() ? home : std::filesystem::path();
}

}  // namespace

std::filesystem::path XdgFolder(const char* variable, const std::filesystem::path& fallback, std::string* note) {
    std::filesystem::path folder;
    std::string source;     // the variable the folder comes from
    std::filesystem::path named;  // and its value
    const char* value = std::getenv(variable);
    if (value && *value && std::filesystem::path(value).is_absolute()) {
        named = value;
        folder = named;
        source = variable;
    } else {
        const char* home = std::getenv("HOME");
        if (home && *home && std::filesystem::path(home).is_absolute()) {
            named = home;
            // `fallback` is added only below HOME; `named` keeps the variable's bare value for the
            // note.
            folder = named / fallback;
            source = "HOME";
        }
    }

    const uid_t uid = ::geteuid();
    // Users other than root get the folder without an owner check.
    if (uid != 0 || folder.empty()) return folder;
    const std::optional<Foreign> foreign = ForeignLevel(folder, uid);
    if (!foreign) return folder;

    const std::filesystem::path home = HomeFromPasswordDatabase(uid);
    const std::filesystem::path own = home.empty() ? home : home / fallback;
    const bool ownIsRoots = !own.empty() && !ForeignLevel(own, uid);
    if (note) {
        // When the foreign level is the variable's own value, the text runs on with "which";
        // otherwise that level is named separately.
        const std::string why = "$" + source + " is " + named.string() +
                                (foreign->level == named ? std::string(", which") : ", and " + foreign->level.string()) +
                                " belongs to another user (uid " + std::to_string(foreign->owner) + ")";
        *note = ownIsRoots ? why + "; running as root, the updater keeps its files in root's own home " +
                                 home.string() + " instead"
                           : why + ", and root's own home does not belong to root either; nothing is written there";
    }
    return ownIsRoots ? own : std::filesystem::path();
}

}  // namespace galyx
