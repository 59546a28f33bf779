#pragma once
#include <filesystem>

namespace galyx {

// An XDG base directory: the absolute value of `variable`, else `fallback`
// (".local/share") below an absolute $HOME; a relative value is ignored, as
// the specification asks. Empty when neither gives one.
std::filesystem::path XdgFolder(const char* variable, const std::filesystem::path& fallback);

}  // namespace galyx
