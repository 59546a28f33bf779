#pragma once
// The file requests as the tests expect them on the wire, written out here
// independently of the code under test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/FileService.h"

namespace galyx::testing {

using Bytes = std::vector<std::uint8_t>;

// A request that carries a name: 0xA0, n + 4, the sub-command, the name, NUL.
inline Bytes NameRequest(std::uint8_t sub, const std::string& name) {
    Bytes r(name.size() + 4, 0);
    r[0] = CMD_FILE;
    r[1] = static_cast<std::uint8_t>(name.size() + 4);
    r[2] = sub;
    std::copy(name.begin(), name.end(), r.begin() + 3);
    return r;
}

inline const Bytes kReadNext{0xA0, 0x03, 0xA1};
inline const Bytes kClose{0xA0, 0x03, 0xA4};

// FILE_WRITE of data[offset, offset + k).
inline Bytes WriteRequest(const Bytes& data, std::size_t offset, std::size_t k) {
    Bytes r(k + 3, 0);
    r[0] = CMD_FILE;
    r[1] = static_cast<std::uint8_t>(k + 3);
    r[2] = FILE_WRITE;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), k, r.begin() + 3);
    return r;
}

}  // namespace galyx::testing
