#include "blob/ppmd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "blob/compression.h"

namespace vev {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kScale = 1;  // sanitised builds run several times slower
#else
constexpr size_t kScale = 4;
#endif

size_t Capacity(size_t n) { return n + n / 20 + 50 - 4; }

// Text with a vocabulary, punctuation and line structure, so that high orders find contexts.
std::vector<uint8_t> MakeText(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "page", "record", "index",  "the",    "of",      "table",  "buffer", "cache",
      "lock", "header", "stream", "value",  "number",  "field",  "key",    "block",
      "file", "write",  "read",   "commit", "session", "cursor", "engine", "compression"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += kWords[rng() % std::size(kWords)];
    uint32_t r = rng() % 16;
    s += r == 0 ? ".\n" : r == 1 ? ", " : r == 2 ? std::to_string(rng() % 1000) + " " : " ";
  }
  s.resize(size);
  return {s.begin(), s.end()};
}

// Little-endian records with counters, small deltas and zero padding.
std::vector<uint8_t> MakeBinary(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  uint32_t counter = 1000;
  while (v.size() < size) {
    counter += rng() % 7;
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    v.push_back(static_cast<uint8_t>(rng() % 3));
    v.insert(v.end(), 3, 0);
  }
  v.resize(size);
  return v;
}

