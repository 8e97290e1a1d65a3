// The engine's streams: the abstract TVEVStream and the memory stream.
//
// A stream is a byte sequence with a position. Read and Write transfer up to `count` bytes at the
// position and move it; they report short transfers by their result and leave raising to the
// caller, who knows what it needed. Seek may place the position beyond the end; a write there
// first fills the gap with zeros. Streams take no locks of their own: Lock/Unlock are for users
// that share one stream between threads.
//
// Copies (SaveToStream, LoadFromStream...) move data in chunks of BlockSize, report progress,
// stop when the progress handler asks to, and put both streams back at their former positions
// afterwards, also when they fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/base/error_codes.h"
#include "engine/base/memory_manager.h"

namespace vev {

enum class TVEVSeekOrigin { soBeginning, soCurrent, soEnd };

class TVEVStream;

// Called with the stream being read, the percentage done (0..100) and an abort flag; setting the
// flag stops the copy after the current chunk.
using TVEVProgressEvent = std::function<void(TVEVStream& sender, double percentDone, bool& abort)>;

class TVEVStream {
 public:
  static constexpr int32_t kDefaultBlockSize = 102400;

  TVEVStream() = default;
  TVEVStream(const TVEVStream&) = delete;
  TVEVStream& operator=(const TVEVStream&) = delete;
  virtual ~TVEVStream() = default;

  // Transfer up to `count` bytes; the result is the number transferred (0 for count <= 0).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position and returns the new one. A target the stream cannot reach leaves a
  // different position, which callers compare against what they asked for.
  virtual int64_t Seek(int64_t offset, TVEVSeekOrigin origin) = 0;
  // Grown bytes read as zeros.
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, TVEVSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TVEVSeekOrigin::soBeginning); }

  // Exclusive use of the stream across threads (not taken by the stream itself), held while the
  // returned lock lives.
  [[nodiscard]] std::unique_lock<std::shared_mutex> LockExclusive() {
    return std::unique_lock(FThreadSync);
  }

  int32_t BlockSize() const { return FBlockSize; }
  void SetBlockSize(int32_t blockSize) { FBlockSize = blockSize; }
  const TVEVProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TVEVProgressEvent event) { FOnProgress = std::move(event); }
  bool Modified() const { return FModified; }
  void SetModified(bool modified) { FModified = modified; }
  // True when the last copy was stopped by the progress handler; ClearAbort starts a new copy.
  bool Aborted() const { return FAbort; }
  void ClearAbort() { FAbort = false; }

  // Copies the whole stream, from position 0, into `target` at its position.
  // Raises StreamSaveBlockSizeZero, StreamSaveCannotRead or StreamSaveCannotWrite.
  void SaveToStream(TVEVStream& target);
  // Empties this stream and copies all of `source` into it.
  // Raises StreamLoadBlockSizeZero, StreamLoadCannotRead or StreamLoadCannotWrite.
  void LoadFromStream(TVEVStream& source);
  // Empties this stream and copies `length` bytes of `source` from `from`.
  void LoadFromStreamWithPosition(TVEVStream& source, int64_t from, int64_t length);
  // SaveToStream into a new file; LoadFromStream from a file opened for reading.
  void SaveToFile(const std::string& fileName);
  void LoadFromFile(const std::string& fileName);
  // Size and position 0.
  void Reset();

  // Calls the progress handler, if any; returns true when it asked to stop (also kept in
  // Aborted()).
  bool DoProgress(double percentDone);

 protected:
  // The position a seek asks for in a stream at `position` holding `size` bytes; never below 0.
  static int64_t SeekTarget(int64_t offset, TVEVSeekOrigin origin, int64_t position, int64_t size) {
    const int64_t base = origin == TVEVSeekOrigin::soBeginning ? 0
                         : origin == TVEVSeekOrigin::soCurrent ? position
                                                               : size;
    return std::max<int64_t>(0, base + offset);
  }

  int32_t FBlockSize = kDefaultBlockSize;

 private:
  struct TCopyErrors {
    const TVEVErrorDef& BlockSize;
    const TVEVErrorDef& Read;
    const TVEVErrorDef& Write;
  };
  // Copies `length` bytes of `source` from `from` into this stream at its position.
  void CopyRange(TVEVStream& reader, int64_t from, int64_t length, TVEVStream& writer,
                 const TCopyErrors& errors);

  std::shared_mutex FThreadSync;
  TVEVProgressEvent FOnProgress;
  bool FModified = false;
  bool FAbort = false;
};

// A stream in one buffer of the engine allocator. BufferSize is the allocated length, StreamSize
// the logical one; the allocation grows in steps that follow its size (see GrowthStep), so the
// number of reallocations stays logarithmic. Bytes between StreamSize and BufferSize are
// unspecified and never read.
class TVEVMemoryStream : public TVEVStream {
 public:
  TVEVMemoryStream() = default;
  // Takes over a buffer of the engine allocator holding `length` bytes; -1 means the length the
  // allocator recorded for the buffer.
  TVEVMemoryStream(TVEVMemPtr buffer, int64_t length);
  ~TVEVMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return FStreamSize; }

  uint8_t* Buffer() { return FBuffer.get(); }
  const uint8_t* Buffer() const { return FBuffer.get(); }
  int64_t BufferSize() const { return FBufferSize; }
  int64_t StreamSize() const { return FStreamSize; }
  // Replaces the content by a buffer of the engine allocator (as the constructor); position 0.
  void SetBuffer(TVEVMemPtr buffer, int64_t length);
  // Fixes the growth step (0: back to the size-dependent steps).
  void SetApproximateSize(int64_t step) { FFixedStep = step; }

  // The growth step for an allocation of `allocated` bytes.
  static int64_t GrowthStep(int64_t allocated);

 private:
  void Reallocate(int64_t newAllocation);
  // Makes room for `required` bytes.
  void Grow(int64_t required);
  void FreeBuffer();

  TVEVMemPtr FBuffer;
  int64_t FBufferSize = 0;
  int64_t FStreamSize = 0;
  int64_t FPosition = 0;
  int64_t FFixedStep = 0;
};

}  // namespace vev
