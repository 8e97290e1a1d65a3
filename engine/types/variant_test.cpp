/*
 * Exercises TVEVVariant and TVEVSQLParam through gtest: typed storage and conversion, buffer
 * ownership, Assign and Cast, platform variant values, Compare, and the serialised stream form.
 * Helpers such as Saved, Str, Int and Blob build variants, or their saved bytes, so each case
 * states only its inputs and the expected result or error code. Expected failures are checked by
 * native error code from the err namespace. The memory-manager counters check two things: owned
 * buffers go back to the allocator, and a damaged stream never allocates the size it claims. The
 * tests share no state except the process-wide memory manager.
 */
#include "engine/types/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "tests/native_error.h"

namespace vev {
namespace {

// Returns the bytes SaveToStream writes for v into a fresh in-memory stream. Two variants with
// equal Saved output have the same type, NULL flag, size and value bytes, which is what
// GoldenBytes and RoundTrip rely on.
std::vector<uint8_t> Saved(const TVEVVariant& v) {
  TVEVBytesStream s;
  v.SaveToStream(s);
  return s.Bytes();
}

// --- Typed storage and reading ---

TEST(Variant, EmptyTextLeavesNull) {
  // An untyped variant given an empty text takes bftVarchar but stays NULL. The text getters still
  // return empty strings, while the other getters raise ValueIsNull.
  TVEVVariant v;
  v.SetAsString("");
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.DataType(), bftVarchar);
  EXPECT_EQ(v.AsString(), "");
  EXPECT_EQ(v.AsWideString(), u"");
  EXPECT_EQ(CodeOf([&] { v.AsInteger(); }), err::ValueIsNull.Code);
  EXPECT_EQ(CodeOf([&] { v.AsBoolean(); }), err::ValueIsNull.Code);

