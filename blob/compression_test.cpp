#include "blob/compression.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "tests/test_files.h"

namespace vev {
namespace {

// Text with some repetition and some noise, so every codec has work to do.
std::vector<uint8_t> SampleData(size_t size, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  const std::string words[] = {"block ", "stream ", "page ", "index ", "record ", "\n", "0x7F "};
  std::vector<uint8_t> out;
  while (out.size() < size) {
    if (rng() % 10 == 0) {
      out.push_back(static_cast<uint8_t>(rng()));
    } else {
      const std::string& w = words[rng() % std::size(words)];
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  out.resize(size);
  return out;
}

// The system's python is much faster to start than a version-manager shim.
std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

struct ModeCase {
  TVEVCompressionAlgorithm Algorithm;
  int Mode;
  bool Valid;
};

std::vector<ModeCase> ModeTable() {
  std::vector<ModeCase> cases;
  for (auto alg : {acaZLIB, acaBZIP, acaPPM}) {
    for (int mode : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255}) {
      bool valid = mode <= 9 && (alg == acaZLIB || mode >= 1);
      cases.push_back({alg, mode, valid});
    }
  }
  return cases;
}

class CompressionModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CompressionModeTest, ValidModesRoundTripAndInvalidModesFail) {
  const ModeCase& c = GetParam();
  const auto plain = SampleData(70000);
  std::vector<uint8_t> packed;
  bool ok = CompressBuffer(c.Algorithm, static_cast<uint8_t>(c.Mode), plain, packed);
  ASSERT_EQ(ok, c.Valid);
  if (!c.Valid) {
    EXPECT_TRUE(packed.empty());
    return;
  }
  std::vector<uint8_t> back;
  ASSERT_TRUE(DecompressBuffer(c.Algorithm, packed, plain.size(), back));
  EXPECT_EQ(back, plain);
  if (c.Algorithm == acaPPM) {
    int order = 0, memory = 0;
    ASSERT_TRUE(PpmParamsForMode(c.Mode, order, memory));
    uint32_t word = packed[0] | packed[1] << 8 | packed[2] << 16 | uint32_t{packed[3]} << 24;
    EXPECT_EQ(word, uint32_t(order - 1) | uint32_t(memory - 1) << 4 | 0x6000u);
    return;
  }
  // zlib and bzip2 may be decoded with an unknown length as well.
  ASSERT_TRUE(DecompressBuffer(c.Algorithm, packed, 0, back));
  EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(AllModes, CompressionModeTest, ::testing::ValuesIn(ModeTable()),
                         [](const auto& info) {
                           return CompressionAlgorithmName(info.param.Algorithm) + "_mode" +
                                  std::to_string(info.param.Mode);
                         });

// Every valid zlib and bzip2 mode writes what the standard libraries read. One interpreter run
// checks all of them: it prints each file it cannot decode to the plain text.
class CompressionFiles : public test::TempFolderTest {};

TEST_F(CompressionFiles, StandardToolsReadEveryValidMode) {
  if (std::system((Python() + " -c 'import zlib, bz2' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3 with zlib and bz2 not available";
  }
  const auto plain = SampleData(70000);
  const std::string plainFile = File("plain");
  test::WriteFileBytes(plainFile, plain);
  std::vector<std::string> files;
  for (auto alg : {acaZLIB, acaBZIP}) {
    for (int mode = alg == acaZLIB ? 0 : 1; mode <= 9; ++mode) {
      std::vector<uint8_t> packed;
      ASSERT_TRUE(CompressBuffer(alg, static_cast<uint8_t>(mode), plain, packed));
      std::string tag = (alg == acaZLIB ? "zlib" : "bz2") + std::to_string(mode);
      files.push_back(File(tag));
      test::WriteFileBytes(files.back(), packed);
    }
  }
  const std::string out = File("result");
  std::string cmd = Python() +
                    " -c 'import sys, zlib, bz2\n"
                    "plain = open(sys.argv[1], \"rb\").read()\n"
                    "for f in sys.argv[2:]:\n"
                    "  m = bz2 if \"bz2\" in f.rsplit(\"/\", 1)[-1] else zlib\n"
                    "  if m.decompress(open(f, \"rb\").read()) != plain: print(f)\n' " +
                    plainFile;
  for (const auto& f : files) cmd += " " + f;
  cmd += " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream result(out);
  std::string failures((std::istreambuf_iterator<char>(result)), {});
  EXPECT_EQ(failures, "");
}

TEST(Compression, NothingToDoIsAFailure) {
  const auto plain = SampleData(100);
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(CompressBuffer(acaNone, 1, plain, out));
  EXPECT_TRUE(out.empty());
  out = {1};
  EXPECT_FALSE(CompressBuffer(acaZLIB, 1, {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(DecompressBuffer(acaZLIB, {}, 10, out));
  EXPECT_FALSE(DecompressBuffer(acaNone, plain, 10, out));
  EXPECT_FALSE(CompressBuffer(static_cast<TVEVCompressionAlgorithm>(4), 1, plain, out));
}

TEST(Compression, ZlibModeZeroStoresBlocks) {
  const auto plain = SampleData(5000);
  std::vector<uint8_t> packed, back;
  ASSERT_TRUE(CompressBuffer(acaZLIB, 0, plain, packed));
  EXPECT_GT(packed.size(), plain.size());
  EXPECT_LT(packed.size(), plain.size() + 32);
  ASSERT_TRUE(DecompressBuffer(acaZLIB, packed, plain.size(), back));
  EXPECT_EQ(back, plain);
}

TEST(Compression, TruncatedStreamsFailForEveryCodec) {
  const auto plain = SampleData(20000);
  for (auto alg : {acaZLIB, acaBZIP, acaPPM}) {
    std::vector<uint8_t> packed, back;
    ASSERT_TRUE(CompressBuffer(alg, 3, plain, packed));
    // The PPM coder reads missing flush bytes as all ones, so only its data can be cut.
    std::vector<size_t> cuts = {1, 2, 5, packed.size() / 2};
    if (alg != acaPPM) cuts.push_back(packed.size() - 1);
    for (size_t cut : cuts) {
      std::vector<uint8_t> part(packed.begin(), packed.begin() + cut);
      EXPECT_FALSE(DecompressBuffer(alg, part, plain.size(), back))
          << CompressionAlgorithmName(alg) << " cut at " << cut;
      EXPECT_TRUE(back.empty());
      if (alg != acaPPM) {
        EXPECT_FALSE(DecompressBuffer(alg, part, 0, back));
      }
    }
  }
}

TEST(Compression, OutputNeverExceedsTheExpectedLength) {
  const std::vector<uint8_t> zeros(1 << 20, 0);
  for (auto alg : {acaZLIB, acaBZIP}) {
    std::vector<uint8_t> packed, back;
    ASSERT_TRUE(CompressBuffer(alg, 9, zeros, packed));
    // Exactly the length: accepted, also when the stream's trailer follows the last byte.
    ASSERT_TRUE(DecompressBuffer(alg, packed, zeros.size(), back));
    EXPECT_EQ(back.size(), zeros.size());
    // One byte short of what the stream holds: refused instead of overrunning.
    EXPECT_FALSE(DecompressBuffer(alg, packed, zeros.size() - 1, back));
    EXPECT_TRUE(back.empty());
    // A generous estimate gives the real length.
    ASSERT_TRUE(DecompressBuffer(alg, packed, zeros.size() * 3, back));
    EXPECT_EQ(back.size(), zeros.size());
  }
}

// A sound stream decodes to exactly the expected length in every codec, also at the largest
// ratios the formats allow. zlib and bzip2 reserve a length the input can produce at once: the
// output never moves while it grows.
TEST(Compression, SoundStreamsDecodeToExactlyTheExpectedLength) {
  std::mt19937 rng(5);
  std::vector<uint8_t> noise(30000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  // The megabytes of zeros reach zlib's and bzip2's largest ratios; PPM, slow under the
  // sanitisers, codes the small inputs only: its length handling does not depend on the size.
  const struct {
    const char* What;
    std::vector<uint8_t> Plain;
    bool Ppm;
  } inputs[] = {
      {"one byte", {0x41}, true},
      {"text", SampleData(30000), true},
      {"noise", noise, true},
      {"zeros", std::vector<uint8_t>(size_t{3} << 20, 0), false},
  };
  for (const auto& input : inputs) {
    for (auto alg : {acaZLIB, acaBZIP, acaPPM}) {
      if (alg == acaPPM && !input.Ppm) continue;
      SCOPED_TRACE(CompressionAlgorithmName(alg) + ", " + input.What);
      const auto& plain = input.Plain;
      std::vector<uint8_t> packed, back;
      ASSERT_TRUE(CompressBuffer(alg, 9, plain, packed));
      EXPECT_GE(DecompressedSizeBound(alg, packed), plain.size());
      ASSERT_TRUE(DecompressBuffer(alg, packed, plain.size(), back));
      EXPECT_TRUE(back == plain);
      if (alg != acaPPM) {
        EXPECT_EQ(back.capacity(), plain.size());
      }
    }
  }
}

// The bound of what an input can produce: zlib's largest ratio, bzip2's block arithmetic, and no
// bound for PPM; an input that is no bzip2 stream produces nothing.
TEST(Compression, DecompressedSizeBounds) {
  const std::vector<uint8_t> hundred(100, 0);
  EXPECT_EQ(DecompressedSizeBound(acaZLIB, hundred), 103200u);
  EXPECT_EQ(DecompressedSizeBound(acaZLIB, std::vector<uint8_t>(1 << 20)), kMaxDecompressedSize);
  std::vector<uint8_t> bzip(40, 0);
  std::copy_n("BZh1", 4, bzip.begin());
  EXPECT_EQ(DecompressedSizeBound(acaBZIP, bzip), 3u * 5180000);
  bzip[3] = '9';
  EXPECT_EQ(DecompressedSizeBound(acaBZIP, bzip), 3u * 9 * 5180000);
  for (char digit : {'0', 'A'}) {
    bzip[3] = digit;
    EXPECT_EQ(DecompressedSizeBound(acaBZIP, bzip), 0u) << digit;
  }
  EXPECT_EQ(DecompressedSizeBound(acaBZIP, std::vector<uint8_t>{'B', 'Z', 'h'}), 0u);
  EXPECT_EQ(DecompressedSizeBound(acaPPM, hundred), kMaxDecompressedSize);
  EXPECT_EQ(DecompressedSizeBound(acaNone, hundred), 0u);
  // A length the stream cannot back is no reason to refuse it: the output is the real length.
  std::vector<uint8_t> packed, back;
  ASSERT_TRUE(CompressBuffer(acaZLIB, 9, hundred, packed));
  ASSERT_TRUE(DecompressBuffer(acaZLIB, packed, kMaxDecompressedSize, back));
  EXPECT_EQ(back, hundred);
}

TEST(Compression, GarbageAndForeignStreamsFail) {
  std::vector<uint8_t> garbage = SampleData(300, 99);
  std::vector<uint8_t> out;
  for (auto alg : {acaZLIB, acaBZIP, acaPPM}) {
    EXPECT_FALSE(DecompressBuffer(alg, garbage, 1000, out)) << CompressionAlgorithmName(alg);
  }
  std::vector<uint8_t> zlibStream;
  ASSERT_TRUE(CompressBuffer(acaZLIB, 6, SampleData(1000), zlibStream));
  EXPECT_FALSE(DecompressBuffer(acaBZIP, zlibStream, 1000, out));
}

TEST(Compression, PpmParameterWordDecidesDecoding) {
  const auto plain = SampleData(3000);
  std::vector<uint8_t> packed, back;
  ASSERT_TRUE(CompressBuffer(acaPPM, 9, plain, packed));
  ASSERT_GE(packed.size(), 4u);
  EXPECT_EQ((std::vector<uint8_t>(packed.begin(), packed.begin() + 4)),
            (std::vector<uint8_t>{0x3F, 0x66, 0x00, 0x00}));
  ASSERT_TRUE(DecompressBuffer(acaPPM, packed, plain.size(), back));
  EXPECT_EQ(back, plain);
  ASSERT_TRUE(CompressBuffer(acaPPM, 1, plain, packed));
  EXPECT_EQ(packed[0], 0x11);
  EXPECT_EQ(packed[1], 0x60);
  // A variant other than G is refused.
  for (uint8_t high : {0x00, 0x50, 0x70, 0xF0}) {
    auto bad = packed;
    bad[1] = static_cast<uint8_t>((bad[1] & 0x0F) | high);
    EXPECT_FALSE(DecompressBuffer(acaPPM, bad, plain.size(), back)) << int{high};
  }
  // PPM needs the length.
  EXPECT_FALSE(DecompressBuffer(acaPPM, packed, 0, back));
}

TEST(Compression, AlgorithmNames) {
  const struct {
    const char* Name;
    TVEVCompressionAlgorithm Algorithm;
  } cases[] = {{"ZLIB", acaZLIB}, {"zlib", acaZLIB}, {"bZiP", acaBZIP}, {"ppm", acaPPM},
               {"NONE", acaNone}, {"", acaNone},     {"gzip", acaNone}, {"ZLIB ", acaNone}};
  for (const auto& c : cases)
    EXPECT_EQ(CompressionAlgorithmFromName(c.Name), c.Algorithm) << c.Name;
  for (auto alg : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
    EXPECT_EQ(CompressionAlgorithmFromName(CompressionAlgorithmName(alg)), alg);
  }
}

}  // namespace
}  // namespace vev
