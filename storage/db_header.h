// The database header and the fixed headers that follow it.
//
// A database may stand at the end of another file (an executable it was appended to); every
// offset below is relative to the start of the file, and OffsetToDBHeader is where the database
// begins (0 for an ordinary file):
//
//   AREA                      | OFFSET                                      | SIZE
//   foreign prefix (optional) | 0                                           | OffsetToDBHeader
//   database header           | OffsetToDBHeader                            | 298
//   free-space manager header | OffsetToFSMHeader = OffsetToDBHeader + 298  | 12
//   table list header         | OffsetToTLHeader = OffsetToFSMHeader + 12   | 12
//   stored-function header    | OffsetToSFMHeader = OffsetToTLHeader + 12   | 8 (version 5.1+)
//   reserved lock bytes       | OffsetToLockedBytes = SFM + 8 (TL + 12      | 3
//                             |   before version 5.1)                       |
//   reserved area             | OffsetToLockedBytes + 3                     | ReservedSize
//   page N                    | OffsetToFirstPage + N * PageSize            | PageSize
//
// Database header, 298 bytes, little-endian and packed:
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | Signature "VEV5"
//   4      | 8    | Version (double): 6.0 on creation; 5.0 <= Version <= 6.999999 accepted
//   12     | 2    | PageSize
//   14     | 2    | HeaderSize: 298
//   16     | 2    | ExtentPageCount
//   18     | 4    | MaxSessionCount (only the low 16 bits are ever stored)
//   22     | 4    | ReservedSize: 0
//   26     | 268  | CryptoHeader (crypto/crypto.h)
//   294    | 1    | FSMHeaderSize: 12
//   295    | 1    | TLHeaderSize: 12
//   296    | 1    | LockedBytesCount: 3
//   297    | 1    | UnicodeNames: 0xFF on every file created; not consulted on open
//
// Free-space manager header (12): TotalPageCount i32 @0, FreePageCount i32 @4, State u32 @8.
// Table list header (12): TableCount u32 @0, State u32 @4, StatePageCount u32 @8.
// Stored-function header (8): Count i32 @0, State u32 @4.
//
// All records are read and written field by field at these offsets (Load/Save); none is ever
// cast onto raw bytes. Loading checks nothing beyond its length; TVEVDBLayout::Compute checks
// what the layout depends on.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/crypto.h"

namespace vev {

using TVEVSignature = std::array<uint8_t, 4>;

// The database signature "VEV5". It is assembled at run time so that a program image carrying
// the engine never contains the four bytes in a row (the signature search would find them).
const TVEVSignature& DatabaseSignature();

inline constexpr double kDBVersion = 6.0;
inline constexpr double kMinDBVersion = 5.0;
inline constexpr double kMaxDBVersion = 6.999999;
// Version 5.1 and later have the stored-function header.
inline constexpr double kSFMHeaderVersion = 5.099999999;

inline bool IsAcceptedVersion(double version) {
  return version >= kMinDBVersion && version <= kMaxDBVersion;
}

struct TVEVDBHeader {
  static constexpr size_t kSize = 298;
  static constexpr size_t kVersionOffset = 4;

  TVEVSignature Signature{};
  double Version = 0;
  uint16_t PageSize = 0;
  uint16_t HeaderSize = 0;
  uint16_t ExtentPageCount = 0;
  uint32_t MaxSessionCount = 0;
  uint32_t ReservedSize = 0;
  TVEVCryptoHeader CryptoHeader;
  uint8_t FSMHeaderSize = 0;
  uint8_t TLHeaderSize = 0;
  uint8_t LockedBytesCount = 0;
  uint8_t UnicodeNames = 0;

  // The header of a new file before the options are applied: "VEV5", 6.0, no encryption, sizes
  // 298/12/12/3, ReservedSize 0, MaxSessionCount 1, page size and extent 0.
  static TVEVDBHeader Initial();

  void Save(std::span<uint8_t, kSize> out) const;
  static TVEVDBHeader Load(std::span<const uint8_t, kSize> in);

  bool HasStoredFunctionHeader() const { return Version >= kSFMHeaderVersion; }
};

struct TVEVFSMHeader {
  static constexpr size_t kSize = 12;
  int32_t TotalPageCount = 0;
  int32_t FreePageCount = 0;
  uint32_t State = 0;

  void Save(std::span<uint8_t, kSize> out) const;
  static TVEVFSMHeader Load(std::span<const uint8_t, kSize> in);
};

struct TVEVTLHeader {
  static constexpr size_t kSize = 12;
  uint32_t TableCount = 0;
  uint32_t State = 0;
  uint32_t StatePageCount = 0;

  void Save(std::span<uint8_t, kSize> out) const;
  static TVEVTLHeader Load(std::span<const uint8_t, kSize> in);
};

struct TVEVSFMHeader {
  static constexpr size_t kSize = 8;
  int32_t Count = 0;
  uint32_t State = 0;

  void Save(std::span<uint8_t, kSize> out) const;
  static TVEVSFMHeader Load(std::span<const uint8_t, kSize> in);
};

// The offsets of every area, computed from where the header stands and what it says.
struct TVEVDBLayout {
  int64_t OffsetToDBHeader = -1;
  int64_t OffsetToFSMHeader = -1;
  int64_t OffsetToTLHeader = -1;
  int64_t OffsetToSFMHeader = -1;  // -1: the file has no stored-function header (version 5.0)
  int64_t OffsetToLockedBytes = -1;
  int64_t OffsetToFirstPage = -1;

  // Raises 10483 "Error - database header is corrupted. Offset = %d, %s" when a size the
  // offsets depend on is not the one this engine writes (header 298, fixed headers 12 and 12,
  // 3 lock bytes), when the page size is below 128 or the extent below 4, or when the reserved
  // area reaches past any possible file.
  static TVEVDBLayout Compute(const TVEVDBHeader& header, int64_t offsetToDBHeader);
};

}  // namespace vev
