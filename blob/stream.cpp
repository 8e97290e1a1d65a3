/*
 * Implements the copy, save and load helpers every stream shares on top of its virtual Read,
 * Write, Seek and SetSize, and the memory stream that keeps its bytes in one block of the engine
 * allocator. Every copy goes through CopyRange, which moves one chunk at a time and reports to the
 * progress handler of the stream it runs on. Save runs it on the source and Load on the target, so
 * the block size and handler come from that stream. The memory stream keeps the allocated length,
 * the logical size and the position apart, and the position may lie past the logical size.
 */
#include "blob/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "blob/file_stream.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"

namespace vev {
// Measures by seeking to the end, whose result is the size, then seeks back to where the stream
// was.
int64_t TVEVStream::Size() {
  int64_t position = Position();
  int64_t size = Seek(0, TVEVSeekOrigin::soEnd);
  SetPosition(position);
  return size;
}

// Returns whatever the flag holds after the handler ran; without a handler the flag is returned
// unchanged.
bool TVEVStream::DoProgress(double percentDone) {
  if (FOnProgress) FOnProgress(*this, percentDone, FAbort);
  return FAbort;
}

void TVEVStream::CopyRange(TVEVStream& reader, int64_t from, int64_t length, TVEVStream& writer,
                           const TCopyErrors& errors) {
  // Checked before either stream is touched; a block size of zero or below would make no progress
  // in the loop.
  if (FBlockSize <= 0) throw EVEVException(errors.BlockSize);
  // Clears a stop left from an earlier copy, which would otherwise end this one at the first
  // report.
  FAbort = false;
  // Both streams are back where they were when the copy ends, also by an exception.
  TVEVScopeExit restoreReader([&reader, at = reader.Position()] { reader.SetPosition(at); });
  TVEVScopeExit restoreWriter([&writer, at = writer.Position()] { writer.SetPosition(at); });
  reader.SetPosition(from);
  // The chunk never exceeds the length (block 102400, length 5 gives 5 bytes) and has at least one
  // byte for an empty copy.
  std::vector<uint8_t> chunk(
      static_cast<size_t>(std::min<int64_t>(FBlockSize, length > 0 ? length : 1)));
  // A stop at 0% returns before any byte moves; the scope guards still restore both positions.
  if (DoProgress(0)) return;
  int64_t done = 0;
  while (done < length) {
    int64_t want = std::min<int64_t>(FBlockSize, length - done);
    int64_t got = reader.Read(chunk.data(), want);
    // A short read is an error because exactly `length` bytes were asked for, so a range reaching
    // past the source's end raises here.
    if (got != want) {
      throw EVEVException(errors.Read, {reader.Position(), reader.Size(), FBlockSize, got});
    }
    int64_t put = writer.Write(chunk.data(), want);
    if (put != want) {
      throw EVEVException(errors.Write, {writer.Position(), writer.Size(), FBlockSize, put});
    }
    done += want;
    // A stop after a chunk leaves the bytes written so far in the writer.
    if (DoProgress(static_cast<double>(done) / static_cast<double>(length) * 100.0)) return;
  }
  if (IsWipeFlagSet()) SecureZero(chunk.data(), chunk.size());
  // A completed copy of a non-empty range reports 100 twice: once after the last chunk and once
  // here.
  DoProgress(100);
}

void TVEVStream::SaveToStream(TVEVStream& target) {
  // Always copies from position 0; this stream is the reader, so its block size and handler are
  // used.
  CopyRange(*this, 0, Size(), target,
            {err::StreamSaveBlockSizeZero, err::StreamSaveCannotRead, err::StreamSaveCannotWrite});
}

void TVEVStream::LoadFromStream(TVEVStream& source) {
  LoadFromStreamWithPosition(source, 0, source.Size());
}

// Checked here before the content is emptied, so a zero block size fails without losing data.
void TVEVStream::LoadFromStreamWithPosition(TVEVStream& source, int64_t from, int64_t length) {
  if (FBlockSize <= 0) throw EVEVException(err::StreamLoadBlockSizeZero);
  // A copy that fails or is stopped leaves only what was written before it ended.
  SetSize(0);
  SetPosition(0);
  CopyRange(source, from, length, *this,
            {err::StreamLoadBlockSizeZero, err::StreamLoadCannotRead, err::StreamLoadCannotWrite});
}

void TVEVStream::SaveToFile(const std::string& fileName) {
  TVEVFileStream file(fileName, TVEVFileStream::kModeCreate);
  SaveToStream(file);
}

void TVEVStream::LoadFromFile(const std::string& fileName) {
  TVEVFileStream file(fileName, TVEVFileStream::kModeRead | TVEVFileStream::kShareDenyWrite);
  LoadFromStream(file);
}

void TVEVStream::Reset() {
  SetSize(0);
  SetPosition(0);
}

// ---- TVEVMemoryStream ----

TVEVMemoryStream::TVEVMemoryStream(TVEVMemPtr buffer, int64_t length) {
  SetBuffer(std::move(buffer), length);
}

TVEVMemoryStream::~TVEVMemoryStream() { FreeBuffer(); }

void TVEVMemoryStream::SetBuffer(TVEVMemPtr buffer, int64_t length) {
  FreeBuffer();
  int64_t allocated =
      buffer ? static_cast<int64_t>(TVEVMemoryManager::Instance().BlockSize(buffer.get())) : 0;
  // A negative or oversized length falls back to the whole block: -1 on a 32-byte block gives size
  // 32, while 10 on a 64-byte block keeps 10.
  if (length < 0 || length > allocated) length = allocated;
  FBuffer = std::move(buffer);
  FBufferSize = allocated;
  FStreamSize = length;
  FPosition = 0;
}

void TVEVMemoryStream::FreeBuffer() {
  // The allocator wipes the block while the wipe flag is set.
  FBuffer.reset();
  FBufferSize = 0;
}

// The step 1020 after 4 makes the second allocation land on 1024; each threshold beyond that
// raises the step.
int64_t TVEVMemoryStream::GrowthStep(int64_t allocated) {
  if (allocated == 0) return 4;
  if (allocated == 4) return 1020;
  if (allocated <= 10240) return 1024;
  if (allocated <= 102400) return 10240;
  if (allocated <= 1048576) return 102400;
  if (allocated <= 10485760) return 1048576;
  if (allocated <= 104857600) return 2097152;
  if (allocated <= 1073741824) return 10485760;
  return 104857600;
}

void TVEVMemoryStream::Reallocate(int64_t newAllocation) {
  // Zero or below frees the block instead of asking the allocator for an empty one.
  if (newAllocation <= 0) {
    FreeBuffer();
    return;
  }
  void* p =
      TVEVMemoryManager::Instance().ReallocMem(FBuffer.get(), static_cast<size_t>(newAllocation));
  (void)FBuffer.release();  // ReallocMem has taken over (and freed) the old block
  FBuffer.reset(static_cast<uint8_t*>(p));
  FBufferSize = newAllocation;
}

void TVEVMemoryStream::Grow(int64_t required) {
  if (required <= FBufferSize) return;
  int64_t allocation;
  if (FBufferSize == 0) {
    // The first allocation is at least 1024 bytes (or the fixed step), and exactly `required` when
    // that is larger.
    allocation = std::max<int64_t>(required, FFixedStep > 0 ? FFixedStep : 1024);
  } else {
    int64_t step = FFixedStep > 0 ? FFixedStep : GrowthStep(FBufferSize);
    // Grows by at least one step: from 1024 with 1025 required, step 1024 gives 2048; from 2048
    // with 5001 required, the shortfall 2953 wins, giving 5001.
    allocation = FBufferSize + std::max(step, required - FBufferSize);
    // Rounds up to a multiple of 4, so 5001 becomes 5004.
    allocation = (allocation + 3) & ~int64_t{3};
  }
  Reallocate(allocation);
}

int64_t TVEVMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || FPosition >= FStreamSize) return 0;
  int64_t n = std::min(count, FStreamSize - FPosition);
  std::memcpy(buffer, FBuffer.get() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TVEVMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Grow enlarges only the allocation; the logical size moves to `end` below.
  int64_t end = FPosition + count;
  if (end > FStreamSize) {
    Grow(end);
    // A write beyond the end leaves no stale bytes in the gap.
    if (FPosition > FStreamSize) {
      std::memset(FBuffer.get() + FStreamSize, 0, static_cast<size_t>(FPosition - FStreamSize));
    }
    FStreamSize = end;
  }
  std::memcpy(FBuffer.get() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TVEVMemoryStream::Seek(int64_t offset, TVEVSeekOrigin origin) {
  // Any target of 0 or above is taken, even past the end; nothing is allocated until a write.
  FPosition = SeekTarget(offset, origin, FPosition, FStreamSize);
  return FPosition;
}

void TVEVMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  if (newSize == 0) {
    FreeBuffer();
  } else if (newSize > FBufferSize) {
    Grow(newSize);
  } else {
    // Shrinks the allocation only when at least a step would be freed: 5004 to 4000 frees 1004,
    // under the step 1024, so it stays; 5004 to 3000 reallocates 3000.
    int64_t step = FFixedStep > 0 ? FFixedStep : GrowthStep(FBufferSize);
    if (FBufferSize - newSize >= step) Reallocate((newSize + 3) & ~int64_t{3});
  }
  // Grown bytes are zeroed even inside the existing block, where bytes past the old size are
  // unspecified.
  if (newSize > FStreamSize) {
    std::memset(FBuffer.get() + FStreamSize, 0, static_cast<size_t>(newSize - FStreamSize));
  }
  FStreamSize = newSize;
  // Shrinking pulls the position back, so a position of 2 becomes 1 after SetSize(1).
  if (FPosition > FStreamSize) FPosition = FStreamSize;
}

}  // namespace vev
