/*
 * Holds the table data object that all cursors of one table share. It lays out BLOB slots in
 * record buffers, keeps the table state counters, and in the advanced variant does locking,
 * transactions and every record operation. A record change runs in a fixed order: a
 * TRecordOperation guard is taken, then auto-increment values, constraints, the record manager,
 * the indexes and Publish are applied, the guard is kept, and the BLOB slots are switched to their
 * stored references. State such as FTableState, FMUDState, FMUDLoaded, FTransactionMUD,
 * FWriterChanged and FLockCount is shared by every session. LockTable decides whether the loaded
 * most-updated data must be read again, and Publish, Commit and FinishTransaction set it to what
 * was just written.
 */
#include "engine/table_data.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/blob_blocks.h"
#include "engine/table_cursor.h"
#include "engine/table_record_operation.h"
#include "engine/table_session.h"
#include "engine/types/date_time.h"
#include "engine/types/field_types.h"
#include "platform/os.h"
#include "platform/text.h"
#include "storage/write_unit.h"

namespace vev {

TVEVTableState NewTableState() {
  TVEVTableState state;
  // The state is redrawn until it differs from all ones; it mixes two random draws with the tick
  // count.
  do {
    const uint32_t r1 = RandomBelow(2147483647);
    const uint32_t r2 = RandomBelow(2147483647);
    state.TableState = r1 ^ GetTickCount() ^ r2;
  } while (state.TableState == 0xFFFFFFFFu);
  const uint32_t a = RandomBelow(2147483647);
  const uint32_t b = RandomBelow(2147483647);
  // The metadata state keeps only the low byte of a random value shifted by a random amount from 0
  // to 31.
  state.TableMetaDataState = static_cast<uint8_t>(a >> (b & 31));
  state.TableFailureFlags = 0;
  state.LastTableOperation = ltoCreateTable;
  state.LastModificationDate = VEVNow();
  return state;
}

// ---------------------------------------------------------------------------------------------
// TVEVTableData

TVEVTableData::TVEVTableData(std::u16string_view tableName) : TVEVTableDataBase(tableName) {}

TVEVTableData::~TVEVTableData() = default;

int32_t TVEVTableData::GetRecordBufferSize() const {
  const int32_t count = FFieldDefs.Count();
  if (count == 0) throw EVEVException(err::TableRecordBufferNoFields);
  const TVEVFieldDef& last = *FFieldDefs.GetDef(count - 1);
  // The end of the last field's in-memory area, assuming fields lie in rising offsets. For
  // example, a last field at offset 40 with size 8 gives 48. A table with no fields throws.
  return last.FMemoryOffset + last.FMemoryDataSize;
}

void TVEVTableData::ChangeTableState(TVEVLastTableOperation operation) {
  // Any change gives a new value, which LockTable compares with FMUDState to decide whether to
  // reload.
  ++FTableState.TableState;  // wraps
  FTableState.LastTableOperation = operation;
  FTableState.LastModificationDate = VEVNow();
}

void TVEVTableData::ChangeTableMetaDataState(TVEVLastTableOperation operation) {
  ++FTableState.TableMetaDataState;  // wraps
  FTableState.LastModificationDate = VEVNow();
  FTableState.LastTableOperation = operation;
}

size_t TVEVTableData::CursorCount() {
  std::lock_guard lock(FCursorListSync);
  return FCursorList.size();
}

void TVEVTableData::AddCursor(TVEVTableCursor* cursor) {
  std::lock_guard lock(FCursorListSync);
  FCursorList.push_back(cursor);
}

void TVEVTableData::RemoveCursor(TVEVTableCursor* cursor) {
  std::lock_guard lock(FCursorListSync);
  std::erase(FCursorList, cursor);
}

bool TVEVTableData::IsBLOBModified(const uint8_t* recordBuffer, const TVEVFieldDef& field) {
  // The 16-bit marker sits right after the field's on-disk part: kBlobModified means the slot
  // holds an in-memory block handle, and kBlobStored means a page and item reference.
  return GetLE16(recordBuffer + field.FMemoryOffset + field.FDiskDataSize) == kBlobModified;
}

void TVEVTableData::SetBLOBModified(bool modified, uint8_t* recordBuffer,
                                    const TVEVFieldDef& field) {
  PutLE16(recordBuffer + field.FMemoryOffset + field.FDiskDataSize,
          modified ? kBlobModified : kBlobStored);
}

void TVEVTableData::ClearBLOBFieldInRecordBuffer(uint8_t* recordBuffer, int32_t fieldNo) const {
  const TVEVFieldDef& field = *FFieldDefs.GetDef(fieldNo);
  // A NULL field holds nothing to free.
  if (IsFieldNull(recordBuffer, fieldNo)) return;
  if (IsBLOBModified(recordBuffer, field)) {
    // Only in-memory blocks are freed; a stored reference is simply dropped from the buffer, and
    // the stored item is left alone.
    FreeBlobBlock(GetLE32(recordBuffer + field.FMemoryOffset));
    PutLE32(recordBuffer + field.FMemoryOffset, 0);
    SetBLOBModified(false, recordBuffer, field);
  }
  SetFieldNull(recordBuffer, fieldNo, true);
}

void TVEVTableData::WriteBLOBFieldToRecordBuffer(uint8_t* recordBuffer, int32_t fieldNo,
                                                 TVEVBlobValue& value) const {
  const TVEVFieldDef& field = *FFieldDefs.GetDef(fieldNo);
  // An empty value is stored as NULL, freeing any previous in-memory block.
  if (value.Size() == 0) {
    ClearBLOBFieldInRecordBuffer(recordBuffer, fieldNo);
    return;
  }
  // The new block is stored before the old one is cleared, so a failing store leaves the field's
  // old value intact.
  const uint32_t handle = StoreBlobBlock(value.MakeBlock());
  ClearBLOBFieldInRecordBuffer(recordBuffer, fieldNo);
  uint8_t* slot = recordBuffer + field.FMemoryOffset;
  PutLE32(slot, handle);
  // An in-memory slot holds a 32-bit handle and no item number; the marker tells readers which
  // form the slot holds.
  PutLE16(slot + 4, 0);
  SetBLOBModified(true, recordBuffer, field);
  SetFieldNull(recordBuffer, fieldNo, false);
}

void TVEVTableData::ClearBLOBFieldsInRecordBuffer(uint8_t* recordBuffer) const {
  // Unlike ClearTemporaryBLOBValues, every BLOB field ends NULL, including those holding stored
  // references.
  if (!FBLOBFieldsPresent) return;
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    if (IsBLOBFieldType(FFieldDefs.GetDef(i)->FBaseFieldType)) {
      ClearBLOBFieldInRecordBuffer(recordBuffer, i);
    }
  }
}

