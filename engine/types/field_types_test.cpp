/*
 * Checks the type-table look-ups, the size rules and the comparison-type rules against fixed
 * expectations: first-match row order, the exception for a dataset type with no row,
 * case-insensitive SQL names, display-name round trips, buffer sizes, and the asymmetric result
 * type. Each test calls the public functions directly. Where a call must raise, the test passes a
 * throwing lambda to CodeOf and compares the code it returns with the expected engine error.
 */
#include "engine/types/field_types.h"

#include <gtest/gtest.h>

#include "engine/base/exception.h"
#include "tests/native_error.h"

namespace vev {
namespace {

// The pairs pin each base type to its first row's spelling. bftBFile and bftUnknown find no row,
// so both print the fallback "Unknown".
TEST(FieldTypes, FirstMatchingRowDecidesEveryLookup) {
  // The name printed for a base type is its first row's spelling.
  const std::pair<TVEVBaseFieldType, std::string_view> names[] = {
      {bftVarchar, "STRING"},
      {bftSignedInt32, "INTEGER"},
      {bftDouble, "FLOAT"},
      {bftClob, "MEMO"},
      {bftSignedInt16, "SIGNEDINT16"},
      {bftBFile, "Unknown"},
      {bftUnknown, "Unknown"},
      {bftWideClob, "WIDEMEMO"},
      {bftDateTime, "DATETIME"},
      {bftUnsignedInt32, "UNSIGNEDINT32"},
      {bftBlob, "BLOB"},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(BaseFieldTypeToSQLName(type), name) << type;

  EXPECT_EQ(BaseToAdvancedFieldType(bftDouble), aftDouble);
  EXPECT_EQ(BaseToAdvancedFieldType(bftSignedInt32), aftInteger);
  EXPECT_EQ(BaseToAdvancedFieldType(bftDateTime), aftDateTime);
  EXPECT_EQ(BaseToAdvancedFieldType(bftBFile), aftUnknown);
  EXPECT_EQ(AdvancedToBaseFieldType(aftAutoIncWord), bftUnsignedInt16);
  EXPECT_EQ(AdvancedToBaseFieldType(aftTimeStamp), bftDateTime);
  EXPECT_EQ(AdvancedToBaseFieldType(aftFormattedMemo), bftClob);
  EXPECT_EQ(AdvancedToBaseFieldType(aftUnknown), bftUnknown);
  EXPECT_EQ(AdvancedFieldTypeToSQLName(aftChar), "CHAR");
  EXPECT_EQ(AdvancedFieldTypeToSQLName(aftMemo), "MEMO");
  EXPECT_EQ(AdvancedFieldTypeToSQLName(aftUnknown), "Unknown");
  // Several dataset types share one declared type: ftGuid reads as aftChar and ftTypedBinary as
  // aftBlob.
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftWideString), aftWideChar);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftGuid), aftChar);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftAutoInc), aftAutoInc);
  EXPECT_EQ(FieldTypeToAdvancedFieldType(ftTypedBinary), aftBlob);
  // The reverse direction drops the auto-increment distinction: aftAutoIncLargeint gives the plain
  // ftLargeint.
  EXPECT_EQ(AdvancedFieldTypeToFieldType(aftAutoIncLargeint), ftLargeint);
  EXPECT_EQ(AdvancedFieldTypeToFieldType(aftWideChar), ftWideString);
  EXPECT_EQ(AdvancedFieldTypeToFieldType(aftUnknown), ftUnknown);

  // Every declared type has a row.
  for (int t = aftChar; t <= kLastAdvancedFieldType; ++t)
    EXPECT_NE(AdvancedToBaseFieldType(static_cast<TVEVAdvancedFieldType>(t)), bftUnknown) << t;
}

