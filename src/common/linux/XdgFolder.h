#pragma once
#include <filesystem>
#include <string>

namespace galyx {

// An XDG base directory: the absolute value of `variable`, else `fallback`
// (".local/share") below an absolute $HOME; a relative value is ignored, as
// the base-directory rules ask. Empty when neither gives one.
//
// Run as root, a folder any existing level of which belongs to another user
// is not taken (sudo -E keeps the invoking user's HOME and XDG_*, and root
// must not create or change files in that user's home): `fallback` below
// root's own home from the password database is, and `note` (when given)
// says so for the log. Empty when that one is not root's either.
std::filesystem::path XdgFolder(const char* variable, const std::filesystem::path& fallback,
                                std::string* note = nullptr);

}  // namespace galyx
