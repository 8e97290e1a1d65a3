/*
 * Exercises the buffer and stream packers. PackBuffer and UnpackBuffer transform a byte vector in
 * place by compression algorithm, mode and crypto info; WritePackedStream and ReadPackedStream cut
 * a stream into chunks, each with an 8-byte header. The tests pin down the stored layouts: a
 * little-endian length word before a zlib stream, and a CRC32 word before encrypted data. They
 * check the order in which invalid parameters are reported and how damaged input fails: a failed
 * compressed unpack empties the buffer, while a failed pack leaves it untouched. One test bounds
 * peak memory so that a lying length word cannot force a large allocation.
 */
#include "blob/packed_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>

#include "crypto/crypto.h"
#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "tests/native_error.h"

namespace vev {
namespace {

// Deterministic test data: on about one draw in three the byte is any value, otherwise one of four
// letters. The result compresses without being trivial, and the same n and seed always rebuild the
// same vector, so results can be compared against a fresh Text(n).
std::vector<uint8_t> Text(size_t n, uint32_t seed = 4) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 'a' + rng() % 4);
  return v;
}

// Blowfish in CBC mode with a 16-byte key of consecutive values starting at firstKeyByte. For
// example, 1 gives 1..16 and 2 gives 2..17, so two calls with different first bytes give the right
// key and a wrong one.
TVEVCryptoInfo Blowfish(uint8_t firstKeyByte) {
  TVEVCryptoInfo info;
  info.CryptoAlgorithm = craBlowfish;
  info.CryptoMode = acmCBC;
  info.KeyInfo.KeySize = 16;
  for (int i = 0; i < 16; ++i) info.KeyInfo.Key[i] = static_cast<uint8_t>(firstKeyByte + i);
  return info;
}