  // Setting an empty wide text on a variant holding ANSI text switches it to bftWideVarchar and
  // drops "x" instead of keeping it.
  TVEVVariant w(bftChar);
  w.SetAsString("x");
  w.SetAsWideString(u"");
  EXPECT_TRUE(w.IsNull());
  EXPECT_EQ(w.DataType(), bftWideVarchar);
}

TEST(Variant, SettersKeepTheHeldType) {
  // DataSize 3 is the two characters of "42" plus the terminator, and the stored text still reads
  // back as the integer 42.
  TVEVVariant text(bftVarchar);
  text.SetAsInteger(42);
  EXPECT_EQ(text.DataType(), bftVarchar);
  EXPECT_EQ(text.AsString(), "42");
  EXPECT_EQ(text.DataSize(), 3);
  EXPECT_EQ(text.AsInteger(), 42);

  TVEVVariant untyped;
  // With no type held, the setter uses the value's own type: a 4-byte signed 32-bit integer.
  untyped.SetAsInteger(42);
  EXPECT_EQ(untyped.DataType(), bftSignedInt32);
  EXPECT_EQ(untyped.AdvDataType(), aftInteger);
  EXPECT_EQ(untyped.DataSize(), 4);

  // A failed conversion drops the old value.
  TVEVVariant date(bftDate);
  date.SetAsVEVDate(5);
  // On a bftDate variant the text must parse as a date. The failed step raises CastStepFailed and
  // leaves the variant NULL with bftDate kept.
  EXPECT_EQ(CodeOf([&] { date.SetAsString("not a date"); }), err::CastStepFailed.Code);
  EXPECT_TRUE(date.IsNull());
  EXPECT_EQ(date.DataType(), bftDate);

  // A BLOB-typed variant takes the value's own type.
  TVEVVariant memo(bftClob);
  // FIsBLOB follows every type change, so IsBlob turns false once the integer type replaces
  // bftClob.
  memo.SetAsInteger(7);
  EXPECT_EQ(memo.DataType(), bftSignedInt32);
  EXPECT_FALSE(memo.IsBlob());
}

// A second value of the same fixed type and size is written into the existing buffer, so PData
// does not change.
TEST(Variant, SameFixedTypeOverwritesInPlace) {
  TVEVVariant v;
  v.SetAsInt64(1);
  const uint8_t* buffer = v.PData();
  v.SetAsInt64(-2);
  EXPECT_EQ(v.PData(), buffer);
  EXPECT_EQ(v.AsInt64(), -2);
}

TEST(Variant, TypedAccessorsRoundTrip) {
  TVEVVariant v;
  v.SetAsShortint(-5);
  EXPECT_EQ(v.AsShortint(), -5);
  EXPECT_EQ(v.AsWord(), 0xFFFB);  // sign-extended, cut
  EXPECT_EQ(v.AsString(), "-5");
  // Clear(bftUnknown) drops the type, so the next setter stores the value's own type instead of
  // converting into the previous one.
  v.Clear(bftUnknown);
  v.SetAsCardinal(4000000000u);
  EXPECT_EQ(v.AsLongWord(), 4000000000u);
  EXPECT_EQ(v.AsInt64(), 4000000000);
  EXPECT_EQ(v.AsString(), "4000000000");
  v.Clear(bftUnknown);
  v.SetAsExtended(1.25L);
  // An extended value takes 10 bytes. 1.25 is exact in every float width, so it reads back equal
  // as long double, double and single.
  EXPECT_EQ(v.DataSize(), 10);
  EXPECT_EQ(v.AsExtended(), 1.25L);
  EXPECT_EQ(v.AsDouble(), 1.25);
  EXPECT_EQ(v.AsSingle(), 1.25f);
  v.Clear(bftUnknown);
  v.SetAsBoolean(true);
  // The raw 16-bit pattern is read directly to confirm that true is stored as 0xFFFF, not as 1.
  uint16_t raw;
  std::memcpy(&raw, v.PData(), 2);
  EXPECT_EQ(raw, 0xFFFF);
  EXPECT_TRUE(v.AsLogical());
  EXPECT_EQ(v.AsString(), "True");
  v.Clear(bftUnknown);
  v.SetAsCurrency(2.5);
  EXPECT_EQ(v.DataType(), bftCurrency);
  EXPECT_EQ(v.AsString(), "2.5");
  v.Clear(bftUnknown);
  // Two é, one t and the terminator make 4 code units, or 8 bytes. Each é is below 256, so it
  // becomes the single ANSI byte 0xE9.
  v.SetAsWideString(u"\u00e9t\u00e9");
  EXPECT_EQ(v.DataSize(), 8);
  EXPECT_EQ(v.AsString(), "\xe9t\xe9");
}

TEST(Variant, CalendarAccessors) {
  TVEVVariant v;
  // Date 693594 with 43200000 ms (half a day) reads back as TDateTime 0.5. AsDouble instead gives
  // the engine day number plus the fraction, 693594.5.
  v.SetAsVEVDateTime({693594, 43200000});
  EXPECT_EQ(v.AsTDateTime(), 0.5);
  EXPECT_EQ(v.AsDouble(), 693594.5);
  // Half a millisecond before midnight reads back as the next day, not as 00:00 of this one.
  v.SetAsTDateTime(1.0 - 0.3 / kMSecsPerDay);
  // 0.3 ms short of 1.0 rounds up to a whole millisecond, which carries into the next date,
  // 693595, with time 0.
  EXPECT_EQ(v.AsVEVDateTime(), (TVEVDateTime{693595, 0}));
  EXPECT_EQ(v.AsTDateTime(), 1.0);

  TVEVVariant d;
  // On an untyped variant SetAsTDate stores a bftDate. 2.75 keeps only its day part: day 2 is
  // engine date 693596 and reads back as 2.0.
  d.SetAsTDate(2.75);
  EXPECT_EQ(d.DataType(), bftDate);
  EXPECT_EQ(d.AsVEVDate(), 693596);
  EXPECT_EQ(d.AsTDate(), 2.0);
  TVEVVariant t;
  t.SetAsTTime(0.25);
  // A quarter of a day is 6 hours, or 21600000 ms.
  EXPECT_EQ(t.AsVEVTime(), 21600000);
  EXPECT_EQ(t.AsTTime(), 0.25);
  // Converting 1e12 days into t's held type fails as a cast step.
  EXPECT_EQ(CodeOf([&] { t.SetAsTDateTime(1e12); }), err::CastStepFailed.Code);

  TVEVVariant nullDate;
  // kNullDate is a stored value, not NULL. AsBoolean reads it as false and AsTDate as 0.0, but it
  // has no text form, so AsString raises CastNotConvertible.
  nullDate.SetAsVEVDate(kNullDate);
  EXPECT_FALSE(nullDate.AsBoolean());
  EXPECT_EQ(nullDate.AsTDate(), 0.0);
  EXPECT_EQ(CodeOf([&] { nullDate.AsString(); }), err::CastNotConvertible.Code);
}

// --- Buffers, Assign, Cast ---

TEST(Variant, AssignLinksOrCopies) {
  TVEVVariant src;
  src.SetAsString("hello");
  TVEVVariant linked;
  // Without copyDataFlag, linked points at src's buffer, so it must not be used once src is gone.
  // With the flag, copy owns a separate buffer.
  linked.Assign(&src, false);
  EXPECT_TRUE(linked.IsDataLinked());
  EXPECT_EQ(linked.PData(), src.PData());
  TVEVVariant copy;
  copy.Assign(&src, true);
  EXPECT_FALSE(copy.IsDataLinked());
  EXPECT_NE(copy.PData(), src.PData());
  EXPECT_EQ(copy.AsString(), "hello");
  EXPECT_EQ(CodeOf([&] { copy.Assign(nullptr); }), err::VariantAssignSourceNil.Code);

  // MaxStrLen cuts text to that many characters, in an owned buffer.
  TVEVVariant cut;
  cut.SetMaxStrLen(3);
  // Cutting to MaxStrLen needs new bytes, so even a linking Assign ends with an owned buffer.
  cut.Assign(&src, false);
  EXPECT_FALSE(cut.IsDataLinked());
  EXPECT_EQ(cut.AsString(), "hel");
  // Four bytes is three characters plus the terminator. The wide cut below gives 2 * (2 + 1) = 6
  // bytes.
  EXPECT_EQ(cut.DataSize(), 4);
  TVEVVariant wide;
  wide.SetAsWideString(u"abcdef");
  TVEVVariant wideCut;
  wideCut.SetMaxStrLen(2);
  wideCut.Assign(&wide, true);
  EXPECT_EQ(wideCut.AsWideString(), u"ab");
  EXPECT_EQ(wideCut.DataSize(), 6);

  // Copies are deep; moves take the buffer over.
  TVEVVariant copied(src);
  EXPECT_NE(copied.PData(), src.PData());
  const uint8_t* buffer = copied.PData();
  // The moved-to variant keeps the very same pointer, so nothing is reallocated. copied is
  // afterwards only destroyed.
  TVEVVariant moved(std::move(copied));
  EXPECT_EQ(moved.PData(), buffer);
  EXPECT_EQ(moved.AsString(), "hello");
}

TEST(Variant, CastRelabelsConvertsOrFails) {
  TVEVVariant v;
  v.SetAsString("123");
  const uint8_t* buffer = v.PData();
  // Casting between ANSI text types keeps the bytes and only relabels them, as the unchanged PData
  // shows. The cast to a numeric type then parses "123".
  v.Cast(bftChar);  // relabel only
  EXPECT_EQ(v.PData(), buffer);
  EXPECT_EQ(v.DataType(), bftChar);
  v.Cast(bftSignedInt16);
  EXPECT_EQ(v.DataType(), bftSignedInt16);
  EXPECT_EQ(v.AsSmallint(), 123);

  TVEVVariant text;
  text.SetAsString("abc");
  // Cast raises on "abc" and restores the value. SetDataType, two lines on, swallows the same
  // failure and leaves a NULL of the new type.
  EXPECT_EQ(CodeOf([&] { text.Cast(bftSignedInt32); }), err::CastStepFailed.Code);
  EXPECT_EQ(text.AsString(), "abc");  // unchanged after a failed Cast
  text.SetDataType(bftSignedInt32);   // the property fails silently
  EXPECT_TRUE(text.IsNull());
  EXPECT_EQ(text.DataType(), bftSignedInt32);

  TVEVVariant null(bftVarchar);
  // A NULL value has nothing to convert, so it takes any target type, even a text-to-date change.
  null.Cast(bftDate);
  EXPECT_TRUE(null.IsNull());
  EXPECT_EQ(null.DataType(), bftDate);
}

TEST(Variant, BufferOperations) {
  TVEVVariant v;
  const char data[] = "abc";
  // Without copy, v points at the caller's array (4 bytes with its terminator), so data must stay
  // alive until v's buffer is replaced.
  v.SetData(data, 4, bftChar, false);
  EXPECT_TRUE(v.IsDataLinked());
  EXPECT_EQ(v.PData(), reinterpret_cast<const uint8_t*>(data));
  v.SetDataSize(6);  // a linked buffer is never resized: an owned copy takes its place
  EXPECT_FALSE(v.IsDataLinked());
  EXPECT_EQ(std::memcmp(v.PData(), "abc", 4), 0);
  char out[8] = {};
  // maxSize 2 copies only "ab". out was zeroed beforehand, so the result is still terminated.
  EXPECT_TRUE(v.CopyDataToAddress(out, 2));
  EXPECT_EQ(std::string(out), "ab");
  // Size 0 makes the value NULL. After that CopyDataToAddress copies nothing and returns false,
  // even with no limit (-1).
  v.SetDataSize(0);
  EXPECT_TRUE(v.IsNull());
  EXPECT_FALSE(v.CopyDataToAddress(out, -1));

  // InternalSetBuffer adopts the buffer, so it must come from TVEVMemoryManager. The test expects
  // this fresh allocation to read as the integer 0.
  auto* owned = static_cast<uint8_t*>(TVEVMemoryManager::Instance().AllocMem(4));
  v.Clear(bftSignedInt32);
  v.InternalSetBuffer(owned, 4);
  EXPECT_FALSE(v.IsNull());
  EXPECT_EQ(v.AsInteger(), 0);
  // A null buffer clears the value but keeps bftSignedInt32.
  v.InternalSetBuffer(nullptr, 0);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.DataType(), bftSignedInt32);
}