void TVEVTableData::ClearTemporaryBLOBValues(uint8_t* recordBuffer) const {
  if (!FBLOBFieldsPresent) return;
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    const TVEVFieldDef& field = *FFieldDefs.GetDef(i);
    // Only in-memory values are freed; fields that reference stored items keep them, so a buffer
    // read from disk stays as it was.
    if (IsBLOBFieldType(field.FBaseFieldType) && !IsFieldNull(recordBuffer, i) &&
        IsBLOBModified(recordBuffer, field)) {
      ClearBLOBFieldInRecordBuffer(recordBuffer, i);
    }
  }
}

void TVEVTableData::FinishBlobWrites(uint8_t* recordBuffer,
                                     const std::vector<TVEVStoredBlob>& stored) const {
  for (const TVEVStoredBlob& blob : stored) {
    const TVEVFieldDef& field = *FFieldDefs.GetDef(blob.FieldNo);
    uint8_t* slot = recordBuffer + field.FMemoryOffset;
    if (IsBLOBModified(recordBuffer, field)) FreeBlobBlock(GetLE32(slot));
    PutLE32(slot, static_cast<uint32_t>(blob.Reference.PageNo));
    PutLE16(slot + 4, blob.Reference.PageItemNo);
    SetBLOBModified(false, recordBuffer, field);
  }
}

// ---------------------------------------------------------------------------------------------
// TVEVAdvancedTableData

TVEVAdvancedTableData::TVEVAdvancedTableData(std::u16string_view tableName,
                                             const TVEVLockParams& lockParams)
    : TVEVTableData(tableName),
      FLockManager(std::make_unique<TVEVTableLockManager>(this, lockParams)) {}

TVEVAdvancedTableData::~TVEVAdvancedTableData() = default;

bool TVEVAdvancedTableData::OwnViewOf(int32_t sessionID) const {
  // True only when this session is the transaction writer and has already changed the table; its
  // view is then the uncommitted data.
  return FWriterChanged && sessionID == TransactionSessionID();
}

int32_t TVEVAdvancedTableData::TransactionSessionID() const {
  std::lock_guard lock(FTransactionSync);
  return FTransactionSessionID;
}

std::string TVEVAdvancedTableData::LockOwnerName() const { return Utf16ToUtf8(TableName()); }

void TVEVAdvancedTableData::RemoveAllLocks(int32_t sessionID) {
  FLockManager->UnlockSessionAll(sessionID);
}

void TVEVAdvancedTableData::LockTable(bool writeMode, TVEVTableSession& session,
                                      const TVEVErrorDef& error) {
  const int32_t sessionID = session.SessionID();
  TVEVTransaction* transaction = session.Transaction();
  // joined: this call added the table to the session's transaction. lockTaken: this call took a
  // lock-manager lock that it must give back on failure.
  bool joined = false;
  bool lockTaken = false;
  auto refuse = [&](const char* mode) {
    throw EVEVException(error, {mode, Utf16ToUtf8(TableName()), "False", sessionID});
  };
  // The first session that writes in a transaction becomes the table's writer; a write by another
  // session while one exists throws TableTransactionWriterExists.
  auto joinTransaction = [&] {
    joined = transaction->AddTableData(this);
    std::lock_guard lock(FTransactionSync);
    if (joined) ++FTransactionCount;
    if (FTransactionSessionID == -1) {
      if (writeMode) FTransactionSessionID = sessionID;
    } else if (FTransactionSessionID != sessionID && writeMode) {
      throw EVEVException(err::TableTransactionWriterExists,
                          {Utf16ToUtf8(TableName()), "False", FTransactionSessionID, sessionID});
    }
  };
  // An exclusive table uses no lock manager and only joins the transaction.
  if (FExclusive) {
    if (transaction) joinTransaction();
  } else if (transaction) {
    // A writing session already holds what it needs. Other sessions take an IRW lock the first
    // time the table joins their transaction, and that lock is held until the transaction ends.
    if (TransactionSessionID() != sessionID) {
      const bool first = std::find(transaction->Tables().begin(), transaction->Tables().end(),
                                   this) == transaction->Tables().end();
      if (first && !FLockManager->LockTable(sessionID, ltIRW, true)) refuse("IRW");
      joinTransaction();
    }
  } else {
    // Outside a transaction, a writer takes RW and a reader takes S for this one operation.
    if (!FLockManager->LockTable(sessionID, writeMode ? ltRW : ltS, false)) {
      refuse(writeMode ? "RW" : "S");
    }
    lockTaken = true;
  }
  // FSessionsSync stays locked until UnlockTable, so one session at a time works on the table
  // data.
  FSessionsSync.lock();
  try {
    LockAcrossProcesses(writeMode, session);
    try {
      std::lock_guard lock(FLockSync);
      // Only the first holder reloads. The state comes from the file unless the database is
      // exclusive, and the most-updated data is reloaded when it was never loaded or another
      // process changed the state since.
      if (FLockCount == 0) {
        if (!DatabaseExclusive()) FTableState = LoadTableStateFromFile();
        ReloadDefinitionsIfChanged(sessionID);
        if (!FMUDLoaded || FMUDState != FTableState.TableState) {
          // Another process committed: positions cached in the indexes may be stale.
          ClearIndexCaches();
          LoadMostUpdatedData(sessionID);
          FMUDLoaded = true;
          FMUDState = FTableState.TableState;
          FTransactionMUD = OwnViewOf(sessionID);
        }
      }
      ++FLockCount;
      // A table that joined a transaction counts one more; FinishTransaction gives that count
      // back.
      if (joined) ++FLockCount;
      // The loaded copy must be the session's view: the transaction writer's own once it changed
      // the table, the committed one for everybody else.
      const bool own = OwnViewOf(sessionID);
      if (own != FTransactionMUD) {
        LoadMostUpdatedData(sessionID);
        FTransactionMUD = own;
      }
    } catch (...) {
      // Failures are undone in reverse order: the cross-process lock here, then FSessionsSync and
      // only a lock-manager lock this call took.
      UnlockAcrossProcesses(writeMode, session);
      throw;
    }
  } catch (...) {
    FSessionsSync.unlock();
    if (lockTaken) FLockManager->UnlockTable(sessionID, writeMode ? ltRW : ltS);
    throw;
  }
}

