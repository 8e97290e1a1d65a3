/*
 * Holds the tables that relate SQL type names, advanced types, base types and field types, and
 * answers lookups among them. Most lookups scan a table and return the first matching row, so the
 * row order decides which name or type each value maps back to. Lookups by SQL name compare
 * checksums that are computed once from the table names. Also gives each base type's data size in
 * memory and on disk, the result type of combining two base types, and the value range of each
 * integer type.
 */
#include "engine/types/field_types.h"

#include <limits>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "platform/text.h"

namespace vev {

// Every row links one SQL name to an advanced type, a base type and a field type, and each lookup
// returns the first row that matches. So FieldTypeToAdvancedFieldType(ftWideString) gives
// aftWideChar (the WIDECHAR row comes before WIDESTRING), and ftGuid gives aftChar, yet aftChar
// maps back to ftFixedChar. The four BLOB rows let several field types map to aftBlob, which maps
// back only to ftBlob.
const std::array<TSQLFieldType, kSQLFieldTypeCount> kSQLFieldTypes = {{
    {"CHAR", aftChar, bftChar, ftFixedChar},
    {"FIXEDCHAR", aftChar, bftChar, ftFixedChar},
    {"STRING", aftString, bftVarchar, ftString},
    {"VARCHAR", aftString, bftVarchar, ftString},
    {"VARCHAR2", aftString, bftVarchar, ftString},
    {"WIDECHAR", aftWideChar, bftWideChar, ftWideString},
    {"FIXEDWIDECHAR", aftWideChar, bftWideChar, ftFixedWideChar},
    {"WIDESTRING", aftWideString, bftWideVarchar, ftWideString},
    {"WIDEVARCHAR", aftWideString, bftWideVarchar, ftWideString},
    {"SIGNEDINT16", aftSmallint, bftSignedInt16, ftSmallint},
    {"SMALLINT", aftSmallint, bftSignedInt16, ftSmallint},
    {"INTEGER", aftInteger, bftSignedInt32, ftInteger},
    {"SIGNEDINT32", aftInteger, bftSignedInt32, ftInteger},
    {"SIGNEDINT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"LARGEINT", aftLargeint, bftSignedInt64, ftLargeint},
    {"INT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"UNSIGNEDINT16", aftWord, bftUnsignedInt16, ftWord},
    {"WORD", aftWord, bftUnsignedInt16, ftWord},
    {"SIGNEDINT8", aftShortint, bftSignedInt8, ftShortint},
    {"SHORTINT", aftShortint, bftSignedInt8, ftShortint},
    {"UNSIGNEDINT8", aftByte, bftUnsignedInt8, ftByte},
    {"BYTE", aftByte, bftUnsignedInt8, ftByte},
    {"UNSIGNEDINT32", aftCardinal, bftUnsignedInt32, ftLongWord},
    {"CARDINAL", aftCardinal, bftUnsignedInt32, ftLongWord},
    {"AUTOINC", aftAutoInc, bftSignedInt32, ftAutoInc},
    {"AUTOINCSHORTINT", aftAutoIncShortint, bftSignedInt8, ftAutoInc},
    {"AUTOINCSMALLINT", aftAutoIncSmallint, bftSignedInt16, ftAutoInc},
    {"AUTOINCINTEGER", aftAutoIncInteger, bftSignedInt32, ftAutoInc},
    {"AUTOINCLARGEINT", aftAutoIncLargeint, bftSignedInt64, ftLargeint},
    {"AUTOINCBYTE", aftAutoIncByte, bftUnsignedInt8, ftAutoInc},
    {"AUTOINCWORD", aftAutoIncWord, bftUnsignedInt16, ftAutoInc},
    {"AUTOINCCARDINAL", aftAutoIncCardinal, bftUnsignedInt32, ftAutoInc},
    {"FLOAT", aftDouble, bftDouble, ftFloat},
    {"SINGLE", aftSingle, bftSingle, ftFloat},
    {"DOUBLE", aftDouble, bftDouble, ftFloat},
    {"EXTENDED", aftExtended, bftExtended, ftFloat},
    {"LOGICAL", aftBoolean, bftLogical, ftBoolean},
    {"BOOLEAN", aftBoolean, bftLogical, ftBoolean},
    {"BOOL", aftBoolean, bftLogical, ftBoolean},
    {"BIT", aftBoolean, bftLogical, ftBoolean},
    {"CURRENCY", aftCurrency, bftCurrency, ftCurrency},
    {"MONEY", aftCurrency, bftCurrency, ftCurrency},
    {"DATE", aftDate, bftDate, ftDate},
    {"TIME", aftTime, bftTime, ftTime},
    {"DATETIME", aftDateTime, bftDateTime, ftDateTime},
    {"TIMESTAMP", aftTimeStamp, bftDateTime, ftTimeStamp},
    {"BLOB", aftBlob, bftBlob, ftBlob},
    {"BLOB", aftBlob, bftBlob, ftParadoxOle},
    {"BLOB", aftBlob, bftBlob, ftTypedBinary},
    {"BLOB", aftBlob, bftBlob, ftDBaseOle},
    {"GRAPHIC", aftGraphic, bftBlob, ftGraphic},
    {"MEMO", aftMemo, bftClob, ftMemo},
    {"CLOB", aftMemo, bftClob, ftMemo},
    {"FORMATTEDMEMO", aftFormattedMemo, bftClob, ftFmtMemo},
    {"WIDEMEMO", aftWideMemo, bftWideClob, ftWideMemo},
    {"WIDECLOB", aftWideMemo, bftWideClob, ftWideMemo},
    {"GUID", aftChar, bftChar, ftGuid},
    {"BYTES", aftBytes, bftBytes, ftBytes},
    {"VARBYTES", aftVarBytes, bftVarBytes, ftVarBytes},
}};

// Each advanced type appears once here, so a display name maps to exactly one type and back.
const std::array<TVEVFieldTypeDesc, kFieldTypeDescCount> kFieldTypeDescs = {{
    {"Char", aftChar},
    {"Varchar", aftString},
    {"WideChar", aftWideChar},
    {"WideVarchar", aftWideString},
    {"ShortInt", aftShortint},
    {"SmallInt", aftSmallint},
    {"Integer", aftInteger},
    {"LargeInt", aftLargeint},
    {"Byte", aftByte},
    {"Word", aftWord},
    {"Cardinal", aftCardinal},
    {"AutoInc", aftAutoInc},
    {"AutoIncShortInt", aftAutoIncShortint},
    {"AutoIncSmallInt", aftAutoIncSmallint},
    {"AutoIncInteger", aftAutoIncInteger},
    {"AutoIncLargeInt", aftAutoIncLargeint},
    {"AutoIncByte", aftAutoIncByte},
    {"AutoIncWord", aftAutoIncWord},
    {"AutoIncCardinal", aftAutoIncCardinal},
    {"Single", aftSingle},
    {"Double", aftDouble},
    {"Extended", aftExtended},
    {"Boolean", aftBoolean},
    {"Currency", aftCurrency},
    {"Date", aftDate},
    {"Time", aftTime},
    {"DateTime", aftDateTime},
    {"TimeStamp", aftTimeStamp},
    {"Memo", aftMemo},
    {"WideMemo", aftWideMemo},
    {"FormattedMemo", aftFormattedMemo},
    {"BLOB", aftBlob},
    {"Graphic", aftGraphic},
    {"Bytes", aftBytes},
    {"VarBytes", aftVarBytes},
}};

namespace {

// Returned by the SQL name lookups for types that no row lists.
constexpr std::string_view kUnknownName = "Unknown";

// Checksums of the upper-cased SQL names, computed once on first use (the names are ASCII).
const std::array<uint32_t, kSQLFieldTypeCount>& SqlNameChecksums() {
  // A function-local static, so the language guarantees it is built once, even with several
  // threads calling.
  static const std::array<uint32_t, kSQLFieldTypeCount> sums = [] {
    std::array<uint32_t, kSQLFieldTypeCount> r{};
    // Lookups compare these sums, not the strings, so the table order of sums must match
    // kSQLFieldTypes.
    for (int i = 0; i < kSQLFieldTypeCount; ++i) r[i] = NameChecksumUtf8(kSQLFieldTypes[i].SqlName);
    return r;
  }();
  return sums;
}

// Short aliases that keep each row of the matrix below readable.
constexpr TVEVBaseFieldType U = bftUnknown, Ch = bftChar, WCh = bftWideChar, VC = bftVarchar,
                            WVC = bftWideVarchar, I8 = bftSignedInt8, I16 = bftSignedInt16,
                            I32 = bftSignedInt32, I64 = bftSignedInt64, U8 = bftUnsignedInt8,
                            U16 = bftUnsignedInt16, U32 = bftUnsignedInt32, Sg = bftSingle,
                            Db = bftDouble, Ex = bftExtended, Dt = bftDate, Tm = bftTime,
                            DT = bftDateTime, Cl = bftClob, WCl = bftWideClob, Lg = bftLogical,
                            Cu = bftCurrency;

// Indexed as [left][right] by base type value. The first row and the first column are all
// bftUnknown, and bftUnknown anywhere in the matrix means the two types cannot be combined.
constexpr TVEVBaseFieldType kResultType[kLastBaseFieldType + 1][kLastBaseFieldType + 1] = {
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},
    {U,  Ch, WCh, VC, WVC, Ch, Ch, Ch,  Ch, Ch, Ch, Ch, Ch,
     Ch, Ch, Dt,  Tm, DT,  U,  Ch, WCh, Ch, Ch, U,  U,  U},
    {U,   WCh, WCh, WCh, WVC, WCh, WCh, WCh, WCh, WCh, WCh, WCh, WCh,
     WCh, WCh, Dt,  Tm,  DT,  U,   Ch,  WCh, WCh, WCh, U,   U,   U},
    {U,  VC, WCh, VC, WVC, VC, VC, VC,  VC, VC, VC, VC, VC,
     VC, VC, Dt,  Tm, DT,  U,  Ch, WCh, VC, VC, U,  U,  U},
    {U,   WVC, WVC, WVC, WVC, WVC, WVC, WVC, WVC, WVC, WVC, WVC, WVC,
     WVC, WVC, Dt,  Tm,  DT,  U,   Ch,  WCh, WVC, WVC, U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I8, I16, I32, I64, I16, U16, U32, Sg,
     Db, Ex, Dt,  Tm, DT,  U,  U,   U,   I8,  Cu,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I16, I16, I32, I64, I16, U16, U32, Sg,
     Db, Ex, Dt,  Tm, DT,  U,   U,   U,   I16, Cu,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I32, I32, I32, I64, I32, I32, I64, Sg,
     Db, Ex, Dt,  Tm, DT,  U,   U,   U,   I32, Cu,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I64, I64, I64, I64, I64, I64, I64, Sg,
     Db, Ex, Dt,  Tm, DT,  U,   U,   U,   I64, Cu,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I16, I16, I32, I64, U8, U16, U32, Sg,
     Db, Ex, Dt,  Tm, DT,  U,   U,   U,   U8,  Cu, U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I32, I32, I32, I64, U16, U16, U32, Sg,
     Db, Ex, Dt,  Tm, DT,  U,   U,   U,   U16, Cu,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I64, I64, I64, I64, U32, U32, U32, Sg,
     Db, Ex, Dt,  Tm, DT,  U,   U,   U,   U32, Cu,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, Sg, Sg, Sg, Sg, Sg, Sg, Sg, Sg,
     Db, Ex, Dt,  Tm, DT,  U,  U,  U,  Sg, Cu, U,  U,  U},
    {U,  Ch, WCh, VC, WVC, Db, Db, Db, Db, Db, Db, Db, Db,
     Db, Ex, Dt,  Tm, DT,  U,  U,  U,  Db, Cu, U,  U,  U},
    {U,  Ch, WCh, VC, WVC, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex,
     Ex, Ex, Dt,  Tm, DT,  U,  U,  U,  Ex, Cu, U,  U,  U},
    {U, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, Dt, DT, Dt, U, U, U, U, U, U, U, U},
    {U, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, Tm, DT, Tm, Tm, U, U, U, U, U, U, U, U},
    {U, DT, DT, DT, DT, DT, DT, DT, DT, DT, DT, DT, DT, DT, DT, Dt, Tm, DT, U, U, U, U, U, U, U, U},
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},
    {U, Ch, WCh, VC, WVC, U, U, U, U, U, U, U, U, U, U, U, U, U, U, Cl, WCl, U, U, U, U, U},
    {U, WCh, WCh, WVC, WVC, U, U, U, U, U, U, U, U, U, U, U, U, U, U, WCl, WCl, U, U, U, U, U},
    {U,  Ch, WCh, VC, WVC, I8, I16, I32, I64, U8, U16, U32, Sg,
     Db, Ex, U,   U,  U,   U,  U,   U,   Lg,  U,  U,   U,   U},
    {U,  Ch, WCh, VC, WVC, I8, I16, I32, I64, U8, U16, U32, Sg,
     Db, Ex, U,   U,  U,   U,  U,   U,   U,   Cu, U,   U,   U},
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},
    {U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U},
};

}  // namespace

