/*
 * Checks engine base utilities. The two CRC-32 routines are compared against bit-by-bit reference
 * lambdas at every start offset and many lengths. It also covers case-folding name checksums,
 * exception messages that append the native error code, and the printf-style FormatMessage with
 * its rejection of unfitting arguments. The process-wide memory manager is tested for byte
 * accounting, limits, pointer checks and trailers. Because that manager is a shared singleton,
 * byte counts are compared against a value read at the start, and the fixture resets the limit
 * after every test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/memory_manager.h"
#include "tests/native_error.h"

namespace vev {
namespace {

// The engine variant starts at 0 and returns the register uninverted, so empty input gives 0 and a
// partial result can be passed back in as the start value.
TEST(Crc32, EngineVariantStartsAtZeroWithoutFinalInversion) {
  const std::string abc = "abc";
  EXPECT_EQ(VEVCrc32(0, abc.data(), abc.size()), 0xCA6598D0u);
  EXPECT_EQ(VEVCrc32(0, nullptr, 0), 0u);
  // Continuing a checksum equals checksumming the concatenation.
  const uint32_t part = VEVCrc32(0, "ab", 2);
  EXPECT_EQ(VEVCrc32(part, "c", 1), 0xCA6598D0u);
}

// Eight bytes at a time give the register a byte at a time gives, at every length and alignment.
TEST(Crc32, WideStepsAgreeWithTheBytewiseDefinition) {
  uint8_t data[80];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 73 + 11);
  // A reflected right-shift update with no inversion on entry or exit, matching the engine
  // variant. Offsets 0 to 7 cover every alignment of an eight-byte step.
  auto bytewise = [](uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
  };
  // A non-zero start value makes any routine that ignored its first argument fail.
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t n = 0; offset + n <= sizeof data; ++n)
      ASSERT_EQ(VEVCrc32(0x1234567u, data + offset, n), bytewise(0x1234567u, data + offset, n))
          << "offset " << offset << " length " << n;
}

// CRC-32C: the published check value, continuation, and the instruction (where the processor has
// it) against the table and a bit-by-bit definition at every length and alignment.
TEST(Crc32, CastagnoliVariantWithAndWithoutTheInstruction) {
  EXPECT_EQ(Crc32C(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32CByTable(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32C(Crc32C(0, "1234", 4), "56789", 5), 0xE3069283u);
  EXPECT_EQ(Crc32C(0, nullptr, 0), 0u);
  // Long enough for the instruction's three streams of 1024 and of 128 bytes, and their rests.
  static uint8_t data[8200];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 151 + 7 + i / 251);
  // Unlike the engine variant, this reference inverts before and after, so chaining results and an
  // empty input returning 0 both still hold.
  auto bitwise = [](uint32_t crc, const uint8_t* p, size_t n) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  // These lengths sit at and beside 384 (3 × 128) and 3072 (3 × 1024), their sum 3456, and those
  // plus 7, so each stream split and each leftover path is reached.
  for (size_t n : {383u, 384u, 385u, 391u, 767u, 3071u, 3072u, 3073u, 3456u, 3463u, 4096u, 6144u,
                   6528u, 8191u})
    lengths.push_back(n);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n : lengths) {
      const uint32_t expected = bitwise(0x9ABCDEFu, data + offset, n);
      ASSERT_EQ(Crc32C(0x9ABCDEFu, data + offset, n), expected) << offset << " " << n;
      ASSERT_EQ(Crc32CByTable(0x9ABCDEFu, data + offset, n), expected) << offset << " " << n;
    }
  }
}

// Names are upper-cased and hashed as UTF-16LE, so "abc" hashes like the bytes A,0,B,0,C,0; ß
// stays ß when upper-cased, so the length does not change.
TEST(Crc32, NameChecksumIgnoresCaseAndHashesUtf16LE) {
  const uint8_t upperBytes[] = {'A', 0, 'B', 0, 'C', 0};
  EXPECT_EQ(NameChecksum(u"abc"), VEVCrc32(0, upperBytes, sizeof upperBytes));
  EXPECT_EQ(NameChecksum(u"Collections"), NameChecksum(u"COLLECTIONS"));
  EXPECT_EQ(NameChecksumUtf8("straße"), NameChecksum(u"STRAßE"));  // no length change
  EXPECT_EQ(NameChecksumUtf8("élan"), NameChecksum(u"ÉLAN"));
  EXPECT_NE(NameChecksum(u"abc"), NameChecksum(u"abd"));
  EXPECT_TRUE(SameName(u"Col00012", u"COL00012"));
  EXPECT_FALSE(SameName(u"Col00012", u"Col00013"));
}

// Codes are padded to five digits (4 becomes 00004), and longer codes such as 123456 are shown in
// full. Arguments that do not fit keep the raw format and add "Arguments are invalid!".
TEST(Exception, MessageCarriesNativeErrorInFiveDigits) {
  struct Case {
    int code;
    const char* format;
    TVEVFormatArgs args;
    const char* shown;
  };
  const Case cases[] = {
      {11245,
       "Cannot open database '%s'",
       {"CollectionsDB"},
       "Cannot open database 'CollectionsDB' - Native error: 11245"},
      {4, "Invalid pointer", {}, "Invalid pointer - Native error: 00004"},
      {123456, "x", {}, "x - Native error: 123456"},
      {err::MemoryLimitExceeded.Code,
       "Memory limit exceeded (Limit = %d bytes)",
       {1024},
       "Memory limit exceeded (Limit = 1024 bytes) - Native error: 30004"},
      // Arguments that do not fit: too few, wrong kind.
      {12,
       "Table '%s' in '%s'",
       {"a"},
       "Table '%s' in '%s' Arguments are invalid! - Native error: 00012"},
      {13, "Count %d", {"text"}, "Count %d Arguments are invalid! - Native error: 00013"},
  };
  for (const Case& c : cases) {
    const EVEVException e(c.code, c.format, c.args);
    EXPECT_EQ(e.what(), std::string(c.shown));
    EXPECT_EQ(e.NativeError(), c.code);
  }
}

// Precision pads but never cuts integers (123456 stays whole). %u of -1 gives 2^32 - 1, and hex
// digits are upper case. 1.005 prints as 1.00 because its nearest double lies just below 1.005.
TEST(Format, Directives) {
  struct Case {
    const char* format;
    TVEVFormatArgs args;
    const char* expected;
  };
  const Case cases[] = {
      {"Col%5.5d", {12}, "Col00012"},
      {"Col%5.5d", {123456}, "Col123456"},
      {"%.5d", {-42}, "-00042"},
      {"%5d|%-5d|", {7, 7}, "    7|7    |"},
      {"%u", {-1}, "4294967295"},
      {"%x", {255u}, "FF"},
      {"%.4x", {255}, "00FF"},
      {"100%%", {}, "100%"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%.2f", {1.005}, "1.00"},
      {"%d", {uint64_t{18446744073709551615u}}, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(FormatMessage(c.format, c.args, out)) << c.format;
    EXPECT_EQ(out, c.expected) << c.format;
  }
  // False comes back for a type that does not fit the directive, an unknown directive, or a lone
  // trailing %.
  std::string out;
  EXPECT_FALSE(FormatMessage("%s", {1}, out));
  EXPECT_FALSE(FormatMessage("%d", {1.5}, out));
  EXPECT_FALSE(FormatMessage("%q", {1}, out));
  EXPECT_FALSE(FormatMessage("trailing %", {1}, out));
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  TVEVMemoryManager& mm = TVEVMemoryManager::Instance();
  // A limit of 0 lets allocations through again, as the limit test relies on after resetting it.
  void TearDown() override { mm.SetLimit(0); }
};

// GetMem(1000) plus AllocMem(24) adds 1024 bytes; reallocating the first block to 10 leaves 10 +
// 24 = 34. AllocMem zero-fills, and blocks are 16-byte aligned.
TEST_F(MemoryManagerTest, CountsBytesAndPeak) {
  const int64_t before = mm.BytesInUse();
  void* a = mm.GetMem(1000);
  void* b = mm.AllocMem(24);
  EXPECT_EQ(mm.BytesInUse(), before + 1024);
  EXPECT_GE(mm.PeakBytesInUse(), before + 1024);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(mm.BlockSize(b), 24u);
  EXPECT_EQ(static_cast<uint8_t*>(b)[23], 0);
  EXPECT_TRUE(mm.CheckTrailer(a));
  a = mm.ReallocMem(a, 10);
  EXPECT_EQ(mm.BytesInUse(), before + 34);
  mm.FreeMem(a);
  mm.FreeMem(b);
  EXPECT_EQ(mm.BytesInUse(), before);
}

TEST_F(MemoryManagerTest, ErrorsCarryTheirCodes) {
  EXPECT_EQ(CodeOf([&] { mm.GetMem(0); }), err::MemoryZeroBytesRequested.Code);
  // The limit is current use plus 100, so 101 bytes are refused while exactly 100 fit.
  mm.SetLimit(mm.BytesInUse() + 100);
  EXPECT_EQ(CodeOf([&] { mm.GetMem(101); }), err::MemoryLimitExceeded.Code);
  void* fits = mm.GetMem(100);
  mm.FreeMem(fits);
  mm.SetLimit(0);
  // A 16-aligned buffer the manager never handed out is rejected with MemoryInvalidPointer.
  alignas(16) uint8_t foreign[64] = {};
  EXPECT_EQ(CodeOf([&] { mm.FreeMem(foreign + 16); }), err::MemoryInvalidPointer.Code);
  // A block whose trailer was overwritten is detected.
  auto* p = static_cast<uint8_t*>(mm.GetMem(8));
  // Byte 8 is the first byte past the eight requested, where the trailer lies.
  p[8] = 0;
  EXPECT_FALSE(mm.CheckTrailer(p));
  mm.FreeMem(p);
}

TEST_F(MemoryManagerTest, WipeFlagIsSticky) {
  // Setting the wipe flag a second time leaves it set.
  SetWipeFlag();
  EXPECT_TRUE(IsWipeFlagSet());
  SetWipeFlag();
  EXPECT_TRUE(IsWipeFlagSet());
  TVEVMemPtr block = MakeMemBlock(32);
  std::memset(block.get(), 0x5A, 32);
}

}  // namespace
}  // namespace vev