TEST(Variant, StrLenAndWideToAnsi) {
  TVEVVariant v;
  // StrLen is -1 for an untyped NULL and for an integer. It is the character count for ANSI and
  // wide text, and DataSize for a BLOB.
  EXPECT_EQ(v.StrLen(), -1);
  v.SetAsString("abcd");
  EXPECT_EQ(v.StrLen(), 4);
  v.Clear(bftUnknown);
  v.SetAsWideString(u"ab");
  EXPECT_EQ(v.StrLen(), 2);
  v.Clear(bftUnknown);
  v.SetAsInteger(1);
  EXPECT_EQ(v.StrLen(), -1);
  // SetData replaces the integer with a 3-byte bftClob. StrLen counts all 3 bytes, even past the
  // embedded zero byte.
  v.SetData("a\0b", 3, bftClob, true);
  EXPECT_EQ(v.StrLen(), 3);

  TVEVVariant latin;
  latin.SetAsWideString(u"caf\u00e9");
  // Every code unit of "café" is below 256, so it becomes bftChar. U+0109 in the second value is
  // not, so that one stays bftWideVarchar.
  latin.ConvertWideStringToAnsiStringIfNotUnicode();
  EXPECT_EQ(latin.DataType(), bftChar);
  EXPECT_EQ(latin.AsString(), "caf\xe9");
  TVEVVariant unicode;
  unicode.SetAsWideString(u"\u0109a");
  unicode.ConvertWideStringToAnsiStringIfNotUnicode();
  EXPECT_EQ(unicode.DataType(), bftWideVarchar);
}

