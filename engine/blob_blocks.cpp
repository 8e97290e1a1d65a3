#include "engine/blob_blocks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "blob/compressed_blob_stream.h"
#include "blob/stream.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"

namespace vev {

namespace {

struct TBlockTable {
  std::mutex Sync;
  std::unordered_map<uint32_t, std::vector<uint8_t>> Blocks;
  uint32_t Next = 1;
};

TBlockTable& Table() {
  static TBlockTable table;
  return table;
}

void Wipe(std::vector<uint8_t>& block) {
  if (IsWipeFlagSet()) std::fill(block.begin(), block.end(), uint8_t{0});
}

}  // namespace

uint32_t StoreBlobBlock(std::vector<uint8_t> block) {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  uint32_t handle = table.Next;
  while (handle == 0 || table.Blocks.contains(handle)) ++handle;
  table.Next = handle + 1;
  table.Blocks.emplace(handle, std::move(block));
  return handle;
}

std::vector<uint8_t> CopyBlobBlock(uint32_t handle) {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  const auto it = table.Blocks.find(handle);
  return it == table.Blocks.end() ? std::vector<uint8_t>{} : it->second;
}

int64_t BlobBlockSize(uint32_t handle) {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  const auto it = table.Blocks.find(handle);
  return it == table.Blocks.end() ? -1 : static_cast<int64_t>(it->second.size());
}

void FreeBlobBlock(uint32_t handle) {
  std::vector<uint8_t> doomed;
  {
    TBlockTable& table = Table();
    std::lock_guard lock(table.Sync);
    const auto it = table.Blocks.find(handle);
    if (it == table.Blocks.end()) return;
    doomed = std::move(it->second);
    table.Blocks.erase(it);
  }
  Wipe(doomed);
}

size_t BlobBlockCount() {
  TBlockTable& table = Table();
  std::lock_guard lock(table.Sync);
  return table.Blocks.size();
}

std::vector<uint8_t> MakeBlobBlock(std::span<const uint8_t> data, uint8_t algorithm, uint8_t mode,
                                   int32_t blockSize) {
  TVEVMemoryStream stream;
  TVEVBLOBDescriptor descriptor;
  descriptor.BlockSize = blockSize;
  descriptor.CompressionAlgorithm = static_cast<TVEVCompressionAlgorithm>(algorithm);
  descriptor.CompressionMode = mode;
  int64_t numBlocks = 0;
  int64_t size = 0;
  {
    TVEVCompressedBLOBStream blob(stream, descriptor, TVEVBLOBStreamStart::Create);
    if (!data.empty()) blob.Write(data.data(), static_cast<int64_t>(data.size()));
    numBlocks = blob.BLOBDescriptor().NumBlocks;
    size = blob.BLOBDescriptor().UncompressedSize;
  }
  std::vector<uint8_t> block(kBlobBlockHeaderSize + static_cast<size_t>(stream.Size()));
  PutLE32(block.data(), static_cast<uint32_t>(static_cast<int32_t>(numBlocks)));
  PutLE64(block.data() + 4, static_cast<uint64_t>(size));
  if (stream.Size() > 0) {
    std::memcpy(block.data() + kBlobBlockHeaderSize, stream.Buffer(),
                static_cast<size_t>(stream.Size()));
  }
  return block;
}

std::vector<uint8_t> ReadBlobValue(int32_t numBlocks, int64_t uncompressedSize,
                                   std::span<const uint8_t> stored, uint8_t algorithm, uint8_t mode,
                                   int32_t blockSize) {
  TVEVMemoryStream stream;
  if (!stored.empty()) stream.Write(stored.data(), static_cast<int64_t>(stored.size()));
  stream.Seek(0, TVEVSeekOrigin::soBeginning);
  TVEVBLOBDescriptor descriptor;
  descriptor.BlockSize = blockSize;
  descriptor.NumBlocks = numBlocks;
  descriptor.UncompressedSize = uncompressedSize;
  descriptor.CompressionAlgorithm = static_cast<TVEVCompressionAlgorithm>(algorithm);
  descriptor.CompressionMode = mode;
  TVEVCompressedBLOBStream blob(stream, descriptor, TVEVBLOBStreamStart::Open);
  const int64_t size = blob.Size();
  if (size < 0 || size > static_cast<int64_t>(kMaxDecompressedSize)) {
    throw EVEVException(err::BlobValueSizeInvalid, {size});
  }
  std::vector<uint8_t> value(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    const int64_t got = blob.Read(value.data() + done, size - done);
    if (got <= 0) break;
    done += got;
  }
  if (done != size) throw EVEVException(err::BlobStreamShortRead, {0, size, size, done});
  return value;
}

}  // namespace vev
