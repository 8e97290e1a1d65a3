// A held lock on one byte of a page (storage/page_manager.h, TryLockPageByte).
//
// Internal files lock single bytes of their pages to tell other processes what they use. The
// guard gives the byte back when it goes; Unlock() gives it back early and tells whether it was
// held. A byte that cannot be released on destruction is dropped: it is released at the latest
// when the file closes, and an error raised from a destructor would end the process. Page-byte
// locks come after the reserved locks in the lock order (storage/reserved_locks.h).
#pragma once

#include <cstdint>
#include <utility>

#include "storage/page_io_types.h"

namespace vev {

class TVEVPageManager;

class [[nodiscard]] TVEVPageByteLock {
 public:
  TVEVPageByteLock() = default;
  // One attempt, without waiting; an empty guard when the byte is held elsewhere.
  static TVEVPageByteLock TryLock(TVEVPageManager& pageManager, int32_t pageNo, int32_t offset,
                                  TVEVLockMode mode);
  ~TVEVPageByteLock();
  TVEVPageByteLock(TVEVPageByteLock&& other) noexcept
      : LPageManager(std::exchange(other.LPageManager, nullptr)),
        FPageNo(other.FPageNo),
        FOffset(other.FOffset),
        FMode(other.FMode) {}
  TVEVPageByteLock& operator=(TVEVPageByteLock&& other) noexcept;
  TVEVPageByteLock(const TVEVPageByteLock&) = delete;
  TVEVPageByteLock& operator=(const TVEVPageByteLock&) = delete;

  explicit operator bool() const { return LPageManager != nullptr; }
  // Releases now; false when the byte was not locked any more. The guard is empty afterwards.
  bool Unlock();

 private:
  TVEVPageByteLock(TVEVPageManager* pageManager, int32_t pageNo, int32_t offset, TVEVLockMode mode)
      : LPageManager(pageManager), FPageNo(pageNo), FOffset(offset), FMode(mode) {}

  TVEVPageManager* LPageManager = nullptr;
  int32_t FPageNo = -1;
  int32_t FOffset = 0;
  TVEVLockMode FMode = TVEVLockMode::Shared;
};

}  // namespace vev
