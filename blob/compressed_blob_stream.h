// Block-compressed streams: the stored form of BLOB values.
//
// A value is cut into blocks of BlockSize uncompressed bytes (the last holds the rest, 1 to
// BlockSize bytes); each block is compressed on its own and preceded by a 20-byte header:
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | CompressedSize: bytes of compressed data after the header (signed 32-bit)
//   4      | 4    | UncompressedSize: bytes of the block before compression (signed 32-bit)
//   8      | 4    | Crc32: engine CRC-32 of the uncompressed block
//   12     | 8    | OffsetToNextHeader: 20 + CompressedSize (signed 64-bit)
//
// The first header is at the descriptor's StartPosition in the underlying stream; bytes after
// the last block are ignored. Without compression (acaNone) the underlying stream holds the
// value's bytes as they are, from StartPosition.
//
// TVEVCompressedBLOBStream presents the uncompressed bytes. Invariants: the headers in memory
// describe blocks 0..n-1 in order, every block but the last holds exactly BlockSize bytes, the
// length is the sum of their UncompressedSize. A compressed value is only ever extended at its
// end: Write appends (re-encoding the last, partly filled block) and refuses to write before the
// end; SetSize grows by appending zeros and shrinks by keeping whole blocks and re-encoding the
// new last one. Each Read decodes the blocks it touches afresh, checking length and CRC.
//
// Opening checks that every header is complete and consistent (CompressedSize >= 0,
// OffsetToNextHeader = 20 + CompressedSize, 1 <= UncompressedSize <= BlockSize); a block's data
// is read and checked only when the block is read. A repairing stream keeps the blocks before
// the first incomplete or inconsistent header instead of raising.
//
// The stream never owns its underlying stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "blob/compression.h"
#include "blob/stream.h"
#include "engine/base/error_codes.h"

