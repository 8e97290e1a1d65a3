// TVEVHeldLock: the guard of one held lock, whatever kind of lock it is.
//
// `TToken` says which lock is held and gives it back: it is copyable and offers
// `bool Release() const` (false when the lock could not be released). The guard releases the
// lock when it goes; Unlock() releases it early. A lock that cannot be released on destruction
// is dropped: byte locks are released at the latest when their file closes, and an error raised
// from a destructor would end the process. An empty guard (default-constructed, moved from or
// unlocked) holds nothing.
#pragma once

#include <utility>

#include "engine/base/scope_exit.h"

namespace vev {

template <typename TToken>
class [[nodiscard]] TVEVHeldLock {
 public:
  TVEVHeldLock() = default;
  explicit TVEVHeldLock(const TToken& token) : FToken(token), FHeld(true) {}
  ~TVEVHeldLock() { ReleaseQuietly(); }
  TVEVHeldLock(TVEVHeldLock&& other) noexcept
      : FToken(other.FToken), FHeld(std::exchange(other.FHeld, false)) {}
  TVEVHeldLock& operator=(TVEVHeldLock&& other) noexcept {
    if (this != &other) {
      ReleaseQuietly();
      FToken = other.FToken;
      FHeld = std::exchange(other.FHeld, false);
    }
    return *this;
  }
  TVEVHeldLock(const TVEVHeldLock&) = delete;
  TVEVHeldLock& operator=(const TVEVHeldLock&) = delete;

  explicit operator bool() const { return FHeld; }
  // Releases now; false when nothing was held or the lock could not be released. The guard is
  // empty afterwards.
  bool Unlock() { return std::exchange(FHeld, false) && FToken.Release(); }

 private:
  void ReleaseQuietly() noexcept {
    if (FHeld)
      BestEffort("the lock goes with its file at the latest; a destructor must not raise",
                 [&] { Unlock(); });
  }

  TToken FToken{};
  bool FHeld = false;
};

}  // namespace vev
