/*
 * Exercises the block-compressed BLOB stream against in-memory and temporary underlying streams.
 * Covered are the stored byte layouts, default block sizes, the append-only write rule, shrinking
 * and growing, reopening from the descriptor a writer kept, and the errors raised for damaged or
 * truncated data. The helpers build repeatable data and descriptors, read a whole stream or a raw
 * byte range of the underlying one, and find where the last block ends. The Damaged fixture writes
 * one known value and records each header's position, so each damage case can overwrite chosen
 * bytes and then open a fresh reader.
 */
#include "blob/compressed_blob_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "blob/temporary_stream.h"
#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "tests/native_error.h"

namespace vev {
namespace {

// Repeatable for a seed. About one byte in four takes a truncated random value and the rest are
// 'a' to 'c', so the data compresses without being trivial. Each character draws two or three
// numbers from the generator.
std::string Pattern(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3);
  return s;
}

// StartPosition, NumBlocks and UncompressedSize stay 0, which suits Create. Opening tests take
// their descriptor from a writer's BLOBDescriptor instead.
TVEVBLOBDescriptor Descriptor(TVEVCompressionAlgorithm alg, uint8_t mode, int32_t blockSize) {
  TVEVBLOBDescriptor d;
  d.CompressionAlgorithm = alg;
  d.CompressionMode = mode;
  d.BlockSize = blockSize;
  return d;
}

// Rewinds and expects a single Read to return the whole size. The stream's position is left at its
// end.
std::string ReadAll(TVEVStream& s) {
  std::string out(static_cast<size_t>(s.Size()), '\0');
  s.SetPosition(0);
  EXPECT_EQ(s.Read(out.data(), static_cast<int64_t>(out.size())), s.Size());
  return out;
}

// Reads the raw bytes [from, to) of the underlying stream and moves that stream's position.
std::string UnderlyingBytes(TVEVStream& s, int64_t from, int64_t to) {
  std::string out(static_cast<size_t>(to - from), '\0');
  s.SetPosition(from);
  EXPECT_EQ(s.Read(out.data(), to - from), to - from);
  return out;
}

// The position of the last header plus its OffsetToNextHeader (20 + CompressedSize), or
// StartPosition when there are no blocks.
int64_t EndOfBlocks(const TVEVCompressedBLOBStream& s) {
  const auto& h = s.Headers();
  if (h.ItemCount() == 0) return s.BLOBDescriptor().StartPosition;
  return h.Position(h.ItemCount() - 1) + h.Item(h.ItemCount() - 1).OffsetToNextHeader;
}

TEST(BLOBRecords, StoredLayouts) {
  TVEVBLOBDescriptor d;
  d.BlockSize = 0x01020304;
  d.NumBlocks = 0x0A0B0C0D0E0F1011;
  d.UncompressedSize = 5;
  d.StartPosition = 0x100;
  d.CompressionAlgorithm = acaBZIP;
  d.CompressionMode = 7;
  uint8_t raw[32];
  d.Save(std::span<uint8_t, 32>(raw));
  // Every field is little-endian. BlockSize fills bytes 0 to 3, NumBlocks 4 to 11,
  // UncompressedSize from 12, StartPosition 0x100 puts 1 at byte 21, and the algorithm (2 here)
  // and mode (7) sit at bytes 28 and 29.
  const uint8_t expect[32] = {4,    3, 2, 1, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B,
                              0x0A, 5, 0, 0, 0,    0,    0,    0,    0,    0,    1,
                              0,    0, 0, 0, 0,    0,    2,    7,    0,    0};
  EXPECT_EQ(0, std::memcmp(raw, expect, 32));
  auto back = TVEVBLOBDescriptor::Load(std::span<const uint8_t, 32>(raw));
  EXPECT_EQ(back.NumBlocks, d.NumBlocks);
  EXPECT_EQ(back.StartPosition, d.StartPosition);
  EXPECT_EQ(back.CompressionAlgorithm, acaBZIP);

  // One block of "abc": its header as stored, followed by exactly the dispatcher's output.
  TVEVMemoryStream under;
  // StartPosition 3 places the first header right after these bytes, which must survive untouched.
  under.Write("pre", 3);
  auto desc = Descriptor(acaZLIB, 6, 100);
  desc.StartPosition = 3;
  TVEVCompressedBLOBStream s(under, desc, TVEVBLOBStreamStart::Create);
  ASSERT_EQ(s.Write("abc", 3), 3);
  std::vector<uint8_t> compressed;
  // The same algorithm and mode passed straight to the compressor give the bytes the block must
  // hold after its header.
  ASSERT_TRUE(CompressBuffer(acaZLIB, 6, std::vector<uint8_t>{'a', 'b', 'c'}, compressed));
  std::string bytes = UnderlyingBytes(under, 0, under.Size());
  ASSERT_EQ(bytes.size(), 3 + 20 + compressed.size());
  EXPECT_EQ(bytes.substr(0, 3), "pre");
  const auto* h = reinterpret_cast<const uint8_t*>(bytes.data()) + 3;
  // Only the lowest byte of the little-endian CompressedSize is checked.
  EXPECT_EQ(h[0], compressed.size());
  EXPECT_EQ(h[4], 3);
  // Assembles the stored Crc32 from its four little-endian bytes.
  EXPECT_EQ(h[8] | h[9] << 8 | h[10] << 16 | uint32_t{h[11]} << 24, 0xCA6598D0u);
  EXPECT_EQ(h[12], 20 + compressed.size());
  EXPECT_EQ(0, std::memcmp(h + 20, compressed.data(), compressed.size()));
  EXPECT_EQ(s.BLOBDescriptor().NumBlocks, 1);
  EXPECT_EQ(s.BLOBDescriptor().UncompressedSize, 3);
}

// Mode 0 gives 102400, modes 1 and 3 give 524288, modes 4 to 6 give 1048576, and modes 7 and 9
// give 1572864. A nonzero block size is kept. Opening with 0 raises, so the default applies only
// on Create.
TEST(CompressedBLOBStream, DefaultBlockSizeOnlyWhenCreatedWithZero) {
  const struct {
    uint8_t Mode;
    int32_t BlockSize;
  } cases[] = {{0, 102400},  {1, 524288},  {3, 524288},  {4, 1048576},
               {5, 1048576}, {6, 1048576}, {7, 1572864}, {9, 1572864}};
  for (const auto& c : cases) {
    TVEVMemoryStream under;
    TVEVCompressedBLOBStream s(under, Descriptor(acaZLIB, c.Mode, 0), TVEVBLOBStreamStart::Create);
    EXPECT_EQ(s.BLOBDescriptor().BlockSize, c.BlockSize) << int{c.Mode};
  }
  TVEVMemoryStream under;
  TVEVCompressedBLOBStream s(under, Descriptor(acaZLIB, 9, 4096), TVEVBLOBStreamStart::Create);
  EXPECT_EQ(s.BLOBDescriptor().BlockSize, 4096);
  // CodeOf yields the code the lambda raises, and 0 when it raises nothing (see the undamaged read
  // below).
  EXPECT_EQ(CodeOf([&] {
              TVEVCompressedBLOBStream t(under, Descriptor(acaZLIB, 9, 0),
                                         TVEVBLOBStreamStart::Open);
            }),
            err::BlobStreamBlockSizeZero.Code);
}

class PerCodec : public ::testing::TestWithParam<TVEVCompressionAlgorithm> {};

// 1000 bytes at 128 per block make 7 full blocks and one of 104, so 8 headers. Writing byte by
// byte re-encodes the last block each time, yet it must leave the same positions, CRCs and bytes
// as a single write.
TEST_P(PerCodec, ByteByByteEqualsOneWriteAndReopens) {
  const std::string data = Pattern(1000, 11);
  TVEVMemoryStream one, many;
  TVEVCompressedBLOBStream a(one, Descriptor(GetParam(), 2, 128), TVEVBLOBStreamStart::Create);
  TVEVCompressedBLOBStream b(many, Descriptor(GetParam(), 2, 128), TVEVBLOBStreamStart::Create);
  ASSERT_EQ(a.Write(data.data(), 1000), 1000);
  for (char c : data) ASSERT_EQ(b.Write(&c, 1), 1);
  ASSERT_EQ(a.Headers().ItemCount(), 8);
  ASSERT_EQ(b.Headers().ItemCount(), 8);
  for (int64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(a.Headers().Position(i), b.Headers().Position(i));
    EXPECT_EQ(a.Headers().Item(i).Crc32, b.Headers().Item(i).Crc32);
  }
  // Compared only up to the end of the blocks, since bytes after the last block are ignored.
  EXPECT_EQ(UnderlyingBytes(one, 0, EndOfBlocks(a)), UnderlyingBytes(many, 0, EndOfBlocks(b)));
  EXPECT_EQ(ReadAll(b), data);
  double compressed = 0;
  for (int64_t i = 0; i < 8; ++i) compressed += a.Headers().Item(i).CompressedSize;
  // Only compressed data counts, not the 20-byte headers. A total of 400 compressed bytes would
  // give a rate of 60.
  EXPECT_DOUBLE_EQ(a.CompressionRate(), (1 - compressed / 1000) * 100);

  // A fresh stream over the same bytes, from the descriptor the writer kept.
  TVEVCompressedBLOBStream reopened(many, b.BLOBDescriptor(), TVEVBLOBStreamStart::Open);
  EXPECT_EQ(reopened.Size(), 1000);
  EXPECT_EQ(ReadAll(reopened), data);
  reopened.SetPosition(300);
  char part[200];
  ASSERT_EQ(reopened.Read(part, 200), 200);  // crosses two block boundaries
  EXPECT_EQ(std::string(part, 200), data.substr(300, 200));
}

TEST_P(PerCodec, AppendsOnlyAtTheEnd) {
  TVEVMemoryStream under;
  // With 100-byte blocks, 200 bytes fill two blocks exactly. The next single byte starts a third
  // block of 1 byte.
  TVEVCompressedBLOBStream s(under, Descriptor(GetParam(), 1, 100), TVEVBLOBStreamStart::Create);
  std::string data = Pattern(200, 3);
  ASSERT_EQ(s.Write(data.data(), 200), 200);
  EXPECT_EQ(s.Headers().ItemCount(), 2);  // an exact multiple: full blocks only
  ASSERT_EQ(s.Write("x", 1), 1);
  ASSERT_EQ(s.Headers().ItemCount(), 3);
  EXPECT_EQ(s.Headers().Item(2).UncompressedSize, 1);
  s.SetPosition(50);
  EXPECT_EQ(s.Write("y", 1), 0);  // before the end: nothing written
  // Past the end: the gap is zeros.
  s.SetPosition(260);
  ASSERT_EQ(s.Write("z", 1), 1);
  EXPECT_EQ(ReadAll(s), data + "x" + std::string(59, '\0') + "z");
  // A negative offset from the beginning yields position 0.
  EXPECT_EQ(s.Seek(-5, TVEVSeekOrigin::soBeginning), 0);
}

// Random appends, resizes and reads against a string model; every few steps the stream is
// reopened from its descriptor.
class PerAlgorithm : public ::testing::TestWithParam<TVEVCompressionAlgorithm> {};

TEST_P(PerAlgorithm, MatchesAModelUnderAppendsAndResizes) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TVEVTemporaryStream under;
    auto s = std::make_unique<TVEVCompressedBLOBStream>(under, Descriptor(GetParam(), 3, 64),
                                                        TVEVBLOBStreamStart::Create);
    std::string model;
    for (int step = 0; step < 60; ++step) {
      // Op 0 appends at the end and op 1 appends after a gap of up to 69 bytes. Op 2 resizes to
      // anything below the size plus 200, op 3 reads, and op 4 (or op 3 on an empty model)
      // reopens.
      int op = static_cast<int>(rng() % 5);
      if (op <= 1) {
        std::string data = Pattern(rng() % 150, rng());
        s->SetPosition(static_cast<int64_t>(model.size()) + (op == 1 ? rng() % 70 : 0));
        // An empty append only moves the position, which must leave Size unchanged.
        if (data.empty()) continue;
        int64_t at = s->Position();
        ASSERT_EQ(s->Write(data.data(), static_cast<int64_t>(data.size())),
                  static_cast<int64_t>(data.size()));
        // Pads the model with zeros up to the write position, the same way the stream fills the
        // gap.
        model.resize(static_cast<size_t>(at), '\0');
        model += data;
      } else if (op == 2) {
        int64_t size = static_cast<int64_t>(rng() % (model.size() + 200));
        s->SetSize(size);
        model.resize(static_cast<size_t>(size), '\0');
      } else if (op == 3 && !model.empty()) {
        int64_t at = static_cast<int64_t>(rng() % model.size());
        std::string got(rng() % 200 + 1, '\0');
        s->SetPosition(at);
        int64_t n = s->Read(got.data(), static_cast<int64_t>(got.size()));
        // A read near the end returns only the bytes that remain.
        ASSERT_EQ(n, std::min<int64_t>(got.size(), model.size() - at));
        ASSERT_EQ(got.substr(0, n), model.substr(at, n)) << "step " << step;
      } else {
        TVEVBLOBDescriptor d = s->BLOBDescriptor();
        s = std::make_unique<TVEVCompressedBLOBStream>(under, d, TVEVBLOBStreamStart::Open);
      }
      ASSERT_EQ(s->Size(), static_cast<int64_t>(model.size())) << "step " << step;
      // Compressed values hold ceil(size / 64) blocks, for example 130 bytes need 3 (64 + 64 + 2).
      // Without compression no blocks are counted.
      int64_t blocks = GetParam() == acaNone ? 0 : static_cast<int64_t>((model.size() + 63) / 64);
      ASSERT_EQ(s->BLOBDescriptor().NumBlocks, blocks);
    }
    ASSERT_EQ(ReadAll(*s), model);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PerCodec, ::testing::Values(acaZLIB, acaBZIP, acaPPM),
                         [](const auto& info) { return CompressionAlgorithmName(info.param); });