TEST(Variant, PlatformVariantValues) {
  TVEVVariant memo;
  memo.SetData("abc", 3, bftClob, true);
  // A CLOB with a value has no platform mapping and raises on read. Once cleared, it reads as a
  // platform NULL without that error.
  EXPECT_EQ(CodeOf([&] { memo.AsVariant(); }), err::VariantReadTypeUnsupported.Code);
  memo.Clear(bftClob);
  EXPECT_TRUE(memo.AsVariant().IsNull());

  TVEVVariant v;
  TVEVVarValue in;
  in.Kind = varArray | varByte;
  in.Bytes = {1, 2, 3};
  // A byte array maps to bftBytes and reads back as the same bytes. An emptied bftBytes variant
  // reads as varEmpty, not varNull as the CLOB above does.
  v.SetAsVariant(in);
  EXPECT_EQ(v.DataType(), bftBytes);
  EXPECT_EQ(v.AsVariant().Bytes, in.Bytes);
  v.Clear(bftBytes);
  EXPECT_TRUE(v.AsVariant().IsEmpty());

  TVEVVarValue word;
  word.Kind = varLongWord;
  word.Int = 4000000000;
  v.Clear(bftUnknown);
  // 4000000000 does not fit a signed 32-bit integer. It maps to bftUnsignedInt32 and back to
  // varLongWord without losing its value.
  v.SetAsVariant(word);
  EXPECT_EQ(v.DataType(), bftUnsignedInt32);
  EXPECT_EQ(v.AsVariant().Kind, varLongWord);
  EXPECT_EQ(v.AsVariant().Int, 4000000000);

  TVEVVarValue custom;
  custom.Kind = 300;
  custom.Text = "x";
  v.Clear(bftUnknown);
  // Kind 300 lies between kVarFirstCustom and kVarLastCustom; its Text is stored as bftVarchar.
  v.SetAsVariant(custom);
  EXPECT_EQ(v.DataType(), bftVarchar);

  TVEVVarValue date;
  date.Kind = varDate;
  date.Float = 0.5;
  v.Clear(bftUnknown);
  v.SetAsVariant(date);
  EXPECT_EQ(v.AsVariant().Kind, varDate);
  EXPECT_EQ(v.AsVariant().Float, 0.5);

  // varEmpty is refused with VariantWriteTypeUnsupported. varNull is accepted and only nulls the
  // variant, keeping the bftDateTime type the varDate store gave it.
  EXPECT_EQ(CodeOf([&] { v.SetAsVariant(TVEVVarValue{}); }), err::VariantWriteTypeUnsupported.Code);
  v.SetAsVariant(TVEVVarValue::Null());
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.DataType(), bftDateTime);
}

// --- Comparison ---