void TVEVAdvancedTableData::UnlockTable(bool writeMode, TVEVTableSession& session) {
  const int32_t sessionID = session.SessionID();
  // Reverses LockTable in order: cross-process lock, count, FSessionsSync.
  UnlockAcrossProcesses(writeMode, session);
  {
    std::lock_guard lock(FLockSync);
    if (FLockCount > 0) --FLockCount;
  }
  FSessionsSync.unlock();
  // Inside a transaction, the lock-manager locks are kept until FinishTransaction releases them.
  if (!FExclusive && !session.InTransaction()) {
    FLockManager->UnlockTable(sessionID, writeMode ? ltRW : ltS);
  }
}

void TVEVAdvancedTableData::Publish(TVEVTableSession& session, TVEVLastTableOperation operation) {
  const int32_t sessionID = session.SessionID();
  // Inside a transaction, only the session's own copy is saved and the state is not changed;
  // Commit changes the state and applies the changes.
  if (session.InTransaction()) {
    SaveMostUpdatedData(sessionID);
    FWriterChanged = true;
    FTransactionMUD = true;
    return;
  }
  std::unique_ptr<TVEVWriteUnit> unit = BeginWriteUnit();
  SaveMostUpdatedData(sessionID);
  ChangeTableState(operation);
  // Bit 0 is set and written before ApplyChanges and cleared and written after, so a file whose
  // state has the bit set was cut off during the apply.
  FTableState.TableFailureFlags |= 1;
  SaveTableState();
  ApplyChanges(FTableState.TableState, dbstNone, 0);
  FTableState.TableFailureFlags &= static_cast<uint16_t>(~1u);
  SaveTableState();
  if (unit) unit->Commit();
  // The loaded data is what was just written, so the next LockTable sees the same state and does
  // not reload.
  FMUDState = FTableState.TableState;
  FMUDLoaded = true;
  FTransactionMUD = false;
}

void TVEVTableData::ClearIndexCaches() noexcept {
  if (FIndexManager) FIndexManager->ClearIndexCache(-1);
}

void TVEVAdvancedTableData::Discard(TVEVTableSession& session) noexcept {
  const int32_t sessionID = session.SessionID();
  // Positions cached in the indexes may not match after a rollback, so they are cleared before the
  // other steps.
  ClearIndexCaches();
  // Each step is a separate BestEffort, so a failing one does not stop those after it.
  BestEffort("a failed operation is undone as far as the file allows",
             [&] { RollbackToChangeMark(); });
  BestEffort("the state is read again by the next lock when it cannot be now", [&] {
    // An exclusive database in a transaction keeps its in-memory state.
    if (!DatabaseExclusive() || !session.InTransaction()) FTableState = LoadTableStateFromFile();
  });
  BestEffort("the most-updated data is read again by the next lock when it cannot be now", [&] {
    // Set false first: if the load throws, LockTable sees it unloaded and loads again.
    FMUDLoaded = false;
    LoadMostUpdatedData(sessionID);
    FMUDLoaded = true;
    FMUDState = FTableState.TableState;
    FTransactionMUD = OwnViewOf(sessionID);
  });
}

int64_t TVEVAdvancedTableData::GetNextVal(TVEVTableSession& session, int32_t sequenceID) {
  TVEVSequenceDef* sequence = FSequenceDefs.GetDefByObjectId(sequenceID);
  if (!sequence) throw EVEVException(err::SequenceMissing, {sequenceID});
  const int64_t value = sequence->GetNextVal();
  // The drawn value becomes the session's last value under the upper-cased sequence name, which
  // LastAutoincValue reads.
  session.SetSequenceValue(UpperCaseName(sequence->Name()), value);
  return value;
}

void TVEVAdvancedTableData::GetNextVal(TVEVTableSession& session, int32_t sequenceID,
                                       int64_t value) {
  TVEVSequenceDef* sequence = FSequenceDefs.GetDefByObjectId(sequenceID);
  if (!sequence) throw EVEVException(err::SequenceMissingCatchUp, {sequenceID});
  // A written value moves the sequence only forward in its direction. For example, with increment
  // 1 and last value 10, writing 15 sets 15, while writing 7 leaves 10. The session's value is the
  // written one in both cases.
  if (sequence->FIncrement > 0) {
    if (value > sequence->FLastValue) sequence->FLastValue = value;
  } else if (value < sequence->FLastValue) {
    sequence->FLastValue = value;
  }
  session.SetSequenceValue(UpperCaseName(sequence->Name()), value);
}