// ftBCD has no row, so this look-up raises instead of returning aftUnknown. The message carries
// the dataset type's number, not a name.
TEST(FieldTypes, FieldTypeWithoutRowFails) {
  try {
    FieldTypeToAdvancedFieldType(ftBCD);
    // Reached only when the call returned normally.
    FAIL() << "no exception";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::FieldTypeNumberUnknown.Code);
    EXPECT_EQ(e.Message(), "Unknown DataType: '8'");
  }
}

// Names may come in any letter case and as UTF-16. Neither "INT" nor the empty string is a row
// name, so both give bftUnknown.
TEST(FieldTypes, SqlNamesMatchWithoutRegardToCase) {
  EXPECT_EQ(SQLNameToBaseFieldType("varchar2"), bftVarchar);
  EXPECT_EQ(SQLNameToBaseFieldType("Money"), bftCurrency);
  EXPECT_EQ(SQLNameToBaseFieldType("AutoIncCardinal"), bftUnsignedInt32);
  EXPECT_EQ(SQLNameToBaseFieldType(u"widememo"), bftWideClob);
  EXPECT_EQ(SQLNameToBaseFieldType("guid"), bftChar);
  EXPECT_EQ(SQLNameToBaseFieldType("INT"), bftUnknown);
  EXPECT_EQ(SQLNameToBaseFieldType(""), bftUnknown);
  // Every row's own name finds a row with its base type.
  for (const auto& row : kSQLFieldTypes)
    EXPECT_EQ(SQLNameToBaseFieldType(row.SqlName), row.BaseFieldType) << row.SqlName;
}

// Display names differ from SQL names. The loop also proves that no earlier row's name, compared
// ignoring case, shadows a later row with another type.
TEST(FieldTypes, DisplayNamesRoundTrip) {
  EXPECT_EQ(AdvancedFieldTypeToDisplayName(aftString), "Varchar");
  EXPECT_EQ(AdvancedFieldTypeToDisplayName(aftWideString), "WideVarchar");
  EXPECT_EQ(DisplayNameToAdvancedFieldType("blob"), aftBlob);
  EXPECT_EQ(DisplayNameToAdvancedFieldType("Nothing"), aftUnknown);
  for (const auto& row : kFieldTypeDescs)
    EXPECT_EQ(DisplayNameToAdvancedFieldType(row.Name), row.AdvancedFieldType) << row.Name;
}

