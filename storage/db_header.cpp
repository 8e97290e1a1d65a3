/*
 * Reads and writes the database header and the three fixed headers after it, field by field at
 * fixed little-endian offsets. It also turns a loaded header, plus the place where it was found,
 * into the offsets of every area. Each Save writes exactly the fields its Load reads, at the same
 * offsets. Load takes any bytes; Compute is the step that rejects sizes the layout cannot be built
 * from.
 */
#include "storage/db_header.h"

#include <bit>
#include <string>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"

namespace vev {

namespace {

// Field offsets of the database header.
constexpr size_t kSignatureAt = 0;
constexpr size_t kVersionAt = 4;
constexpr size_t kPageSizeAt = 12;
constexpr size_t kHeaderSizeAt = 14;
constexpr size_t kExtentPageCountAt = 16;
constexpr size_t kMaxSessionCountAt = 18;
constexpr size_t kReservedSizeAt = 22;
constexpr size_t kCryptoHeaderAt = 26;
constexpr size_t kFSMHeaderSizeAt = 294;
constexpr size_t kTLHeaderSizeAt = 295;
constexpr size_t kLockedBytesCountAt = 296;
constexpr size_t kUnicodeNamesAt = 297;
// Ties the crypto header's size to the one-byte fields after it: 26 + 268 = 294. A change in the
// crypto header's size then stops the build instead of silently shifting the last four fields.
static_assert(kCryptoHeaderAt + TVEVCryptoHeader::kSize == kFSMHeaderSizeAt);

}  // namespace

const TVEVSignature& DatabaseSignature() {
  // The first byte is filled in at run time; see the header.
  static const TVEVSignature signature = [] {
    // volatile makes the compiler read the variable back, so the first byte is computed at run
    // time rather than folded into a constant beside the other three. The static local is built
    // once, on the first call, and every later call returns the same array.
    volatile uint8_t first = 0;
    first = first + 0x56;
    return TVEVSignature{first, 0x45, 0x56, 0x35};
  }();
  return signature;
}

// PageSize and ExtentPageCount stay 0 here, below the 128 and 4 that Compute demands, so a layout
// can only be computed once the options have set them.
TVEVDBHeader TVEVDBHeader::Initial() {
  TVEVDBHeader h;
  h.Signature = DatabaseSignature();
  h.Version = kDBVersion;
  h.HeaderSize = kSize;
  h.MaxSessionCount = 1;
  h.ReservedSize = 0;
  h.FSMHeaderSize = TVEVFSMHeader::kSize;
  h.TLHeaderSize = TVEVTLHeader::kSize;
  h.LockedBytesCount = 3;
  return h;
}

void TVEVDBHeader::Save(std::span<uint8_t, kSize> out) const {
  uint8_t* p = out.data();
  for (size_t i = 0; i < 4; ++i) p[kSignatureAt + i] = Signature[i];
  // The version's eight bytes are its bit pattern, least significant byte first; Load reverses
  // this with bit_cast, so the same double comes back exactly.
  PutLE64(p + kVersionAt, std::bit_cast<uint64_t>(Version));
  PutLE16(p + kPageSizeAt, PageSize);
  PutLE16(p + kHeaderSizeAt, HeaderSize);
  PutLE16(p + kExtentPageCountAt, ExtentPageCount);
  PutLE32(p + kMaxSessionCountAt, MaxSessionCount);
  PutLE32(p + kReservedSizeAt, ReservedSize);
  CryptoHeader.Save(out.subspan<kCryptoHeaderAt, TVEVCryptoHeader::kSize>());
  p[kFSMHeaderSizeAt] = FSMHeaderSize;
  p[kTLHeaderSizeAt] = TLHeaderSize;
  p[kLockedBytesCountAt] = LockedBytesCount;
  p[kUnicodeNamesAt] = UnicodeNames;
}

TVEVDBHeader TVEVDBHeader::Load(std::span<const uint8_t, kSize> in) {
  const uint8_t* p = in.data();
  TVEVDBHeader h;
  for (size_t i = 0; i < 4; ++i) h.Signature[i] = p[kSignatureAt + i];
  h.Version = std::bit_cast<double>(GetLE64(p + kVersionAt));
  h.PageSize = GetLE16(p + kPageSizeAt);
  h.HeaderSize = GetLE16(p + kHeaderSizeAt);
  h.ExtentPageCount = GetLE16(p + kExtentPageCountAt);
  h.MaxSessionCount = GetLE32(p + kMaxSessionCountAt);
  h.ReservedSize = GetLE32(p + kReservedSizeAt);
  h.CryptoHeader = TVEVCryptoHeader::Load(in.subspan<kCryptoHeaderAt, TVEVCryptoHeader::kSize>());
  h.FSMHeaderSize = p[kFSMHeaderSizeAt];
  h.TLHeaderSize = p[kTLHeaderSizeAt];
  h.LockedBytesCount = p[kLockedBytesCountAt];
  h.UnicodeNames = p[kUnicodeNamesAt];
  return h;
}

void TVEVFSMHeader::Save(std::span<uint8_t, kSize> out) const {
  // A signed count is stored as its 32-bit two's-complement pattern, and Load casts it back, so
  // negative counts return unchanged.
  PutLE32(out.data() + 0, static_cast<uint32_t>(TotalPageCount));
  PutLE32(out.data() + 4, static_cast<uint32_t>(FreePageCount));
  PutLE32(out.data() + 8, State);
}

TVEVFSMHeader TVEVFSMHeader::Load(std::span<const uint8_t, kSize> in) {
  return {static_cast<int32_t>(GetLE32(in.data())), static_cast<int32_t>(GetLE32(in.data() + 4)),
          GetLE32(in.data() + 8)};
}

void TVEVTLHeader::Save(std::span<uint8_t, kSize> out) const {
  PutLE32(out.data() + 0, TableCount);
  PutLE32(out.data() + 4, State);
  PutLE32(out.data() + 8, StatePageCount);
}

TVEVTLHeader TVEVTLHeader::Load(std::span<const uint8_t, kSize> in) {
  return {GetLE32(in.data()), GetLE32(in.data() + 4), GetLE32(in.data() + 8)};
}

void TVEVSFMHeader::Save(std::span<uint8_t, kSize> out) const {
  PutLE32(out.data() + 0, static_cast<uint32_t>(Count));
  PutLE32(out.data() + 4, State);
}

TVEVSFMHeader TVEVSFMHeader::Load(std::span<const uint8_t, kSize> in) {
  return {static_cast<int32_t>(GetLE32(in.data())), GetLE32(in.data() + 4)};
}

// The lambda reports the field's absolute file offset. For example, a header found at 5000 with
// PageSize 64 raises with offset 5000 + 12 = 5012.
TVEVDBLayout TVEVDBLayout::Compute(const TVEVDBHeader& header, int64_t offsetToDBHeader) {
  auto corrupted = [&](size_t fieldAt, const std::string& detail) {
    return EVEVException(err::DatabaseHeaderCorrupted,
                         {offsetToDBHeader + static_cast<int64_t>(fieldAt), detail});
  };
  // The stored sizes decide the offsets. Smaller ones than this engine writes would make the
  // fixed headers overlap; larger ones are followed as stored.
  if (header.HeaderSize < TVEVDBHeader::kSize)
    throw corrupted(kHeaderSizeAt, "HeaderSize = " + std::to_string(header.HeaderSize));
  if (header.FSMHeaderSize < TVEVFSMHeader::kSize)
    throw corrupted(kFSMHeaderSizeAt, "FSMHeaderSize = " + std::to_string(header.FSMHeaderSize));
  if (header.TLHeaderSize < TVEVTLHeader::kSize)
    throw corrupted(kTLHeaderSizeAt, "TLHeaderSize = " + std::to_string(header.TLHeaderSize));
  if (header.LockedBytesCount < 3)
    throw corrupted(kLockedBytesCountAt,
                    "LockedBytesCount = " + std::to_string(header.LockedBytesCount));
  if (header.PageSize < 128)
    throw corrupted(kPageSizeAt, "PageSize = " + std::to_string(header.PageSize));
  if (header.ExtentPageCount < 4)
    throw corrupted(kExtentPageCountAt,
                    "ExtentPageCount = " + std::to_string(header.ExtentPageCount));
  // A negative start offset is reported at offset 0, since no field position can be added to it.
  if (offsetToDBHeader < 0) throw corrupted(0, "negative header offset");

  TVEVDBLayout l;
  l.OffsetToDBHeader = offsetToDBHeader;
  l.OffsetToFSMHeader = l.OffsetToDBHeader + header.HeaderSize;
  l.OffsetToTLHeader = l.OffsetToFSMHeader + header.FSMHeaderSize;
  // For version 6.0 with the stored sizes at 0: FSM at 298, TL at 310, SFM at 322, lock bytes at
  // 330, and the first page at 333 when ReservedSize is 0.
  if (header.HasStoredFunctionHeader()) {
    l.OffsetToSFMHeader = l.OffsetToTLHeader + header.TLHeaderSize;
    l.OffsetToLockedBytes = l.OffsetToSFMHeader + static_cast<int64_t>(TVEVSFMHeader::kSize);
  } else {
    // For version 5.0 there is no SFM header, so the lock bytes follow the table list header
    // directly: at 322 for a header at 0, with the first page at 325.
    l.OffsetToSFMHeader = -1;
    l.OffsetToLockedBytes = l.OffsetToTLHeader + header.TLHeaderSize;
  }
  // ReservedSize is at most 2^32 - 1, so none of these sums can overflow.
  l.OffsetToFirstPage =
      l.OffsetToLockedBytes + header.LockedBytesCount + static_cast<int64_t>(header.ReservedSize);
  return l;
}

}  // namespace vev
