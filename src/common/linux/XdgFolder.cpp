#include "common/linux/XdgFolder.h"

#include <cstdlib>

namespace galyx {

std::filesystem::path XdgFolder(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    if (value && *value && std::filesystem::path(value).is_absolute()) return value;
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) return {};
    return std::filesystem::path(home) / fallback;
}

}  // namespace galyx