void TVEVAdvancedTableData::ApplyAutoIncValuesToRecordBuffer(TVEVTableSession& session,
                                                             uint8_t* recordBuffer) {
  if (!FFieldDefs.FAutoIncFieldsExists) return;
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    const TVEVFieldDef& field = *FFieldDefs.GetDef(i);
    if (!field.IsAutoInc()) continue;
    int64_t low = 0;
    int64_t high = 0;
    IntegerTypeRange(field.FBaseFieldType, low, high);
    const bool isSigned = low < 0;
    uint8_t* value = recordBuffer + field.FMemoryOffset;
    // At most 8 bytes are read and written, even for a wider field.
    const int32_t size = std::min(field.FMemoryDataSize, 8);
    int64_t v = 0;
    if (IsFieldNull(recordBuffer, i)) {
      v = GetNextVal(session, field.FSequenceDefObjectId);
      // A drawn value outside the field type's range throws AutoIncExhausted instead of being cut.
      if (v < low || v > high) {
        throw EVEVException(err::AutoIncExhausted,
                            {Utf16ToUtf8(field.Name()), Utf16ToUtf8(TableName()), v, high});
      }
    } else {
      uint64_t raw = 0;
      for (int32_t b = 0; b < size; ++b) raw |= static_cast<uint64_t>(value[b]) << (8 * b);
      // The little-endian value of a signed field narrower than 8 bytes is sign-extended. For
      // example, 2 bytes FF FF give raw 0xFFFF, bit 15 is set, ORing ~0 << 16 gives all ones,
      // which is -1.
      if (isSigned && size < 8 && (raw >> (8 * size - 1)) & 1) {
        raw |= ~uint64_t{0} << (8 * size);  // sign-extended: -1 stays -1
      }
      v = static_cast<int64_t>(raw);
      GetNextVal(session, field.FSequenceDefObjectId, v);
    }
    // The value is written back little-endian: a drawn value is filled in, and a written one is
    // rewritten unchanged.
    for (int32_t b = 0; b < size; ++b) {
      value[b] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b));
    }
    SetFieldNull(recordBuffer, i, false);
  }
}

void TVEVAdvancedTableData::InsertRecord(TVEVTableCursor& cursor) {
  if (!FRecordManager) throw EVEVException(err::InsertNoRecordManager);
  TVEVTableSession& session = cursor.Session();
  const int32_t sessionID = session.SessionID();
  uint8_t* buffer = cursor.Buffer();
  TRecordOperation operation(*this, session, true, err::TableLockInsertFailed);
  // With direct auto-increment set, written values are stored and sequences are neither drawn from
  // nor caught up.
  if (!cursor.FDirectSetAutoInc) ApplyAutoIncValuesToRecordBuffer(session, buffer);
  // Constraints are checked on the buffer after auto-increment values are filled, so keys include
  // them.
  CheckConstraints(cursor, buffer, nullptr, true, false);
  TVEVRecordID recordID;
  std::vector<TVEVStoredBlob> stored;
  FRecordManager->AddRecord(buffer, recordID, sessionID, stored);
  if (FIndexManager && !FIndexManager->Empty()) {
    FIndexManager->InsertRecord(sessionID, buffer, recordID);
  }
  Publish(session, ltoInsert);
  operation.Keep();
  // Only after Keep are the buffer's in-memory BLOBs switched to the stored references; a failed
  // insert leaves them in the buffer.
  FinishBlobWrites(buffer, stored);
  cursor.FRecordID = recordID;
  cursor.FFirstPosition = cursor.FLastPosition = false;
}

void TVEVAdvancedTableData::EditRecord(TVEVTableCursor& cursor) {
  TVEVTableSession& session = cursor.Session();
  const int32_t sessionID = session.SessionID();
  if (cursor.FFirstPosition) {
    throw EVEVException(err::EditAtBOF, {Utf16ToUtf8(TableName()), "False", sessionID});
  }
  if (cursor.FLastPosition) {
    throw EVEVException(err::EditAtEOF, {Utf16ToUtf8(TableName()), "False", sessionID});
  }
  // An exclusive table has no record locks.
  if (FExclusive) return;
  // Fails early while another session's transaction writes the table.
  const int32_t writer = TransactionSessionID();
  // Refused at once, before asking the lock manager, while another session's transaction writes
  // the table.
  if (!session.InTransaction() && writer != -1 && writer != sessionID) {
    throw EVEVException(err::EditIRWRefused, {"IRW", Utf16ToUtf8(TableName()), sessionID});
  }
  if (!FLockManager->LockTable(sessionID, ltU, session.InTransaction(), cursor.FRecordID)) {
    throw EVEVException(err::EditRecordLockRefused,
                        {"U", Utf16ToUtf8(TableName()), "False", sessionID, cursor.FRecordID.PageNo,
                         cursor.FRecordID.PageItemNo});
  }
}

void TVEVAdvancedTableData::CancelRecord(TVEVTableCursor& cursor, bool toInsert) {
  ClearTemporaryBLOBValues(cursor.Buffer());
  // A buffer prepared for an insert has no update lock to release.
  if (!toInsert && !FExclusive) FLockManager->UnlockTable(cursor.Session().SessionID(), ltU);
}

