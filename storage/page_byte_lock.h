// A held lock on one byte of a page (storage/page_manager.h, TryLockPageByte).
//
// Internal files lock single bytes of their pages to tell other processes what they use. The
// guard (storage/held_lock.h) gives the byte back when it goes; Unlock() gives it back early and
// tells whether it was held. Page-byte locks come after the reserved locks in the lock order
// (storage/reserved_locks.h).
#pragma once

#include <cstdint>

#include "storage/held_lock.h"
#include "storage/page_io_types.h"

namespace vev {

class TVEVPageManager;

// Which page byte a guard holds.
struct TVEVPageByteToken {
  TVEVPageManager* PageManager = nullptr;
  int32_t PageNo = -1;
  int32_t Offset = 0;
  TVEVLockMode Mode = TVEVLockMode::Shared;
  // False when the byte was not locked any more.
  bool Release() const;
};
using TVEVPageByteLock = TVEVHeldLock<TVEVPageByteToken>;

// One attempt, without waiting; an empty guard when the byte is held elsewhere.
TVEVPageByteLock TryLockPageByte(TVEVPageManager& pageManager, int32_t pageNo, int32_t offset,
                                 TVEVLockMode mode);

}  // namespace vev
