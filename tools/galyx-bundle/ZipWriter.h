#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace galyx::tool {

// Builds a ZIP archive in memory: local headers, data, central directory and
// end record, deflated with raw zlib streams. Every entry gets the same DOS
// timestamp so the same input always gives the same bytes.
class ZipWriter {
public:
    // 2024-01-01 00:00:00 in DOS date/time form.
    static constexpr std::uint16_t kDefaultDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
    static constexpr std::uint16_t kDefaultDosTime = 0;

    enum class Method { Auto, Store, Deflate };  // Auto: deflate unless that is no smaller

    struct Entry {
        std::string name;  // UTF-8, stored as given (flagged as UTF-8 when not ASCII); folders end in '/'
        std::vector<std::uint8_t> data;
        Method method = Method::Auto;
        std::uint32_t unixMode = 0100644;  // high 16 bits of the external attributes
        std::uint32_t dosAttributes = 0x20;
        bool dataDescriptor = false;  // sizes and CRC after the data (general-purpose bit 3)
    };

    void Add(Entry entry);
    void AddFile(const std::string& name, std::span<const std::uint8_t> data, Method method = Method::Auto);
    void AddDirectory(const std::string& name);  // a '/' is appended when missing
    void AddSymlink(const std::string& name, const std::string& target);

    // The archive bytes; the writer can be reused afterwards only by adding more.
    std::vector<std::uint8_t> Finish(const std::string& comment = {}) const;

private:
    std::vector<Entry> entries_;
};

// Raw deflate (no zlib header) at the given level; empty input gives the
// two-byte empty block.
std::vector<std::uint8_t> DeflateRaw(std::span<const std::uint8_t> data, int level = 9);

}  // namespace galyx::tool