INSTANTIATE_TEST_SUITE_P(Codecs, PerAlgorithm, ::testing::Values(acaNone, acaZLIB, acaBZIP, acaPPM),
                         [](const auto& info) { return CompressionAlgorithmName(info.param); });

TEST(CompressedBLOBStream, ShrinkKeepsWholeBlocksOrReencodesTheLastOne) {
  TVEVMemoryStream under;
  TVEVCompressedBLOBStream s(under, Descriptor(acaZLIB, 1, 100), TVEVBLOBStreamStart::Create);
  // 450 bytes make four 100-byte blocks and one of 50.
  std::string data = Pattern(450, 8);
  s.Write(data.data(), 450);
  int64_t sizeBefore = under.Size();
  auto second = s.Headers().Item(1);
  // Whole blocks are kept as they are, and the underlying stream keeps its old length.
  s.SetSize(200);  // a multiple: whole blocks, nothing re-encoded, nothing cut
  EXPECT_EQ(s.Headers().ItemCount(), 2);
  EXPECT_EQ(s.Headers().Item(1).Crc32, second.Crc32);
  EXPECT_EQ(under.Size(), sizeBefore);
  s.SetSize(150);  // re-encodes block 1 to 50 bytes and cuts the underlying stream after it
  ASSERT_EQ(s.Headers().ItemCount(), 2);
  EXPECT_EQ(s.Headers().Item(1).UncompressedSize, 50);
  EXPECT_EQ(under.Size(), EndOfBlocks(s));
  // Shrinking pulls a position that lies beyond the new size back to the new end.
  EXPECT_EQ(s.Position(), 150);  // moved back from 450
  s.SetSize(330);                // grows with zero bytes in new blocks
  // Growing to 330 first fills block 1 back up to 100 bytes, then adds blocks 2 and 3 (100 and 30
  // bytes), all of them zeros.
  EXPECT_EQ(ReadAll(s), data.substr(0, 150) + std::string(180, '\0'));
  EXPECT_EQ(s.Headers().ItemCount(), 4);
  EXPECT_EQ(CodeOf([&] { s.SetSize(-1); }), err::BlobStreamExtensionSizeInvalid.Code);
}