void TVEVAdvancedTableData::UpdateRecord(TVEVTableCursor& cursor) {
  TVEVTableSession& session = cursor.Session();
  const int32_t sessionID = session.SessionID();
  if (cursor.FFirstPosition) {
    throw EVEVException(err::UpdateAtBOF, {Utf16ToUtf8(TableName()), "False", sessionID});
  }
  if (cursor.FLastPosition) {
    throw EVEVException(err::UpdateAtEOF, {Utf16ToUtf8(TableName()), "False", sessionID});
  }
  uint8_t* buffer = cursor.Buffer();
  const TVEVRecordID recordID = cursor.FRecordID;
  {
    TRecordOperation operation(*this, session, true, err::TableLockUpdateFailed);
    if (!FRecordManager->IsRecordExists(recordID, sessionID)) {
      throw EVEVException(
          err::UpdateRecordMissing,
          {Utf16ToUtf8(TableName()), "False", recordID.PageNo, recordID.PageItemNo, sessionID});
    }
    const bool indexes = FIndexManager && !FIndexManager->Empty();
    const bool actions = ConstraintDefs().ForeignKeysActionsUpdateExists();
    std::vector<uint8_t> old;
    // The stored record is read only when indexes or update actions need its old key; otherwise
    // CheckConstraints gets nullptr for it.
    if (indexes || actions) old = FRecordManager->ReadRecord(sessionID, recordID);
    CheckConstraints(cursor, buffer, old.empty() ? nullptr : old.data(), false,
                     cursor.FSkipForeignKeyCheck);
    // The indexes move from the old key to the new one before the record itself is replaced.
    if (indexes) FIndexManager->UpdateRecord(sessionID, old.data(), buffer, recordID);
    std::vector<TVEVStoredBlob> stored;
    FRecordManager->UpdateRecord(buffer, recordID, sessionID, stored);
    // Actions run after the record is stored, with the old and new values, so cascades see the new
    // parent record.
    if (actions) ExecuteForeignKeyActions(cursor, old.data(), buffer);
    Publish(session, ltoUpdate);
    operation.Keep();
    FinishBlobWrites(buffer, stored);
  }
  // Releases the update lock EditRecord took for the record.
  if (!FExclusive) FLockManager->UnlockTable(sessionID, ltU);
}

void TVEVAdvancedTableData::DeleteRecord(TVEVTableCursor& cursor) {
  TVEVTableSession& session = cursor.Session();
  const int32_t sessionID = session.SessionID();
  if (cursor.FFirstPosition) {
    throw EVEVException(err::DeleteAtBOF, {Utf16ToUtf8(TableName()), "False", sessionID});
  }
  if (cursor.FLastPosition) {
    throw EVEVException(err::DeleteAtEOF, {Utf16ToUtf8(TableName()), "False", sessionID});
  }
  if (!FRecordManager) throw EVEVException(err::DeleteNoRecordManager);
  const TVEVRecordID recordID = cursor.FRecordID;
  const bool recordLock = !FExclusive;
  if (recordLock && !FLockManager->LockTable(sessionID, ltU, session.InTransaction(), recordID)) {
    throw EVEVException(
        err::DeleteRecordLockRefused,
        {"U", Utf16ToUtf8(TableName()), "False", sessionID, recordID.PageNo, recordID.PageItemNo});
  }
  // The update lock is released on every way out, including the throws below.
  TVEVScopeExit unlockRecord([&] {
    if (recordLock) FLockManager->UnlockTable(sessionID, ltU);
  });
  TRecordOperation operation(*this, session, true, err::TableLockDeleteFailed);
  if (!FRecordManager->IsRecordExists(recordID, sessionID)) {
    throw EVEVException(
        err::DeleteRecordMissing,
        {Utf16ToUtf8(TableName()), "False", recordID.PageNo, recordID.PageItemNo, sessionID});
  }
  // The cursor's buffer loses its BLOB values, in-memory or referenced, since the record is going.
  ClearBLOBFieldsInRecordBuffer(cursor.Buffer());
  const bool actions = ConstraintDefs().ForeignKeysActionsDeleteExists();
  std::vector<uint8_t> old;
  if ((FIndexManager && !FIndexManager->Empty()) || actions) {
    old = FRecordManager->ReadRecord(sessionID, recordID);
  }
  // The neighbour the cursor moves to, in the cursor's order: the next record, else the prior.
  TVEVNavigationInfo info;
  info.SessionID = sessionID;
  info.FirstPosition = false;
  info.RecordID = recordID;
  // An index order needs the stored record's key, which is why old is read whenever the table has
  // indexes.
  TVEVIndex* order = cursor.FIndexID == -1 ? nullptr : &FIndexManager->Get(cursor.FIndexID);
  // The index reads the record's key from the buffer; physical order reads nothing.
  info.RecordBuffer = order ? old.data() : nullptr;
  // The next record is tried, then the prior. For example, deleting C from A, B, C gives EOF
  // forward and B backward, so the cursor lands on B. Deleting the only record finds neither.
  for (const TVEVGetRecordMode mode : {grmNext, grmPrior}) {
    info.RecordID = recordID;
    info.FirstPosition = info.LastPosition = false;
    info.GetRecordMode = mode;
    if (order) {
      order->Step(info);
    } else {
      FRecordManager->GetRecordBuffer(info);
    }
    if (info.GetRecordResult == grrOK) break;
  }
  // The neighbour is found before deleting, because afterwards the deleted record gives no
  // position to step from.
  const bool hasNeighbour = info.GetRecordResult == grrOK;
  const TVEVRecordID neighbour = info.RecordID;
  if (FIndexManager && !FIndexManager->Empty()) {
    FIndexManager->DeleteRecord(sessionID, old.data(), recordID);
  }
  FRecordManager->DeleteRecord(recordID, sessionID);
  if (actions) ExecuteForeignKeyActions(cursor, old.data(), nullptr);
  Publish(session, ltoDelete);
  operation.Keep();
  // A cascade into this table may have taken the neighbour too.
  if (hasNeighbour && FRecordManager->GetRecordCount() > 0 &&
      (!actions || FRecordManager->IsRecordExists(neighbour, sessionID))) {
    cursor.FRecordID = neighbour;
    cursor.FFirstPosition = cursor.FLastPosition = false;
  } else {
    cursor.FFirstPosition = true;
    cursor.FLastPosition = false;
  }
}

