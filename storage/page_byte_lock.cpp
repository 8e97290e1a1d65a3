/*
 * Wraps a successful single attempt to lock a page byte in a guard whose token later unlocks that
 * same byte, offset and mode.
 */
#include "storage/page_byte_lock.h"

#include "storage/page_manager.h"

namespace vev {

bool TVEVPageByteToken::Release() const {
  return PageManager->UnlockPageByte(PageNo, Offset, Mode);
}

TVEVPageByteLock TryLockPageByte(TVEVPageManager& pageManager, int32_t pageNo, int32_t offset,
                                 TVEVLockMode mode) {
  // A failed attempt yields an empty guard.
  if (!pageManager.TryLockPageByte(pageNo, offset, mode)) return {};
  return TVEVPageByteLock(
      {.PageManager = &pageManager, .PageNo = pageNo, .Offset = offset, .Mode = mode});
}

}  // namespace vev