TVEVVariant Str(std::string_view s, TVEVBaseFieldType t = bftVarchar) {
  // The setter converts into t, and an empty s leaves a NULL of t.
  TVEVVariant v(t);
  v.SetAsString(s);
  return v;
}
TVEVVariant WStr(std::u16string_view s, TVEVBaseFieldType t = bftWideVarchar) {
  TVEVVariant v(t);
  v.SetAsWideString(s);
  return v;
}
TVEVVariant Blob(std::string_view bytes, TVEVBaseFieldType t) {
  TVEVVariant v;
  // The bytes are copied, so the variant does not depend on the caller's view. No terminator is
  // added, matching the BLOB size rule.
  v.SetData(bytes.data(), static_cast<int32_t>(bytes.size()), t, true);
  return v;
}
TVEVVariant Int(int64_t n, TVEVBaseFieldType t) {
  TVEVVariant v(t);
  v.SetAsInt64(n);
  return v;
}
TVEVVariant Null(TVEVBaseFieldType t) { return TVEVVariant(t); }
// Untyped, so the setter stores a date-time of the given engine date and milliseconds.
TVEVVariant Dt(int32_t date, int32_t time) {
  TVEVVariant v;
  v.SetAsVEVDateTime({date, time});
  return v;
}
TVEVVariant Num(double d, TVEVBaseFieldType t) {
  TVEVVariant v(t);
  v.SetAsDouble(d);
  return v;
}
// Stores the raw 16-bit pattern directly, so cases can use values other than 0 and 0xFFFF, such as
// 1.
TVEVVariant Logical(uint16_t raw) {
  TVEVVariant v;
  v.SetData(&raw, 2, bftLogical, true);
  return v;
}

// One Compare case. tfnl, ci and partial fill NullsAsResults, CaseInsensitive and PartialKey in
// that order. A non-zero error means the call must raise that code, and expected is then ignored.
struct CompareCase {
  const char* what;
  TVEVVariant left, right;
  bool tfnl, ci, partial;
  TVEVCompareResult expected;
  int error = 0;
};

TEST(VariantCompare, Cases) {
  // Rows pin down several rules. Two NULLs are equal even as bftBlob, a type whose values Compare
  // refuses. Logical 0xFFFF equals 1, because any non-zero value is true. kNoTime sorts before
  // time 0. "10" is lower than the integer 9 because they are compared as text ('1' before '9'),
  // not as 10 > 9. Text uses locale order, so "ABC" < "abd" and "a" < "B", unlike byte order.
  const CompareCase cases[] = {
      {"null left", Null(bftSignedInt32), Int(5, bftSignedInt32), false, false, false, cmprLower},
      {"null left, logic", Null(bftSignedInt32), Int(5, bftSignedInt32), true, false, false,
       cmprLeftNull},
      {"null right", Int(5, bftSignedInt32), Null(bftVarchar), false, false, false, cmprGreater},
      {"null right, logic", Int(5, bftSignedInt32), Null(bftVarchar), true, false, false,
       cmprRightNull},
      {"both null", Null(bftChar), Null(bftDate), false, false, false, cmprEqual},
      {"both null, logic", Null(bftChar), Null(bftDate), true, false, false, cmprBothNull},
      {"nulls of incompatible types", Null(bftBlob), Null(bftBlob), false, false, false, cmprEqual},
      // Integers by signedness and common type.
      {"unsigned 32", Int(4000000000, bftUnsignedInt32), Int(1, bftUnsignedInt32), false, false,
       false, cmprGreater},
      {"u32 with i32", Int(4000000000, bftUnsignedInt32), Int(1, bftSignedInt32), false, false,
       false, cmprGreater},
      {"i8 with u8", Int(-1, bftSignedInt8), Int(255, bftUnsignedInt8), false, false, false,
       cmprLower},
      {"i64", Int(-5, bftSignedInt64), Int(-5, bftSignedInt16), false, false, false, cmprEqual},
      {"double with int", Num(1.5, bftDouble), Int(2, bftSignedInt32), false, false, false,
       cmprLower},
      {"currency", Num(2.5, bftCurrency), Num(2.25, bftDouble), false, false, false, cmprGreater},
      {"extended", Num(-1, bftExtended), Num(-1, bftSingle), false, false, false, cmprEqual},
      {"logical", Logical(0xFFFF), Logical(1), false, false, false, cmprEqual},
      {"logical false first", Logical(0), Logical(1), false, false, false, cmprLower},
      {"date-time by date", Dt(5, 900), Dt(6, 100), false, false, false, cmprLower},
      {"date-time by time", Dt(5, 100), Dt(5, 200), false, false, false, cmprLower},
      {"date-time no time first", Dt(5, kNoTime), Dt(5, 0), false, false, false, cmprLower},
      // Text: locale order, case, prefixes.
      {"ABC < abd", Str("ABC"), Str("abd"), false, false, false, cmprLower},
      {"abc vs ABC", Str("abc"), Str("ABC"), false, false, false, cmprLower},
      {"abc vs ABC, no case", Str("abc"), Str("ABC"), false, true, false, cmprEqual},
      {"not byte order", Str("a"), Str("B"), false, false, false, cmprLower},
      {"accent", Str("\xe9"), Str("f"), false, false, false, cmprLower},
      {"partial", Str("abcdef"), Str("abc"), false, false, true, cmprEqual},
      {"no partial", Str("abcdef"), Str("abc"), false, false, false, cmprGreater},
      {"partial differs", Str("abd"), Str("abc"), false, false, true, cmprGreater},
      {"partial left shorter", Str("ab"), Str("abc"), false, false, true, cmprLower},
      {"partial no case", Str("ABCdef"), Str("abc"), false, true, true, cmprEqual},
      {"wide partial", WStr(u"abcdef"), WStr(u"abc"), false, false, true, cmprEqual},
      {"char with varchar", Str("abc", bftChar), Str("abc"), false, false, false, cmprEqual},
      {"wide with ansi", WStr(u"\u00e4b"),
       Str("\xe4"
           "b"),
       false, false, false, cmprEqual},
      {"punctuation counts", Str("a-b"), Str("ab"), false, false, false, cmprLower},
      {"text with number", Str("10"), Int(9, bftSignedInt32), false, false, false, cmprLower},
      // BLOB against text, order kept.
      {"memo = text", Blob("hello", bftClob), Str("hello"), false, false, false, cmprEqual},
      {"text < memo", Str("hello"), Blob("hellp", bftClob), false, false, false, cmprLower},
      {"memo > text", Blob("hellp", bftClob), Str("hello"), false, false, false, cmprGreater},
      {"blob = char", Blob("abc", bftBlob), Str("abc", bftChar), false, false, false, cmprEqual},
      {"wide memo, no case", Blob(std::string_view("a\0b\0c\0", 6), bftWideClob), Str("ABC"), false,
       true, false, cmprEqual},
      {"memo with wide text", Blob("abc", bftClob), WStr(u"abc"), false, false, false, cmprEqual},
      {"memo partial", Blob("abcdef", bftClob), Str("abc"), false, false, true, cmprEqual},
      {"memo with memo", Blob("abc", bftClob), Blob("abd", bftClob), false, false, false,
       cmprLower},
      // Failures.
      {"int with memo", Int(1, bftSignedInt8), Blob("x", bftClob), false, false, false, cmprEqual,
       err::CompareIncompatibleTypes.Code},
      {"blob with blob", Blob("a", bftBlob), Blob("a", bftBlob), false, false, false, cmprEqual,
       err::CompareTypeUnknown.Code},
      {"bytes", Blob("a", bftBytes), Blob("a", bftBytes), false, false, false, cmprEqual,
       err::CompareTypeUnknown.Code},
      {"logical with date", Logical(1), Dt(1, 1), false, false, false, cmprEqual,
       err::CompareIncompatibleTypes.Code},
      {"unconvertible side", Int(3, bftDate), Str("abc"), false, false, false, cmprEqual,
       err::CompareValueMissing.Code},
  };
  // All cases share one loop, so SCOPED_TRACE adds the case name to any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error != 0) {
      EXPECT_EQ(CodeOf([&] { c.left.Compare(c.right, {c.tfnl, c.ci, c.partial}); }), c.error);
      continue;
    }
    EXPECT_EQ(c.left.Compare(c.right, {c.tfnl, c.ci, c.partial}), c.expected);
  }
}

