/*
 * A read-write lock between threads, built on a mutex and a counter. FActive above 0 counts
 * readers, below 0 counts nested write holds by FActiveThreadID, and 0 means free. A waiter
 * retries, sleeping 1 ms per tick, until it gets the lock or FMaxWaitMs passes, and then it
 * throws. Each try computes a level from 0 to 255 from its wait so far. It succeeds only if that
 * level reaches the highest level left by earlier failed tries of its kind, so longer waiters go
 * first. A success resets that level to 0.
 */
#include "engine/thread_sync.h"

#include <algorithm>
#include <cstdint>

#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"

namespace vev {

// Unsigned subtraction survives the tick wrapping: a start of 0xFFFFFFF0 and a now of 0x10 give
// 32.
uint32_t ElapsedMs(uint32_t startTick) { return GetTickCount() - startTick; }

// With maxWait 10000, the divisor is 10000/255+1 = 40, so 5000 ms gives 125. Below 256 ms of
// maxWait, elapsed ms is used as is. With maxWait 0 every try passes at 255.
uint8_t WaitLevelAt(uint32_t elapsed, uint32_t maxWait) {
  if (maxWait == 0) return 255;
  if (elapsed < 2) return 0;
  if (elapsed >= maxWait) return 255;
  if (maxWait < 256) return static_cast<uint8_t>(elapsed);
  // The +1 keeps the result below 255 while elapsed is under maxWait, so 255 comes only from the
  // cases above.
  return static_cast<uint8_t>(elapsed / (maxWait / 255 + 1));
}

uint8_t WaitLevel(uint32_t startTick, uint32_t maxWait) {
  return WaitLevelAt(ElapsedMs(startTick), maxWait);
}

TVEVReadWriteThreadSync::TVEVReadWriteThreadSync(const void* owner, std::string_view ownerClassName,
                                                 std::string_view ownerDesc)
    : FOwner(owner) {
  FOwnerName = owner ? std::string(ownerClassName) : std::string("NULL Pointer");
  if (!ownerDesc.empty()) FOwnerName.append(" - ").append(ownerDesc);
  // The owner's address in hex tells apart locks of the same class and description.
  FOwnerName += Format(" - %.8x", {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner))});
}

void TVEVReadWriteThreadSync::Lock(bool exclusive) {
  if (exclusive)
    WaitAndLockForWrite();
  else
    WaitAndLockForRead();
}

bool TVEVReadWriteThreadSyncByCriticalSections::TryLockForRead(int64_t thread, uint32_t startTick) {
  std::lock_guard lock(FSect);
  const uint8_t level = WaitLevel(startTick, FMaxWaitMs);
  // A read is granted when no writer holds the lock, or when the writer is this thread.
  if (level >= FMaxWaitReadLevel && (FActive >= 0 || thread == FActiveThreadID)) {
    if (FActive < 0) {
      // Counting it as a write hold lets Unlock's increment balance it.
      --FActive;  // a read inside the thread's own write nests like a write
    } else {
      ++FActive;
      if (FActiveThreadID == -1) FActiveThreadID = thread;
    }
    FMaxWaitReadLevel = 0;
    return true;
  }
  FMaxWaitReadLevel = std::max(FMaxWaitReadLevel, level);
  return false;
}

bool TVEVReadWriteThreadSyncByCriticalSections::TryLockForWrite(int64_t thread,
                                                                uint32_t startTick) {
  std::lock_guard lock(FSect);
  const uint8_t level = WaitLevel(startTick, FMaxWaitMs);
  // A write is granted when the lock is free, or nested when this thread already writes; a reader
  // cannot upgrade.
  if (level >= FMaxWaitWriteLevel && (FActive == 0 || (FActive < 0 && thread == FActiveThreadID))) {
    --FActive;
    if (FActiveThreadID == -1) FActiveThreadID = thread;
    FMaxWaitWriteLevel = 0;
    return true;
  }
  FMaxWaitWriteLevel = std::max(FMaxWaitWriteLevel, level);
  return false;
}

template <typename F>
void TVEVReadWriteThreadSyncByCriticalSections::WaitFor(F&& attempt, uint8_t& level,
                                                        bool forWrite) {
  const uint32_t start = GetTickCount();
  uint32_t lastCheck = start;
  while (!attempt(start)) {
    const uint32_t now = GetTickCount();
    // While the tick has not moved, this spins without sleeping; it sleeps once per tick change.
    if (now == lastCheck) continue;  // the tick has not moved: retry at once
    lastCheck = now;
    SleepMs(1);
    const uint32_t elapsed = ElapsedMs(start);
    if (elapsed > FMaxWaitMs) {
      {
        std::lock_guard lock(FSect);
        // A waiter that gives up clears the level it may have raised, so other waiters are not
        // held back by it. The level is passed in by reference to pick the read or write level.
        level = 0;
      }
      throw EVEVException(forWrite ? err::ThreadSyncWriteTimeout : err::ThreadSyncReadTimeout,
                          {elapsed, FMaxWaitMs});
    }
  }
}

void TVEVReadWriteThreadSyncByCriticalSections::WaitAndLockForRead() {
  const int64_t thread = CurrentThreadId();
  WaitFor([&](uint32_t start) { return TryLockForRead(thread, start); }, FMaxWaitReadLevel, false);
}

void TVEVReadWriteThreadSyncByCriticalSections::WaitAndLockForWrite() {
  const int64_t thread = CurrentThreadId();
  WaitFor([&](uint32_t start) { return TryLockForWrite(thread, start); }, FMaxWaitWriteLevel, true);
}

void TVEVReadWriteThreadSyncByCriticalSections::Unlock() {
  std::lock_guard lock(FSect);
  // Unlock moves the count one step toward 0 for either kind of hold, and clears the owner once
  // the lock is free.
  if (FActive > 0)
    --FActive;
  else if (FActive < 0)
    ++FActive;
  if (FActive == 0) FActiveThreadID = -1;
}

TVEVThreadSyncGuard::~TVEVThreadSyncGuard() {
  BestEffort("releasing a thread lock fails only when the system's mutex does",
             [this] { FSync.Unlock(); });
}

}  // namespace vev
