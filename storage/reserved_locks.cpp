/*
 * Implements the reserved byte locks. TryLock takes the byte's in-process reader/writer lock, if
 * it has one, then the byte on the file, and then records the hold in the calling thread's count
 * in FHolders. Release first lets the keep-until-end hook keep a thread's last exclusive hold.
 * Otherwise it drops the count, unlocks the byte and ends the thread lock. Until Attach runs,
 * FOffsetToLockedBytes is -1, so reserved byte n would be locked at offset n - 1.
 */
#include "storage/reserved_locks.h"

#include <algorithm>

#include "engine/base/scope_exit.h"
#include "storage/database_file.h"

namespace vev {

bool TVEVReservedLockToken::Release() const { return Locks->Release(Byte, Mode); }

TVEVReservedLocks::TVEVReservedLocks(TVEVDatabaseFile& file, const TVEVLockParams& params)
    : LFile(file), FParams(params) {}

void TVEVReservedLocks::Attach(int64_t offsetToLockedBytes, bool exclusiveDatabase) {
  FOffsetToLockedBytes = offsetToLockedBytes;
  FExclusiveDatabase = exclusiveDatabase;
}

bool LockByteWithRetry(TVEVDatabaseFile& file, const TVEVLockParams& params, int64_t offset,
                       TVEVLockMode mode) {
  return RetryLock(params, LockPauseMs(params), [&] { return file.LockByte(1, mode, offset); });
}

bool TVEVReservedLocks::LockByteWithRetry(int64_t offset, TVEVLockMode mode) {
  return vev::LockByteWithRetry(LFile, FParams, offset, mode);
}

TVEVLockMode TVEVReservedLocks::ByteMode(TVEVReservedByte byte, TVEVLockMode mode) {
  return byte == TVEVReservedByte::TablesList ? mode : TVEVLockMode::Exclusive;
}

TVEVReadWriteLock* TVEVReservedLocks::ThreadLock(TVEVReservedByte byte) {
  switch (byte) {
    case TVEVReservedByte::FreeSpace:
      return &FFreeSpaceThreadLock;
    case TVEVReservedByte::TablesList:
      return &FTablesListThreadLock;
    case TVEVReservedByte::StoredFunctions:
      break;
  }
  return nullptr;  // the stored-function manager serialises its threads itself
}

// Example: a thread holding the byte twice calls with -1 and gets 2, leaving 1. Another -1 returns
// 1 and erases the entry. A -1 with no entry records nothing and returns 0.
int TVEVReservedLocks::CountHold(TVEVReservedByte byte, int change) {
  std::lock_guard lock(FHoldersSync);
  auto& holders = FHolders[static_cast<int>(byte)];
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(holders.begin(), holders.end(),
                         [&](const auto& entry) { return entry.first == self; });
  const int before = it == holders.end() ? 0 : it->second;
  if (change == 0) return before;
  if (it == holders.end()) {
    if (change > 0) holders.emplace_back(self, change);
  } else if ((it->second += change) <= 0) {
    holders.erase(it);
  }
  return before;
}

bool TVEVReservedLocks::LockReservedByte(TVEVReservedByte byte, TVEVLockMode byteMode) {
  const int64_t offset = FOffsetToLockedBytes + static_cast<int64_t>(byte);
  // A repeat holder skips the turnstile, because waiters at the intent byte may be waiting for
  // this very thread.
  if (CountHold(byte, 0) > 0) return LockByteWithRetry(offset, byteMode);
  return LockThroughTurnstile(offset, kIntentLockOffset + static_cast<int64_t>(byte), byteMode);
}

bool TVEVReservedLocks::LockThroughTurnstile(int64_t offset, int64_t intent, TVEVLockMode mode) {
  bool passing = false;  // holds the intent byte
  // Runs on every return, after success or timeout, so the intent byte is held only while passing.
  TVEVScopeExit leaveTurnstile([&] {
    if (passing) LFile.UnlockByte(1, mode, intent);
  });
  return RetryLock(FParams, LockPauseMs(FParams), [&] {
    // The intent byte is taken once. Later attempts keep it and poll only the reserved byte, so
    // late arrivals queue behind this caller.
    if (!passing) passing = LFile.LockByte(1, mode, intent);
    return passing && LFile.LockByte(1, mode, offset);
  });
}

TVEVReservedLock TVEVReservedLocks::TryLock(TVEVReservedByte byte, TVEVLockMode mode) {
  TVEVReadWriteLock* thread = ThreadLock(byte);
  if (thread) mode == TVEVLockMode::Exclusive ? thread->BeginWrite() : thread->BeginRead();
  // If the byte lock fails, the thread lock taken just above is ended. Commit keeps it once the
  // hold is counted.
  TVEVRollback endThreadLock([&] { EndThreadLock(byte, mode); });
  // An exclusively opened database skips the file byte but still takes the thread lock and counts
  // the hold.
  if (!FExclusiveDatabase && !LockReservedByte(byte, ByteMode(byte, mode))) return {};
  CountHold(byte, +1);
  endThreadLock.Commit();
  return TVEVReservedLock({.Locks = this, .Byte = byte, .Mode = mode});
}

void TVEVReservedLocks::EndThreadLock(TVEVReservedByte byte, TVEVLockMode mode) {
  if (TVEVReadWriteLock* thread = ThreadLock(byte))
    mode == TVEVLockMode::Exclusive ? thread->EndWrite() : thread->EndRead();
}

bool TVEVReservedLocks::Release(TVEVReservedByte byte, TVEVLockMode mode) {
  // What a unit changed under the lock reaches the file before another process can take it.
  if (mode == TVEVLockMode::Exclusive && FKeepUntilEnd && CountHold(byte, 0) == 1 &&
      FKeepUntilEnd([this, byte, mode] { Release(byte, mode); }))
    return true;
  CountHold(byte, -1);
  // The thread lock goes after the byte whatever happens to it: a failed unlock must not wedge
  // the process's other threads.
  TVEVScopeExit endThreadLock([&] { EndThreadLock(byte, mode); });
  // With the file closed there is no byte left to unlock. The count and thread lock have still
  // been released.
  if (FExclusiveDatabase || !LFile.IsOpened()) return true;
  const int64_t offset = FOffsetToLockedBytes + static_cast<int64_t>(byte);
  // Unlocks in ByteMode, the same mode the byte was locked in. For example, the free-space byte is
  // always unlocked as exclusive.
  return LFile.UnlockByte(1, ByteMode(byte, mode), offset);
}

}  // namespace vev