TEST(FieldTypes, DataSizes) {
  struct Case {
    TVEVBaseFieldType type;
    int32_t length;
    int32_t size;
  };
  // Worked sizes: bftChar 10 gives 10+1 = 11; bftVarchar 0 gives just the terminator, 1;
  // bftWideVarchar 3 gives 2*(3+1) = 8. Fixed and BLOB types ignore the length: bftUnsignedInt8
  // with 5 gives 1, and bftBlob with 100 gives 8.
  const Case cases[] = {
      {bftChar, 10, 11},      {bftVarchar, 0, 1},       {bftWideChar, 10, 22},
      {bftWideVarchar, 3, 8}, {bftSignedInt8, 0, 1},    {bftUnsignedInt8, 5, 1},
      {bftSignedInt16, 0, 2}, {bftUnsignedInt16, 0, 2}, {bftLogical, 0, 2},
      {bftSignedInt32, 0, 4}, {bftUnsignedInt32, 0, 4}, {bftSingle, 0, 4},
      {bftDate, 0, 4},        {bftTime, 0, 4},          {bftSignedInt64, 0, 8},
      {bftDouble, 0, 8},      {bftDateTime, 0, 8},      {bftBlob, 100, 8},
      {bftClob, 0, 8},        {bftWideClob, 0, 8},      {bftCurrency, 0, 8},
      {bftExtended, 0, 10},   {bftBytes, 16, 16},       {bftVarBytes, 7, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDataSize(c.type, c.length), c.size) << c.type;
  // Varchar and BLOB values live out of row, so a varchar of 100 takes 6 bytes on disk, while
  // bftChar 100 stays inline at 101.
  EXPECT_EQ(GetDiskDataSize(bftVarchar, 100), 6);
  EXPECT_EQ(GetDiskDataSize(bftWideClob, 0), 6);
  EXPECT_EQ(GetDiskDataSize(bftChar, 100), 101);

  // 26 and 255 lie past bftBFile, so they test numbers outside the enumeration.
  for (int bad : {int{bftUnknown}, int{bftBFile}, 26, 255})
    EXPECT_EQ(CodeOf([&] { GetDataSize(static_cast<TVEVBaseFieldType>(bad), 1); }),
              err::DataTypeUnknown.Code)
        << bad;
  // 2 * (length + 1) past 32 bits.
  EXPECT_EQ(CodeOf([] { GetDataSize(bftWideChar, 0x40000000); }), err::DataTypeUnknown.Code);
  // 2*(0x3FFFFFFE+1) = 0x7FFFFFFE still fits in a signed 32-bit size, whereas 0x40000000 would
  // need 0x80000002.
  EXPECT_EQ(GetDataSize(bftWideChar, 0x3FFFFFFE), 0x7FFFFFFE);
}

TEST(FieldTypes, ResultTypeIsAsymmetric) {
  struct Case {
    TVEVBaseFieldType left, right, result;
  };
  // Signed/unsigned mixes widen to a signed type that holds both (Int8 with UInt8 gives Int16;
  // Int32 with UInt32 gives Int64). Order matters, though: SignedInt8 against UnsignedInt16 gives
  // UnsignedInt16, while the reverse gives SignedInt32. Date with time gives DateTime either way.
  // DateTime with Date gives Date. Logical and Currency never combine.
  const Case cases[] = {
      {bftSignedInt8, bftUnsignedInt8, bftSignedInt16},
      {bftUnsignedInt8, bftSignedInt8, bftSignedInt16},
      {bftUnsignedInt32, bftSignedInt8, bftSignedInt64},
      {bftSignedInt32, bftUnsignedInt32, bftSignedInt64},
      {bftUnsignedInt16, bftSignedInt8, bftSignedInt32},
      {bftSignedInt8, bftUnsignedInt16, bftUnsignedInt16},
      {bftChar, bftWideVarchar, bftWideVarchar},
      {bftWideVarchar, bftClob, bftChar},
      {bftClob, bftVarchar, bftVarchar},
      {bftWideClob, bftVarchar, bftWideVarchar},
      {bftClob, bftSignedInt8, bftUnknown},
      {bftDate, bftTime, bftDateTime},
      {bftTime, bftDate, bftDateTime},
      {bftDateTime, bftDate, bftDate},
      {bftDate, bftDateTime, bftDate},
      {bftLogical, bftCurrency, bftUnknown},
      {bftCurrency, bftLogical, bftUnknown},
      {bftLogical, bftSignedInt8, bftSignedInt8},
      {bftSingle, bftDouble, bftDouble},
      {bftSignedInt64, bftCurrency, bftCurrency},
      {bftVarchar, bftDate, bftDate},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetResultDataType(c.left, c.right), c.result) << c.left << " " << c.right;
  // Every base type, on either side, is incompatible with BLOB, bytes, BFile and unknown,
  // including when two of these meet each other.
  for (int t = 0; t <= kLastBaseFieldType; ++t) {
    for (auto none : {bftBlob, bftBytes, bftVarBytes, bftBFile, bftUnknown}) {
      EXPECT_EQ(GetResultDataType(static_cast<TVEVBaseFieldType>(t), none), bftUnknown);
      EXPECT_EQ(GetResultDataType(none, static_cast<TVEVBaseFieldType>(t)), bftUnknown);
    }
  }
  // A number far outside the enumeration also gives bftUnknown.
  EXPECT_EQ(GetResultDataType(static_cast<TVEVBaseFieldType>(200), bftChar), bftUnknown);
}

}  // namespace
}  // namespace vev
