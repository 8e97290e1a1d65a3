// In-memory BLOB blocks: values written into a record buffer and not stored yet.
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
#include <span>
#include <vector>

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
// Blocks held (tests: nothing may leak).
size_t BlobBlockCount();

// A block for `data` as the stored form of a BLOB: the bytes of a compressed stream with the
// given algorithm, mode and block size over them.
std::vector<uint8_t> MakeBlobBlock(std::span<const uint8_t> data, uint8_t algorithm, uint8_t mode,
                                   int32_t blockSize);
// The value of a block or of a stored item's header and bytes.
std::vector<uint8_t> ReadBlobValue(int32_t numBlocks, int64_t uncompressedSize,
                                   std::span<const uint8_t> stream, uint8_t algorithm, uint8_t mode,
                                   int32_t blockSize);

}  // namespace vev
