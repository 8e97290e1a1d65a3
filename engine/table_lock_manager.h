// TVEVTableLockManager: the table locks that sessions of one process take on one table.
//
// Every table data object of a disk table owns one. Sessions ask it for table locks of six kinds
// (TVEVLockType); it grants them, waits for them with a bounded, fair retry loop, and keeps the
// locks a transaction has taken until the transaction ends. Everything is in memory and per
// process; nothing here excludes other processes.
//
// Layout:
//   FTableLockInfo       the table-wide state: the sessions holding X, IRW and RW (-1 for none)
//                        and the counts of IS, S and U locks over all sessions
//   FSessionLocks        one TVEVSessionLockInfo per session that holds or waits for a lock
//   FWaitingSessionLocks those of FSessionLocks whose IsWaiting is set, oldest request first
//   FTransactionLocks    one TVEVTransactionLockInfo per session in a transaction on the table:
//                        which of IS, S, IRW, RW the transaction holds until it ends
//
// Invariants (under FThreadSync):
//   * FTableLockInfo's counts are the sums of the sessions' counts; a holder field names the one
//     session whose matching flag or count is set.
//   * A session lock info exists while its session holds any lock or has a request waiting. It
//     is freed only when it holds nothing (or, for UnlockSessionAll and the destructor, after
//     everything it holds has been released), so a lock never outlives the record of its holder.
//   * A session holds at most one update lock: LockedRecordID names its record; while the session
//     holds none, it names the record of its pending update-lock request. A request for another
//     record moves the update lock there when granted.
//
// Steps of a request (LockTable):
//   1. Inside a transaction a lock of a kind the transaction already holds is granted at once.
//   2. TryLockOnce: the request starts waiting (WaitTime, WaitLockType) unless it already waits,
//      then is granted when the session holds the lock already (IsLockHeld), or when it is
//      compatible with the other sessions' locks (IsLockCompatible) and, while more than one
//      session waits, no older waiting request that it would overtake must go first (MustYield).
//   3. Refused: sleep, alternately the retry delay (GetRetryDelay, shorter as the request ages)
//      and 1 ms, and try again until FMaxWaitLockTime has passed since WaitTime.
//   4. Granted inside a transaction: the transaction records IS, S, IRW and RW locks; they stay
//      held until FinishTransaction, whatever the session releases meanwhile.
//
// Failure: a request refused until the maximum wait returns false and leaves the session's other
// locks as they were. Releases never fail (errors during a release are dropped).
//
// Locks: FThreadSync guards the session lists and FTableLockInfo; FThreadSyncTransactions
// guards FTransactionLocks. Both come after the table data's locks in the lock order, and the
// manager never holds both at once, nor either while it sleeps or asks its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/thread_sync.h"

namespace vev {

enum TVEVLockType : uint8_t {
  ltIS = 0,   // intent shared: one per open cursor of the session on the table
  ltS = 1,    // shared: reading
  ltIRW = 2,  // intent read-write: using the table inside a transaction
  ltRW = 3,   // read-write: writing
  ltU = 4,    // update lock on one record
  ltX = 5,    // exclusive use of the table
};

// What the lock manager reads of the table data object that owns it. The table data implements
// it; the manager borrows it for its whole life. Called without any of the manager's locks held.
class TVEVTableLockOwner {
 public:
  virtual ~TVEVTableLockOwner() = default;
  // True when the table is open exclusively (no table locks are needed).
  virtual bool IsExclusive() const = 0;
  // The session that writes the table inside its transaction, -1 for none.
  virtual int32_t TransactionSessionID() const = 0;
  // The table's name, for diagnostics.
  virtual std::string LockOwnerName() const = 0;
};

struct TVEVTableLockInfo {
  int32_t LockXSessionID = -1;
  int32_t LockIRWSessionID = -1;
  int32_t LockRWSessionID = -1;
  uint32_t NumLockIS = 0;
  uint32_t NumLockS = 0;
  uint32_t NumLockU = 0;

  bool operator==(const TVEVTableLockInfo&) const = default;
};

struct TVEVSessionLockInfo {
  int32_t SessionID = -1;
  uint32_t NumLocksIS = 0;
  uint32_t NumLocksS = 0;
  uint32_t NumLocksIRW = 0;
  TVEVRecordID LockedRecordID;
  uint32_t WaitTime = 0;  // tick count when the current request began to wait
  TVEVLockType WaitLockType = ltIS;
  bool IsWaiting = false;
  bool LockX = false;
  bool LockRW = false;
  bool LockU = false;

  bool HoldsAnyLock() const {
    return NumLocksIS || NumLocksS || NumLocksIRW || LockX || LockRW || LockU;
  }
};

struct TVEVTransactionLockInfo {
  int32_t SessionID = -1;
  bool LockIS = false;
  bool LockS = false;
  bool LockIRW = false;
  bool LockRW = false;