TEST(CompressedBLOBStream, CompressionFailureIsReportedOnWrite) {
  TVEVMemoryStream under;
  // BZIP with mode 0 makes the compressor fail. The failed write must leave the size at 0.
  TVEVCompressedBLOBStream s(under, Descriptor(acaBZIP, 0, 100), TVEVBLOBStreamStart::Create);
  EXPECT_EQ(CodeOf([&] { s.Write("abc", 3); }), err::BlobStreamCompressFailed.Code);
  EXPECT_EQ(s.Size(), 0);
}

// A stream of three 100-byte blocks and one of 50, for damage tests.
struct Damaged {
  // Data of 350 bytes in 100-byte blocks lay out blocks 0 to 3, block 3 holding 50 bytes. Desc is
  // copied after the write, so it holds NumBlocks 4.
  TVEVMemoryStream Under;
  TVEVBLOBDescriptor Desc;
  std::vector<int64_t> Positions;
  std::string Data = Pattern(350, 21);

  Damaged() {
    TVEVCompressedBLOBStream s(Under, Descriptor(acaZLIB, 6, 100), TVEVBLOBStreamStart::Create);
    s.Write(Data.data(), 350);
    Desc = s.BLOBDescriptor();
    for (int64_t i = 0; i < 4; ++i) Positions.push_back(s.Headers().Position(i));
  }
  void Poke(int64_t at, const void* bytes, size_t n) {
    Under.SetPosition(at);
    Under.Write(bytes, static_cast<int64_t>(n));
  }
  // Opens a fresh reader each time, so errors raised on open and errors raised on read both come
  // out here.
  int ReadCode(int64_t from) {
    return CodeOf([&] {
      TVEVCompressedBLOBStream s(Under, Desc, TVEVBLOBStreamStart::Open);
      s.SetPosition(from);
      char buf[400];
      s.Read(buf, sizeof buf);
    });
  }
};

