// Field types: the declared (advanced) types, the stored (base) types, and the one table that
// ties them to SQL type names and to the dataset layer's field types.
//
// Every look-up scans the 59 rows of the type table in order and takes the first row that
// matches, so the row order is part of the contract: bftDouble maps back to aftDouble through
// "FLOAT", ftWideString maps to aftWideChar, and the name printed for a base type in every engine
// message is the spelling of its first row (bftVarchar prints as "STRING", bftClob as "MEMO").
//
// Both enumerations are stored as one byte in table metadata and in serialised values; their
// numbers never change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/types/dataset_field_type.h"

namespace vev {

// The type a field was declared with.
enum TVEVAdvancedFieldType : uint8_t {
  aftUnknown = 0,
  aftChar = 1,
  aftString = 2,
  aftWideChar = 3,
  aftWideString = 4,
  aftShortint = 5,
  aftSmallint = 6,
  aftInteger = 7,
  aftLargeint = 8,
  aftByte = 9,
  aftWord = 10,
  aftCardinal = 11,
  aftAutoInc = 12,
  aftAutoIncShortint = 13,
  aftAutoIncSmallint = 14,
  aftAutoIncInteger = 15,
  aftAutoIncLargeint = 16,
  aftAutoIncByte = 17,
  aftAutoIncWord = 18,
  aftAutoIncCardinal = 19,
  aftSingle = 20,
  aftDouble = 21,
  aftExtended = 22,
  aftBoolean = 23,
  aftCurrency = 24,
  aftDate = 25,
  aftTime = 26,
  aftDateTime = 27,
  aftTimeStamp = 28,
  aftBytes = 29,
  aftVarBytes = 30,
  aftBlob = 31,
  aftGraphic = 32,
  aftMemo = 33,
  aftFormattedMemo = 34,
  aftWideMemo = 35,
};
inline constexpr int kLastAdvancedFieldType = aftWideMemo;

// How a value is laid out in memory and compared.
//
// Sizes in a record buffer or value buffer (N = declared FieldSize, characters or bytes):
//   bftChar, bftVarchar N+1 (ANSI, zero-terminated); bftWideChar, bftWideVarchar 2(N+1) (UTF-16LE,
//   zero unit); 8-bit integers 1; 16-bit integers and bftLogical 2; 32-bit integers, bftSingle,
//   bftDate, bftTime 4; bftSignedInt64, bftDouble, bftDateTime, bftCurrency and the BLOB types 8;
//   bftExtended 10 (x87 80-bit); bftBytes, bftVarBytes N. bftUnknown and bftBFile have no size.
enum TVEVBaseFieldType : uint8_t {
  bftUnknown = 0,
  bftChar = 1,
  bftWideChar = 2,
  bftVarchar = 3,
  bftWideVarchar = 4,
  bftSignedInt8 = 5,
  bftSignedInt16 = 6,
  bftSignedInt32 = 7,
  bftSignedInt64 = 8,
  bftUnsignedInt8 = 9,
  bftUnsignedInt16 = 10,
  bftUnsignedInt32 = 11,
  bftSingle = 12,
  bftDouble = 13,
  bftExtended = 14,
  bftDate = 15,
  bftTime = 16,
  bftDateTime = 17,
  bftBlob = 18,
  bftClob = 19,
  bftWideClob = 20,
  bftLogical = 21,
  bftCurrency = 22,
  bftBytes = 23,
  bftVarBytes = 24,
  bftBFile = 25,
};
inline constexpr int kLastBaseFieldType = bftBFile;

// One row of the type table.
struct TSQLFieldType {
  std::string_view SqlName;
  TVEVAdvancedFieldType AdvancedFieldType;
  TVEVBaseFieldType BaseFieldType;
  TFieldType FieldType;
};
inline constexpr int kSQLFieldTypeCount = 59;
extern const std::array<TSQLFieldType, kSQLFieldTypeCount> kSQLFieldTypes;

// One row of the display-name table.
struct TVEVFieldTypeDesc {
  std::string_view Name;
  TVEVAdvancedFieldType AdvancedFieldType;
};
inline constexpr int kFieldTypeDescCount = 35;
extern const std::array<TVEVFieldTypeDesc, kFieldTypeDescCount> kFieldTypeDescs;

// --- Type-table look-ups (first matching row wins) ---

TVEVBaseFieldType AdvancedToBaseFieldType(TVEVAdvancedFieldType type);    // bftUnknown if none
TVEVAdvancedFieldType BaseToAdvancedFieldType(TVEVBaseFieldType type);    // aftUnknown if none
std::string_view AdvancedFieldTypeToSQLName(TVEVAdvancedFieldType type);  // "Unknown" if none
std::string_view BaseFieldTypeToSQLName(TVEVBaseFieldType type);          // "Unknown" if none
// Raises "Unknown DataType: '%s'" (FieldTypeNumberUnknown, with the field type's number) when no
// row matches.
TVEVAdvancedFieldType FieldTypeToAdvancedFieldType(TFieldType type);
TFieldType AdvancedFieldTypeToFieldType(TVEVAdvancedFieldType type);  // ftUnknown if none
// Matches by the engine CRC of the upper-cased name (case-insensitive); bftUnknown if none.
TVEVBaseFieldType SQLNameToBaseFieldType(std::string_view sqlName);
// The values an integer base type holds; the 64-bit range for every other type.
void IntegerTypeRange(TVEVBaseFieldType type, int64_t& low, int64_t& high);
TVEVBaseFieldType SQLNameToBaseFieldType(std::u16string_view sqlName);

// Display names ("Varchar" for aftString, "BLOB" for aftBlob, ...). The reverse look-up ignores
// case; both give ""/aftUnknown when nothing matches.
std::string_view AdvancedFieldTypeToDisplayName(TVEVAdvancedFieldType type);
TVEVAdvancedFieldType DisplayNameToAdvancedFieldType(std::string_view name);

// --- Sizes ---

// Bytes of a value of a fixed-size scalar type (integers, floats, currency, dates, times,
// logical); 0 for every other type.
int32_t FixedDataSize(TVEVBaseFieldType type);

// Bytes a value of `type` with declared length `length` takes in a record or value buffer.
// Raises "Unknown DataType: '%s'" (DataTypeUnknown) for bftUnknown, bftBFile and numbers above
// bftBFile, and for a wide length whose size overflows 32 bits.
int32_t GetDataSize(TVEVBaseFieldType type, int32_t length);
// Bytes the field takes in the record layout stored in the file: 6 (a record identifier of the
// out-of-row data) for the varchar and BLOB types, GetDataSize otherwise.
int32_t GetDiskDataSize(TVEVBaseFieldType type, int32_t length);

// The common type in which a left value of `left` and a right value of `right` are compared;
// bftUnknown means incompatible. Not symmetric.
TVEVBaseFieldType GetResultDataType(TVEVBaseFieldType left, TVEVBaseFieldType right);

// --- Type classes ---

constexpr bool IsBLOBFieldType(TVEVBaseFieldType t) {
  return t == bftBlob || t == bftClob || t == bftWideClob;
}
constexpr bool IsVarcharFieldType(TVEVBaseFieldType t) {
  return t == bftVarchar || t == bftWideVarchar;
}
constexpr bool IsStringFieldType(TVEVBaseFieldType t) {
  return t == bftChar || t == bftWideChar || t == bftVarchar || t == bftWideVarchar ||
         t == bftClob || t == bftWideClob;
}
constexpr bool IsWideStringFieldType(TVEVBaseFieldType t) {
  return t == bftWideChar || t == bftWideVarchar || t == bftWideClob;
}
// ANSI-class text: the string types that are not wide.
constexpr bool IsAnsiStringFieldType(TVEVBaseFieldType t) {
  return t == bftChar || t == bftVarchar || t == bftClob;
}
constexpr bool IsNumericFieldType(TVEVBaseFieldType t) {
  return (t >= bftSignedInt8 && t <= bftExtended) || t == bftCurrency;
}
constexpr bool IsIntegerFieldType(TVEVBaseFieldType t) {
  return t >= bftSignedInt8 && t <= bftUnsignedInt32;
}
constexpr bool IsFloatFieldType(TVEVBaseFieldType t) {
  return t == bftSingle || t == bftDouble || t == bftExtended;
}
constexpr bool IsDateTimeFieldType(TVEVBaseFieldType t) {
  return t == bftDate || t == bftTime || t == bftDateTime;
}
constexpr bool IsAutoIncFieldType(TVEVAdvancedFieldType t) {
  return t >= aftAutoInc && t <= aftAutoIncCardinal;
}
constexpr bool IsBLOBAdvancedFieldType(TVEVAdvancedFieldType t) {
  return t >= aftBlob && t <= aftWideMemo;
}
constexpr bool IsWideAdvancedFieldType(TVEVAdvancedFieldType t) {
  return t == aftWideChar || t == aftWideString || t == aftWideMemo;
}
constexpr bool IsBytesAdvancedFieldType(TVEVAdvancedFieldType t) {
  return t == aftBytes || t == aftVarBytes;
}

}  // namespace vev