TVEVGetRecordResult TVEVAdvancedTableData::GetRecordBuffer(TVEVTableCursor& cursor,
                                                           TVEVGetRecordMode mode) {
  TVEVTableSession& session = cursor.Session();
  TRecordOperation operation(*this, session, false, err::TableLockGetRecordFailed);
  TVEVNavigationInfo info;
  info.SessionID = session.SessionID();
  info.GetRecordMode = mode;
  info.RecordID = cursor.FRecordID;
  info.RecordBuffer = cursor.Buffer();
  info.FirstPosition = cursor.FFirstPosition;
  info.LastPosition = cursor.FLastPosition;
  info.Repair = cursor.FOptions.Repair;
  // A current read of a record that no longer exists answers grrError and leaves the buffer and
  // the position untouched.
  if (mode == grmCurrent && !info.FirstPosition && !info.LastPosition &&
      !FRecordManager->IsRecordExists(info.RecordID, info.SessionID)) {
    return grrError;
  }
  // Only moves follow the index; a current read goes by record ID in every order.
  if (cursor.FIndexID != -1 && mode != grmCurrent) {
    ReadInIndexOrder(FIndexManager->Get(cursor.FIndexID), info);
  } else {
    FRecordManager->GetRecordBuffer(info);
  }
  // grrError leaves the position as it was; BOF and EOF put the cursor at that end.
  if (info.GetRecordResult == grrOK) {
    cursor.FRecordID = info.RecordID;
    cursor.FFirstPosition = info.FirstPosition;
    cursor.FLastPosition = info.LastPosition;
  } else if (info.GetRecordResult == grrEOF) {
    cursor.FFirstPosition = false;
    cursor.FLastPosition = true;
  } else if (info.GetRecordResult == grrBOF) {
    cursor.FFirstPosition = true;
    cursor.FLastPosition = false;
  }
  return info.GetRecordResult;
}

void TVEVAdvancedTableData::ReadInIndexOrder(TVEVIndex& index, TVEVNavigationInfo& info) {
  // A table without records has nothing to step to, in either direction.
  if (FRecordManager->GetRecordCount() == 0) {
    info.GetRecordResult = grrEOF;
    return;
  }
  // The step works on a copy, so info keeps the starting point for a second try.
  TVEVNavigationInfo step = info;
  index.Step(step);
  if (step.GetRecordResult == grrError && !info.FirstPosition && !info.LastPosition) {
    // The buffer is not the stored record any more (its user changed it): the index finds the
    // record by its stored key.
    if (ReadRecordInto(info.SessionID, info.RecordID, info.RecordBuffer) != grrOK) {
      info.GetRecordResult = grrError;
      return;
    }
    step = info;
    index.Step(step);
  }
  // The index gives only a record ID, and the record itself is then read into the buffer.
  if (step.GetRecordResult == grrOK) {
    step.GetRecordResult = ReadRecordInto(step.SessionID, step.RecordID, step.RecordBuffer);
  }
  info.RecordID = step.RecordID;
  info.FirstPosition = step.FirstPosition;
  info.LastPosition = step.LastPosition;
  info.GetRecordResult = step.GetRecordResult;
}

bool TVEVAdvancedTableData::FindKey(TVEVTableCursor& cursor, const TVEVScanSearchCondition& bound,
                                    bool last) {
  TVEVTableSession& session = cursor.Session();
  TRecordOperation operation(*this, session, false, err::TableLockGetRecordFailed);
  // A key search needs an index set with SetIndex.
  if (cursor.FIndexID == -1) throw EVEVException(err::IndexNotFound);
  TVEVRecordID recordID;
  if (!FIndexManager->Get(cursor.FIndexID).FindKey(session.SessionID(), bound, last, recordID)) {
    return false;
  }
  return ReadFoundRecord(cursor, recordID);
}

void TVEVAdvancedTableData::ScanStoredRecords(
    int32_t sessionID, const std::function<bool(const uint8_t*, TVEVRecordID)>& visit) {
  // A buffer of its own, so the scan never touches a cursor's record.
  std::vector<uint8_t> buffer(static_cast<size_t>(GetRecordBufferSize()), 0);
  TVEVNavigationInfo info;
  info.SessionID = sessionID;
  info.GetRecordMode = grmNext;
  info.RecordBuffer = buffer.data();
  info.FirstPosition = true;
  for (;;) {
    FRecordManager->GetRecordBuffer(info);
    // The walk stops at the end, on an error, or when the visitor answers false; only an error
    // throws, naming the page of the failing record.
    if (info.GetRecordResult != grrOK || !visit(buffer.data(), info.RecordID)) break;
  }
  if (info.GetRecordResult == grrError) {
    throw EVEVException(err::TableDamaged, {Utf16ToUtf8(TableName()), info.RecordID.PageNo,
                                            "a record cannot be read"});
  }
}

void TVEVAdvancedTableData::ForEachStoredRecord(
    int32_t sessionID, const std::function<void(const uint8_t*, TVEVRecordID)>& visit) {
  ScanStoredRecords(sessionID, [&](const uint8_t* record, TVEVRecordID recordID) {
    visit(record, recordID);
    return true;
  });
}

TVEVGetRecordResult TVEVAdvancedTableData::ReadRecordInto(int32_t sessionID, TVEVRecordID recordID,
                                                          uint8_t* buffer) {
  TVEVNavigationInfo read;
  read.SessionID = sessionID;
  read.GetRecordMode = grmCurrent;
  read.RecordID = recordID;
  read.RecordBuffer = buffer;
  read.FirstPosition = read.LastPosition = false;
  FRecordManager->GetRecordBuffer(read);
  return read.GetRecordResult;
}

bool TVEVAdvancedTableData::ReadFoundRecord(TVEVTableCursor& cursor, TVEVRecordID recordID) {
  // A failed read leaves the cursor's ID and position unchanged.
  if (ReadRecordInto(cursor.Session().SessionID(), recordID, cursor.Buffer()) != grrOK) {
    return false;
  }
  cursor.FRecordID = recordID;
  cursor.FFirstPosition = cursor.FLastPosition = false;
  return true;
}