  // The flag of `type`; only IS, S, IRW and RW are recorded.
  bool* FlagOf(TVEVLockType type);
};

class TVEVTableLockManager {
 public:
  // `tableData` is borrowed and must outlive the manager; nullptr raises
  // TableLockManagerNoTableData. The maximum wait for a lock is RetryCount * Delay ms, or
  // RetryCount ms when Delay is 0 (negative parameters count as 0).
  TVEVTableLockManager(TVEVTableLockOwner* tableData, const TVEVLockParams& lockParams);
  // Releases every lock still held; nothing may wait for a lock any more.
  ~TVEVTableLockManager();
  TVEVTableLockManager(const TVEVTableLockManager&) = delete;
  TVEVTableLockManager& operator=(const TVEVTableLockManager&) = delete;

  // Waits for a lock of `lockType` (for ltU on `recordID`); false when it was not granted within
  // the maximum wait. With `inTransaction` an IS, S, IRW or RW lock is kept by the session's
  // transaction until FinishTransaction.
  bool LockTable(int32_t sessionID, TVEVLockType lockType, bool inTransaction,
                 std::optional<TVEVRecordID> recordID = std::nullopt);
  // Releases one lock of `lockType` held by the session (nothing when it holds none). Inside a
  // transaction an X lock leaves behind the IS and the IRW or S the transaction needs, and the
  // session's last IS stays held by the transaction.
  void UnlockTable(int32_t sessionID, TVEVLockType lockType);
  // Releases every lock of the session and forgets its transaction's locks (the session leaves).
  void UnlockSessionAll(int32_t sessionID);
  // One attempt at the RW lock a commit needs. Without a transaction IRW on the table the answer
  // is whether the table is open exclusively. A refused attempt stays waiting (keeping its age)
  // until it is granted or the transaction finishes.
  bool TryToLockRWForCommit(int32_t sessionID);
  // Releases the locks the session's transaction holds (RW, IRW, S, IS, one each) and ends its
  // waiting request.
  void FinishTransaction(int32_t sessionID);

  uint32_t MaxWaitLockTime() const { return FMaxWaitLockTime; }

  // Snapshots for diagnostics and tests.
  TVEVTableLockInfo TableLockInfo();
  std::optional<TVEVSessionLockInfo> SessionLockInfo(int32_t sessionID);
  std::optional<TVEVTransactionLockInfo> TransactionLockInfo(int32_t sessionID);

 private:
  using TSessionLocks = std::vector<std::unique_ptr<TVEVSessionLockInfo>>;

  // FThreadSync held by the callers of these.
  TVEVSessionLockInfo* FindSessionLock(int32_t sessionID);
  bool IsLockHeld(const TVEVSessionLockInfo& info, TVEVLockType lockType) const;
  bool IsLockCompatible(const TVEVSessionLockInfo& info, TVEVLockType lockType,
                        const TVEVRecordID& recordID) const;
  bool MustYield(const TVEVSessionLockInfo& info, TVEVLockType lockType,
                 const TVEVRecordID& recordID) const;
  static bool IsNotBlockedBy(TVEVLockType lockType, const TVEVRecordID& recordID,
                             const TVEVSessionLockInfo& other);
  static bool HasPrecedenceOver(const TVEVSessionLockInfo& info, TVEVLockType lockType,
                                const TVEVSessionLockInfo& other);
  void GrantLock(TVEVSessionLockInfo& info, TVEVLockType lockType, const TVEVRecordID& recordID);
  void ReleaseLock(TVEVSessionLockInfo& info, bool all, TVEVLockType lockType);
  void StopWaiting(TVEVSessionLockInfo& info);
  // Releases what the session still holds, then forgets it.
  void RemoveSessionLock(int32_t sessionID);
  // Forgets the session when it holds nothing and waits for nothing.
  void RemoveSessionLockIfUnused(TVEVSessionLockInfo& info);

  // One attempt; takes FThreadSync. `waitTime` receives the request's WaitTime.
  bool TryLockOnce(int32_t sessionID, TVEVLockType lockType, const TVEVRecordID& recordID,
                   uint32_t& waitTime);
  uint32_t GetRetryDelay(uint32_t waitTime) const;
  // Takes FThreadSync and, for the transaction rules, FThreadSyncTransactions (not nested).
  void ReleaseSessionLock(int32_t sessionID, bool all, TVEVLockType lockType);

  // Take FThreadSyncTransactions.
  std::optional<TVEVTransactionLockInfo> TransactionEntry(int32_t sessionID);
  void SetTransactionFlag(int32_t sessionID, TVEVLockType lockType);

  TVEVTableLockOwner* LTableData;
  uint32_t FMaxWaitLockTime = 0;
  uint32_t FNormalDelay = 0;
  uint32_t FMinDelay = 0;

  // Guards FTableLockInfo, FSessionLocks and FWaitingSessionLocks. After the table data's locks;
  // never held together with FThreadSyncTransactions.
  TVEVReadWriteThreadSyncBySingleCriticalSection FThreadSync;
  TVEVTableLockInfo FTableLockInfo;
  TSessionLocks FSessionLocks;
  std::vector<TVEVSessionLockInfo*> FWaitingSessionLocks;

  // Guards FTransactionLocks. After the table data's locks; never held with FThreadSync.
  TVEVReadWriteThreadSyncBySingleCriticalSection FThreadSyncTransactions;
  std::vector<TVEVTransactionLockInfo> FTransactionLocks;
};

}  // namespace vev
