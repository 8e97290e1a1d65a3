/*
 * Implements the process-wide guarded allocator. GetMem checks the size and the limit, reserves
 * the bytes in the counter before calling malloc, and writes the header and both guard words.
 * FreeMem checks the header guard, wipes while the flag is set, clears the guard and frees.
 * ReallocMem is built from GetMem, a copy and FreeMem.
 */
#include "engine/base/memory_manager.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"

namespace vev {
namespace {

// Layout of one block, from the address malloc returned:
//   OFFSET | SIZE | MEANING
//   0      | 7    | padding, so the data lands on a 16-byte boundary
//   7      | 4    | data size, unsigned 32-bit little-endian
//   11     | 1    | allocation method (1 = process heap, 2 = global heap)
//   12     | 4    | guard word 0xACCACCAC
//   16     | n    | data
//   16+n   | 4    | guard word 0xACCEACCE
constexpr size_t kLead = 16;
// 16 - 9 = 7, so the nine header bytes end exactly where the data begins at offset 16.
constexpr size_t kPad = kLead - TVEVMemoryManager::kHeaderSize;

// memcpy because the header fields sit at odd offsets (7 and 12), where a direct uint32_t access
// would be misaligned.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::atomic<bool> gWipe{false};

}  // namespace

TVEVMemoryManager& TVEVMemoryManager::Instance() {
  static TVEVMemoryManager instance;
  return instance;
}

void* TVEVMemoryManager::GetMem(size_t size) {
  FCalls.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) throw EVEVException(err::MemoryZeroBytesRequested);
  // Keeps the whole block within 32 bits, so the size stored in the header cannot wrap.
  if (size > std::numeric_limits<uint32_t>::max() - kLead - kTrailerSize) {
    throw EVEVException(err::MemoryLimitExceeded,
                        {static_cast<int64_t>(std::numeric_limits<uint32_t>::max())});
  }
  const int64_t limit = FLimit.load();
  // The bytes are reserved before the limit check, so concurrent callers each see totals that
  // include their own request; a refusal gives them back.
  const int64_t inUse =
      FBytesInUse.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  if (limit > 0 && inUse > limit) {
    FBytesInUse.fetch_sub(static_cast<int64_t>(size));
    throw EVEVException(err::MemoryLimitExceeded, {limit});
  }
  const size_t total = TVEVMemoryManager::kHeaderSize + size + kTrailerSize;
  auto* raw = static_cast<uint8_t*>(std::malloc(kLead + size + kTrailerSize));
  if (!raw) {
    FBytesInUse.fetch_sub(static_cast<int64_t>(size));
    throw std::bad_alloc();
  }
  uint8_t* header = raw + kPad;
  Put32(header, static_cast<uint32_t>(size));
  // Example: size 1000 gives total 1013, which is above 726 and below 64501, so method 2; size
  // 100000 gives 100013, inside the gap, so method 1.
  header[4] = (total > 726 && (total < 64501 || total > 1048576)) ? 2 : 1;
  Put32(header + 5, kHeaderGuard);
  Put32(raw + kLead + size, kTrailerGuard);
  int64_t peak = FPeak.load();
  // Raises the peak only upward; on failure compare_exchange_weak reloads peak, and the loop
  // retries while inUse is still higher.
  while (inUse > peak && !FPeak.compare_exchange_weak(peak, inUse)) {
  }
  return raw + kLead;
}

void* TVEVMemoryManager::AllocMem(size_t size) {
  void* p = GetMem(size);
  std::memset(p, 0, size);
  return p;
}

uint8_t* TVEVMemoryManager::HeaderOf(const void* p) const {
  auto* header = const_cast<uint8_t*>(static_cast<const uint8_t*>(p)) - kHeaderSize;
  // Nine bytes before the data is the header; the guard word is at its offset 5 (block offset 12).
  if (Get32(header + 5) != kHeaderGuard) throw EVEVException(err::MemoryInvalidPointer);
  return header;
}

size_t TVEVMemoryManager::BlockSize(const void* p) const { return Get32(HeaderOf(p)); }

bool TVEVMemoryManager::CheckTrailer(const void* p) const {
  const size_t size = BlockSize(p);
  return Get32(static_cast<const uint8_t*>(p) + size) == kTrailerGuard;
}

void TVEVMemoryManager::FreeMem(void* p) {
  if (!p) return;
  FCalls.fetch_add(1, std::memory_order_relaxed);
  uint8_t* header = HeaderOf(p);
  const size_t size = Get32(header);
  // The wipe happens while the block is still owned, before the guard is cleared and the memory is
  // returned.
  if (IsWipeFlagSet()) SecureZero(p, size);
  // Clear the guard so that a stale copy of the pointer no longer passes as a live block.
  Put32(header + 5, 0);
  FBytesInUse.fetch_sub(static_cast<int64_t>(size));
  std::free(header - kPad);
}

void* TVEVMemoryManager::ReallocMem(void* p, size_t newSize) {
  if (!p) return GetMem(newSize);
  if (newSize == 0) {
    FreeMem(p);
    return nullptr;
  }
  const size_t oldSize = BlockSize(p);
  // The new block is obtained before the old one is freed, so if GetMem throws, p stays valid and
  // unchanged.
  void* fresh = GetMem(newSize);
  std::memcpy(fresh, p, std::min(oldSize, newSize));
  FreeMem(p);
  return fresh;
}

void SetWipeFlag() { gWipe.store(true); }
bool IsWipeFlagSet() { return gWipe.load(std::memory_order_relaxed); }

void SecureZero(void* p, size_t size) {
  volatile auto* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < size; ++i) v[i] = 0;
}

void TVEVMemDeleter::operator()(void* p) const noexcept {
  // The deleter is noexcept, so BestEffort catches and counts a failure of FreeMem instead of
  // letting it terminate the program.
  BestEffort("a deleter cannot report; only a foreign pointer fails, and it owns nothing to free",
             [&] { TVEVMemoryManager::Instance().FreeMem(p); });
}

TVEVMemPtr MakeMemBlock(size_t size) {
  return TVEVMemPtr(static_cast<uint8_t*>(TVEVMemoryManager::Instance().AllocMem(size)));
}

}  // namespace vev