// For example, aftAutoInc gives bftSignedInt32 and aftGraphic gives bftBlob.
TVEVBaseFieldType AdvancedToBaseFieldType(TVEVAdvancedFieldType type) {
  for (const auto& row : kSQLFieldTypes)
    if (row.AdvancedFieldType == type) return row.BaseFieldType;
  return bftUnknown;
}

// For example, bftVarchar gives aftString through the STRING row, and bftClob gives aftMemo.
TVEVAdvancedFieldType BaseToAdvancedFieldType(TVEVBaseFieldType type) {
  for (const auto& row : kSQLFieldTypes)
    if (row.BaseFieldType == type) return row.AdvancedFieldType;
  return aftUnknown;
}

// The first row wins, so aftDouble gives "FLOAT", aftBoolean gives "LOGICAL" and aftString gives
// "STRING".
std::string_view AdvancedFieldTypeToSQLName(TVEVAdvancedFieldType type) {
  for (const auto& row : kSQLFieldTypes)
    if (row.AdvancedFieldType == type) return row.SqlName;
  return kUnknownName;
}

// For example, bftSignedInt32 gives "INTEGER" and bftClob gives "MEMO".
std::string_view BaseFieldTypeToSQLName(TVEVBaseFieldType type) {
  for (const auto& row : kSQLFieldTypes)
    if (row.BaseFieldType == type) return row.SqlName;
  return kUnknownName;
}

