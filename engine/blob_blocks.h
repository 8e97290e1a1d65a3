// BLOB values of record buffers: the in-memory blocks of values written into a record buffer
// and not stored yet, and the open form of a value (TVEVBlobValue).
//
// A BLOB field occupies 8 bytes of a record buffer:
//   OFFSET | SIZE | MEANING
//   0      | 6    | marker 0xF0F0 (stored): the reference {PageNo i32, ItemNo u16} of the
//          |      | stored item; marker 0x0F0F (modified): bytes 0-3 are the handle of an
//          |      | in-memory block (0: none)
//   6      | 2    | marker, u16: 0x0F0F modified, 0xF0F0 stored
// The field's null bit is clear exactly when a value is present.
//
// An in-memory block holds: NumBlocks (i32, the compressed stream's block count), then
// UncompressedSize (i64), then the compressed stream's bytes (block headers and blocks). Record
// buffers are plain bytes, so the block is reached through a 32-bit handle into a process-wide
// table; the record buffer that holds a handle owns the block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "blob/compressed_blob_stream.h"
#include "blob/temporary_stream.h"

namespace vev {

inline constexpr uint16_t kBlobModified = 0x0F0F;
inline constexpr uint16_t kBlobStored = 0xF0F0;
inline constexpr int kBlobSlotSize = 8;
inline constexpr int kBlobBlockHeaderSize = 12;

// Keeps `block` and returns its handle (never 0).
uint32_t StoreBlobBlock(std::vector<uint8_t> block);
// A copy of the block's bytes; empty when the handle is unknown.
std::vector<uint8_t> CopyBlobBlock(uint32_t handle);
// Size of the block, -1 when the handle is unknown.
int64_t BlobBlockSize(uint32_t handle);
// Frees the block (wiped first while the engine's wipe flag is set); nothing for an unknown
// handle.
void FreeBlobBlock(uint32_t handle);
// Overwrites a copy of a block (or of a stored item) with zeros while the wipe flag is set.
void WipeBlobBlock(std::vector<uint8_t>& block);
// Blocks held (tests: nothing may leak).
size_t BlobBlockCount();

class TVEVFieldDef;

// One open BLOB value (see the file comment). Owns its working copy and the compressed stream
// over it.
class TVEVBlobValue {
 public:
  // An empty value with the field's compression. BlobFieldBlockSizeZero for a block size that is
  // not positive.
  explicit TVEVBlobValue(const TVEVFieldDef& field);
  // The value whose compressed stream is `stream`, with `numBlocks` blocks and `uncompressedSize`
  // bytes (a block or a stored item). The stream's headers are checked as it opens.
  TVEVBlobValue(const TVEVFieldDef& field, int64_t numBlocks, int64_t uncompressedSize,
                std::span<const uint8_t> stream);
  TVEVBlobValue(const TVEVBlobValue&) = delete;
  TVEVBlobValue& operator=(const TVEVBlobValue&) = delete;

  TVEVCompressedBLOBStream& Stream() { return *FStream; }
  TVEVTemporaryStream& Working() { return FWorking; }
  int64_t Size() { return FStream->Size(); }
  // The whole value (BlobValueSizeInvalid above the largest value a buffer may hold).
  std::vector<uint8_t> ReadAll();
  // The in-memory block of the value: NumBlocks, UncompressedSize, the working copy's bytes.
  // BlobStreamShortRead when the working copy cannot be read whole.
  std::vector<uint8_t> MakeBlock();

 private:
  TVEVTemporaryStream FWorking;
  std::unique_ptr<TVEVCompressedBLOBStream> FStream;
};

// The value of a block or of a stored item's header and bytes, checked block by block.
std::vector<uint8_t> ReadBlobValue(const TVEVFieldDef& field, int64_t numBlocks,
                                   int64_t uncompressedSize, std::span<const uint8_t> stream);

}  // namespace vev