std::vector<uint8_t> MakeRandom(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void ExpectRoundTrip(const std::vector<uint8_t>& in, int order, int memoryMiB) {
  std::vector<uint8_t> packed, unpacked;
  ASSERT_TRUE(PpmdCompress(in, order, memoryMiB, packed, Capacity(in.size())));
  ASSERT_FALSE(packed.empty());  // even an empty input codes the end mark and the flush
  ASSERT_TRUE(PpmdDecompress(packed, order, memoryMiB, in.size(), unpacked));
  EXPECT_EQ(unpacked, in);
}

class PpmdModeTest : public testing::TestWithParam<int> {};

TEST_P(PpmdModeTest, RoundTripsEveryKindOfInput) {
  const TVEVPpmMode m = kPpmModes[GetParam() - 1];
  const std::vector<uint8_t> inputs[] = {{},
                                         {'A'},
                                         {0, 0},
                                         MakeText(16384 * kScale, 1),
                                         MakeBinary(8192 * kScale, 2),
                                         MakeRandom(4096, 3)};
  for (const auto& in : inputs) {
    SCOPED_TRACE("input size " + std::to_string(in.size()));
    ExpectRoundTrip(in, m.Order, m.MemoryMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PpmdModeTest, testing::Range(1, 10));

TEST(PpmdTest, LargestMemoryRoundTrips) { ExpectRoundTrip(MakeText(8192, 5), 16, 256); }

TEST(PpmdTest, CompressesText) {
  const std::vector<uint8_t> text = MakeText(65536, 6);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(PpmdCompress(text, 8, 30, packed, Capacity(text.size())));
  EXPECT_LT(packed.size(), text.size() / 3);
}

// The end mark escapes from the start context through the order-0 context. Worked out by hand
// from the initial binary-context probabilities (order 2: suffix with 256 symbols, column 14;
// longer orders: suffix with 1 symbol, column 0), the fixed escape of the order-0 context
// (1 out of 256) and the coder's flush of 4 bytes.
TEST(PpmdTest, EmptyInputIsTheEndMarkAlone) {
  struct {
    int Order;
    std::vector<uint8_t> Expected;
  } const cases[] = {{2, {0xFF, 0x28, 0x2C, 0x1B, 0x00}},
                     {3, {0xFF, 0x86, 0x07, 0x8D, 0x00}},
                     {16, {0xFF, 0x86, 0x07, 0x8D, 0x00}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> packed, unpacked;
    ASSERT_TRUE(PpmdCompress({}, c.Order, 2, packed, 50));
    EXPECT_EQ(packed, c.Expected) << "order " << c.Order;
    EXPECT_TRUE(PpmdDecompress(packed, c.Order, 2, 0, unpacked));
    EXPECT_TRUE(unpacked.empty());
  }
}

// Order 16 in 1 MiB runs out of model memory many times over; each restart must happen at the
// same symbol in the encoder and the decoder.
TEST(PpmdTest, RestartsWhenModelMemoryRunsOut) {
  std::vector<uint8_t> in = MakeText(256 * 1024 * kScale, 7);
  const std::vector<uint8_t> bin = MakeBinary(64 * 1024 * kScale, 8);
  const std::vector<uint8_t> noise = MakeRandom(64 * 1024 * kScale, 9);
  in.insert(in.begin() + static_cast<long>(in.size() / 2), bin.begin(), bin.end());
  in.insert(in.end(), noise.begin(), noise.end());
  ExpectRoundTrip(in, 16, 1);
}

TEST(PpmdTest, RefusesInvalidParameters) {
  const std::vector<uint8_t> in = MakeText(100, 10);
  const TVEVPpmMode bad[] = {{0, 2}, {1, 2}, {17, 2}, {2, 0}, {2, 257}};
  for (const TVEVPpmMode& m : bad) {
    std::vector<uint8_t> out{1};
    EXPECT_FALSE(PpmdCompress(in, m.Order, m.MemoryMiB, out, 1000));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(PpmdDecompress(in, m.Order, m.MemoryMiB, 100, out));
  }
}

TEST(PpmdTest, FailsWhenOutputExceedsCapacity) {
  const std::vector<uint8_t> noise = MakeRandom(4096, 11);
  std::vector<uint8_t> out;
  EXPECT_FALSE(PpmdCompress(noise, 8, 30, out, 4000));
  EXPECT_TRUE(out.empty());
  // The empty input needs its 5 bytes.
  EXPECT_FALSE(PpmdCompress({}, 8, 30, out, 4));
  EXPECT_TRUE(PpmdCompress({}, 8, 30, out, 5));
}

TEST(PpmdTest, RejectsAWrongExpectedSize) {
  const std::vector<uint8_t> text = MakeText(5000, 12);
  std::vector<uint8_t> packed, out;
  ASSERT_TRUE(PpmdCompress(text, 6, 16, packed, Capacity(text.size())));
  EXPECT_FALSE(PpmdDecompress(packed, 6, 16, text.size() - 1, out));  // end mark comes late
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(PpmdDecompress(packed, 6, 16, text.size() + 1, out));  // end mark comes early
  EXPECT_TRUE(out.empty());
  // Another order is another model: it does not decode the data.
  EXPECT_FALSE(PpmdDecompress(packed, 5, 16, text.size(), out));
}

// Cutting the stream anywhere before its last 4 bytes loses coded symbols or the end mark.
TEST(PpmdTest, TruncatedInputFails) {
  const std::vector<uint8_t> text = MakeText(3000, 13);
  std::vector<uint8_t> packed, out;
  ASSERT_TRUE(PpmdCompress(text, 8, 30, packed, Capacity(text.size())));
  ASSERT_GT(packed.size(), 8u);
  for (size_t cut = 0; cut < packed.size(); cut++) {
    const std::span<const uint8_t> part(packed.data(), cut);
    EXPECT_FALSE(PpmdDecompress(part, 8, 30, text.size(), out)) << "cut at " << cut;
  }
}

// The end of a stream is where the damage of a short copy shows: every cut of the last 16 bytes
// of a sound buffer, in every mode, is refused or gives exactly the original bytes (a stream
// whose end mark and flush bytes were cut used to decode "successfully" into wrong data).
TEST(PpmdTest, EveryCutOfTheLastBytesIsRefusedOrExact) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {'x'},
      {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'},
      MakeText(700, 21),
      MakeText(20000, 22),
  };
  for (const TVEVPpmMode& m : kPpmModes) {
    for (const auto& text : inputs) {
      std::vector<uint8_t> packed, out;
      ASSERT_TRUE(PpmdCompress(text, m.Order, m.MemoryMiB, packed, Capacity(text.size())));
      ASSERT_TRUE(PpmdDecompress(packed, m.Order, m.MemoryMiB, text.size(), out));
      ASSERT_EQ(out, text);
      const size_t from = packed.size() > 16 ? packed.size() - 16 : 0;
      for (size_t cut = from; cut < packed.size(); cut++) {
        const std::span<const uint8_t> part(packed.data(), cut);
        if (PpmdDecompress(part, m.Order, m.MemoryMiB, text.size(), out)) {
          EXPECT_EQ(out, text) << "order " << m.Order << ", " << text.size() << " bytes, cut to "
                               << cut << " of " << packed.size();
        }
      }
    }
  }
}

// Damaged or hostile input must end in false or in exactly the expected number of bytes, never
// in a crash, an overrun or a hang (this runs under the sanitisers too).
TEST(PpmdTest, CorruptInputIsContained) {
  const uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<uint8_t> text = MakeText(2000, 14);
  for (const TVEVPpmMode& m : {kPpmModes[0], kPpmModes[5], kPpmModes[8]}) {
    std::vector<uint8_t> packed, out;
    ASSERT_TRUE(PpmdCompress(text, m.Order, m.MemoryMiB, packed, Capacity(text.size())));
    for (int trial = 0; trial < 60; trial++) {
      std::vector<uint8_t> bad = packed;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; f++)
        bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (PpmdDecompress(bad, m.Order, m.MemoryMiB, text.size(), out)) {
        EXPECT_EQ(out.size(), text.size());
      } else {
        EXPECT_TRUE(out.empty());
      }
    }
  }
  // Pure noise claiming a large size: refused once the input is used up, without decoding
  // the claimed megabytes.
  for (int trial = 0; trial < 20; trial++) {
    const std::vector<uint8_t> noise = MakeRandom(1 + rng() % 64, rng());
    std::vector<uint8_t> out;
    EXPECT_FALSE(PpmdDecompress(noise, 1 + static_cast<int>(rng() % 16), 2, 8 << 20, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(PpmdTest, ParameterWord) {
  struct {
    int Order, MemoryMiB;
    uint32_t Word;
  } const cases[] = {
      {2, 2, 0x6011}, {16, 100, 0x663F}, {1, 1, 0x6000}, {16, 256, 0x6FFF}, {8, 30, 0x61D7}};
  for (const auto& c : cases) {
    EXPECT_EQ(PpmdParamWord(c.Order, c.MemoryMiB), c.Word);
    int order = 0, memory = 0;
    ASSERT_TRUE(PpmdParseParamWord(c.Word, order, memory));
    EXPECT_EQ(order, c.Order);
    EXPECT_EQ(memory, c.MemoryMiB);
  }
  int order = 0, memory = 0;
  for (uint32_t bad : {0x0011u, 0x5011u, 0x7011u, 0x16011u, 0x80006011u}) {
    EXPECT_FALSE(PpmdParseParamWord(bad, order, memory)) << std::hex << bad;
  }
}

}  // namespace
}  // namespace vev