// Unlike the other lookups, an unknown value raises an error, and the message carries the field
// type's numeric value.
TVEVAdvancedFieldType FieldTypeToAdvancedFieldType(TFieldType type) {
  for (const auto& row : kSQLFieldTypes)
    if (row.FieldType == type) return row.AdvancedFieldType;
  throw EVEVException(err::FieldTypeNumberUnknown, {std::to_string(static_cast<int>(type))});
}

// For example, aftChar gives ftFixedChar, so a ftGuid field does not come back as ftGuid after a
// round trip.
TFieldType AdvancedFieldTypeToFieldType(TVEVAdvancedFieldType type) {
  for (const auto& row : kSQLFieldTypes)
    if (row.AdvancedFieldType == type) return row.FieldType;
  return ftUnknown;
}

// Scans the cached sums, and the first row whose sum is equal supplies the base type.
static TVEVBaseFieldType BaseTypeBySum(uint32_t sum) {
  const auto& sums = SqlNameChecksums();
  for (int i = 0; i < kSQLFieldTypeCount; ++i)
    if (sums[i] == sum) return kSQLFieldTypes[i].BaseFieldType;
  return bftUnknown;
}

TVEVBaseFieldType SQLNameToBaseFieldType(std::string_view sqlName) {
  // For example, "VARCHAR2" gives bftVarchar and "MONEY" gives bftCurrency; a name that is not
  // listed gives bftUnknown.
  return BaseTypeBySum(NameChecksumUtf8(sqlName));
}