bool TVEVAdvancedTableData::FindRecord(TVEVTableCursor& cursor, bool restart, bool goForward,
                                       const TVEVScanSearchCondition* start,
                                       const TVEVScanSearchCondition* end,
                                       TVEVIndexSearchInfo& searchInfo) {
  TVEVTableSession& session = cursor.Session();
  const int32_t sessionID = session.SessionID();
  TRecordOperation operation(*this, session, false, err::TableLockGetRecordFailed);
  if (cursor.FIndexID == -1) throw EVEVException(err::IndexNotFound);
  TVEVIndex& index = FIndexManager->Get(cursor.FIndexID);
  TVEVRecordID recordID = cursor.FRecordID;
  // A scan that would continue from the cursor's record starts afresh when there is none.
  if (!restart && !searchInfo.ScanStarted && !cursor.OnRecord()) restart = true;
  const bool fromCurrent = !restart && !searchInfo.ScanStarted;
  if (!index.FindRecord(sessionID, restart, goForward, start, end,
                        fromCurrent ? cursor.Buffer() : nullptr, recordID, searchInfo)) {
    return false;
  }
  return ReadFoundRecord(cursor, recordID);
}

int64_t TVEVAdvancedTableData::GetRecordCount(TVEVTableCursor& cursor) {
  TRecordOperation operation(*this, cursor.Session(), false, err::TableLockRecordCountFailed);
  return FRecordManager->GetRecordCount();
}

int64_t TVEVAdvancedTableData::GetRecNo(TVEVTableCursor& cursor) {
  TRecordOperation operation(*this, cursor.Session(), false, err::TableLockGetRecNoFailed);
  // Either end counts as record number 0.
  if (cursor.FFirstPosition || cursor.FLastPosition) return 0;
  const int32_t sessionID = cursor.Session().SessionID();
  if (cursor.FIndexID != -1) {
    // The key comes from the stored record, not from the buffer, which the user may have changed.
    const std::vector<uint8_t> record = FRecordManager->ReadRecord(sessionID, cursor.FRecordID);
    return FIndexManager->Get(cursor.FIndexID).GetRecNo(sessionID, record.data(), cursor.FRecordID);
  }
  return FRecordManager->GetRecNoByRecordID(cursor.FRecordID, sessionID);
}

void TVEVAdvancedTableData::SetRecNo(TVEVTableCursor& cursor, int64_t recNo) {
  TRecordOperation operation(*this, cursor.Session(), false, err::TableLockSetRecNoFailed);
  const int32_t sessionID = cursor.Session().SessionID();
  if (cursor.FIndexID != -1) {
    const int64_t count = FRecordManager->GetRecordCount();
    if (count == 0) return;
    // Under an index, the number is clamped to 1..count. For example, with 5 records, 9 goes to 5
    // and 0 goes to 1; an empty table leaves the cursor where it was.
    cursor.FRecordID = FIndexManager->Get(cursor.FIndexID)
                           .GetRecordIDByRecNo(sessionID, std::clamp<int64_t>(recNo, 1, count));
    cursor.FFirstPosition = cursor.FLastPosition = false;
    return;
  }
  const TVEVRecordID recordID = FRecordManager->GetRecordIDByRecNo(sessionID, recNo);
  // In stored order, a negative page number means no record has that number, and SetRecNoInvalid
  // is thrown.
  if (recordID.PageNo < 0) {
    throw EVEVException(err::SetRecNoInvalid, {recNo, Utf16ToUtf8(TableName())});
  }
  cursor.FRecordID = recordID;
  cursor.FFirstPosition = cursor.FLastPosition = false;
}

bool TVEVAdvancedTableData::IsRecordExists(TVEVTableCursor& cursor) {
  TRecordOperation operation(*this, cursor.Session(), false, err::TableLockRecordExistsFailed);
  return FRecordManager->IsRecordExists(cursor.FRecordID, cursor.Session().SessionID());
}

int64_t TVEVAdvancedTableData::LastAutoincValue(int32_t fieldNo, TVEVTableSession& session) {
  if (fieldNo < 0 || fieldNo >= FFieldDefs.Count()) {
    throw EVEVException(err::RecordFieldReadNumberInvalid, {fieldNo, FFieldDefs.Count()});
  }
  TRecordOperation operation(*this, session, false, err::TableLockLastAutoincFailed);
  const TVEVSequenceDef* sequence =
      FSequenceDefs.GetDefByObjectId(FFieldDefs.GetDef(fieldNo)->FSequenceDefObjectId);
  if (!sequence) {
    throw EVEVException(err::SequenceMissingLast,
                        {FFieldDefs.GetDef(fieldNo)->FSequenceDefObjectId});
  }
  int64_t value = 0;
  // Only values this session drew or wrote through GetNextVal are known; otherwise
  // SequenceNoSessionValue is thrown.
  if (!session.GetSequenceValue(UpperCaseName(sequence->Name()), value)) {
    throw EVEVException(err::SequenceNoSessionValue, {Utf16ToUtf8(sequence->Name())});
  }
  return value;
}

void TVEVAdvancedTableData::SetLastAutoincValue(int64_t value, int32_t fieldNo,
                                                TVEVTableCursor& cursor) {
  if (fieldNo < 0 || fieldNo >= FFieldDefs.Count()) {
    throw EVEVException(err::RecordFieldWriteNumberInvalid, {fieldNo, FFieldDefs.Count()});
  }
  TVEVTableSession& session = cursor.Session();
  TRecordOperation operation(*this, session, true, err::TableLockSetAutoincFailed);
  TVEVSequenceDef* sequence =
      FSequenceDefs.GetDefByObjectId(FFieldDefs.GetDef(fieldNo)->FSequenceDefObjectId);
  if (!sequence) {
    throw EVEVException(err::SequenceMissing, {FFieldDefs.GetDef(fieldNo)->FSequenceDefObjectId});
  }
  sequence->FLastValue = value;
  // Inside a transaction the state is also changed, as Publish's transaction path does not do, and
  // the session's copy becomes its view.
  if (session.InTransaction()) {
    SaveMostUpdatedData(session.SessionID());
    ChangeTableState(ltoSetAutoInc);
    FWriterChanged = true;
    FTransactionMUD = true;
  } else {
    Publish(session, ltoSetAutoInc);
  }
  operation.Keep();
}

