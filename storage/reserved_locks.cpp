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

bool TVEVReservedLocks::LockByteWithRetry(int64_t offset, TVEVLockMode mode) {
  const uint32_t pause = static_cast<uint32_t>(std::clamp<int32_t>(FParams.Delay, 1, 1000));
  return RetryLock(FParams, pause, [&] { return LFile.LockByte(1, mode, offset); });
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

TVEVReservedLock TVEVReservedLocks::TryLock(TVEVReservedByte byte, TVEVLockMode mode) {
  const int64_t offset = FOffsetToLockedBytes + static_cast<int64_t>(byte);
  if (!FExclusiveDatabase && !LockByteWithRetry(offset, ByteMode(byte, mode))) return {};
  if (TVEVReadWriteLock* thread = ThreadLock(byte))
    mode == TVEVLockMode::Exclusive ? thread->BeginWrite() : thread->BeginRead();
  return TVEVReservedLock({.Locks = this, .Byte = byte, .Mode = mode});
}

bool TVEVReservedLocks::Release(TVEVReservedByte byte, TVEVLockMode mode) {
  // The thread lock goes whatever happens to the byte: a failed unlock must not wedge the
  // process's other threads.
  TVEVScopeExit endThreadLock([&] {
    if (TVEVReadWriteLock* thread = ThreadLock(byte))
      mode == TVEVLockMode::Exclusive ? thread->EndWrite() : thread->EndRead();
  });
  if (FExclusiveDatabase || !LFile.IsOpened()) return true;
  const int64_t offset = FOffsetToLockedBytes + static_cast<int64_t>(byte);
  return LFile.UnlockByte(1, offset);
}

}  // namespace vev
