#pragma once
#include <cstdint>
#include <filesystem>
#include <span>

namespace galyx {

// A file the extractor creates: opened only when nothing of that name exists
// (so an existing file or link is never written through or replaced by
// accident), written, then closed. One owner at a time; the destructor closes.
class NewFile {
public:
    enum class Result { Created, Exists, Failed };

    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Exists when something (a file, a folder, a link) already has that name.
    static Result Create(const std::filesystem::path& file, NewFile& out);

    // Writes all of `bytes`; false on the first failed write.
    bool Write(std::span<const std::uint8_t> bytes);
    // Closes the file; false when the system reports that the data did not
    // reach it.
    bool Close();
    bool IsOpen() const { return handle_ != kNoHandle; }

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
};

}  // namespace galyx
