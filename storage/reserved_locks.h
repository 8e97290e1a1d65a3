// The reserved lock bytes of a database file and the guards that hold them.
//
// Processes that share a database serialise its shared structures with byte-range locks on
// three reserved bytes right after the headers, each paired with an in-process reader/writer
// lock:
//
//   BYTE                   | GUARDS                                    | BYTE MODE
//   OffsetToLockedBytes+0  | free-space manager (header, allocation)   | exclusive
//   OffsetToLockedBytes+1  | table list (header, internal file)        | caller's choice
//   OffsetToLockedBytes+2  | stored-function manager                   | exclusive
//
// Waiting. A lock attempt retries until it succeeds or the lock timeout has passed, pausing
// Delay milliseconds (at least 1) between attempts, and then reports failure. The timeout is
// RetryCount * Delay milliseconds (RetryCount when Delay is 0), but never less than
// kMinLockTimeoutMs: a busy database must not fail a change because a caller asked for a short
// wait. An exclusively opened database skips the byte locks and takes only the thread locks.
//
// Fairness between processes. Byte-range locks are tried without waiting, and a read lock is
// granted beside other read locks, so polling alone would let a steady stream of readers keep a
// writer out for ever. Each reserved byte therefore has an intent byte far beyond any data
// (kIntentLockOffset + the byte's number), a turnstile every waiter passes: a caller first takes
// the intent byte in its own mode, then the reserved byte, and lets go of the intent byte as soon
// as it holds the reserved byte. A writer that waits for the readers inside holds the intent
// byte exclusively, so readers that come later wait at the turnstile instead of joining them;
// readers waiting for a writer to finish hold it shared, so a later writer queues behind them.
// Both waits count against the one timeout. A thread that already holds the reserved byte takes
// it again without the turnstile (a waiter there waits for this very thread). Inside the
// process, the reader/writer locks give waiting writers precedence (storage/rw_lock.h).
//
// Lock order, the one order every path follows (a lock is only ever taken while holding locks
// that come before it):
//   1. table bytes (storage/disk_page_manager.h, kTableLockBase), in ascending table order, each
//      after the engine's own lock of its table;
//   2. the table-list lock (thread lock, then intent byte, then byte);
//   3. the stored-function lock (intent byte, then byte);
//   4. the unit lock of the process (storage/write_unit.h);
//   5. the free-space lock (thread lock, then intent byte, then byte). A change takes it only
//      inside a unit, which keeps it until the unit is on the file (only opening and closing the
//      database, alone in the process, take it outside one). A table cache commits under its own
//      change lock and takes this one inside it (storage/cache.h), and under it the free-space
//      manager takes only the database cache's locks;
//   6. page-byte locks of internal files (never held while waiting for 1..5);
//   7. the journal byte (storage/write_unit.h): a unit that holds it (spilled or committing)
//      waits for none of the locks above, so two processes never wait for each other there;
//   8. the file-access mutex of page I/O (storage/page_io.h), innermost and held only around
//      one file access.
// The thread lock comes first so that a thread holds the byte whenever it holds the thread lock
// and works: every holder counts its own byte lock on the file (platform/database_file.h), and
// the byte goes only when the last holder of the process unlocks it. Release goes in the reverse
// order: byte, then thread lock.
//
// Every lock is held by a [[nodiscard]] guard (storage/held_lock.h) that releases it when it
// goes; Unlock() releases early and tells whether the byte lock could be released.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/shared_types.h"
#include "platform/database_file.h"
#include "platform/os.h"
#include "storage/held_lock.h"
#include "storage/page_io_types.h"
#include "storage/rw_lock.h"

namespace vev {

class TVEVDatabaseFile;
class TVEVReservedLocks;

// The shortest lock timeout, whatever the lock parameters say.
inline constexpr int64_t kMinLockTimeoutMs = 10000;
// The intent byte of reserved byte n is kIntentLockOffset + n: far beyond any page, below the
// share-mode sentinel.
inline constexpr int64_t kIntentLockOffset = static_cast<int64_t>(kShareSentinelOffset) - 16;

// How long a lock attempt keeps trying: RetryCount * Delay milliseconds (RetryCount when Delay
// is 0), at least kMinLockTimeoutMs.
inline int64_t LockTimeoutMs(const TVEVLockParams& params) {
  const int64_t retry = std::max(0, params.RetryCount);
  const int64_t delay = std::max(0, params.Delay);
  return std::max(kMinLockTimeoutMs, delay == 0 ? retry : retry * delay);
}

// Calls attempt() until it answers true or the lock timeout has passed (LockTimeoutMs), pausing
// `pauseMs` between attempts; true when an attempt succeeded.
template <typename F>
bool RetryLock(const TVEVLockParams& params, uint32_t pauseMs, F&& attempt) {
  const int64_t timeout = LockTimeoutMs(params);
  const uint32_t start = GetTickCount();
  for (;;) {
    if (attempt()) return true;
    // Differences of the 32-bit tick are taken modulo 2^32, so a wrap does not matter.
    if (static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - start)) >= timeout)
      return false;
    SleepMs(pauseMs);
  }
}

