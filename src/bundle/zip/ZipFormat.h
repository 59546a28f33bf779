#pragma once
#include <cstddef>
#include <cstdint>

#include "common/LittleEndian.h"

// The parts of the ZIP format the extractor reads: each record's signature,
// size and fields, declared once.
namespace galyx::zip {

// End of central directory record.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr LeU32 kEndSignature{0};
constexpr LeU16 kEndDiskNumber{4};
constexpr LeU16 kEndCentralDisk{6};
constexpr LeU16 kEndEntriesOnDisk{8};
constexpr LeU16 kEndTotalEntries{10};
constexpr LeU32 kEndCentralSize{12};
constexpr LeU32 kEndCentralOffset{16};
constexpr LeU16 kEndCommentLength{20};
constexpr std::size_t kMaxCommentLength = 0xFFFF;
// ZIP64 end-of-central-directory locator, just before the end record.
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr LeU32 kZip64LocatorSignature{0};

// Central directory file header.
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
constexpr LeU32 kCentralSignature{0};
constexpr LeU16 kCentralMadeBy{4};
constexpr LeU16 kCentralFlags{8};
constexpr LeU16 kCentralMethod{10};
constexpr LeU32 kCentralCrc{16};
constexpr LeU32 kCentralCompressedSize{20};
constexpr LeU32 kCentralSizeField{24};
constexpr LeU16 kCentralNameLength{28};
constexpr LeU16 kCentralExtraLength{30};
constexpr LeU16 kCentralCommentLength{32};
constexpr LeU32 kCentralExternalAttributes{38};
constexpr LeU32 kCentralLocalOffset{42};

// Local file header.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
constexpr LeU32 kLocalSignature{0};
constexpr LeU16 kLocalNameLength{26};
constexpr LeU16 kLocalExtraLength{28};

constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostDarwin = 19;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

}  // namespace galyx::zip
