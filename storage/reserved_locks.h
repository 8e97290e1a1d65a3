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
// A lock attempt retries until it succeeds or RetryCount * Delay milliseconds (RetryCount when
// Delay is 0) have passed, pausing Delay milliseconds (at least 1) between attempts, and then
// reports failure. An exclusively opened database skips the byte locks and takes only the thread
// locks.
//
// Lock order, the one order every path follows (a lock is only ever taken while holding locks
// that come before it):
//   1. the table-list lock (byte, then thread lock);
//   2. the stored-function lock;
//   3. the free-space lock (byte, then thread lock);
//   4. page-byte locks of internal files (never held while waiting for 1..3);
//   5. the file-access mutex of page I/O (storage/page_io.h), innermost and held only around
//      one file access.
//
// Every lock is held by a [[nodiscard]] guard (storage/held_lock.h) that releases it when it
// goes; Unlock() releases early and tells whether the byte lock could be released.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/base/shared_types.h"
#include "platform/os.h"
#include "storage/held_lock.h"
#include "storage/page_io_types.h"
#include "storage/rw_lock.h"

namespace vev {

class TVEVDatabaseFile;
class TVEVReservedLocks;

// Calls attempt() until it answers true or the lock parameters' timeout has passed (RetryCount *
// Delay milliseconds, RetryCount when Delay is 0), pausing `pauseMs` between attempts; true when
// an attempt succeeded.
template <typename F>
bool RetryLock(const TVEVLockParams& params, uint32_t pauseMs, F&& attempt) {
  const int64_t retry = std::max(0, params.RetryCount);
  const int64_t delay = std::max(0, params.Delay);
  const int64_t timeout = delay == 0 ? retry : retry * delay;
  const uint32_t start = GetTickCount();
  for (;;) {
    if (attempt()) return true;
    // Differences of the 32-bit tick are taken modulo 2^32, so a wrap does not matter.
    if (static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - start)) >= timeout)
      return false;
    SleepMs(pauseMs);
  }
}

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

  // An empty guard when the byte could not be locked within the timeout.
  TVEVReservedLock TryLock(TVEVReservedByte byte, TVEVLockMode mode);

  // The retrying byte-lock loop on any byte of the file; true when the byte is locked.
  bool LockByteWithRetry(int64_t offset, TVEVLockMode mode);

 private:
  friend struct TVEVReservedLockToken;
  bool Release(TVEVReservedByte byte, TVEVLockMode mode);
  // The byte's mode on the file: the table-list byte follows the caller, the others are always
  // taken exclusively.
  static TVEVLockMode ByteMode(TVEVReservedByte byte, TVEVLockMode mode);
  TVEVReadWriteLock* ThreadLock(TVEVReservedByte byte);

  TVEVDatabaseFile& LFile;
  TVEVLockParams FParams;
  int64_t FOffsetToLockedBytes = -1;
  bool FExclusiveDatabase = false;
  TVEVReadWriteLock FFreeSpaceThreadLock{"FreeSpaceManager"};
  TVEVReadWriteLock FTablesListThreadLock{"TablesList"};
};

}  // namespace vev
