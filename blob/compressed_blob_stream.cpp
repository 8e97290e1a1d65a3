/*
 * Stores a BLOB in an underlying stream from a start position, either as raw bytes or as a chain
 * of compressed blocks, each preceded by a 20-byte header with compressed size, uncompressed size,
 * CRC-32 and the offset to the next header. The constructor seeks the start and, for compressed
 * data, LoadHeaders walks the chain into a headers array that pairs each header with its stream
 * position, rejecting inconsistent headers unless repairing. Reads decode whole blocks on demand
 * and check their size and CRC. Writes only add at the end, refilling a partly filled last block
 * by decoding and recompressing it and then appending new blocks. SetSize pads with zeros or cuts
 * the last kept block, and every change refreshes the descriptor and the compression statistics.
 */
#include "blob/compressed_blob_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"

namespace vev {
namespace {

// The block writes that append or fill up report their own codes; the one that rewrites the
// cut last block keeps the plainer texts it has always shown.
const TVEVCompressedBLOBStream::TBlockWriteErrors kAppendErrors{
    err::BlobStreamWriteCannotSeek, err::BlobStreamCannotWriteBlockHeader,
    err::BlobStreamCannotWriteBlockData};
// Used only by Shrink when it rewrites the cut block.
const TVEVCompressedBLOBStream::TBlockWriteErrors kShrinkErrors{
    err::BlobStreamShrinkCannotSeek, err::BlobStreamShrinkCannotWriteHeader,
    err::BlobStreamShrinkCannotWriteData};

// Plain block data is wiped before it is dropped while encrypted databases are open.
void Discard(std::vector<uint8_t>& data) {
  // clear keeps the vector's capacity; the wipe runs before it while the bytes are still there.
  if (IsWipeFlagSet() && !data.empty()) SecureZero(data.data(), data.size());
  data.clear();
}

}  // namespace

// ---- records ----

void TVEVBLOBDescriptor::Save(std::span<uint8_t, kSize> out) const {
  // Fills a little-endian record: block size at 0, block count at 4, uncompressed size at 12,
  // start position at 20, algorithm at 28, mode at 29 and the reserved field at 30 to 31.
  uint8_t* p = out.data();
  PutLE32(p, static_cast<uint32_t>(BlockSize));
  PutLE64(p + 4, static_cast<uint64_t>(NumBlocks));
  PutLE64(p + 12, static_cast<uint64_t>(UncompressedSize));
  PutLE64(p + 20, static_cast<uint64_t>(StartPosition));
  p[28] = CompressionAlgorithm;
  p[29] = CompressionMode;
  PutLE16(p + 30, Reserved);
}

TVEVBLOBDescriptor TVEVBLOBDescriptor::Load(std::span<const uint8_t, kSize> in) {
  const uint8_t* p = in.data();
  TVEVBLOBDescriptor d;
  d.BlockSize = static_cast<int32_t>(GetLE32(p));
  d.NumBlocks = static_cast<int64_t>(GetLE64(p + 4));
  d.UncompressedSize = static_cast<int64_t>(GetLE64(p + 12));
  d.StartPosition = static_cast<int64_t>(GetLE64(p + 20));
  d.CompressionAlgorithm = static_cast<TVEVCompressionAlgorithm>(p[28]);
  d.CompressionMode = p[29];
  // Read byte by byte as little-endian, the layout PutLE16 writes.
  d.Reserved = static_cast<uint16_t>(p[30] | p[31] << 8);
  return d;
}

// Block header layout, 20 bytes: compressed size at 0, uncompressed size at 4, CRC-32 at 8 and the
// 64-bit offset to the next header at 12; the rest of this file uses the literal 20 for this size.
void TVEVCompressedStreamBlockHeader::Save(std::span<uint8_t, kSize> out) const {
  uint8_t* p = out.data();
  PutLE32(p, static_cast<uint32_t>(CompressedSize));
  PutLE32(p + 4, static_cast<uint32_t>(UncompressedSize));
  PutLE32(p + 8, Crc32);
  PutLE64(p + 12, static_cast<uint64_t>(OffsetToNextHeader));
}

TVEVCompressedStreamBlockHeader TVEVCompressedStreamBlockHeader::Load(
    std::span<const uint8_t, kSize> in) {
  const uint8_t* p = in.data();
  TVEVCompressedStreamBlockHeader h;
  h.CompressedSize = static_cast<int32_t>(GetLE32(p));
  h.UncompressedSize = static_cast<int32_t>(GetLE32(p + 4));
  h.Crc32 = GetLE32(p + 8);
  h.OffsetToNextHeader = static_cast<int64_t>(GetLE64(p + 12));
  return h;
}

// Block size for a new stream when the descriptor gives none; for example mode 0 gives 102400,
// mode 2 gives 524288, mode 5 gives 1048576 and any mode above 6 gives 1572864.
int32_t DefaultBLOBBlockSize(uint8_t compressionMode) {
  if (compressionMode == 0) return 102400;
  if (compressionMode <= 3) return 524288;
  if (compressionMode <= 6) return 1048576;
  return 1572864;
}

// ---- TVEVCompressedStreamBlockHeadersArray ----

void TVEVCompressedStreamBlockHeadersArray::Reserve(int64_t count) {
  // A count of zero releases both vectors and resets the growth step.
  if (count == 0) {
    FItems.clear();
    FPositions.clear();
    FItems.shrink_to_fit();
    FPositions.shrink_to_fit();
    FAllocItemCount = 0;
    FAllocBy = kAllocBy;
    return;
  }
  // Capacity grows by a step that doubles after each use up to kMaxAllocBy, so AppendItem's
  // one-more requests reallocate only when a step runs out; the capacity never drops for a nonzero
  // count.
  while (FAllocItemCount < count) {
    FAllocItemCount += FAllocBy;
    FAllocBy = std::min(FAllocBy * 2, kMaxAllocBy);
  }
  FItems.reserve(static_cast<size_t>(FAllocItemCount));
  FPositions.reserve(static_cast<size_t>(FAllocItemCount));
}

void TVEVCompressedStreamBlockHeadersArray::SetSize(int64_t count) {
  // A negative count is clamped to zero, which Reserve takes as a release.
  if (count < 0) count = 0;
  Reserve(count);
  FItems.resize(static_cast<size_t>(count));
  FPositions.resize(static_cast<size_t>(count));
}

void TVEVCompressedStreamBlockHeadersArray::AppendItem(
    const TVEVCompressedStreamBlockHeader& header, int64_t position) {
  Reserve(ItemCount() + 1);
  FItems.push_back(header);
  FPositions.push_back(position);
}

// Returns the index of the last block whose header position is at or before position, or 0 when it
// lies before all of them; this needs FPositions ascending, which holds since each block follows
// the previous one. With positions {100, 150, 300} and 200, upper_bound stops at index 2, giving
// 1.
int64_t TVEVCompressedStreamBlockHeadersArray::FindPosition(int64_t position) const {
  auto it = std::upper_bound(FPositions.begin(), FPositions.end(), position);
  if (it == FPositions.begin()) return 0;
  return static_cast<int64_t>(it - FPositions.begin()) - 1;
}

// ---- TVEVCompressedBLOBStream ----

TVEVCompressedBLOBStream::TVEVCompressedBLOBStream(TVEVStream& compressedStream,
                                                   const TVEVBLOBDescriptor& descriptor,
                                                   TVEVBLOBStreamStart start)
    : LCompressedStream(compressedStream),
      FBLOBDescriptor(descriptor),
      FCompressionAlgorithm(descriptor.CompressionAlgorithm),
      FCompressionMode(descriptor.CompressionMode),
      FStreamBlockSize(descriptor.BlockSize),
      FStartPosition(descriptor.StartPosition),
      FRepair(start == TVEVBLOBStreamStart::Repair) {
  const bool toCreate = start == TVEVBLOBStreamStart::Create;
  // A negative start or one the stream cannot reach is rejected before anything is read.
  if (FStartPosition < 0 ||
      LCompressedStream.Seek(FStartPosition, TVEVSeekOrigin::soBeginning) != FStartPosition) {
    throw EVEVException(err::BlobStreamStartUnreachable,
                        {FStartPosition, LCompressedStream.Position(), LCompressedStream.Size()});
  }
  if (!Compressed()) {
    if (toCreate) {
      FUncompressedSize = 0;
    } else {
      // A negative size counts as zero; unless repairing, a size beyond the bytes after the start,
      // or a negative one, is rejected.
      FUncompressedSize = std::max<int64_t>(0, descriptor.UncompressedSize);
      int64_t available = LCompressedStream.Size() - FStartPosition;
      if (!FRepair &&
          (available < descriptor.UncompressedSize || descriptor.UncompressedSize < 0)) {
        throw EVEVException(err::BlobStreamTooShortForValue,
                            {available, descriptor.UncompressedSize});
      }
    }
    FBLOBDescriptor.NumBlocks = 0;
  } else {
    if (toCreate) {
      // A zero block size on creation is chosen from the mode; an existing stream with a block
      // size of zero or less is rejected below.
      if (FStreamBlockSize == 0) FStreamBlockSize = DefaultBLOBBlockSize(FCompressionMode);
      FBLOBDescriptor.BlockSize = FStreamBlockSize;
      FBLOBDescriptor.NumBlocks = 0;
    }
    if (FStreamBlockSize <= 0) throw EVEVException(err::BlobStreamBlockSizeZero);
    // On creation NumBlocks is 0, so this only clears the headers.
    LoadHeaders();
  }
  FBLOBDescriptor.UncompressedSize = FUncompressedSize;
  FPosition = 0;
  UpdateStatistics();
}

void TVEVCompressedBLOBStream::LoadHeaders() {
  const int64_t size = LCompressedStream.Size();
  const int64_t wanted = FBLOBDescriptor.NumBlocks;
  // In repair a negative count is allowed, and the loop below then reads nothing.
  if (wanted < 0 && !FRepair) {
    throw EVEVException(err::BlobStreamBlockHeaderInvalid, {wanted, FStartPosition, 0, 0});
  }
  FHeaders.SetSize(0);
  FUncompressedSize = 0;
  int64_t position = FStartPosition;
  for (int64_t i = 0; i < wanted; ++i) {
    if (size - position < static_cast<int64_t>(TVEVCompressedStreamBlockHeader::kSize)) {
      // In repair, breaking keeps the blocks read so far, and NumBlocks is set to their count at
      // the end.
      if (FRepair) break;
      throw EVEVException(err::BlobStreamTooShortForHeader, {size, position + 20});
    }
    if (LCompressedStream.Seek(position, TVEVSeekOrigin::soBeginning) != position) {
      throw EVEVException(
          i == 0 ? err::BlobStreamFirstHeaderUnreachable : err::BlobStreamHeaderUnreachable,
          {position, LCompressedStream.Position(), size});
    }
    uint8_t raw[TVEVCompressedStreamBlockHeader::kSize];
    if (LCompressedStream.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
      if (FRepair) break;
      throw EVEVException(err::BlobStreamTooShortForHeader, {size, position + 20});
    }
    auto header = TVEVCompressedStreamBlockHeader::Load(std::span<const uint8_t, 20>(raw));
    // Every block but the last is full; sizes and the link to the next header agree. Anything
    // else is damage, and trusting it would misplace data or send reads astray.
    bool consistent = header.CompressedSize >= 0 && header.UncompressedSize >= 1 &&
                      header.UncompressedSize <= FStreamBlockSize &&
                      header.OffsetToNextHeader == 20 + int64_t{header.CompressedSize} &&
                      (i == wanted - 1 || header.UncompressedSize == FStreamBlockSize);
    if (!consistent) {
      if (FRepair) break;
      throw EVEVException(err::BlobStreamBlockHeaderInvalid,
                          {i, position, header.CompressedSize, header.UncompressedSize});
    }
    FHeaders.AppendItem(header, position);
    FUncompressedSize += header.UncompressedSize;
    // The next header begins directly after this block's data.
    position += header.OffsetToNextHeader;
  }
  FBLOBDescriptor.NumBlocks = FHeaders.ItemCount();
}

// Gives where the next block would be written: just past the last block's data, or the start
// position when there are no blocks.
int64_t TVEVCompressedBLOBStream::EndOfBlocks() const {
  int64_t n = FHeaders.ItemCount();
  if (n == 0) return FStartPosition;
  return FHeaders.Position(n - 1) + FHeaders.Item(n - 1).OffsetToNextHeader;
}

std::vector<uint8_t> TVEVCompressedBLOBStream::DecodeBlock(int64_t index) {
  // Set before any check, so it names the block being decoded even when decoding throws.
  FCurrentHeader = index;
  const auto& header = FHeaders.Item(index);
  const int64_t dataPosition = FHeaders.Position(index) + 20;
  const int64_t size = LCompressedStream.Size();
  // Clamped at zero, so a data position past the stream's end counts as nothing available.
  const int64_t available = std::max<int64_t>(0, size - dataPosition);
  if (available < header.CompressedSize ||
      LCompressedStream.Seek(dataPosition, TVEVSeekOrigin::soBeginning) != dataPosition) {
    throw EVEVException(err::BlobStreamCannotReadBlock,
                        {dataPosition, size, header.CompressedSize, available});
  }
  std::vector<uint8_t> compressed(static_cast<size_t>(header.CompressedSize));
  int64_t got = LCompressedStream.Read(compressed.data(), header.CompressedSize);
  if (got != header.CompressedSize) {
    throw EVEVException(err::BlobStreamCannotReadBlock,
                        {dataPosition, size, header.CompressedSize, got});
  }
  // zlib and bzip2 may produce up to a whole block, so that a header whose length is wrong is
  // told apart (BlobStreamDecompressedSizeWrong) from undecodable data; PPM decodes exactly the
  // length it is given.
  size_t limit = static_cast<size_t>(FCompressionAlgorithm == acaPPM ? header.UncompressedSize
                                                                     : FStreamBlockSize);
  std::vector<uint8_t> data;
  if (!DecompressBuffer(FCompressionAlgorithm, compressed, limit, data)) {
    throw EVEVException(
        err::BlobStreamDecompressFailed,
        {int{FCompressionAlgorithm}, header.CompressedSize, header.UncompressedSize});
  }
  // The length is checked before the CRC, so a wrong length gets its own error.
  if (static_cast<int64_t>(data.size()) != header.UncompressedSize) {
    // Captured before Discard empties data, since the error needs it.
    int64_t got = static_cast<int64_t>(data.size());
    Discard(data);
    throw EVEVException(err::BlobStreamDecompressedSizeWrong, {got, header.UncompressedSize});
  }
  uint32_t crc = VEVCrc32(data);
  if (crc != header.Crc32) {
    Discard(data);
    throw EVEVException(err::BlobStreamChecksumWrong,
                        {static_cast<int32_t>(crc), static_cast<int32_t>(header.Crc32)});
  }
  return data;
}

// Computes the CRC over the uncompressed bytes; compressed output that would reach past INT32_MAX
// together with the 20-byte header is refused, so CompressedSize and the offset fit their fields.
TVEVCompressedStreamBlockHeader TVEVCompressedBLOBStream::EncodeBlock(
    std::span<const uint8_t> data, std::vector<uint8_t>& compressed) {
  TVEVCompressedStreamBlockHeader header;
  header.UncompressedSize = static_cast<int32_t>(data.size());
  header.Crc32 = VEVCrc32(data);
  if (!CompressBuffer(FCompressionAlgorithm, FCompressionMode, data, compressed) ||
      compressed.size() > static_cast<size_t>(INT32_MAX) - 20) {
    throw EVEVException(
        err::BlobStreamCompressFailed,
        {int{FCompressionAlgorithm}, int{FCompressionMode}, data.size(), compressed.size()});
  }
  header.CompressedSize = static_cast<int32_t>(compressed.size());
  header.OffsetToNextHeader = 20 + int64_t{header.CompressedSize};
  return header;
}

// Writes the header and then the data back to back at position; errors selects the codes reported
// on each failure.
void TVEVCompressedBLOBStream::WriteBlock(int64_t position,
                                          const TVEVCompressedStreamBlockHeader& header,
                                          std::span<const uint8_t> compressed,
                                          const TBlockWriteErrors& errors) {
  if (LCompressedStream.Seek(position, TVEVSeekOrigin::soBeginning) != position) {
    throw EVEVException(errors.Seek,
                        {position, LCompressedStream.Position(), LCompressedStream.Size()});
  }
  uint8_t raw[TVEVCompressedStreamBlockHeader::kSize];
  header.Save(std::span<uint8_t, 20>(raw));
  int64_t put = LCompressedStream.Write(raw, sizeof raw);
  if (put != static_cast<int64_t>(sizeof raw)) {
    throw EVEVException(errors.Header, {position, LCompressedStream.Size(), FStreamBlockSize, put});
  }
  put = LCompressedStream.Write(compressed.data(), static_cast<int64_t>(compressed.size()));
  if (put != static_cast<int64_t>(compressed.size())) {
    throw EVEVException(errors.Data,
                        {position + 20, LCompressedStream.Size(), FStreamBlockSize, put});
  }
}

// Raw data: the position is recomputed from the underlying stream, so a short read advances only
// by what was read.
int64_t TVEVCompressedBLOBStream::Read(void* buffer, int64_t count) {
  if (!Compressed()) {
    LCompressedStream.Seek(FStartPosition + FPosition, TVEVSeekOrigin::soBeginning);
    int64_t got = LCompressedStream.Read(buffer, count);
    FPosition = LCompressedStream.Position() - FStartPosition;
    return got;
  }
  // Reading at or past the end, or with a count of zero or less, returns 0.
  if (count <= 0 || FPosition < 0 || FPosition >= FUncompressedSize) return 0;
  int64_t done = 0;
  // For example, with block size 524288 position 600000 is in block 1 at offset 75712; later
  // blocks start at offset 0.
  int64_t block = FPosition / FStreamBlockSize;
  while (done < count && FPosition < FUncompressedSize) {
    if (block >= FHeaders.ItemCount()) {
      throw EVEVException(err::BlobStreamCannotRead, {int64_t{0}});
    }
    // A whole block is decoded for each block touched, however few of its bytes are wanted.
    std::vector<uint8_t> data = DecodeBlock(block);
    int64_t offset = FPosition % FStreamBlockSize;
    int64_t n = std::min(
        {static_cast<int64_t>(data.size()) - offset, count - done, FUncompressedSize - FPosition});
    // Zero or less here means the decoded block is shorter than the offset within it.
    if (n <= 0) {
      Discard(data);
      throw EVEVException(err::BlobStreamCannotRead, {n});
    }
    std::memcpy(static_cast<uint8_t*>(buffer) + done, data.data() + offset, static_cast<size_t>(n));
    Discard(data);
    done += n;
    FPosition += n;
    ++block;
  }
  return done;
}

int64_t TVEVCompressedBLOBStream::Write(const void* buffer, int64_t count) {
  if (!Compressed()) {
    LCompressedStream.Seek(FStartPosition + FPosition, TVEVSeekOrigin::soBeginning);
    int64_t put = LCompressedStream.Write(buffer, count);
    // The size becomes everything in the underlying stream after the start.
    FUncompressedSize = LCompressedStream.Size() - FStartPosition;
    FPosition = LCompressedStream.Position() - FStartPosition;
    FBLOBDescriptor.UncompressedSize = FUncompressedSize;
    UpdateStatistics();
    return put;
  }
  // Compressed data is only written at or past the end; a write before the end returns 0 and
  // changes nothing.
  if (count <= 0 || FPosition < FUncompressedSize) return 0;
  if (FPosition > FUncompressedSize) {
    int64_t target = FPosition;
    // The gap is filled with zeros through Extend, which calls this method again at the end of the
    // data.
    Extend(target);
    if (FUncompressedSize != target) {
      throw EVEVException(err::BlobStreamSizeAfterGapWrong, {FUncompressedSize, target});
    }
  }
  const auto* src = static_cast<const uint8_t*>(buffer);
  int64_t remaining = count;
  std::vector<uint8_t> compressed;

  // Fill up the last block when it is partly filled; it is the last, so nothing follows it.
  int64_t used = FUncompressedSize % FStreamBlockSize;
  if (used > 0 && FHeaders.ItemCount() > 0) {
    int64_t last = FHeaders.ItemCount() - 1;
    std::vector<uint8_t> data = DecodeBlock(last);
    // For example, with size 600000 and block size 524288, used is 75712 and at most 448576 bytes
    // go into the last block.
    int64_t take = std::min<int64_t>(FStreamBlockSize - used, remaining);
    data.insert(data.end(), src, src + take);
    auto header = EncodeBlock(data, compressed);
    Discard(data);
    WriteBlock(FHeaders.Position(last), header, compressed, kAppendErrors);
    // The header is replaced in place, so the block keeps its position in the array.
    FHeaders.Item(last) = header;
    src += take;
    remaining -= take;
  }

  if (remaining > 0) {
    // Taken after any refill, so it uses the last block's new offset.
    int64_t position = EndOfBlocks();
    if (LCompressedStream.Seek(position, TVEVSeekOrigin::soBeginning) != position) {
      throw EVEVException(err::BlobStreamAppendCannotSeek,
                          {position, LCompressedStream.Position(), LCompressedStream.Size()});
    }
    while (remaining > 0) {
      int64_t take = std::min<int64_t>(FStreamBlockSize, remaining);
      auto header =
          EncodeBlock(std::span<const uint8_t>(src, static_cast<size_t>(take)), compressed);
      WriteBlock(position, header, compressed, kAppendErrors);
      FHeaders.AppendItem(header, position);
      FCurrentHeader = FHeaders.ItemCount() - 1;
      position += header.OffsetToNextHeader;
      src += take;
      remaining -= take;
    }
  }
  // Every path above either writes all count bytes or throws, so both counters grow by the full
  // count.
  FUncompressedSize += count;
  FPosition += count;
  FBLOBDescriptor.NumBlocks = FHeaders.ItemCount();
  FBLOBDescriptor.UncompressedSize = FUncompressedSize;
  UpdateStatistics();
  return count;
}

int64_t TVEVCompressedBLOBStream::Seek(int64_t offset, TVEVSeekOrigin origin) {
  const int64_t target = SeekTarget(offset, origin, FPosition, FUncompressedSize);
  if (Compressed()) {
    // A compressed position may pass the end: a later Read returns 0 and a later Write fills the
    // gap with zeros.
    FPosition = target;
  } else {
    LCompressedStream.Seek(FStartPosition + target, TVEVSeekOrigin::soBeginning);
    // Raw data: the position follows wherever the underlying stream's seek landed.
    FPosition = LCompressedStream.Position() - FStartPosition;
  }
  return FPosition;
}

void TVEVCompressedBLOBStream::Extend(int64_t newSize) {
  if (newSize <= FUncompressedSize) {
    throw EVEVException(err::BlobStreamExtensionSizeInvalid,
                        {newSize, FUncompressedSize, newSize - FUncompressedSize});
  }
  int64_t savedPosition = FPosition;
  std::vector<uint8_t> zeros(
      static_cast<size_t>(std::min<int64_t>(FStreamBlockSize, newSize - FUncompressedSize)), 0);
  while (FUncompressedSize < newSize) {
    FPosition = FUncompressedSize;
    // For example, from 600000 to 1200000 with block size 524288: the first write of 524288 bytes
    // fills the last block and appends one, reaching 1124288, and the second write of 75712
    // reaches 1200000.
    int64_t n = std::min<int64_t>(static_cast<int64_t>(zeros.size()), newSize - FUncompressedSize);
    int64_t put = Write(zeros.data(), n);
    if (put != n) {
      // The caller's position is restored on failure as on success.
      FPosition = savedPosition;
      throw EVEVException(err::BlobStreamCannotExtend,
                          {FUncompressedSize, LCompressedStream.Size(), FStreamBlockSize, put});
    }
  }
  FPosition = savedPosition;
}

void TVEVCompressedBLOBStream::Shrink(int64_t newSize) {
  // For example, with block size 524288 and newSize 600000, block 0 stays whole and block 1 is cut
  // to 75712 bytes.
  int64_t keep = newSize / FStreamBlockSize;
  int64_t rest = newSize % FStreamBlockSize;
  if (rest == 0) {
    // On a block boundary only the later headers are dropped; the underlying stream is not
    // truncated here.
    FHeaders.SetSize(keep);
    return;
  }
  // Decoded before the truncation below, which removes this block's bytes from the stream.
  std::vector<uint8_t> data = DecodeBlock(keep);
  data.resize(static_cast<size_t>(rest));
  std::vector<uint8_t> compressed;
  auto header = EncodeBlock(data, compressed);
  Discard(data);
  int64_t position = FHeaders.Position(keep);
  // Truncates at the cut block's header, which is then rewritten in place.
  LCompressedStream.SetSize(position);
  if (LCompressedStream.Size() != position) {
    throw EVEVException(err::BlobStreamSizeAfterShrinkWrong, {LCompressedStream.Size(), position});
  }
  WriteBlock(position, header, compressed, kShrinkErrors);
  // Drops the headers after the cut block and records its new header.
  FHeaders.SetSize(keep + 1);
  FHeaders.Item(keep) = header;
}

void TVEVCompressedBLOBStream::SetSize(int64_t newSize) {
  if (newSize < 0) {
    throw EVEVException(err::BlobStreamExtensionSizeInvalid,
                        {newSize, FUncompressedSize, newSize - FUncompressedSize});
  }
  if (!Compressed()) {
    LCompressedStream.SetSize(FStartPosition + newSize);
  } else if (newSize > FUncompressedSize) {
    Extend(newSize);
  } else if (newSize < FUncompressedSize) {
    Shrink(newSize);
  }
  // Extend already sets the size, Shrink does not, and the raw branch has no counter of its own,
  // so the size is set here for all three.
  FUncompressedSize = newSize;
  FBLOBDescriptor.NumBlocks = FHeaders.ItemCount();
  FBLOBDescriptor.UncompressedSize = newSize;
  UpdateStatistics();
  // A position past the new end is pulled back to it.
  if (FPosition > newSize) FPosition = newSize;
}

// Sums the compressed sizes of all blocks and gives the saving as a percentage: 25000 compressed
// bytes for 100000 uncompressed gives 75; raw or empty data counts as its own size with a rate of
// 0.
void TVEVCompressedBLOBStream::UpdateStatistics() {
  if (Compressed() && FUncompressedSize > 0) {
    FCompressedSize = 0;
    for (int64_t i = 0; i < FHeaders.ItemCount(); ++i) {
      FCompressedSize += FHeaders.Item(i).CompressedSize;
    }
    FCompressionRate =
        (1.0 - static_cast<double>(FCompressedSize) / static_cast<double>(FUncompressedSize)) *
        100.0;
  } else {
    FCompressedSize = FUncompressedSize;
    FCompressionRate = 0;
  }
}

}  // namespace vev