TVEVBaseFieldType SQLNameToBaseFieldType(std::u16string_view sqlName) {
  // Both overloads agree only if NameChecksum and NameChecksumUtf8 give the same sum for the same
  // ASCII name.
  return BaseTypeBySum(NameChecksum(sqlName));
}

std::string_view AdvancedFieldTypeToDisplayName(TVEVAdvancedFieldType type) {
  for (const auto& row : kFieldTypeDescs)
    if (row.AdvancedFieldType == type) return row.Name;
  // Unknown types give an empty view here, not "Unknown" as the SQL name lookups return.
  return {};
}

TVEVAdvancedFieldType DisplayNameToAdvancedFieldType(std::string_view name) {
  for (const auto& row : kFieldTypeDescs)
    if (SameName(Utf8ToUtf16(row.Name), Utf8ToUtf16(name))) return row.AdvancedFieldType;
  return aftUnknown;
}

// Declared to return int32_t so GetDataSize can return its result, but it always raises
// DataTypeUnknown.
static int32_t UnknownSize(TVEVBaseFieldType type) {
  throw EVEVException(err::DataTypeUnknown, {BaseFieldTypeToSQLName(type)});
}

// Returns 0 for types whose size depends on a length or that have no fixed size; GetDataSize
// treats 0 as an unknown type.
int32_t FixedDataSize(TVEVBaseFieldType type) {
  switch (type) {
    case bftSignedInt8:
    case bftUnsignedInt8:
      return 1;
    case bftSignedInt16:
    case bftUnsignedInt16:
    case bftLogical:
      return 2;
    case bftSignedInt32:
    case bftUnsignedInt32:
    case bftSingle:
    case bftDate:
    case bftTime:
      return 4;
    case bftSignedInt64:
    case bftDouble:
    case bftDateTime:
    case bftCurrency:
      return 8;
    case bftExtended:
      return 10;
    default:
      return 0;
  }
}

