// Index keys: their byte format and their order.
//
// A key is KeySize bytes: one part per index column, in column order, without padding. A part is
// a flag byte followed by Size - 1 data bytes:
//
//   BYTES    | CONTENT
//   1        | 1 if the field is NULL, 0 otherwise (any other value counts as NULL)
//   Size - 1 | a copy of the field's in-memory value: integers little-endian, floating-point
//            | values in IEEE form (x87 extended: 10 bytes), date-times as Date then Time
//            | (signed 32-bit each), strings as zero-terminated character arrays of fixed length
//            | (8-bit text in Windows-1252, wide text in UTF-16); not interpreted when NULL
//
// Keys are never normalised: a comparison reads each part by its type, straight from the bytes.
// The engine makes keys from record buffers; this library only compares and stores them.
//
// Order (CompareKeys, result -1, 0 or 1), part by part over the leading parts compared:
//   1. Two NULLs are equal; a NULL is below every value.
//   2. Otherwise by type: integers, dates and times as signed or unsigned numbers; single,
//      double, extended and currency (a double) numerically; a date-time by Date, then Time;
//      logical as false (0) below true (anything else); text through the collation of
//      platform/collation.h, case-insensitively when the part says so. Text is compared within
//      its Size - 1 bytes: a missing terminator ends it there.
//   3. A descending part negates its result, so its NULLs sort after every value.
//   4. The first part that differs decides.
// A part of a type without an order (BLOBs, bytes, files, unknown) raises CompareTypeUnknown
// when it is compared.
//
// Invariants of a key description: parts lie one after the other (OffsetInKeyBuffer is the sum
// of the sizes before it), KeySize is the sum of their sizes, and 1 <= CompareFieldCount <=
// PartCount once a part exists. Comparison allocates nothing (wide text is copied into a buffer
// on the stack, or one kept per thread for long values).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/types/field_types.h"

namespace vev {

// One column of a key.
struct TVEVKeyPart {
  int32_t OffsetInKeyBuffer = 0;
  int32_t OffsetInRecordBuffer = 0;  // the engine's business, carried along
  int32_t FieldNo = 0;               // the engine's business, carried along
  int32_t Size = 0;                  // 1 flag byte + data bytes
  TVEVBaseFieldType DataType = bftUnknown;
  bool Descending = false;
  bool CaseInsensitive = false;
};

class TVEVBTreeKeyRef {
 public:
  // Appends a part behind the others: sets its OffsetInKeyBuffer, grows KeySize, and compares
  // every part from now on (CompareFieldCount := PartCount).
  void AddPart(const TVEVKeyPart& part);

  int32_t PartCount() const { return static_cast<int32_t>(FParts.size()); }
  int32_t KeySize() const { return FKeySize; }
  // Bytes of a leaf entry's reference: a stored record ID.
  uint16_t ReferenceSize() const { return 6; }
  int32_t CompareFieldCount() const { return FCompareFieldCount; }
  // Clamped to 1..PartCount.
  void SetCompareFieldCount(int32_t n);
  const TVEVKeyPart& Part(int32_t i) const { return FParts[static_cast<size_t>(i)]; }

  // -1, 0 or 1 over the first CompareFieldCount parts.
  int CompareKeys(const uint8_t* a, const uint8_t* b) const {
    return CompareKeys(a, b, FCompareFieldCount);
  }
  // The same over the first partCount parts; a count outside 1..PartCount compares them all.
  int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t partCount) const;

 private:
  // How a part's data bytes are read, fixed when the part is added.
  enum class TCompare : uint8_t {
    Ansi,
    Wide,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    Single,
    Double,
    Extended,
    DateTime,
    Logical,
    None,  // no order: raises when compared
  };
  static TCompare CompareKindOf(TVEVBaseFieldType type);
  // The part's order without its direction.
  static int CompareData(const TVEVKeyPart& part, TCompare kind, const uint8_t* a,
                         const uint8_t* b);

  std::vector<TVEVKeyPart> FParts;
  std::vector<TCompare> FKinds;
  int32_t FKeySize = 0;
  int32_t FCompareFieldCount = 0;
};

}  // namespace vev
