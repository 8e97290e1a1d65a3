/*
 * Keeps in-memory BLOB blocks in one process-wide table keyed by 32-bit handles, with every access
 * made under the table's mutex, and opens BLOB values over a working copy. A handle is handed out
 * when a block is stored, and the block is wiped outside the lock when it is freed. TVEVBlobValue
 * pairs a temporary working stream with a compressed stream built over it. A new value starts
 * empty, while an existing one is first loaded from its compressed bytes and then opened.
 * MakeBlock turns the working copy back into a block that the table can keep.
 */
#include "engine/blob_blocks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "blob/compression.h"
#include "engine/base/error_codes.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"
#include "engine/types/field_defs.h"

namespace vev {

namespace {

// Next is where the search for a free handle starts, so handles climb and are reused only after
// the counter wraps.
struct TBlockTable {
  std::mutex Sync;
  std::unordered_map<uint32_t, std::vector<uint8_t>> Blocks;
  uint32_t Next = 1;
};

// A function-local static, so the table is built on first use and the same table is shared by
// every thread.
TBlockTable& Table() {
  static TBlockTable table;
  return table;
}

}  // namespace

void WipeBlobBlock(std::vector<uint8_t>& block) {
  if (IsWipeFlagSet()) SecureZero(block.data(), block.size());
}

uint32_t StoreBlobBlock(std::vector<uint8_t> block) {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  // Starts at Next and skips 0 and any handle still in use. For example, with Next at 4294967295
  // and that handle taken, the increment wraps to 0, which is skipped, and 1 is tried next.
  uint32_t handle = table.Next;
  while (handle == 0 || table.Blocks.contains(handle)) ++handle;
  // If handle + 1 wraps to 0 here, the loop skips 0 on the following call.
  table.Next = handle + 1;
  table.Blocks.emplace(handle, std::move(block));
  return handle;
}

std::vector<uint8_t> CopyBlobBlock(uint32_t handle) {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  const auto it = table.Blocks.find(handle);
  // Returns the caller's own copy, taken under the lock, so a later FreeBlobBlock cannot change
  // it.
  return it == table.Blocks.end() ? std::vector<uint8_t>{} : it->second;
}

int64_t BlobBlockSize(uint32_t handle) {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  const auto it = table.Blocks.find(handle);
  // -1 marks an unknown handle, which keeps it apart from a known empty block of size 0.
  return it == table.Blocks.end() ? -1 : static_cast<int64_t>(it->second.size());
}

void FreeBlobBlock(uint32_t handle) {
  // The block is moved out under the lock and wiped after the lock is released, so wiping a large
  // block does not hold up other threads.
  std::vector<uint8_t> doomed;
  {
    TBlockTable& table = Table();
    std::lock_guard lock(table.Sync);
    const auto it = table.Blocks.find(handle);
    if (it == table.Blocks.end()) return;
    doomed = std::move(it->second);
    table.Blocks.erase(it);
  }
  WipeBlobBlock(doomed);
}

size_t BlobBlockCount() {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  return table.Blocks.size();
}

namespace {

TVEVBLOBDescriptor DescriptorOf(const TVEVFieldDef& field) {
  // A block size of zero or less is refused before any stream is built.
  if (field.FBLOBBlockSize <= 0) throw EVEVException(err::BlobFieldBlockSizeZero);
  TVEVBLOBDescriptor descriptor;
  descriptor.BlockSize = field.FBLOBBlockSize;
  descriptor.CompressionAlgorithm =
      static_cast<TVEVCompressionAlgorithm>(field.FBLOBCompressionAlgorithm);
  descriptor.CompressionMode = field.FBLOBCompressionMode;
  return descriptor;
}

}  // namespace

// FWorking is declared before FStream, so it already exists when the stream is built over it here,
// and it outlives the stream on destruction.
TVEVBlobValue::TVEVBlobValue(const TVEVFieldDef& field)
    : FStream(std::make_unique<TVEVCompressedBLOBStream>(FWorking, DescriptorOf(field),
                                                         TVEVBLOBStreamStart::Create)) {}

TVEVBlobValue::TVEVBlobValue(const TVEVFieldDef& field, int64_t numBlocks, int64_t uncompressedSize,
                             std::span<const uint8_t> stream) {
  TVEVBLOBDescriptor descriptor = DescriptorOf(field);
  descriptor.NumBlocks = numBlocks;
  descriptor.UncompressedSize = uncompressedSize;
  const auto size = static_cast<int64_t>(stream.size());
  // A value too large for memory goes to the temporary file at once.
  if (size > FWorking.MemoryLimit()) FWorking.SetSize(size);
  // Every byte must be taken; a short write throws TempFileCannotWriteBlock.
  if (size > 0 && FWorking.Write(stream.data(), size) != size) {
    throw EVEVException(err::TempFileCannotWriteBlock, {0, FWorking.Size(), size, 0});
  }
  // Rewinds so that the compressed stream reads its headers from the first byte as it opens.
  FWorking.Seek(0, TVEVSeekOrigin::soBeginning);
  FStream =
      std::make_unique<TVEVCompressedBLOBStream>(FWorking, descriptor, TVEVBLOBStreamStart::Open);
}

std::vector<uint8_t> TVEVBlobValue::ReadAll() {
  const int64_t size = FStream->Size();
  // The size is checked before the buffer is allocated: a negative size, or one above
  // kMaxDecompressedSize, throws.
  if (size < 0 || size > static_cast<int64_t>(kMaxDecompressedSize)) {
    throw EVEVException(err::BlobValueSizeInvalid, {size});
  }
  std::vector<uint8_t> value(static_cast<size_t>(size));
  FStream->Seek(0, TVEVSeekOrigin::soBeginning);
  int64_t done = 0;
  // Read may return fewer bytes than asked, so the loop goes on until it reaches the end. It stops
  // early on 0 or a negative result, and the check below then throws.
  while (done < size) {
    const int64_t got = FStream->Read(value.data() + done, size - done);
    if (got <= 0) break;
    done += got;
  }
  if (done != size) throw EVEVException(err::BlobStreamShortRead, {0, size, size, done});
  return value;
}

std::vector<uint8_t> TVEVBlobValue::MakeBlock() {
  const int64_t size = FWorking.Size();
  // The 12-byte header holds NumBlocks (4 bytes) and then UncompressedSize (8 bytes), so a working
  // copy of 500 bytes gives a 512-byte block.
  std::vector<uint8_t> block(kBlobBlockHeaderSize + static_cast<size_t>(size));
  const TVEVBLOBDescriptor& descriptor = FStream->BLOBDescriptor();
  PutLE32(block.data(), static_cast<uint32_t>(descriptor.NumBlocks));
  PutLE64(block.data() + 4, static_cast<uint64_t>(descriptor.UncompressedSize));
  // The position is saved and restored, so making a block leaves the cursor over the working copy
  // where it was.
  const int64_t position = FWorking.Seek(0, TVEVSeekOrigin::soCurrent);
  FWorking.Seek(0, TVEVSeekOrigin::soBeginning);
  const int64_t got = size > 0 ? FWorking.Read(block.data() + kBlobBlockHeaderSize, size) : 0;
  FWorking.Seek(position, TVEVSeekOrigin::soBeginning);
  if (got != size) {
    // Wipes the partly filled block, if the wipe flag is set, before throwing.
    WipeBlobBlock(block);
    throw EVEVException(err::BlobStreamShortRead, {0, size, size, got});
  }
  return block;
}

std::vector<uint8_t> ReadBlobValue(const TVEVFieldDef& field, int64_t numBlocks,
                                   int64_t uncompressedSize, std::span<const uint8_t> stream) {
  return TVEVBlobValue(field, numBlocks, uncompressedSize, stream).ReadAll();
}

}  // namespace vev
