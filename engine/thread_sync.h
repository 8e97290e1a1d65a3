// Reader/writer thread locks of the engine's shared objects.
//
// Table data, database objects, caches, page managers and the table lock manager guard their
// fields against the process's threads with a TVEVReadWriteThreadSync. Two kinds exist:
//
//   TVEVReadWriteThreadSyncBySingleCriticalSection  one re-entrant mutex: reading and writing
//       both take it. For short critical sections where plain mutual exclusion suffices.
//   TVEVReadWriteThreadSyncByCriticalSections       a true reader/writer lock: many readers or
//       one writer, ordered by how long each request has waited.
//
// The reader/writer lock. State, guarded by FSect:
//
//   FActive          0 free; n > 0 held by n readers; -n held n times by one writing thread
//   FActiveThreadID  the thread that took the lock first while it is held; -1 when free
//   FMaxWaitReadLevel, FMaxWaitWriteLevel
//                    the highest wait level (WaitLevel below) among readers, respectively
//                    writers, refused since the last grant of that kind
//
// Invariants: FActiveThreadID is -1 exactly when FActive is 0; FActive < 0 only for the thread
// FActiveThreadID.
//
// Steps of a request: it notes its start tick, then repeatedly, under FSect, computes its wait
// level against the maximum wait (kThreadSyncMaxWaitMs). A read is granted when its level is at
// least FMaxWaitReadLevel and there is no writer, or the writer is the calling thread (a read
// inside its own write counts as one more write nesting). A write is granted when its level is
// at least FMaxWaitWriteLevel and the lock is free, or written by the calling thread (nesting).
// A grant resets the level of its kind to 0; a refusal raises it to the request's own level, so
// a young request lets an older one of its kind go first. Between attempts a request retries at
// once while the tick count stands still and sleeps 1 ms once it has moved. Readers do not hold
// back writers nor writers readers: only requests of the same kind are ordered.
//
// A thread that holds the lock for reading cannot take it for writing: it waits for itself until
// the maximum wait has passed.
//
// Failure: a request that has waited longer than the maximum wait raises
// ThreadSyncReadTimeout (12362) or ThreadSyncWriteTimeout (12363). It first clears the wait level
// of its kind: a level left behind by a request that gave up would otherwise hold every later
// request of that kind back for up to the whole maximum wait; requests still waiting raise it
// again at their next attempt.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vev {

// The longest a thread waits for a reader/writer thread lock, in milliseconds.
inline constexpr uint32_t kThreadSyncMaxWaitMs = 40960;

// Milliseconds since `startTick` (a GetTickCount value), modulo 2^32.
uint32_t ElapsedMs(uint32_t startTick);

// The wait level of a request that has waited `elapsed` ms, relative to the maximum wait
// `maxWait`: 255 when maxWait is 0; otherwise 0 for less than 2 ms, 255 from maxWait on, and in
// between the elapsed time scaled so that levels stay below 255 (elapsed itself when maxWait is
// below 256). Older requests have higher levels.
uint8_t WaitLevelAt(uint32_t elapsed, uint32_t maxWait);
// The wait level of a request that began at `startTick`.
uint8_t WaitLevel(uint32_t startTick, uint32_t maxWait);

class TVEVReadWriteThreadSync {
 public:
  // `owner` is the object the lock protects (may be nullptr), `ownerClassName` its class name
  // and `ownerDesc` says which of its locks this is (may be empty); they only make OwnerName.
  TVEVReadWriteThreadSync(const void* owner, std::string_view ownerClassName,
                          std::string_view ownerDesc);
  virtual ~TVEVReadWriteThreadSync() = default;
  TVEVReadWriteThreadSync(const TVEVReadWriteThreadSync&) = delete;
  TVEVReadWriteThreadSync& operator=(const TVEVReadWriteThreadSync&) = delete;

  virtual void WaitAndLockForRead() = 0;
  virtual void WaitAndLockForWrite() = 0;
  // Ends one WaitAndLockForRead or WaitAndLockForWrite of the calling thread.
  virtual void Unlock() = 0;

  // WaitAndLockForWrite when `exclusive`, else WaitAndLockForRead.
  void Lock(bool exclusive);

  // For diagnostics: the owner's class name (or "NULL Pointer" without owner), " - " and the
  // description when there is one, then " - " and the owner's address in hexadecimal (at least
  // 8 digits).
  const std::string& OwnerName() const { return FOwnerName; }

 protected:
  const void* FOwner;
  std::string FOwnerName;
};

class TVEVReadWriteThreadSyncBySingleCriticalSection : public TVEVReadWriteThreadSync {
 public:
  TVEVReadWriteThreadSyncBySingleCriticalSection(const void* owner, std::string_view ownerClassName,
                                                 std::string_view ownerDesc = {})
      : TVEVReadWriteThreadSync(owner, ownerClassName, ownerDesc) {}

  void WaitAndLockForRead() override { FSect.lock(); }
  void WaitAndLockForWrite() override { FSect.lock(); }
  void Unlock() override { FSect.unlock(); }

 private:
  std::recursive_mutex FSect;  // the lock itself; its place in the lock order is the owner's
};

class TVEVReadWriteThreadSyncByCriticalSections : public TVEVReadWriteThreadSync {
 public:
  // `maxWaitMs` is the maximum wait; the engine always uses kThreadSyncMaxWaitMs, tests shorten
  // it so that a timeout can be seen quickly.
  TVEVReadWriteThreadSyncByCriticalSections(const void* owner, std::string_view ownerClassName,
                                            std::string_view ownerDesc = {},
                                            uint32_t maxWaitMs = kThreadSyncMaxWaitMs)
      : TVEVReadWriteThreadSync(owner, ownerClassName, ownerDesc), FMaxWaitMs(maxWaitMs) {}

  // Both raise their timeout error (see the top of this file) after the maximum wait.
  void WaitAndLockForRead() override;
  void WaitAndLockForWrite() override;
  void Unlock() override;

  uint32_t MaxWaitMs() const { return FMaxWaitMs; }

 private:
  // One attempt of the calling thread `thread` whose request began at `startTick`; FSect is
  // taken inside.
  bool TryLockForRead(int64_t thread, uint32_t startTick);
  bool TryLockForWrite(int64_t thread, uint32_t startTick);
  // Waits until `attempt` succeeds; raises `timeout` (clearing `level` first) after the maximum.
  template <typename F>
  void WaitFor(F&& attempt, uint8_t& level, bool forWrite);

  const uint32_t FMaxWaitMs;
  std::mutex FSect;  // guards the fields below; innermost, held only for one attempt
  int32_t FActive = 0;
  int64_t FActiveThreadID = -1;
  uint8_t FMaxWaitReadLevel = 0;
  uint8_t FMaxWaitWriteLevel = 0;
};

// Holds a thread lock for reading or writing for the life of the guard.
class TVEVThreadSyncGuard {
 public:
  TVEVThreadSyncGuard(TVEVReadWriteThreadSync& sync, bool exclusive) : FSync(sync) {
    FSync.Lock(exclusive);
  }
  ~TVEVThreadSyncGuard();
  TVEVThreadSyncGuard(const TVEVThreadSyncGuard&) = delete;
  TVEVThreadSyncGuard& operator=(const TVEVThreadSyncGuard&) = delete;

 private:
  TVEVReadWriteThreadSync& FSync;
};

}  // namespace vev
