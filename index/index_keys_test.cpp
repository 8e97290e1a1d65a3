/*
 * Tests that key comparison follows the order set out in index_keys.h: each type on its own
 * one-part key, several parts with offsets, directions and the leading-part count, a part type
 * without an order, and, on random text, exact agreement with the collation. Keys are built either
 * as raw bytes, here, or with TKeyBuilder over a key description. Each result is checked with the
 * keys swapped too, so a comparison that is not antisymmetric fails.
 */
#include "index/index_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/base/exception.h"
#include "index/index_test_support.h"
#include "platform/collation.h"
#include "tests/native_error.h"

namespace vev {
namespace {

using test::KeyPart;
using test::TKeyBuilder;

// A one-part key of the given type; `data` is copied behind the flag byte (or NULL).
std::vector<uint8_t> Raw(int32_t dataSize, const void* data) {
  // The flag byte starts at 0 (a value); a null data pointer sets it to 1 and leaves the data
  // bytes zero.
  std::vector<uint8_t> key(static_cast<size_t>(dataSize) + 1, 0);
  if (data) {
    std::memcpy(key.data() + 1, data, static_cast<size_t>(dataSize));
  } else {
    key[0] = 1;
  }
  return key;
}
template <typename T>
std::vector<uint8_t> Num(T value) {
  // Copies the value's bytes as they lie in memory, which the key format reads as little-endian.
  return Raw(sizeof(T), &value);
}

TEST(IndexKeys, EachTypeOrdersItsValues) {
  struct TCase {
    const char* Name;
    TVEVKeyPart Part;
    std::vector<uint8_t> A, B;
    int Expected;
  };
  const uint8_t extMinusOne[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xBF};  // -1.0
  const uint8_t extTwo[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x40};       // 2.0
  const uint8_t extPlusZero[10] = {};
  // Only the sign bit differs from +0, and CompareExtended reports every zero as equal.
  const uint8_t extMinusZero[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80};
  // A against B shares the date, so Time decides (5 < 7); A against C differs in Date (100 > 99),
  // which wins although Time 5 < 900.
  const int32_t dateTimeA[2] = {100, 5}, dateTimeB[2] = {100, 7}, dateTimeC[2] = {99, 900};
  const char abc[8] = "abc", abcUpper[8] = "ABC", abd[8] = "abd";
  // All four data bytes are text, so AnsiText stops at the part's limit and 'd' < 'e' decides.
  const char full1[4] = {'a', 'b', 'c', 'd'}, full2[4] = {'a', 'b', 'c', 'e'};  // no terminator
  // Three UTF-16 units fill the 6 data bytes; they start at offset 1 of the key, so every unit is
  // odd-aligned.
  const char16_t wideA[4] = u"\u00e9a", wideB[4] = u"eb";
  const std::vector<TCase> cases = {
      {"int8", KeyPart(bftSignedInt8, 1), Num<int8_t>(-5), Num<int8_t>(3), -1},
      {"int16", KeyPart(bftSignedInt16, 2), Num<int16_t>(300), Num<int16_t>(-300), 1},
      {"int32", KeyPart(bftSignedInt32, 4), Num<int32_t>(-1), Num<int32_t>(0), -1},
      {"int64", KeyPart(bftSignedInt64, 8), Num<int64_t>(1LL << 40), Num<int64_t>(-(1LL << 40)), 1},
      {"uint8", KeyPart(bftUnsignedInt8, 1), Num<uint8_t>(200), Num<uint8_t>(100), 1},
      {"uint16", KeyPart(bftUnsignedInt16, 2), Num<uint16_t>(65535), Num<uint16_t>(1), 1},
      {"uint32", KeyPart(bftUnsignedInt32, 4), Num<uint32_t>(4000000000u), Num<uint32_t>(7), 1},
      {"single", KeyPart(bftSingle, 4), Num<float>(-0.5f), Num<float>(0.25f), -1},
      {"double", KeyPart(bftDouble, 8), Num<double>(1e10), Num<double>(1e9), 1},
      {"currency", KeyPart(bftCurrency, 8), Num<double>(-2.5), Num<double>(-2.5), 0},
      {"extended", KeyPart(bftExtended, 10), Raw(10, extMinusOne), Raw(10, extTwo), -1},
      {"extended zeros", KeyPart(bftExtended, 10), Raw(10, extPlusZero), Raw(10, extMinusZero), 0},
      {"date", KeyPart(bftDate, 4), Num<int32_t>(-10), Num<int32_t>(10), -1},
      {"time", KeyPart(bftTime, 4), Num<int32_t>(5000), Num<int32_t>(4000), 1},
      {"date-time by time", KeyPart(bftDateTime, 8), Raw(8, dateTimeA), Raw(8, dateTimeB), -1},
      {"date-time by date", KeyPart(bftDateTime, 8), Raw(8, dateTimeA), Raw(8, dateTimeC), 1},
      {"logical", KeyPart(bftLogical, 2), Num<uint16_t>(0), Num<uint16_t>(2), -1},
      {"logical trues", KeyPart(bftLogical, 2), Num<uint16_t>(1), Num<uint16_t>(0xFF00), 0},
      {"char", KeyPart(bftChar, 7), Raw(7, abc), Raw(7, abd), -1},
      {"char case", KeyPart(bftChar, 7), Raw(7, abc), Raw(7, abcUpper), -1},
      {"char nocase", KeyPart(bftVarchar, 7, false, true), Raw(7, abc), Raw(7, abcUpper), 0},
      {"char without terminator", KeyPart(bftChar, 4), Raw(4, full1), Raw(4, full2), -1},
      {"wide, unaligned", KeyPart(bftWideChar, 6), Raw(6, wideA), Raw(6, wideB), -1},
      {"NULL first", KeyPart(bftSignedInt32, 4), Raw(4, nullptr), Num<int32_t>(-100), -1},
      {"NULLs equal", KeyPart(bftDouble, 8), Raw(8, nullptr), Raw(8, nullptr), 0},
      {"descending", KeyPart(bftSignedInt32, 4, true), Num<int32_t>(1), Num<int32_t>(2), 1},
      {"NULL last descending", KeyPart(bftSignedInt32, 4, true), Raw(4, nullptr),
       Num<int32_t>(-100), 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVEVBTreeKeyRef keyRef;
    keyRef.AddPart(c.Part);
    // KeyPart adds the flag byte to dataSize, so the key and the Raw buffer both hold dataSize + 1
    // bytes.
    ASSERT_EQ(keyRef.KeySize(), static_cast<int32_t>(c.A.size()));
    EXPECT_EQ(keyRef.CompareKeys(c.A.data(), c.B.data()), c.Expected);
    // Swapping the keys must negate the result; for equal keys it expects 0 again.
    EXPECT_EQ(keyRef.CompareKeys(c.B.data(), c.A.data()), -c.Expected);
  }
}

TEST(IndexKeys, PartsLineUpAndTheFirstDifferenceDecides) {
  TVEVBTreeKeyRef keyRef;
  keyRef.AddPart(KeyPart(bftSignedInt32, 4));
  keyRef.AddPart(KeyPart(bftChar, 12, false, true));
  keyRef.AddPart(KeyPart(bftDouble, 8, true));
  // Each part is its data size plus a flag byte; part 2 starts after 5 + 13 = 18 bytes.
  EXPECT_EQ(keyRef.KeySize(), 5 + 13 + 9);
  EXPECT_EQ(keyRef.Part(2).OffsetInKeyBuffer, 18);
  EXPECT_EQ(keyRef.CompareFieldCount(), 3);
  const auto a = TKeyBuilder(keyRef).Number<int32_t>(1).Text("Smith").Number(2.0).Bytes();
  const auto b = TKeyBuilder(keyRef).Number<int32_t>(1).Text("smith").Number(3.0).Bytes();
  // The int and the case-insensitive text are equal; 2.0 < 3.0 gives -1, which the descending part
  // negates.
  EXPECT_EQ(keyRef.CompareKeys(a.data(), b.data()), 1);  // descending double decides
  EXPECT_EQ(keyRef.CompareKeys(a.data(), b.data(), 2), 0);
  keyRef.SetCompareFieldCount(2);
  EXPECT_EQ(keyRef.CompareKeys(a.data(), b.data()), 0);

  TVEVBTreeKeyRef blob;
  blob.AddPart(KeyPart(bftBlob, 8));
  // The flag byte is 0, so the part counts as a value and reaches CompareData; a NULL flag would
  // be decided without it and would not raise.
  const std::vector<uint8_t> zero(9, 0);
  EXPECT_EQ(CodeOf([&] { blob.CompareKeys(zero.data(), zero.data()); }),
            err::CompareTypeUnknown.Code);
}

// Text keys order exactly as the collation does, plain ASCII included (which is ordered without
// calling it), case-sensitively and not.
TEST(IndexKeys, TextOrdersAsTheCollation) {
  std::string alphabet = " -_.,'!09aAbBzZ~\t\x01\x1f\x7f";
  alphabet += "\xe9\xc9\x80";  // e acute, E acute, euro sign: left to the collation
  // A fixed seed makes every failing pair reproducible.
  std::mt19937 rng(17);
  const auto randomText = [&](size_t maxLength) {
    std::string text(rng() % (maxLength + 1), ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    return text;
  };
  for (bool caseInsensitive : {false, true}) {
    TVEVBTreeKeyRef keyRef;
    keyRef.AddPart(KeyPart(bftChar, 10, false, caseInsensitive));
    for (int i = 0; i < 20000; ++i) {
      std::string a = randomText(6);
      // Often a shared start, so that later characters and case decide.
      std::string b = (rng() % 2 ? a.substr(0, rng() % (a.size() + 1)) : "") + randomText(4);
      // In one of four pairs, b is a with its case changed at random, so that only the tertiary
      // rank can decide.
      if (rng() % 4 == 0) {
        b = a;
        for (char& c : b) c = rng() % 2 ? static_cast<char>(std::toupper(c)) : c;
      }
      // A 10-character b fills the part with no terminator, which the comparison ends at the
      // limit.
      b.resize(std::min<size_t>(b.size(), 10));
      const auto ka = TKeyBuilder(keyRef).Text(a).Bytes();
      const auto kb = TKeyBuilder(keyRef).Text(b).Bytes();
      // The comparison must return exactly the collation's value, whether the ASCII table or the
      // collation itself decided.
      ASSERT_EQ(keyRef.CompareKeys(ka.data(), kb.data()), CollateCompareAnsi(a, b, caseInsensitive))
          << "'" << a << "' vs '" << b << "'" << (caseInsensitive ? " ignoring case" : "");
    }
  }
}

}  // namespace
}  // namespace vev