// The length is used only by string and byte types. For example, Char(10) takes 11 bytes
// (terminator included), WideChar(10) takes 22, Bytes(16) takes 16, and a BLOB takes 8 whatever
// its length.
int32_t GetDataSize(TVEVBaseFieldType type, int32_t length) {
  switch (type) {
    case bftChar:
    case bftVarchar:
      // INT32_MAX is rejected because adding the terminator would overflow.
      if (length < 0 || length == std::numeric_limits<int32_t>::max()) return UnknownSize(type);
      return length + 1;
    case bftWideChar:
    case bftWideVarchar: {
      // The size is computed in 64 bits: length 1073741822 gives 2147483646 and passes, while
      // 1073741823 gives 2147483648 and raises an error.
      const int64_t size = 2 * (static_cast<int64_t>(length) + 1);
      if (length < 0 || size > std::numeric_limits<int32_t>::max()) return UnknownSize(type);
      return static_cast<int32_t>(size);
    }
    case bftBlob:
    case bftClob:
    case bftWideClob:
      return 8;
    case bftBytes:
    case bftVarBytes:
      // A length of 0 is allowed and gives a zero-size field, which offset and default handling
      // treat as taking no bytes.
      if (length < 0) return UnknownSize(type);
      return length;
    default:
      if (const int32_t size = FixedDataSize(type)) return size;
      return UnknownSize(type);
  }
}

int32_t GetDiskDataSize(TVEVBaseFieldType type, int32_t length) {
  // Varchar and BLOB types return 6 without checking the length; every other type takes its memory
  // size.
  if (IsVarcharFieldType(type) || IsBLOBFieldType(type)) return 6;
  return GetDataSize(type, length);
}

TVEVBaseFieldType GetResultDataType(TVEVBaseFieldType left, TVEVBaseFieldType right) {
  // Values past the last base type give bftUnknown instead of reading outside the matrix.
  if (left > kLastBaseFieldType || right > kLastBaseFieldType) return bftUnknown;
  return kResultType[left][right];
}

// Both outputs are always written; 64-bit and non-integer types get the full int64 range, and
// UINT32_MAX fits in int64.
void IntegerTypeRange(TVEVBaseFieldType type, int64_t& low, int64_t& high) {
  switch (type) {
    case bftSignedInt8:
      low = INT8_MIN, high = INT8_MAX;
      break;
    case bftSignedInt16:
      low = INT16_MIN, high = INT16_MAX;
      break;
    case bftSignedInt32:
      low = INT32_MIN, high = INT32_MAX;
      break;
    case bftUnsignedInt8:
      low = 0, high = UINT8_MAX;
      break;
    case bftUnsignedInt16:
      low = 0, high = UINT16_MAX;
      break;
    case bftUnsignedInt32:
      low = 0, high = UINT32_MAX;
      break;
    default:
      low = INT64_MIN, high = INT64_MAX;
      break;
  }
}

}  // namespace vev
