// The engine's buffer allocator.
//
// One process-wide, thread-safe allocator for record buffers, value buffers, BLOB blocks and page
// buffers. Each block carries a header before the data (the data size, unsigned 32-bit; the
// allocation method, one byte; the guard word 0xACCACCAC) and the guard word 0xACCEACCE after it.
// Freeing a pointer whose leading guard word is missing raises MemoryInvalidPointer instead
// of corrupting the heap. The block is placed so that the data is 16-byte aligned.
//
// Counters: calls, bytes in use (data bytes of live blocks) and the peak; the page cache reads
// the bytes in use to decide when to trim. An optional limit (0 = none) refuses allocations that
// would take the bytes in use past it (MemoryLimitExceeded).
//
// Wipe flag: process-wide and sticky. Once an encrypted database has been opened or a cipher set
// up, it stays set for the life of the process, and every buffer is overwritten with zeros before
// it is freed (WipeAndFree, and FreeMem itself wipes while the flag is set).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vev {

class TVEVMemoryManager {
 public:
  static constexpr uint32_t kHeaderGuard = 0xACCACCAC;
  static constexpr uint32_t kTrailerGuard = 0xACCEACCE;
  static constexpr size_t kHeaderSize = 9;
  static constexpr size_t kTrailerSize = 4;

  // The process-wide allocator.
  static TVEVMemoryManager& Instance();

  // Returns `size` bytes (uninitialised). Raises MemoryZeroBytesRequested for 0 bytes,
  // MemoryLimitExceeded past the limit.
  void* GetMem(size_t size);
  // The same, zero-filled.
  void* AllocMem(size_t size);
  // Frees a block from GetMem/AllocMem; nullptr is ignored. Raises MemoryInvalidPointer for a
  // foreign pointer.
  void FreeMem(void* p);
  // Resizes keeping the common prefix; nullptr acts as GetMem, 0 bytes as FreeMem.
  void* ReallocMem(void* p, size_t newSize);
  // Data size of a block. Raises MemoryInvalidPointer for a foreign pointer.
  size_t BlockSize(const void* p) const;
  // True when the block's trailing guard word is intact.
  bool CheckTrailer(const void* p) const;

  // 0 means no limit.
  void SetLimit(int64_t limitBytes) { FLimit.store(limitBytes); }
  int64_t Limit() const { return FLimit.load(); }

  uint64_t CallCount() const { return FCalls.load(); }
  int64_t BytesInUse() const { return FBytesInUse.load(); }
  int64_t PeakBytesInUse() const { return FPeak.load(); }

 private:
  TVEVMemoryManager() = default;
  uint8_t* HeaderOf(const void* p) const;

  std::atomic<int64_t> FLimit{0};
  std::atomic<uint64_t> FCalls{0};
  std::atomic<int64_t> FBytesInUse{0};
  std::atomic<int64_t> FPeak{0};
};

// The process-wide wipe flag (sticky: there is no way to clear it).
void SetWipeFlag();
bool IsWipeFlagSet();
// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void SecureZero(void* p, size_t size);

// Owning pointer to a block of the engine allocator.
struct TVEVMemDeleter {
  void operator()(void* p) const noexcept;
};
using TVEVMemPtr = std::unique_ptr<uint8_t, TVEVMemDeleter>;
TVEVMemPtr MakeMemBlock(size_t size);  // zero-filled

}  // namespace vev
