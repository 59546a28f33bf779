/*
 * Moves hand the handle over and leave kNoHandle behind, so two objects never close the same file.
 */
#include "common/PrivateFile.h"

#include <utility>

namespace galyx {

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    // A self-move would otherwise close the handle it should keep.
    if (this != &other) {
        // Overwriting the old handle without closing it would leak it.
        Close();
        handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
}

PrivateFile::~PrivateFile() { Close(); }

bool PrivateFile::Write(std::string_view text) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string DisplayPath(const std::filesystem::path& file) {
    const std::u8string name = file.u8string();  // never throws for a name the code page lacks
    return std::string(name.begin(), name.end());
}

}  // namespace galyx