std::unique_ptr<TVEVBlobValue> TVEVAdvancedTableData::OpenBlobValue(TVEVTableCursor& cursor,
                                                                    int32_t fieldNo, bool empty) {
  const TVEVFieldDef& field = *FFieldDefs.GetDef(fieldNo);
  const uint8_t* buffer = cursor.Buffer();
  // Asking for an empty value, or a NULL field, gives an empty value without reading anything.
  if (empty || IsFieldNull(buffer, fieldNo)) return std::make_unique<TVEVBlobValue>(field);
  const uint8_t* slot = buffer + field.FMemoryOffset;
  if (IsBLOBModified(buffer, field)) {
    // The in-memory block starts with a 32-bit block count and a 64-bit uncompressed size at
    // offset 4; its data follows the header, and the copy is wiped when this returns.
    std::vector<uint8_t> block = CopyBlobBlock(GetLE32(slot));
    TVEVScopeExit wipe([&] { WipeBlobBlock(block); });
    if (block.size() < kBlobBlockHeaderSize) throw EVEVException(err::BlobBlockMissing);
    return std::make_unique<TVEVBlobValue>(
        field, static_cast<int32_t>(GetLE32(block.data())),
        static_cast<int64_t>(GetLE64(block.data() + 4)),
        std::span<const uint8_t>(block).subspan(kBlobBlockHeaderSize));
  }
  if (field.FBLOBBlockSize <= 0) throw EVEVException(err::BlobFieldBlockSizeZero);
  // A stored value is read under a read lock, by the page and item reference in the slot; the read
  // bytes are wiped once the value is built.
  TRecordOperation operation(*this, cursor.Session(), false, err::TableLockBlobReadFailed);
  TVEVItemHeader header;
  const TVEVRecordID reference{static_cast<int32_t>(GetLE32(slot)), GetLE16(slot + 4)};
  std::vector<uint8_t> bytes =
      FRecordManager->ReadItem(cursor.Session().SessionID(), reference, false, header);
  TVEVScopeExit wipe([&] { WipeBlobBlock(bytes); });
  return std::make_unique<TVEVBlobValue>(field, header.NumBlocks, header.UncompressedSize, bytes);
}

// ---- transactions ----

bool TVEVAdvancedTableData::TryToLockRWForCommit(int32_t sessionID) {
  // Only the writer has to take RW for commit; an exception from the lock manager counts as
  // refusal.
  if (TransactionSessionID() != sessionID) return true;
  try {
    return FLockManager->TryToLockRWForCommit(sessionID);
  } catch (const EVEVException&) {
    return false;
  }
}

void TVEVAdvancedTableData::Commit(int32_t sessionID) {
  // Only the writer has changes to apply; for other sessions the call does nothing.
  if (TransactionSessionID() != sessionID) return;
  std::lock_guard threads(FSessionsSync);
  // When the loaded copy is not this session's own view, it is loaded so that ApplyChanges writes
  // the transaction's data.
  if (!FTransactionMUD && IsTableOpened()) LoadMostUpdatedData(sessionID);
  // As in Publish, bit 0 is written set before the apply and written cleared after it; the
  // metadata state is applied along with the data.
  FTableState.TableFailureFlags |= 1;
  ChangeTableState(ltoCommit);
  SaveTableState();
  ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
  FTableState.TableFailureFlags &= static_cast<uint16_t>(~1u);
  SaveTableState();
  FMUDState = FTableState.TableState;
  FMUDLoaded = true;
  // What is loaded is now the committed data, everybody's view.
  FTransactionMUD = false;
  FWriterChanged = false;
}

void TVEVAdvancedTableData::Rollback(int32_t sessionID) { FinishTransaction(sessionID, false); }

void TVEVAdvancedTableData::FinishTransaction(int32_t sessionID, bool committed) {
  std::lock_guard threads(FSessionsSync);
  // Asked before TransactionEnded, since the rest depends on whether this session was the writer.
  const bool writer = TransactionSessionID() == sessionID;
  TransactionEnded(sessionID);
  if (!committed) ClearIndexCaches();
  if (writer && !committed) {
    // A rolled-back writer drops its unapplied changes and takes the state back from the file.
    BestEffort("a rollback drops what it can", [&] { CancelChanges(); });
    BestEffort("the state is read again by the next lock",
               [&] { FTableState = LoadTableStateFromFile(); });
  }
  {
    std::lock_guard lock(FTransactionSync);
    // The table has no writer any more; the count of transactions it is in drops by one.
    if (writer) FTransactionSessionID = -1;
    if (FTransactionCount > 0) --FTransactionCount;
  }
  if (committed) {
    // Nothing to read again: the loaded data is what was just written.
  } else if (writer && IsTableOpened()) {
    // A writer's loaded copy held its own changes, so it is reloaded when the table is open and
    // otherwise marked unloaded for the next LockTable.
    BestEffort("the most-updated data is read again by the next lock", [&] {
      LoadMostUpdatedData(sessionID);
      FMUDState = FTableState.TableState;
      FMUDLoaded = true;
    });
  } else if (writer) {
    FMUDLoaded = false;
  }
  if (!committed) {
    FTransactionMUD = false;
    if (writer) FWriterChanged = false;
  }
  // Releases the locks the lock manager kept for the transaction, such as IRW.
  FLockManager->FinishTransaction(sessionID);
  std::lock_guard lock(FLockSync);
  // Gives back the extra count LockTable added when the table joined the transaction.
  if (FLockCount > 0) --FLockCount;
}

}  // namespace vev
