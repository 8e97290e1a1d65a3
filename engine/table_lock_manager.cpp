/*
 * Grants and releases one table's locks (IS, S, IRW, RW, X and record-level U) for the sessions
 * that use it, and records which of them a transaction keeps. Per-session records and the
 * table-wide counters live under FThreadSync; the transaction entries live under
 * FThreadSyncTransactions. LockTable repeats TryLockOnce with sleeps until the lock is granted or
 * the maximum wait has passed. TryLockOnce marks the session as waiting and grants the lock when
 * the session already holds it, or when the lock is compatible and no longer-waiting session must
 * go first. Releases lower the counters and drop a session's record once it neither holds nor
 * waits for anything.
 */
#include "engine/table_lock_manager.h"

#include <algorithm>
#include <cstdint>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"

namespace vev {

namespace {

// The constructor passes its owner through here, so a null owner throws instead of being stored.
TVEVTableLockOwner* CheckedOwner(TVEVTableLockOwner* tableData) {
  if (!tableData) throw EVEVException(err::TableLockManagerNoTableData);
  return tableData;
}

// Negative parameters count as zero. With a delay the wait is retries times delay, so 10 retries
// with a 50 delay give 500; with delay 0 it is the retry count itself. The result is capped at
// UINT32_MAX, and LockTable compares it with ElapsedMs.
uint32_t MaxWaitOf(const TVEVLockParams& params) {
  const int64_t retryCount = std::max<int64_t>(params.RetryCount, 0);
  const int64_t delay = std::max<int64_t>(params.Delay, 0);
  const int64_t wait = delay == 0 ? retryCount : retryCount * delay;
  return static_cast<uint32_t>(std::min<int64_t>(wait, UINT32_MAX));
}

// IS, S, IRW and RW are the kinds a transaction keeps.
bool IsTransactionKind(TVEVLockType lockType) { return lockType <= ltRW; }

// IsNotBlockedBy uses this to decide whether a waiter's pending request stands in the way of an S,
// IRW or RW request.
bool IsReadWriteRequest(TVEVLockType lockType) {
  return lockType == ltS || lockType == ltIRW || lockType == ltRW;
}

// Takes one lock from a session's count and the table's (all of the session's with `all`).
void TakeFromCounts(uint32_t& own, uint32_t& table, bool all) {
  // Without `all` at most one lock goes: own 3 gives n 1, and own 0 gives n 0, so nothing changes.
  // The table count is clamped so that it cannot wrap below zero.
  const uint32_t n = all ? own : std::min<uint32_t>(own, 1);
  own -= n;
  table -= std::min(table, n);
}

}  // namespace

// Returns null for X and U. Every caller dereferences the result, and each passes only IS, S, IRW
// or RW.
bool* TVEVTransactionLockInfo::FlagOf(TVEVLockType type) {
  switch (type) {
    case ltIS:
      return &LockIS;
    case ltS:
      return &LockS;
    case ltIRW:
      return &LockIRW;
    case ltRW:
      return &LockRW;
    default:
      return nullptr;
  }
}

// A negative delay becomes a normal delay of 0. FMinDelay is the sleep GetRetryDelay picks for
// requests at the top wait level.
TVEVTableLockManager::TVEVTableLockManager(TVEVTableLockOwner* tableData,
                                           const TVEVLockParams& lockParams)
    : LTableData(CheckedOwner(tableData)),
      FMaxWaitLockTime(MaxWaitOf(lockParams)),
      FNormalDelay(static_cast<uint32_t>(std::max(lockParams.Delay, 0))),
      FMinDelay(0),
      FThreadSync(this, "TVEVTableLockManager", LTableData->LockOwnerName()),
      FThreadSyncTransactions(this, "TVEVTableLockManager",
                              LTableData->LockOwnerName() + " transactions") {}

TVEVTableLockManager::~TVEVTableLockManager() {
  // Each RemoveSessionLock call erases the record it is given, so the loop ends once the list is
  // empty.
  BestEffort("a destructor cannot report; releasing only lowers counters", [this] {
    TVEVThreadSyncGuard guard(FThreadSync, true);
    while (!FSessionLocks.empty()) RemoveSessionLock(FSessionLocks.back()->SessionID);
  });
}

TVEVSessionLockInfo* TVEVTableLockManager::FindSessionLock(int32_t sessionID) {
  // The returned pointer is owned by FSessionLocks and stays valid until RemoveSessionLock erases
  // that record.
  for (auto& info : FSessionLocks)
    if (info->SessionID == sessionID) return info.get();
  return nullptr;
}

// A stronger lock the session already holds covers the request: X covers every kind, RW covers IRW
// and S, and IRW covers S. TryLockOnce still calls GrantLock afterwards, so a session that holds
// RW and asks for S gets its S counts raised.
bool TVEVTableLockManager::IsLockHeld(const TVEVSessionLockInfo& info,
                                      TVEVLockType lockType) const {
  if (info.LockX) return true;
  switch (lockType) {
    case ltIS:
      return info.NumLocksIS > 0;
    case ltRW:
      return info.LockRW;
    case ltIRW:
      return info.NumLocksIRW > 0 || info.LockRW;
    case ltS:
      return info.NumLocksS > 0 || info.NumLocksIRW > 0 || info.LockRW;
    default:
      return false;
  }
}

// The table's holders are checked against this session's own share. RW needs no RW holder, no IRW
// held by another session, and every S lock on the table held by this session: a table with 3 S
// locks and a session holding 1 is refused. X likewise needs every IS lock on the table to be this
// session's. For IS, S and IRW, a session already holding that kind passes without a table check.
bool TVEVTableLockManager::IsLockCompatible(const TVEVSessionLockInfo& info, TVEVLockType lockType,
                                            const TVEVRecordID& recordID) const {
  const TVEVTableLockInfo& table = FTableLockInfo;
  switch (lockType) {
    case ltIS:
      return info.NumLocksIS > 0 || table.LockXSessionID == -1;
    case ltS:
      return info.NumLocksS > 0 || table.LockRWSessionID == -1;
    case ltIRW:
      return info.NumLocksIRW > 0 || (table.LockIRWSessionID == -1 && table.LockRWSessionID == -1);
    case ltRW:
      return table.LockRWSessionID == -1 &&
             (table.LockIRWSessionID == -1 || table.LockIRWSessionID == info.SessionID) &&
             table.NumLockS == info.NumLocksS;
    case ltX:
      return table.LockXSessionID == -1 && table.NumLockIS == info.NumLocksIS;
    case ltU:
      for (const auto& other : FSessionLocks)
        if (other.get() != &info && other->LockU && other->LockedRecordID == recordID) return false;
      return true;
  }
  return false;
}

// Tells whether the waiting session `other` leaves this request free to proceed. A U request is
// free only when `other` holds U on a different record, or holds neither U nor X. An X request is
// held up by every such waiter, so only HasPrecedenceOver can let it through.
bool TVEVTableLockManager::IsNotBlockedBy(TVEVLockType lockType, const TVEVRecordID& recordID,
                                          const TVEVSessionLockInfo& other) {
  switch (lockType) {
    case ltIS:
      return !other.LockX;
    case ltS:
    case ltIRW:
    case ltRW:
      return !IsReadWriteRequest(other.WaitLockType);
    case ltU:
      return (other.LockU && other.LockedRecordID != recordID) || (!other.LockU && !other.LockX);
    case ltX:
      return false;
  }
  return false;
}

// An X request goes before a waiter that wants IS. U and IS requests never go first. Any other
// request goes first when its session holds IRW, or holds S while `other` holds none.
bool TVEVTableLockManager::HasPrecedenceOver(const TVEVSessionLockInfo& info, TVEVLockType lockType,
                                             const TVEVSessionLockInfo& other) {
  if (lockType == ltX && other.WaitLockType == ltIS) return true;
  if (lockType == ltU || lockType == ltIS) return false;
  return info.NumLocksIRW > 0 || (info.NumLocksS > 0 && other.NumLocksS == 0);
}

bool TVEVTableLockManager::MustYield(const TVEVSessionLockInfo& info, TVEVLockType lockType,
                                     const TVEVRecordID& recordID) const {
  // Only other waiters whose WaitLevel is greater than this request's are weighed. The request
  // yields if any of them blocks it without being outranked.
  const uint8_t level = WaitLevel(info.WaitTime, FMaxWaitLockTime);
  for (const TVEVSessionLockInfo* other : FWaitingSessionLocks) {
    if (other == &info || WaitLevel(other->WaitTime, FMaxWaitLockTime) <= level) continue;
    if (!IsNotBlockedBy(lockType, recordID, *other) && !HasPrecedenceOver(info, lockType, *other))
      return true;
  }
  return false;
}

// IS and S are counted per session and on the table. For IRW, RW and X the table stores only the
// session ID of the holder, so callers must check compatibility before granting or another
// holder's ID would be overwritten.
void TVEVTableLockManager::GrantLock(TVEVSessionLockInfo& info, TVEVLockType lockType,
                                     const TVEVRecordID& recordID) {
  TVEVTableLockInfo& table = FTableLockInfo;
  switch (lockType) {
    case ltIS:
      ++info.NumLocksIS;
      ++table.NumLockIS;
      break;
    case ltS:
      ++info.NumLocksS;
      ++table.NumLockS;
      break;
    case ltIRW:
      ++info.NumLocksIRW;
      table.LockIRWSessionID = info.SessionID;
      break;
    case ltRW:
      info.LockRW = true;
      table.LockRWSessionID = info.SessionID;
      break;
    case ltX:
      info.LockX = true;
      table.LockXSessionID = info.SessionID;
      break;
    case ltU:
      // One update lock per session: granted again (or moved to another record) it is still
      // counted once.
      if (!info.LockU) ++table.NumLockU;
      info.LockU = true;
      info.LockedRecordID = recordID;
      break;
  }
}

// With `all` every kind is dropped and lockType is ignored; otherwise one lock of lockType goes. A
// holder ID on the table is cleared only when it names this session. The IRW holder is cleared
// only once the session's IRW count reaches 0, so releasing one of two IRW locks keeps the ID.
void TVEVTableLockManager::ReleaseLock(TVEVSessionLockInfo& info, bool all, TVEVLockType lockType) {
  TVEVTableLockInfo& table = FTableLockInfo;
  const int32_t id = info.SessionID;
  if (all || lockType == ltIS) TakeFromCounts(info.NumLocksIS, table.NumLockIS, all);
  if (all || lockType == ltS) TakeFromCounts(info.NumLocksS, table.NumLockS, all);
  if (all || lockType == ltIRW) {
    info.NumLocksIRW -= all ? info.NumLocksIRW : std::min<uint32_t>(info.NumLocksIRW, 1);
    if (info.NumLocksIRW == 0 && table.LockIRWSessionID == id) table.LockIRWSessionID = -1;
  }
  if ((all || lockType == ltRW) && info.LockRW) {
    info.LockRW = false;
    if (table.LockRWSessionID == id) table.LockRWSessionID = -1;
  }
  if ((all || lockType == ltX) && info.LockX) {
    info.LockX = false;
    if (table.LockXSessionID == id) table.LockXSessionID = -1;
  }
  if ((all || lockType == ltU) && info.LockU) {
    info.LockU = false;
    table.NumLockU -= std::min<uint32_t>(table.NumLockU, 1);
  }
}

void TVEVTableLockManager::StopWaiting(TVEVSessionLockInfo& info) {
  info.IsWaiting = false;
  // Erasing a record that is not in the list does nothing, so this may be called for sessions that
  // are not waiting.
  std::erase(FWaitingSessionLocks, &info);
}

// The caller holds FThreadSync. The locks are released and the record is unlisted from the waiters
// before it is erased, so no counter or waiting pointer is left referring to it.
void TVEVTableLockManager::RemoveSessionLock(int32_t sessionID) {
  TVEVSessionLockInfo* info = FindSessionLock(sessionID);
  if (!info) return;
  ReleaseLock(*info, true, ltIS);
  StopWaiting(*info);
  std::erase_if(FSessionLocks, [info](const auto& p) { return p.get() == info; });
}

void TVEVTableLockManager::RemoveSessionLockIfUnused(TVEVSessionLockInfo& info) {
  // A waiting record is kept because FWaitingSessionLocks points to it.
  if (!info.IsWaiting && !info.HoldsAnyLock()) RemoveSessionLock(info.SessionID);
}

// waitTime receives the tick at which the current wait began, so LockTable measures the wait
// across all attempts, not just the last one.
bool TVEVTableLockManager::TryLockOnce(int32_t sessionID, TVEVLockType lockType,
                                       const TVEVRecordID& recordID, uint32_t& waitTime) {
  TVEVThreadSyncGuard guard(FThreadSync, true);
  TVEVSessionLockInfo* info = FindSessionLock(sessionID);
  if (!info) {
    auto created = std::make_unique<TVEVSessionLockInfo>();
    created->SessionID = sessionID;
    info = created.get();
    FSessionLocks.push_back(std::move(created));
  }
  // A new request starts waiting; one that waits already keeps its age. A request of another
  // kind left waiting by a commit attempt counts as new.
  if (!info->IsWaiting || info->WaitLockType != lockType) {
    // Only a session that is not already waiting is added, so the waiting list never holds
    // duplicate pointers.
    if (!info->IsWaiting) FWaitingSessionLocks.push_back(info);
    info->IsWaiting = true;
    info->WaitLockType = lockType;
    info->WaitTime = GetTickCount();
  }
  // While the session holds an update lock, LockedRecordID keeps naming it until the new one
  // is granted.
  if (lockType == ltU && !info->LockU) info->LockedRecordID = recordID;
  waitTime = info->WaitTime;

  // A list of size 1 holds only this session, just added, so there is nobody to yield to.
  const bool granted =
      IsLockHeld(*info, lockType) ||
      (IsLockCompatible(*info, lockType, recordID) &&
       (FWaitingSessionLocks.size() <= 1 || !MustYield(*info, lockType, recordID)));
  if (granted) {
    StopWaiting(*info);
    GrantLock(*info, lockType, recordID);
  }
  return granted;
}

uint32_t TVEVTableLockManager::GetRetryDelay(uint32_t waitTime) const {
  const uint8_t level = WaitLevel(waitTime, FMaxWaitLockTime);
  // For example, FMaxWaitLockTime 500 gives 500/256+1 = 2 ms below level 128, FNormalDelay up to
  // level 192, and FMinDelay above it.
  if (level < 128) return FMaxWaitLockTime / 256 + 1;
  if (level > 192) return FMinDelay;
  return FNormalDelay;
}

bool TVEVTableLockManager::LockTable(int32_t sessionID, TVEVLockType lockType, bool inTransaction,
                                     std::optional<TVEVRecordID> recordID) {
  // Only U requests look at the record; other kinds get a default-constructed ID.
  const TVEVRecordID record = recordID.value_or(TVEVRecordID{});
  const bool kept = inTransaction && IsTransactionKind(lockType);
  if (kept) {
    auto entry = TransactionEntry(sessionID);
    // The transaction already holds this kind from an earlier request, so no counter is touched.
    if (entry && *entry->FlagOf(lockType)) return true;
  }

  uint32_t waitTime = 0;
  bool granted = false;
  bool retryDelayNext = true;
  for (;;) {
    granted = TryLockOnce(sessionID, lockType, record, waitTime);
    if (granted || ElapsedMs(waitTime) > FMaxWaitLockTime) break;
    // Sleeps alternate between the level-based delay and 1 ms.
    SleepMs(retryDelayNext ? GetRetryDelay(waitTime) : 1);
    retryDelayNext = !retryDelayNext;
  }

  // A failed request leaves the waiting list and, if it holds nothing, its record goes too, so it
  // cannot make later requests yield in MustYield.
  if (!granted) {
    TVEVThreadSyncGuard guard(FThreadSync, true);
    if (TVEVSessionLockInfo* info = FindSessionLock(sessionID)) {
      StopWaiting(*info);
      RemoveSessionLockIfUnused(*info);
    }
    return false;
  }
  // Flagging the lock lets later requests return at once and lets FinishTransaction release it.
  if (kept) SetTransactionFlag(sessionID, lockType);
  return true;
}

void TVEVTableLockManager::ReleaseSessionLock(int32_t sessionID, bool all, TVEVLockType lockType) {
  // Only X and IS releases of a session with a transaction entry take this path. The guard is
  // dropped before LockTable is called, because LockTable takes FThreadSync in each attempt.
  if (!all && (lockType == ltX || lockType == ltIS)) {
    if (auto entry = TransactionEntry(sessionID)) {
      bool holdsX = false;
      bool lastIS = false;
      {
        TVEVThreadSyncGuard guard(FThreadSync, true);
        if (const TVEVSessionLockInfo* info = FindSessionLock(sessionID)) {
          holdsX = info->LockX;
          lastIS = info->NumLocksIS == 1;
        }
      }
      if (lockType == ltX && holdsX) {
        // The transaction keeps what it needs once the exclusive lock goes; the session holds X,
        // so each of these is granted at once.
        if (!entry->LockIS) LockTable(sessionID, ltIS, true);
        // The IRW is taken only if this session is the table data's transaction session; otherwise
        // the transaction keeps an S.
        if (LTableData->TransactionSessionID() == sessionID && !entry->LockIRW)
          LockTable(sessionID, ltIRW, true);
        else if (!entry->LockS)
          LockTable(sessionID, ltS, true);
      } else if (lockType == ltIS && lastIS) {
        SetTransactionFlag(sessionID, ltIS);  // the transaction keeps the IS until it ends
        return;
      }
    }
  }
  // After the X branch this releases the X itself.
  TVEVThreadSyncGuard guard(FThreadSync, true);
  TVEVSessionLockInfo* info = FindSessionLock(sessionID);
  if (!info) return;
  ReleaseLock(*info, all, lockType);
  RemoveSessionLockIfUnused(*info);
}

void TVEVTableLockManager::UnlockTable(int32_t sessionID, TVEVLockType lockType) {
  BestEffort("a release cannot be refused; what it cannot do stays for UnlockSessionAll",
             [&] { ReleaseSessionLock(sessionID, false, lockType); });
}

// The two guards are taken one after the other and are never held together here.
void TVEVTableLockManager::UnlockSessionAll(int32_t sessionID) {
  BestEffort("a release cannot be refused", [&] {
    {
      // The transaction's locks go with the others: an entry left behind would grant a later
      // session with the same identifier locks it does not hold.
      TVEVThreadSyncGuard guard(FThreadSyncTransactions, true);
      std::erase_if(FTransactionLocks, [sessionID](const TVEVTransactionLockInfo& entry) {
        return entry.SessionID == sessionID;
      });
    }
    TVEVThreadSyncGuard guard(FThreadSync, true);
    RemoveSessionLock(sessionID);
  });
}

// This makes a single attempt without sleeping. A refused attempt leaves the session waiting with
// RW, and FinishTransaction clears that.
bool TVEVTableLockManager::TryToLockRWForCommit(int32_t sessionID) {
  auto entry = TransactionEntry(sessionID);
  if (!entry || !entry->LockIRW) return LTableData->IsExclusive();
  bool granted = false;
  BestEffort("a failed attempt counts as a refusal", [&] {
    uint32_t waitTime = 0;
    granted = TryLockOnce(sessionID, ltRW, TVEVRecordID{}, waitTime);
  });
  if (granted) SetTransactionFlag(sessionID, ltRW);
  return granted;
}

void TVEVTableLockManager::FinishTransaction(int32_t sessionID) {
  // The session first stops waiting, as a refused commit attempt can leave it waiting.
  BestEffort("ending a transaction cannot be refused", [&] {
    {
      TVEVThreadSyncGuard guard(FThreadSync, true);
      if (TVEVSessionLockInfo* info = FindSessionLock(sessionID)) {
        StopWaiting(*info);
        RemoveSessionLockIfUnused(*info);
      }
    }
    std::optional<TVEVTransactionLockInfo> entry;
    {
      TVEVThreadSyncGuard guard(FThreadSyncTransactions, true);
      auto it = std::find_if(FTransactionLocks.begin(), FTransactionLocks.end(),
                             [sessionID](const auto& e) { return e.SessionID == sessionID; });
      if (it == FTransactionLocks.end()) return;
      entry = *it;
      // The entry is erased before the releases below, so ReleaseSessionLock finds no entry and
      // really drops the last IS instead of keeping it.
      FTransactionLocks.erase(it);
    }
    // Releases run from the strongest kind down, one lock of each flagged kind.
    for (TVEVLockType type : {ltRW, ltIRW, ltS, ltIS})
      if (*entry->FlagOf(type)) ReleaseSessionLock(sessionID, false, type);
  });
}

TVEVTableLockInfo TVEVTableLockManager::TableLockInfo() {
  TVEVThreadSyncGuard guard(FThreadSync, false);
  // Returns a copy, so the caller's view does not follow later grants.
  return FTableLockInfo;
}

std::optional<TVEVSessionLockInfo> TVEVTableLockManager::SessionLockInfo(int32_t sessionID) {
  TVEVThreadSyncGuard guard(FThreadSync, false);
  // Sessions without a record give nullopt, even if they have a transaction entry.
  if (const TVEVSessionLockInfo* info = FindSessionLock(sessionID)) return *info;
  return std::nullopt;
}

std::optional<TVEVTransactionLockInfo> TVEVTableLockManager::TransactionLockInfo(
    int32_t sessionID) {
  return TransactionEntry(sessionID);
}

std::optional<TVEVTransactionLockInfo> TVEVTableLockManager::TransactionEntry(int32_t sessionID) {
  // Returns a copy; flags change only through SetTransactionFlag.
  TVEVThreadSyncGuard guard(FThreadSyncTransactions, false);
  for (const auto& entry : FTransactionLocks)
    if (entry.SessionID == sessionID) return entry;
  return std::nullopt;
}

// Creates the entry on first use. Flags are only ever set here, and they go away only when
// UnlockSessionAll or FinishTransaction erases the whole entry.
void TVEVTableLockManager::SetTransactionFlag(int32_t sessionID, TVEVLockType lockType) {
  TVEVThreadSyncGuard guard(FThreadSyncTransactions, true);
  for (auto& entry : FTransactionLocks) {
    if (entry.SessionID == sessionID) {
      *entry.FlagOf(lockType) = true;
      return;
    }
  }
  TVEVTransactionLockInfo entry;
  entry.SessionID = sessionID;
  *entry.FlagOf(lockType) = true;
  FTransactionLocks.push_back(entry);
}

}  // namespace vev