namespace vev {

// Describes one compressed stream to its reader and writer (32 bytes when stored):
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | BlockSize (0 at creation: the mode's default)
//   4      | 8    | NumBlocks
//   12     | 8    | UncompressedSize
//   20     | 8    | StartPosition in the underlying stream
//   28     | 1    | CompressionAlgorithm
//   29     | 1    | CompressionMode
//   30     | 2    | Reserved
struct TVEVBLOBDescriptor {
  static constexpr size_t kSize = 32;

  int32_t BlockSize = 0;
  int64_t NumBlocks = 0;
  int64_t UncompressedSize = 0;
  int64_t StartPosition = 0;
  TVEVCompressionAlgorithm CompressionAlgorithm = acaNone;
  uint8_t CompressionMode = 0;
  uint16_t Reserved = 0;

  void Save(std::span<uint8_t, kSize> out) const;
  static TVEVBLOBDescriptor Load(std::span<const uint8_t, kSize> in);
};

struct TVEVCompressedStreamBlockHeader {
  static constexpr size_t kSize = 20;

  int32_t CompressedSize = 0;
  int32_t UncompressedSize = 0;
  uint32_t Crc32 = 0;
  int64_t OffsetToNextHeader = 0;

  void Save(std::span<uint8_t, kSize> out) const;
  static TVEVCompressedStreamBlockHeader Load(std::span<const uint8_t, kSize> in);
};

// Default block size of a stream created with BlockSize 0.
int32_t DefaultBLOBBlockSize(uint8_t compressionMode);

// The block headers of one stream and the position of each in the underlying stream. Capacity
// grows in steps that start at 10 entries and double up to 10000; emptying gives it all back.
class TVEVCompressedStreamBlockHeadersArray {
 public:
  static constexpr int64_t kAllocBy = 10;
  static constexpr int64_t kMaxAllocBy = 10000;

  int64_t ItemCount() const { return static_cast<int64_t>(FItems.size()); }
  const TVEVCompressedStreamBlockHeader& Item(int64_t i) const { return FItems[i]; }
  TVEVCompressedStreamBlockHeader& Item(int64_t i) { return FItems[i]; }
  int64_t Position(int64_t i) const { return FPositions[i]; }

  // Keeps the first `count` entries, or adds empty ones.
  void SetSize(int64_t count);
  void AppendItem(const TVEVCompressedStreamBlockHeader& header, int64_t position);
  // Index of the last header whose position is not above `position`; 0 when there are none.
  int64_t FindPosition(int64_t position) const;
  int64_t AllocItemCount() const { return FAllocItemCount; }

 private:
  void Reserve(int64_t count);

  std::vector<TVEVCompressedStreamBlockHeader> FItems;
  std::vector<int64_t> FPositions;
  int64_t FAllocItemCount = 0;
  int64_t FAllocBy = kAllocBy;
};

// How a compressed stream starts: on a stored value, as a new empty value, or on a stored value
// that may be damaged (reading stops at the first block that cannot be trusted).
enum class TVEVBLOBStreamStart { Open, Create, Repair };

class TVEVCompressedBLOBStream : public TVEVStream {
 public:
  // The errors of one block write: the seek to its position, its header, its data.
  struct TBlockWriteErrors {
    const TVEVErrorDef& Seek;
    const TVEVErrorDef& Header;
    const TVEVErrorDef& Data;
  };

  // Opens (or, with Create, starts) the compressed stream `descriptor` describes in
  // `compressedStream`. Raises BlobStreamStartUnreachable when StartPosition cannot be reached,
  // BlobStreamTooShortFor... when the underlying stream is too short for the value (unless
  // Repair), BlobStream...HeaderUnreachable when a header cannot be reached,
  // BlobStreamBlockHeaderInvalid for an inconsistent header (unless Repair) and
  // BlobStreamBlockSizeZero for a block size that is not positive.
  TVEVCompressedBLOBStream(TVEVStream& compressedStream, const TVEVBLOBDescriptor& descriptor,
                           TVEVBLOBStreamStart start);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return FUncompressedSize; }

  TVEVStream& CompressedStream() { return LCompressedStream; }
  TVEVCompressionAlgorithm CompressionAlgorithm() const { return FCompressionAlgorithm; }
  uint8_t CompressionMode() const { return FCompressionMode; }
  // The descriptor kept up to date with NumBlocks and UncompressedSize.
  const TVEVBLOBDescriptor& BLOBDescriptor() const { return FBLOBDescriptor; }
  const TVEVCompressedStreamBlockHeadersArray& Headers() const { return FHeaders; }
  // The underlying stream's whole size.
  int64_t CompressedSize() { return LCompressedStream.Size(); }
  // (1 - compressed / uncompressed) x 100; 0 without compression or for an empty value.
  double CompressionRate() const { return FCompressionRate; }

 private:
  bool Compressed() const { return FCompressionAlgorithm != acaNone; }
  void LoadHeaders();
  // The uncompressed bytes of block `index`, checked against its header (BlobStreamCannotReadBlock,
  // BlobStreamDecompress..., BlobStreamChecksumWrong).
  std::vector<uint8_t> DecodeBlock(int64_t index);
  // A header for `data` and its compressed bytes (BlobStreamCompressFailed when compression fails).
  TVEVCompressedStreamBlockHeader EncodeBlock(std::span<const uint8_t> data,
                                              std::vector<uint8_t>& compressed);
  // Writes a block at `position`, raising `errors` when a step fails.
  void WriteBlock(int64_t position, const TVEVCompressedStreamBlockHeader& header,
                  std::span<const uint8_t> compressed, const TBlockWriteErrors& errors);
  int64_t EndOfBlocks() const;
  void Extend(int64_t newSize);
  void Shrink(int64_t newSize);
  void UpdateStatistics();

  TVEVStream& LCompressedStream;
  TVEVBLOBDescriptor FBLOBDescriptor;
  TVEVCompressionAlgorithm FCompressionAlgorithm;
  uint8_t FCompressionMode;
  int32_t FStreamBlockSize;
  int64_t FStartPosition;
  bool FRepair;
  TVEVCompressedStreamBlockHeadersArray FHeaders;
  int64_t FUncompressedSize = 0;
  int64_t FCompressedSize = 0;
  double FCompressionRate = 0;
  int64_t FCurrentHeader = 0;
  int64_t FPosition = 0;
};

}  // namespace vev