TEST(PackBuffer, PlainAndCompressedForms) {
  const TVEVCryptoInfo none;
  auto data = Text(2000);
  const uint8_t* before = data.data();
  ASSERT_TRUE(PackBuffer(none, acaNone, 5, data));
  EXPECT_EQ(data.data(), before);  // the very same buffer

  auto packed = Text(2000);
  ASSERT_TRUE(PackBuffer(none, acaZLIB, 1, packed));
  // The packed zlib form starts with the uncompressed size as a little-endian 32-bit word (2000
  // here); the zlib stream follows at offset 4.
  EXPECT_EQ(GetLE32(packed.data()), 2000u);
  // The rest is a zlib stream any zlib reads.
  std::vector<uint8_t> plain(2000);
  uLongf length = plain.size();
  ASSERT_EQ(uncompress(plain.data(), &length, packed.data() + 4, packed.size() - 4), Z_OK);
  EXPECT_EQ(plain, Text(2000));
  ASSERT_TRUE(UnpackBuffer(none, acaZLIB, 1, packed));
  EXPECT_EQ(packed, Text(2000));

  std::vector<uint8_t> empty;
  // An empty buffer packs and unpacks to empty, with no length word added.
  EXPECT_TRUE(PackBuffer(none, acaZLIB, 1, empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(UnpackBuffer(none, acaZLIB, 1, empty));

  // A compression that fails leaves the data alone instead of yielding nothing.
  auto kept = Text(100);
  // This test relies on bzip2 with mode 0 failing, so it can check that the input survives a
  // failed compression.
  EXPECT_FALSE(PackBuffer(none, acaBZIP, 0, kept));
  EXPECT_EQ(kept, Text(100));
}

// Each row makes one more field valid than the row before (algorithm 4→3, mode 10→9, cipher
// 13→12), so the first still-invalid field must decide the error code. This shows the check order:
// algorithm, mode, cipher, cipher mode.
TEST(PackBuffer, InvalidParametersRaiseInOrder) {
  const struct {
    uint8_t Algorithm, Mode, Cipher, CipherMode;
    int PackCode;
  } cases[] = {{4, 10, 13, 9, err::PackBufferCompressionAlgorithmInvalid.Code},
               {3, 10, 13, 9, err::PackBufferCompressionModeInvalid.Code},
               {3, 9, 13, 9, err::PackBufferCryptoAlgorithmInvalid.Code},
               {3, 9, 12, 9, err::PackBufferCryptoModeInvalid.Code}};
  for (const auto& c : cases) {
    TVEVCryptoInfo info;
    info.CryptoAlgorithm = c.Cipher;
    info.CryptoMode = c.CipherMode;
    std::vector<uint8_t> buffer{1, 2, 3};
    EXPECT_EQ(CodeOf([&] { PackBuffer(info, c.Algorithm, c.Mode, buffer); }), c.PackCode);
    // The unpack error codes are expected to sit exactly 4 above the matching pack codes.
    EXPECT_EQ(CodeOf([&] { UnpackBuffer(info, c.Algorithm, c.Mode, buffer); }), c.PackCode + 4);
  }
}

// Every damage is applied to a fresh copy of a valid bzip2 buffer of 3000 bytes: a buffer of just
// the length word, a truncated stream, a length word off by one either way, a word with the top
// bit set, and the largest positive 32-bit value.
TEST(UnpackBuffer, DamagedCompressedBuffersFail) {
  const TVEVCryptoInfo none;
  auto good = Text(3000);
  ASSERT_TRUE(PackBuffer(none, acaBZIP, 9, good));
  const struct {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
  } cases[] = {
      {"too short", [](auto& b) { b.resize(4); }},
      {"cut", [](auto& b) { b.resize(b.size() - 3); }},
      {"length larger", [](auto& b) { PutLE32(b.data(), 3001); }},
      {"length smaller", [](auto& b) { PutLE32(b.data(), 2999); }},
      {"length negative", [](auto& b) { PutLE32(b.data(), 0x80000000u); }},
      {"length absurd", [](auto& b) { PutLE32(b.data(), 0x7FFFFFFFu); }},
  };
  for (const auto& c : cases) {
    auto buffer = good;
    c.Damage(buffer);
    EXPECT_FALSE(UnpackBuffer(none, acaBZIP, 9, buffer)) << c.What;
    // Unlike a failed pack, a failed compressed unpack leaves the buffer empty rather than half
    // decoded.
    EXPECT_TRUE(buffer.empty()) << c.What;
  }
}

// The peak resident memory of this process so far, in MiB.
long PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is reported in KiB, so dividing by 1024 gives MiB.
  return usage.ru_maxrss / 1024;
}

// A length word that is not what the data decodes to is refused in every codec, and costs no more
// memory than the data really produces: not even the largest length a buffer may claim (1 GiB,
// which 3000 bytes of bzip2 could in principle hold) is allocated ahead of the output.
TEST(UnpackBuffer, LyingLengthWordsAreRefusedWithoutLargeAllocations) {
  const TVEVCryptoInfo none;
  const long peakBefore = PeakResidentMiB();
  // The same lies are told to each of the three codecs, each packed at mode 5.
  for (auto codec : {acaZLIB, acaBZIP, acaPPM}) {
    auto good = Text(3000);
    ASSERT_TRUE(PackBuffer(none, codec, 5, good));
    const struct {
      const char* What;
      uint32_t Length;
    } lies[] = {
        {"one more", 3001},
        {"one less", 2999},
        {"largest allowed", static_cast<uint32_t>(kMaxDecompressedSize)},
        {"above the cap", static_cast<uint32_t>(kMaxDecompressedSize) + 1},
        {"absurd", 0x7FFFFFFFu},
        {"negative", 0xFFFFFFFFu},
        {"zero", 0},
    };
    for (const auto& lie : lies) {
      auto buffer = good;
      PutLE32(buffer.data(), lie.Length);
      EXPECT_FALSE(UnpackBuffer(none, codec, 5, buffer))
          << CompressionAlgorithmName(codec) << ", " << lie.What;
      EXPECT_TRUE(buffer.empty());
    }
    auto sound = good;
    // The untouched copy still decodes, so each failure above came from the altered length word
    // alone.
    ASSERT_TRUE(UnpackBuffer(none, codec, 5, sound));
    EXPECT_EQ(sound, Text(3000));
  }
  // Enough zlib data that a gigabyte is within deflate's largest ratio: the claim is reserved
  // at once, and still costs only the pages the 3 MiB of output fill.
  auto large = Text(size_t{3} << 20);
  ASSERT_TRUE(PackBuffer(none, acaZLIB, 1, large));
  // Deflate's ratio tops out near 1032:1, so once the stream exceeds the cap divided by 1032, a 1
  // GiB claim is not impossible on its face. The decoder therefore cannot refuse it by size alone
  // and must actually reserve for it.
  ASSERT_GT(large.size() - 4, kMaxDecompressedSize / 1032);
  PutLE32(large.data(), static_cast<uint32_t>(kMaxDecompressedSize));
  EXPECT_FALSE(UnpackBuffer(none, acaZLIB, 1, large));
  // Zero-filling a claimed gigabyte would raise the peak by that much.
  EXPECT_LT(PeakResidentMiB() - peakBefore, 256);
}

// Encrypts 16 zero bytes; if they come back unchanged, encryption is taken to be unavailable and
// the cipher tests skip.
bool CipherWorks() {
  std::vector<uint8_t> probe(16, 0);
  EncryptBuffer(Blowfish(1), probe.data(), probe.size());
  return probe != std::vector<uint8_t>(16, 0);
}

TEST(PackBuffer, EncryptedFormsCheckTheirChecksum) {
  if (!CipherWorks()) GTEST_SKIP() << "ciphers not available";
  const auto key = Blowfish(1);
  const auto other = Blowfish(2);
  const auto plain = Text(5000);

  auto both = plain;
  ASSERT_TRUE(PackBuffer(key, acaZLIB, 6, both));
  auto decrypted = std::vector<uint8_t>(both.begin() + 4, both.end());
  DecryptBuffer(key, decrypted.data(), decrypted.size());
  // Compressed and encrypted layout: a CRC32 of the decrypted body comes first, then the encrypted
  // body. Once decrypted, the body is the usual length word and zlib stream.
  EXPECT_EQ(GetLE32(both.data()), VEVCrc32(decrypted));
  EXPECT_EQ(GetLE32(decrypted.data()), 5000u);
  auto copy = both;
  ASSERT_TRUE(UnpackBuffer(key, acaZLIB, 6, copy));
  EXPECT_EQ(copy, plain);
  copy = both;
  // With the wrong key the checksum does not match, and the compressed form comes back empty.
  EXPECT_FALSE(UnpackBuffer(other, acaZLIB, 6, copy));
  EXPECT_TRUE(copy.empty());

  auto sealed = plain;
  ASSERT_TRUE(PackBuffer(key, acaNone, 0, sealed));
  // Encryption without compression adds only the 4-byte CRC word of the plain data.
  ASSERT_EQ(sealed.size(), plain.size() + 4);
  EXPECT_EQ(GetLE32(sealed.data()), VEVCrc32(plain));
  copy = sealed;
  EXPECT_FALSE(UnpackBuffer(other, acaNone, 0, copy));
  // Without compression, a wrong key fails but leaves the sealed buffer exactly as it was, unlike
  // the compressed case above.
  EXPECT_EQ(copy, sealed);  // left as it was
  ASSERT_TRUE(UnpackBuffer(key, acaNone, 0, copy));
  EXPECT_EQ(copy, plain);
}

struct ChunkCase {
  uint8_t Algorithm;
  bool Encrypted;
};

class ChunkedStream : public ::testing::TestWithParam<ChunkCase> {};

// 250000 bytes in chunks of 102400 give two full chunks and 45200 bytes left over. Progress is
// expected in five reports, ending at 100.
TEST_P(ChunkedStream, RoundTripsWithProgress) {
  const auto& c = GetParam();
  if (c.Encrypted && !CipherWorks()) GTEST_SKIP() << "ciphers not available";
  TVEVCryptoInfo info = c.Encrypted ? Blowfish(9) : TVEVCryptoInfo{};
  auto data = Text(250000);
  TVEVMemoryStream source, packed, back;
  source.Write(data.data(), 250000);
  source.SetPosition(0);
  std::vector<double> progress;
  auto onProgress = [&](TVEVStream&, double p, bool&) { progress.push_back(p); };
  WritePackedStream(info, c.Algorithm, 1, onProgress, source, packed, 102400);
  // WritePackedStream is expected to set the source's block size to the chunk size it was given.
  EXPECT_EQ(source.BlockSize(), 102400);
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_DOUBLE_EQ(progress.back(), 100);

  // Each chunk header is the compressed size, then the uncompressed size, each a little-endian
  // 32-bit word. The walk steps over 8 header bytes plus the compressed size and must land exactly
  // on the end of the stream.
  if (c.Algorithm != acaNone) {
    // Three chunks: headers with the right uncompressed sizes, each followed by its data.
    const uint8_t* p = packed.Buffer();
    int64_t at = 0;
    std::vector<uint32_t> sizes;
    while (at < packed.Size()) {
      sizes.push_back(GetLE32(p + at + 4));
      at += 8 + GetLE32(p + at);
    }
    EXPECT_EQ(at, packed.Size());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{102400, 102400, 45200}));
  } else if (c.Encrypted) {
    // Encrypted but uncompressed chunks add no headers, so the size stays 250000.
    EXPECT_EQ(packed.Size(), 250000);
  }
  packed.SetPosition(0);
  ReadPackedStream(info, c.Algorithm, 1, nullptr, packed, back, 102400);
  ASSERT_EQ(back.Size(), 250000);
  EXPECT_EQ(0, std::memcmp(back.Buffer(), data.data(), data.size()));
}