TEST(VariantCompare, IncompatibleTypesAreNamed) {
  try {
    // The message names both types by their display names, here SIGNEDINT8 for bftSignedInt8 and
    // MEMO for bftClob.
    Int(1, bftSignedInt8).Compare(Blob("x", bftClob));
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.Message(), "Cannot compare Incompatible DataTypes: 'SIGNEDINT8' and 'MEMO'");
  }
}

TEST(VariantCompare, TextOrderIsATotalOrderConsistentWithSorting) {
  // Keys sorted by Compare come out in one consistent order, each pair agreeing both ways.
  const char* words[] = {"b", "A", "a", "ab", "a b", "a-b", "\xe9", "e", "E", "f", "Z", ""};
  // Checks every ordered pair both ways, with and without case. Equal must mirror Equal, and Lower
  // must mirror Greater. "" becomes a NULL, which must still sort consistently before every word.
  for (bool ci : {false, true}) {
    for (const char* x : words) {
      for (const char* y : words) {
        const auto l = Str(x), r = Str(y);
        const auto xy = l.Compare(r, {.CaseInsensitive = ci}),
                   yx = r.Compare(l, {.CaseInsensitive = ci});
        if (xy == cmprEqual) {
          EXPECT_EQ(yx, cmprEqual) << x << " " << y;
        } else {
          EXPECT_EQ(yx, xy == cmprLower ? cmprGreater : cmprLower) << x << " " << y;
        }
      }
    }
  }
}

// --- Serialised form ---

