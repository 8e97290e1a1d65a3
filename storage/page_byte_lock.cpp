#include "storage/page_byte_lock.h"

#include "engine/base/scope_exit.h"
#include "storage/page_manager.h"

namespace vev {

TVEVPageByteLock TVEVPageByteLock::TryLock(TVEVPageManager& pageManager, int32_t pageNo,
                                           int32_t offset, TVEVLockMode mode) {
  if (!pageManager.TryLockPageByte(pageNo, offset, mode)) return {};
  return TVEVPageByteLock(&pageManager, pageNo, offset, mode);
}

TVEVPageByteLock::~TVEVPageByteLock() {
  if (LPageManager)
    BestEffort("the byte is released when the file closes; a destructor must not raise",
               [&] { Unlock(); });
}

TVEVPageByteLock& TVEVPageByteLock::operator=(TVEVPageByteLock&& other) noexcept {
  if (this != &other) {
    if (LPageManager)
      BestEffort("the byte is released when the file closes; the new lock replaces it",
                 [&] { Unlock(); });
    LPageManager = std::exchange(other.LPageManager, nullptr);
    FPageNo = other.FPageNo;
    FOffset = other.FOffset;
    FMode = other.FMode;
  }
  return *this;
}

bool TVEVPageByteLock::Unlock() {
  TVEVPageManager* pageManager = std::exchange(LPageManager, nullptr);
  return pageManager && pageManager->UnlockPageByte(FPageNo, FOffset, FMode);
}

}  // namespace vev