INSTANTIATE_TEST_SUITE_P(Forms, ChunkedStream,
                         ::testing::Values(ChunkCase{acaNone, false}, ChunkCase{acaZLIB, false},
                                           ChunkCase{acaBZIP, false}, ChunkCase{acaPPM, false},
                                           ChunkCase{acaZLIB, true}, ChunkCase{acaNone, true}));

// The bzip2 failure at mode 0 must raise PackedWriteCompressFailed before any header of the
// failing chunk reaches the destination.
TEST(ChunkedStreamErrors, FailedChunkRaisesAndWritesNoHeader) {
  TVEVMemoryStream source, packed;
  source.Write("some data", 9);
  source.SetPosition(0);
  EXPECT_EQ(CodeOf([&] { WritePackedStream({}, acaBZIP, 0, nullptr, source, packed, 4); }),
            err::PackedWriteCompressFailed.Code);
  EXPECT_EQ(packed.Size(), 0);
}

// 1000 bytes in chunks of 400 give three chunks. Each case rewrites only the first header of a
// fresh copy: a compressed size of 0, one that is negative as a signed value, one past the end of
// the stream, an uncompressed size above the chunk size, and one that differs from what the data
// really decodes to.
TEST(ChunkedStreamErrors, HostileChunkHeadersAreRefused) {
  TVEVMemoryStream source, good;
  auto data = Text(1000);
  source.Write(data.data(), 1000);
  source.SetPosition(0);
  WritePackedStream({}, acaZLIB, 6, nullptr, source, good, 400);
  const struct {
    const char* What;
    int64_t CompressedSize;  // -1: as written
    uint32_t UncompressedSize;
    int Code;
  } cases[] = {
      {"claims no data", 0, 400, err::PackedReadChunkHeaderInvalid.Code},
      {"negative size", 0xFFFFFFF0u, 400, err::PackedReadChunkHeaderInvalid.Code},
      {"beyond the end", 1u << 30, 400, err::PackedReadCannotReadChunkData.Code},
      {"longer than a chunk", -1, 401, err::PackedReadChunkHeaderInvalid.Code},
      {"wrong length", -1, 399, err::PackedReadDecompressFailed.Code},
  };
  for (const auto& c : cases) {
    TVEVMemoryStream packed, out;
    packed.Write(good.Buffer(), good.Size());
    uint8_t* h = packed.Buffer();
    // -1 keeps the compressed size as written, so only the uncompressed size is changed.
    if (c.CompressedSize >= 0) PutLE32(h, static_cast<uint32_t>(c.CompressedSize));
    PutLE32(h + 4, c.UncompressedSize);
    packed.SetPosition(0);
    EXPECT_EQ(CodeOf([&] { ReadPackedStream({}, acaZLIB, 6, nullptr, packed, out, 400); }), c.Code)
        << c.What;
  }
  TVEVMemoryStream cut, out;
  // Five bytes are fewer than the 8 a chunk header needs.
  cut.Write(good.Buffer(), 5);
  cut.SetPosition(0);
  EXPECT_EQ(CodeOf([&] { ReadPackedStream({}, acaZLIB, 6, nullptr, cut, out, 400); }),
            err::PackedReadCannotReadChunkHeader.Code);
}

}  // namespace
}  // namespace vev
