/*
 * Checks ConvertValue against a table of cases, each giving a source type, the source value's
 * bytes, a target type and either the exact bytes expected or the native error code expected. The
 * helpers build byte images the way the converter reads and writes them, so results compare as raw
 * bytes. Matrix runs every case; the two other tests check the text of a failure message and that
 * a source shorter than its type fails instead of being read past its end.
 */
#include "engine/types/value_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/exception.h"
#include "engine/types/date_time.h"

namespace vev {
namespace {

using Bytes = std::vector<uint8_t>;

// The value's bytes in machine order, matching what the converter's Scalar stores.
template <typename T>
Bytes B(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// ANSI text with its terminator; Raw without.
Bytes T(std::string_view s) {
  // The zero is pushed after the characters so the bytes match a terminated bftChar or bftVarchar
  // value; Raw gives the same bytes without it.
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes Raw(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes W(std::u16string_view s, bool terminated = true) {
  // Two bytes per UTF-16 unit, plus one zero unit when terminated; the zero fill supplies that
  // unit.
  Bytes b((s.size() + (terminated ? 1 : 0)) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}
// Byte image of a date-time pair, for sources and expected results alike.
Bytes DT(int32_t date, int32_t time) { return B(TVEVDateTime{date, time}); }
Bytes Ext(long double v) {
  Bytes b(sizeof v, 0);
  std::memcpy(b.data(), &v, sizeof v);
  // Only the first 10 bytes form the bftExtended encoding; the rest of the long double is cut off.
  b.resize(10);
  return b;
}

struct Case {
  const char* what;
  TVEVBaseFieldType from;
  Bytes source;
  TVEVBaseFieldType to;
  Bytes expected;  // empty when an error is expected
  // Zero means success is expected; otherwise the native code the exception must carry.
  int error = 0;
};

// Compared with EVEVException::NativeError for the two failure kinds.
constexpr int kFailed = err::CastStepFailed.Code;
constexpr int kNot = err::CastNotConvertible.Code;
// The two stored logical values; a logical target keeps any other nonzero value as given.
constexpr uint16_t kTrue = 0xFFFF, kFalse = 0;

// Dereferences the optional, so the tests need EncodeVEVDate to accept this leap day; "text date"
// expects the same number.
const int32_t kLeapDay = *EncodeVEVDate(2024, 2, 29);

// Some expected values worked through: "text low bits" keeps 16 low bits, 70000 - 65536 = 4464;
// "date to i8" gives 300 - 256 = 44; "date to time" keeps 100000000 modulo kMSecsPerDay, 13600000;
// "double to time rounds" sends 1234.5 half to even, 1234; "15 digits" prints 0.30000000000000004
// as "0.3"; "date-time to currency" drops 1 ms because it is far below 0.0001 of a day.
std::vector<Case> Cases() {
  return {
      // Text to integers: parsed as 64 bits, narrower targets keep the low bits of any value a
      // 32-bit integer can be written as.
      {"text to int", bftVarchar, T("42"), bftSignedInt32, B<int32_t>(42)},
      {"text blanks", bftChar, T(" -7 "), bftSignedInt8, B<int8_t>(-7)},
      {"text unsigned 32", bftVarchar, T("4000000000"), bftUnsignedInt32, B<uint32_t>(4000000000u)},
      {"text -1 to u32", bftVarchar, T("-1"), bftUnsignedInt32, B<uint32_t>(0xFFFFFFFFu)},
      {"text low bits", bftVarchar, T("70000"), bftSignedInt16, B<int16_t>(4464)},
      {"text past 32 bits", bftVarchar, T("99999999999"), bftSignedInt32, {}, kFailed},
      {"text int64", bftVarchar, T("-9223372036854775808"), bftSignedInt64, B<int64_t>(INT64_MIN)},
      {"text int64 overflow", bftVarchar, T("9223372036854775808"), bftSignedInt64, {}, kFailed},
      {"text not a number", bftVarchar, T("12a"), bftSignedInt32, {}, kFailed},
      {"wide text to int", bftWideVarchar, W(u"123"), bftUnsignedInt8, B<uint8_t>(123)},
      // Text to floats: "." whatever the locale.
      {"text float", bftVarchar, T("1.5"), bftDouble, B(1.5)},
      {"text float exp", bftVarchar, T("-2.5e3"), bftSingle, B(-2500.0f)},
      {"text float comma", bftVarchar, T("1,5"), bftDouble, {}, kFailed},
      {"text extended", bftVarchar, T("0.25"), bftExtended, Ext(0.25L)},
      {"text single overflow", bftVarchar, T("1e300"), bftSingle, {}, kFailed},
      {"text currency", bftVarchar, T("1.23456"), bftCurrency, B(1.2346)},
      // Text to logical never fails.
      {"text true", bftVarchar, T("true"), bftLogical, B(kTrue)},
      {"text TRUE", bftChar, T("TRUE"), bftLogical, B(kTrue)},
      {"text 1", bftVarchar, T("1"), bftLogical, B(kTrue)},
      {"text yes", bftVarchar, T("yes"), bftLogical, B(kFalse)},
      {"text 2", bftVarchar, T("2"), bftLogical, B(kFalse)},
      // Text to dates and times.
      {"text date", bftVarchar, T("2024-02-29"), bftDate, B(kLeapDay)},
      {"text bad date", bftVarchar, T("2024-02-30"), bftDate, {}, kFailed},
      {"text time", bftVarchar, T("12:30:15"), bftTime, B<int32_t>(45015000)},
      {"text date-time", bftVarchar, T("2024-02-29 06:00"), bftDateTime, DT(kLeapDay, 21600000)},
      // Text to text and BLOBs.
      {"empty text", bftVarchar, T(""), bftChar, {}, kNot},
      {"narrowing", bftWideVarchar, W(u"Z\u00fcrich \u20ac"), bftVarchar, T("Z\xfcrich \x80")},
      {"widening", bftVarchar, T("Z\xfcrich \x80"), bftWideChar, W(u"Z\u00fcrich \u20ac")},
      {"text to memo", bftVarchar, T("ab"), bftClob, Raw("ab")},
      {"text to wide memo", bftChar, T("ab"), bftWideClob, W(u"ab", false)},
      {"wide memo to text", bftWideClob, W(u"ab", false), bftVarchar, T("ab")},
      {"wide text to memo", bftWideVarchar, W(u"ab"), bftClob, Raw("ab")},
      {"wide text to blob", bftWideVarchar, W(u"ab"), bftBlob, W(u"ab", false)},
      {"memo with zero", bftClob, Raw(std::string_view("a\0b", 3)), bftBlob,
       Raw(std::string_view("a\0b", 3))},
      {"text to bytes", bftVarchar, T("ab"), bftBytes, {}, kNot},
      // Integers: extended by the source's signedness, cut to the target.
      {"i8 to u16", bftSignedInt8, B<int8_t>(-1), bftUnsignedInt16, B<uint16_t>(0xFFFF)},
      {"u8 to i8", bftUnsignedInt8, B<uint8_t>(255), bftSignedInt8, B<int8_t>(-1)},
      {"u32 to i64", bftUnsignedInt32, B<uint32_t>(4000000000u), bftSignedInt64,
       B<int64_t>(4000000000)},
      {"i64 to i32 cut", bftSignedInt64, B<int64_t>(0x100000005), bftSignedInt32, B<int32_t>(5)},
      {"u32 to text", bftUnsignedInt32, B<uint32_t>(4000000000u), bftVarchar, T("4000000000")},
      {"i32 to text", bftSignedInt32, B<int32_t>(-5), bftChar, T("-5")},
      {"i32 to wide text", bftSignedInt32, B<int32_t>(-5), bftWideVarchar, W(u"-5")},
      {"i32 to double", bftSignedInt32, B<int32_t>(7), bftDouble, B(7.0)},
      {"i16 to currency", bftSignedInt16, B<int16_t>(-3), bftCurrency, B(-3.0)},
      {"i64 to date", bftSignedInt64, B<int64_t>(0x100000005), bftDate, B<int32_t>(5)},
      {"i32 to time", bftSignedInt32, B<int32_t>(1000), bftTime, B<int32_t>(1000)},
      {"i32 to date-time", bftSignedInt32, B<int32_t>(9), bftDateTime, DT(9, kNoTime)},
      {"int zero to logical", bftUnsignedInt8, B<uint8_t>(0), bftLogical, B(kFalse)},
      {"int to logical", bftSignedInt32, B<int32_t>(-3), bftLogical, B(kTrue)},
      {"int to blob", bftSignedInt32, B<int32_t>(1), bftBlob, {}, kNot},
      {"int to memo", bftSignedInt32, B<int32_t>(1), bftClob, {}, kNot},
      // Floats: truncated toward zero for integers.
      {"double to i8", bftDouble, B(2.7), bftSignedInt8, B<int8_t>(2)},
      {"double to u32", bftDouble, B(2.7), bftUnsignedInt32, B<uint32_t>(2)},
      {"negative double", bftDouble, B(-2.7), bftSignedInt32, B<int32_t>(-2)},
      {"3e9 to i32", bftDouble, B(3e9), bftSignedInt32, {}, kFailed},
      {"3e9 to i64", bftDouble, B(3e9), bftSignedInt64, B<int64_t>(3000000000)},
      {"3e9 to u32", bftDouble, B(3e9), bftUnsignedInt32, B<uint32_t>(3000000000u)},
      {"1e19 to i64", bftDouble, B(1e19), bftSignedInt64, {}, kFailed},
      {"single to i16", bftSingle, B(-7.9f), bftSignedInt16, B<int16_t>(-7)},
      {"extended to i32", bftExtended, Ext(123.75L), bftSignedInt32, B<int32_t>(123)},
      {"double to text", bftDouble, B(1.5), bftVarchar, T("1.5")},
      {"15 digits", bftDouble, B(0.1 + 0.2), bftVarchar, T("0.3")},
      {"double to single", bftDouble, B(0.5), bftSingle, B(0.5f)},
      {"double overflows single", bftDouble, B(1e300), bftSingle, {}, kFailed},
      {"double to date", bftDouble, B(-5.9), bftDate, B<int32_t>(-5)},
      {"double past date range", bftDouble, B(5e9), bftDate, {}, kFailed},
      {"double to time rounds", bftDouble, B(1234.5), bftTime, B<int32_t>(1234)},
      {"double to time modulo", bftDouble, B(86400001.0), bftTime, B<int32_t>(1)},
      {"single to time truncates", bftSingle, B(1234.75f), bftTime, B<int32_t>(1234)},
      {"double to date-time", bftDouble, B(693594.5), bftDateTime, DT(693594, 43200000)},
      {"date-time carries at midnight", bftDouble, B(10.0 + 0.9999999999), bftDateTime, DT(11, 0)},
      {"single date-time truncates", bftSingle, B(10.75f), bftDateTime, DT(10, 64800000)},
      {"date-time past range", bftDouble, B(1e12), bftDateTime, {}, kFailed},
      {"double to logical", bftDouble, B(0.0), bftLogical, B(kFalse)},
      {"double to memo", bftDouble, B(1.0), bftClob, {}, kNot},
      // Dates.
      {"date to text", bftDate, B<int32_t>(693594), bftVarchar, T("1899-12-30")},
      {"null date to text", bftDate, B(kNullDate), bftVarchar, {}, kNot},
      {"null date to logical", bftDate, B(kNullDate), bftLogical, B(kFalse)},
      {"date to logical", bftDate, B<int32_t>(0), bftLogical, B(kTrue)},
      {"date to double", bftDate, B<int32_t>(5), bftDouble, B(5.0)},
      {"date to i8", bftDate, B<int32_t>(300), bftSignedInt8, B<int8_t>(44)},
      {"date to time", bftDate, B<int32_t>(100000000), bftTime, B<int32_t>(13600000)},
      {"date to date-time", bftDate, B<int32_t>(700000), bftDateTime, DT(700000, kNoTime)},
      {"date to blob", bftDate, B<int32_t>(1), bftClob, {}, kNot},
      // Times.
      {"time to text", bftTime, B<int32_t>(45015000), bftVarchar, T("12:30:15")},
      {"no time to text", bftTime, B(kNoTime), bftVarchar, {}, kNot},
      {"no time to logical", bftTime, B(kNoTime), bftLogical, B(kFalse)},
      {"time to i64", bftTime, B<int32_t>(45015000), bftSignedInt64, B<int64_t>(45015000)},
      {"time to date", bftTime, B<int32_t>(12), bftDate, B<int32_t>(12)},
      {"time to date-time", bftTime, B<int32_t>(12), bftDateTime, DT(kNullDate, 12)},
      // Date-times.
      {"date-time to double", bftDateTime, DT(693594, 43200000), bftDouble, B(693594.5)},
      {"date-time without time", bftDateTime, DT(7, kNoTime), bftDouble, B(7.0)},
      {"null date-time to double", bftDateTime, DT(kNullDate, 0), bftDouble, B(0.0)},
      {"date-time to currency", bftDateTime, DT(693594, 1), bftCurrency, B(693594.0)},
      {"date-time to text", bftDateTime, DT(693594, 43200000), bftVarchar,
       T("1899-12-30 12:00:00")},
      {"empty date-time to text", bftDateTime, DT(kNullDate, kNoTime), bftVarchar, {}, kNot},
      {"empty date-time to logical", bftDateTime, DT(kNullDate, kNoTime), bftLogical, B(kFalse)},
      {"date-time to logical", bftDateTime, DT(kNullDate, 0), bftLogical, B(kTrue)},
      {"date-time to i16", bftDateTime, DT(70000, 5), bftSignedInt16, B<int16_t>(4464)},
      {"date-time to date", bftDateTime, DT(70000, 5), bftDate, B<int32_t>(70000)},
      {"date-time to time", bftDateTime, DT(70000, 5), bftTime, B<int32_t>(5)},
      // Logicals.
      {"true to text", bftLogical, B(kTrue), bftVarchar, T("True")},
      {"false to text", bftLogical, B(kFalse), bftWideChar, W(u"False")},
      {"odd true to int", bftLogical, B<uint16_t>(7), bftSignedInt32, B<int32_t>(1)},
      {"true to double", bftLogical, B(kTrue), bftDouble, B(1.0)},
      {"logical keeps its value", bftLogical, B<uint16_t>(7), bftLogical, B<uint16_t>(7)},
      {"logical to currency", bftLogical, B(kTrue), bftCurrency, {}, kNot},
      {"logical to date", bftLogical, B(kTrue), bftDate, {}, kNot},
      // Currency.
      {"currency to text", bftCurrency, B(12.5), bftVarchar, T("12.5")},
      {"whole currency to text", bftCurrency, B(3.0), bftVarchar, T("3")},
      {"currency rounds to 4", bftCurrency, B(-1.23456), bftVarchar, T("-1.2346")},
      {"currency to int", bftCurrency, B(12.9), bftSignedInt32, B<int32_t>(12)},
      {"currency to double", bftCurrency, B(12.9), bftDouble, B(12.9)},
      {"currency to logical", bftCurrency, B(0.0), bftLogical, B(kFalse)},
      {"currency to date", bftCurrency, B(1.0), bftDate, {}, kNot},
      // Byte arrays convert to nothing.
      {"bytes to text", bftBytes, Raw("ab"), bftVarchar, {}, kNot},
      {"bytes to bytes", bftBytes, Raw("ab"), bftVarBytes, {}, kNot},
  };
}

// Error cases must throw EVEVException with the matching native code; a case that returns instead
// is recorded and the loop goes on. SCOPED_TRACE adds the case name to any failure in the
// iteration.
TEST(ConvertValue, Matrix) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    if (c.error != 0) {
      try {
        ConvertValue(c.source.data(), static_cast<int32_t>(c.source.size()), c.from, c.to);
        ADD_FAILURE() << "no exception";
      } catch (const EVEVException& e) {
        // e.what() is printed when the codes differ, showing which message was raised.
        EXPECT_EQ(e.NativeError(), c.error) << e.what();
      }
      continue;
    }
    const TVEVConvertedValue r =
        ConvertValue(c.source.data(), static_cast<int32_t>(c.source.size()), c.from, c.to);
    // ASSERT_EQ ends the whole test on a size mismatch, so the comparison below never reads past
    // r.Size, and later cases do not run.
    ASSERT_EQ(r.Size, static_cast<int32_t>(c.expected.size()));
    // Compares the full result, terminator included, byte for byte with the expected image.
    EXPECT_EQ(Bytes(r.Data.get(), r.Data.get() + r.Size), c.expected);
  }
}

// A double of 3e9 does not fit bftSignedInt32 and fails as a step; the message names FLOAT for
// bftDouble and INTEGER for bftSignedInt32, and what() appends the native error number.
TEST(ConvertValue, FailureNamesBothTypes) {
  const Bytes src = B(3e9);
  try {
    ConvertValue(src.data(), 8, bftDouble, bftSignedInt32);
    // Reached only when ConvertValue returns instead of throwing.
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.Message(), "Cannot cast from 'FLOAT' to 'INTEGER'");
    EXPECT_STREQ(e.what(), "Cannot cast from 'FLOAT' to 'INTEGER' - Native error: 30051");
  }
}

// Every listed type needs more than 2 bytes, so ReadScalar or the 10-byte check for bftExtended
// must raise CastStepFailed; the bftVarchar target is never reached.
TEST(ConvertValue, ShortSourceFailsInsteadOfReadingPastIt) {
  const Bytes two = B<uint16_t>(1);
  for (auto from : {bftSignedInt32, bftDouble, bftDateTime, bftExtended, bftCurrency}) {
    try {
      ConvertValue(two.data(), 2, from, bftVarchar);
      // Streams the source type's number so the type that did not fail shows in the message.
      ADD_FAILURE() << from;
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), kFailed);
    }
  }
  // Unterminated text is read up to its size.
  const Bytes digits = Raw("12");
  // No zero byte is present, so the bftChar text is read for its whole size, 2 bytes, and parses
  // as 12.
  const auto r = ConvertValue(digits.data(), 2, bftChar, bftSignedInt32);
  int32_t v;
  // Copies the 4-byte result out without assuming anything about the block's alignment.
  std::memcpy(&v, r.Data.get(), 4);
  EXPECT_EQ(v, 12);
}

}  // namespace
}  // namespace vev