TEST(CompressedBLOBStream, DamagedBlocksGiveTheirErrors) {
  {
    Damaged d;  // checksum of block 1
    uint8_t b = 0x5A;
    // Offset 8 in a header is its Crc32. Reads from 0 or 50 reach bytes 100 to 199 of block 1,
    // while a read from 200 touches only blocks 2 and 3.
    d.Poke(d.Positions[1] + 8, &b, 1);
    EXPECT_EQ(d.ReadCode(0), err::BlobStreamChecksumWrong.Code);
    EXPECT_EQ(d.ReadCode(0 + 50), err::BlobStreamChecksumWrong.Code);
    EXPECT_EQ(d.ReadCode(200), 0);  // other blocks still read
  }
  {
    Damaged d;  // the last block claims fewer bytes than it holds
    int32_t shorter = 40;
    // Offset 4 is UncompressedSize. 40 still passes the open checks and the descriptor total is
    // lowered to match, but decoding yields 50 bytes.
    d.Poke(d.Positions[3] + 4, &shorter, 4);
    d.Desc.UncompressedSize = 340;
    EXPECT_EQ(d.ReadCode(300), err::BlobStreamDecompressedSizeWrong.Code);
  }
  {
    Damaged d;  // compressed bytes of block 2
    uint8_t junk[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Offset 22 is two bytes into the compressed data. Either the decompressor fails or its output
    // misses the CRC, so both codes are accepted.
    d.Poke(d.Positions[2] + 22, junk, sizeof junk);
    int code = d.ReadCode(210);
    EXPECT_TRUE(code == err::BlobStreamDecompressFailed.Code ||
                code == err::BlobStreamChecksumWrong.Code)
        << code;
  }
  {
    Damaged d;  // a header that does not link to the next one
    int64_t offset = 5;
    // Offset 12 is OffsetToNextHeader, which must equal 20 + CompressedSize. The mismatch is
    // caught on open, whatever is read.
    d.Poke(d.Positions[1] + 12, &offset, 8);
    EXPECT_EQ(d.ReadCode(0), err::BlobStreamBlockHeaderInvalid.Code);
  }
  {
    Damaged d;  // a count beyond the stream's end: refused at once, no long loop
    d.Desc.NumBlocks = int64_t{1} << 60;
    EXPECT_EQ(d.ReadCode(0), err::BlobStreamBlockHeaderInvalid
                                 .Code);  // the 50-byte block 3 cannot be followed by another
    // Cutting the stream at block 3's header makes that header unreachable first.
    d.Under.SetSize(d.Positions[3]);
    EXPECT_EQ(d.ReadCode(0), err::BlobStreamTooShortForHeader.Code);
  }
}

TEST(CompressedBLOBStream, TruncatedStreamsAndRepair) {
  Damaged d;
  // 25 bytes leave the 20-byte header whole and only 5 data bytes. Opening succeeds, and only
  // reading block 3 fails.
  d.Under.SetSize(d.Positions[3] + 25);  // header of block 3 complete, its data cut
  EXPECT_EQ(d.ReadCode(300), err::BlobStreamCannotReadBlock.Code);
  d.Under.SetSize(d.Positions[3] + 10);  // header of block 3 incomplete
  EXPECT_EQ(d.ReadCode(0), err::BlobStreamTooShortForHeader.Code);
  // Repair keeps blocks 0 to 2 (300 bytes) instead of raising at the incomplete fourth header.
  TVEVCompressedBLOBStream repaired(d.Under, d.Desc, TVEVBLOBStreamStart::Repair);
  EXPECT_EQ(repaired.BLOBDescriptor().NumBlocks, 3);
  EXPECT_EQ(ReadAll(repaired), d.Data.substr(0, 300));

  TVEVMemoryStream plain;
  plain.Write("0123456789", 10);
  auto desc = Descriptor(acaNone, 0, 100);
  // Without compression the value's bytes follow StartPosition as they are, and 10 bytes cannot
  // hold 20.
  desc.UncompressedSize = 20;
  EXPECT_EQ(CodeOf([&] { TVEVCompressedBLOBStream s(plain, desc, TVEVBLOBStreamStart::Open); }),
            err::BlobStreamTooShortForValue.Code);
  desc.StartPosition = -1;
  // An unreachable start is raised even when repairing.
  EXPECT_EQ(CodeOf([&] { TVEVCompressedBLOBStream s(plain, desc, TVEVBLOBStreamStart::Repair); }),
            err::BlobStreamStartUnreachable.Code);
  desc.StartPosition = 2;
  desc.UncompressedSize = 8;
  // Starting at 2 with 8 bytes exposes "23456789".
  TVEVCompressedBLOBStream s(plain, desc, TVEVBLOBStreamStart::Open);
  EXPECT_EQ(ReadAll(s), "23456789");
  s.SetPosition(1);
  s.Write("ab", 2);  // without compression a write overwrites
  EXPECT_EQ(ReadAll(s), "2ab56789");
  // Without compression the rate stays 0.
  EXPECT_EQ(s.CompressionRate(), 0);
}

}  // namespace
}  // namespace vev