TEST(VariantStream, GoldenBytes) {
  // A NULL writes only its type byte and 0xFF. A value adds a little-endian Int32 size and then
  // the bytes; "ab" has size 3 because of its terminator, and the date-time holds 8 bytes.
  EXPECT_EQ(Saved(Null(bftSignedInt32)), (std::vector<uint8_t>{0x07, 0xFF}));
  EXPECT_EQ(Saved(Int(7, bftSignedInt32)),
            (std::vector<uint8_t>{0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Saved(Str("ab")),
            (std::vector<uint8_t>{0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00}));
  EXPECT_EQ(Saved(Dt(693594, 43200000)),
            (std::vector<uint8_t>{0x11, 0x00, 0x08, 0x00, 0x00, 0x00, 0x5A, 0x95, 0x0A, 0x00, 0x00,
                                  0x2E, 0x93, 0x02}));
  EXPECT_EQ(Saved(Logical(0xFFFF)),
            (std::vector<uint8_t>{0x15, 0x00, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(VariantStream, RoundTrip) {
  const TVEVVariant values[] = {
      Int(-3, bftSignedInt8), Int(4000000000, bftUnsignedInt32),
      Num(2.5, bftExtended),  Str("text"),
      WStr(u"wide"),          Blob(std::string_view("\0\1\2", 3), bftBlob),
      Dt(kNullDate, 5),       Null(bftWideClob)};
  for (const auto& v : values) {
    TVEVBytesStream s;
    v.SaveToStream(s);
    s.Seek(0);
    // Loading into a bftChar variant must replace that type with the stored one. The last check
    // shows a load consumes exactly the saved bytes.
    TVEVVariant back(bftChar);
    back.LoadFromStream(s);
    EXPECT_EQ(back.DataType(), v.DataType());
    EXPECT_EQ(back.IsNull(), v.IsNull());
    EXPECT_EQ(back.IsBlob(), v.IsBlob());
    EXPECT_EQ(Saved(back), Saved(v));
    EXPECT_EQ(s.Position(), s.Size());
  }
}

TEST(VariantStream, DamagedInputFailsWithTheFieldsCode) {
  // Truncated at every byte: the code names the part that is missing.
  const std::vector<uint8_t> full = Saved(Str("abcdef"));
  // The 13-byte form of "abcdef" is a 2-byte header, a 4-byte size and 7 value bytes. The expected
  // code changes at prefix lengths 1, 2 and 6, where the next part begins.
  const int expected[] = {err::VariantTypeReadFailed.Code, err::VariantNullFlagReadFailed.Code,
                          err::VariantSizeReadFailed.Code, err::VariantSizeReadFailed.Code,
                          err::VariantSizeReadFailed.Code, err::VariantSizeReadFailed.Code,
                          err::VariantDataReadFailed.Code, err::VariantDataReadFailed.Code,
                          err::VariantDataReadFailed.Code, err::VariantDataReadFailed.Code,
                          err::VariantDataReadFailed.Code, err::VariantDataReadFailed.Code,
                          err::VariantDataReadFailed.Code};
  ASSERT_EQ(full.size(), std::size(expected));
  for (size_t n = 0; n < full.size(); ++n) {
    TVEVBytesStream s(std::span(full.data(), n));
    TVEVVariant v;
    EXPECT_EQ(CodeOf([&] { v.LoadFromStream(s); }), expected[n]) << n;
  }

  // A huge stored size is refused before anything is allocated.
  const int64_t before = TVEVMemoryManager::Instance().PeakBytesInUse();
  const std::vector<uint8_t> huge = {0x03, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  TVEVBytesStream hs(huge);
  TVEVVariant v;
  try {
    v.LoadFromStream(hs);
    FAIL();
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::VariantDataReadFailed.Code);
    EXPECT_EQ(e.Message(),
              "Cannot read from stream. Position = 6, Stream size = 7, Block size = 2147483647, "
              "Bytes Read = 1");
  }
  EXPECT_LT(TVEVMemoryManager::Instance().PeakBytesInUse() - before, 1 << 20);

  // A size of 0 or less is a NULL value; an unknown type number is refused.
  const std::vector<uint8_t> negative = {0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  TVEVBytesStream ns(negative);
  v.LoadFromStream(ns);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(v.DataType(), bftSignedInt32);
  // Type byte 0xC8 matches no TVEVBaseFieldType, so it is refused with DataTypeUnknown before the
  // NULL flag matters.
  const std::vector<uint8_t> badType = {0xC8, 0xFF};
  TVEVBytesStream bs(badType);
  EXPECT_EQ(CodeOf([&] { v.LoadFromStream(bs); }), err::DataTypeUnknown.Code);
  // Any non-zero NULL flag means NULL.
  const std::vector<uint8_t> nullOne = {0x07, 0x01};
  TVEVBytesStream os(nullOne);
  v.LoadFromStream(os);
  EXPECT_TRUE(v.IsNull());
}

TEST(VariantStream, RandomBytesNeverReadOutOfBounds) {
  // Mutated copies of valid forms: each load either succeeds with a value that fits the input
  // or raises the engine exception.
  const uint32_t seed = 20241216;
  // A fixed seed and a linear congruential step make every run mutate the same way. SCOPED_TRACE
  // prints the seed with any failure.
  SCOPED_TRACE(seed);
  uint32_t x = seed;
  const auto next = [&] { return x = x * 1664525u + 1013904223u; };
  const std::vector<uint8_t> seeds[] = {Saved(Str("abcdef")), Saved(Int(7, bftSignedInt32)),
                                        Saved(Dt(1, 2)), Saved(Null(bftChar))};
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = seeds[next() % std::size(seeds)];
    // Each round overwrites 0 to 3 bytes with the high byte of the next step. In about a third of
    // rounds it then cuts the input to a random length, which may be 0.
    for (uint32_t k = next() % 4; k > 0; --k) {
      if (bytes.empty()) break;
      bytes[next() % bytes.size()] = static_cast<uint8_t>(next() >> 24);
    }
    if (next() % 3 == 0) bytes.resize(next() % (bytes.size() + 1));
    TVEVBytesStream s(bytes);
    TVEVVariant v;
    try {
      v.LoadFromStream(s);
      // A loaded value's size plus the 6 header bytes must fit in the input. A NULL gets 6 bytes
      // of slack, since its form ends after 2 bytes.
      EXPECT_LE(v.DataSize() + 6, static_cast<int32_t>(bytes.size()) + (v.IsNull() ? 6 : 0));
    } catch (const EVEVException&) {
    }
  }
}

// A stream that takes only the first `limit` bytes written to it.
class TShortStream : public TVEVValueStream {
 public:
  explicit TShortStream(int64_t limit) : FLimit(limit) {}
  // Reads always return 0. Write accepts at most what remains of the limit and reports that count,
  // so any part that crosses the limit is written short.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    // With limit 3 and 2 bytes already written, a 4-byte size write is accepted for 1 byte only.
    const int64_t n = std::min(count, FLimit - FSize);
    FSize += n;
    return n;
  }
  int64_t Position() const override { return FSize; }
  int64_t Size() const override { return FSize; }

 private:
  int64_t FLimit, FSize = 0;
};

TEST(VariantStream, ShortWritesFailWithTheFieldsCode) {
  const auto v = Str("abc");
  // The form of "abc" is 10 bytes: type, NULL flag, 4-byte size, 4 value bytes. Limits 0, 1, 3 and
  // 7 fall inside each part in turn, so each fails on that part.
  const std::pair<int, int> cases[] = {{0, err::VariantTypeWriteFailed.Code},
                                       {1, err::VariantNullFlagWriteFailed.Code},
                                       {3, err::VariantSizeWriteFailed.Code},
                                       {7, err::VariantDataWriteFailed.Code}};
  for (const auto& [limit, code] : cases) {
    TShortStream s(limit);
    EXPECT_EQ(CodeOf([&] { v.SaveToStream(s); }), code) << limit;
  }
}

TEST(Variant, EveryOwnedBufferIsReturned) {
  // Buffers are wiped by the allocator when they are freed, so every owned buffer, including
  // the ones replaced by conversions and the temporaries of a comparison, must go back to it.
  const int64_t before = TVEVMemoryManager::Instance().BytesInUse();
  {
    TVEVVariant v(bftVarchar);
    v.SetAsInteger(12345);
    // The Cast replaces the owned text buffer with an integer buffer, and the replaced buffer must
    // also be freed.
    v.Cast(bftSignedInt32);
    TVEVVariant copy(v);
    EXPECT_EQ(copy.AsInteger(), 12345);
    // The converted temporaries inside Compare, and the variants Str and Int return, are all gone
    // by the closing brace. The count must then match before.
    EXPECT_EQ(Str("abc").Compare(Int(1, bftSignedInt32)), cmprGreater);
  }
  EXPECT_EQ(TVEVMemoryManager::Instance().BytesInUse(), before);
}

TEST(Variant, NamedValuesTakeTheNameOnlyWhenAsked) {
  TVEVSQLParam a, b, c;
  // NameCRC is the checksum of the upper-cased name, so u"Param1" matches NameChecksum(u"PARAM1").
  a.SetName(u"Param1");
  a.SetAsInteger(3);
  EXPECT_EQ(a.NameCRC(), NameChecksum(u"PARAM1"));
  // The value is copied either way. The name and its CRC come across only when assignName is true,
  // as c shows.
  b.Assign(&a, true, false);
  EXPECT_EQ(b.Name(), u"");
  EXPECT_EQ(b.AsInteger(), 3);
  c.Assign(&a, true, true);
  EXPECT_EQ(c.Name(), u"Param1");
  EXPECT_EQ(c.NameCRC(), a.NameCRC());
}

}  // namespace
}  // namespace vev