// The pause between two attempts at a byte lock: Delay milliseconds, at least 1, at most 1000.
inline uint32_t LockPauseMs(const TVEVLockParams& params) {
  return static_cast<uint32_t>(std::clamp<int32_t>(params.Delay, 1, 1000));
}

// Retries a byte lock of `file` at `offset` by the lock parameters; true when it is held.
bool LockByteWithRetry(TVEVDatabaseFile& file, const TVEVLockParams& params, int64_t offset,
                       TVEVLockMode mode);

enum class TVEVReservedByte : uint8_t { FreeSpace = 0, TablesList = 1, StoredFunctions = 2 };

// Which reserved lock a guard holds (storage/held_lock.h).
struct TVEVReservedLockToken {
  TVEVReservedLocks* Locks = nullptr;
  TVEVReservedByte Byte = TVEVReservedByte::FreeSpace;
  TVEVLockMode Mode = TVEVLockMode::Shared;
  // False when the byte lock could not be released (the thread lock is released regardless).
  bool Release() const;
};
using TVEVReservedLock = TVEVHeldLock<TVEVReservedLockToken>;

class TVEVReservedLocks {
 public:
  // `file` is borrowed and outlives this object.
  TVEVReservedLocks(TVEVDatabaseFile& file, const TVEVLockParams& params);

  // Where the reserved bytes lie in the open database and whether it is opened exclusively.
  void Attach(int64_t offsetToLockedBytes, bool exclusiveDatabase);
  // Asked when a thread lets go of its last exclusive hold of a byte: true when the thread's
  // open unit keeps the lock until it ends (TVEVWriteUnits::KeepUntilEnd), and will run the
  // release it is given then.
  void SetKeepUntilEnd(std::function<bool(std::function<void()>)> hook) {
    FKeepUntilEnd = std::move(hook);
  }
  // Whether the calling thread holds the byte.
  bool HeldByThisThread(TVEVReservedByte byte) { return CountHold(byte, 0) > 0; }

  // An empty guard when the byte could not be locked within the timeout. The guard must be
  // released by the thread that took it.
  TVEVReservedLock TryLock(TVEVReservedByte byte, TVEVLockMode mode);

  // The retrying byte-lock loop on any byte of the file, without a turnstile; true when the
  // byte is locked.
  bool LockByteWithRetry(int64_t offset, TVEVLockMode mode);
  // The same through the turnstile of the intent byte `intent` (see the file comment).
  bool LockThroughTurnstile(int64_t offset, int64_t intent, TVEVLockMode mode);

 private:
  friend struct TVEVReservedLockToken;
  static constexpr int kByteCount = 3;

  bool Release(TVEVReservedByte byte, TVEVLockMode mode);
  // The byte's mode on the file: the table-list byte follows the caller, the others are always
  // taken exclusively.
  static TVEVLockMode ByteMode(TVEVReservedByte byte, TVEVLockMode mode);
  TVEVReadWriteLock* ThreadLock(TVEVReservedByte byte);
  // Ends the calling thread's hold of the byte's thread lock, if it has one.
  void EndThreadLock(TVEVReservedByte byte, TVEVLockMode mode);
  // Locks the reserved byte through its turnstile (see the file comment).
  bool LockReservedByte(TVEVReservedByte byte, TVEVLockMode byteMode);
  // Counts the calling thread's holds of each byte (+1 / -1); answers the count before.
  int CountHold(TVEVReservedByte byte, int change);

  TVEVDatabaseFile& LFile;
  TVEVLockParams FParams;
  std::function<bool(std::function<void()>)> FKeepUntilEnd;
  int64_t FOffsetToLockedBytes = -1;
  bool FExclusiveDatabase = false;
  TVEVReadWriteLock FFreeSpaceThreadLock{"FreeSpaceManager"};
  TVEVReadWriteLock FTablesListThreadLock{"TablesList"};
  // Guards FHolders. Innermost; held only to count.
  std::mutex FHoldersSync;
  // Per reserved byte: the threads holding it and how often.
  std::vector<std::pair<std::thread::id, int>> FHolders[kByteCount];
};

}  // namespace vev
