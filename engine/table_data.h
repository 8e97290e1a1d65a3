// The per-table shared object: TVEVTableData and TVEVAdvancedTableData.
//
// Every table open in a process has exactly one table data object, shared by all cursors of all
// sessions of the process that use the table. It owns the table's definitions (fields, indexes,
// constraints, sequences), its record manager and index manager, its change counters, and
// performs every record operation a cursor asks for. TVEVAdvancedTableData adds table locks and
// transactions; TVEVDiskTableData (engine/disk_table_data.h) keeps the table in a database file.
//
// A record operation (insert, update, delete, set auto-increment):
//   1. LockTable: the table lock of the session (S to read, RW to write outside a transaction;
//      IRW inside one, and the first writer becomes the table's transaction writer), the
//      process's thread lock on the table, and the table's byte of the file so that other
//      processes keep out; the first lock of the process re-reads the table state and, when it
//      changed, the most-updated data (sequences and page map).
//   2. A mark on the session's change of the table cache.
//   3. The work (record manager, index manager), all inside that change.
//   4. Publish: the most-updated data is written into the change; outside a transaction the
//      table state is raised and the change applied to the file as one unit of change.
//   5. On any failure: back to the mark (inside a transaction the earlier operations stay; outside
//      the whole change goes) and the most-updated data is read again, so the table is exactly as
//      before and a later commit never writes half an operation.
//
// Lock order (outermost first): FThreadSync ("Main", structural work) -> FSessionsSync (held
// across a record operation) -> FLockSync / FTransactionSync -> the lock manager's locks -> the
// table's file byte -> the table cache's locks -> the free-space lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/constraint_manager.h"
#include "engine/disk_record_manager.h"
#include "engine/index_manager.h"
#include "engine/table_data_base.h"
#include "engine/table_lock_manager.h"
#include "engine/thread_sync.h"
#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"
#include "engine/types/sequence_defs.h"

namespace vev {

class TVEVBlobValue;

class TVEVTableCursor;
class TVEVTableSession;
class TVEVTransaction;

enum TVEVLastTableOperation : uint8_t {
  ltoCreateTable = 0,
  ltoInsert = 1,
  ltoUpdate = 2,
  ltoDelete = 3,
  ltoCommit = 4,
  ltoEmpty = 5,
  ltoAddIndex = 6,
  ltoDeleteIndex = 7,
  ltoEmptyIndex = 8,
  ltoAddForeignKey = 9,
  ltoDeleteConstraint = 10,
  ltoRenameReferencedTableName = 11,
  ltoRename = 12,
  ltoRenameField = 13,
  ltoSetAutoInc = 14,
};

// The counters of a new table: TableState from two random draws and the tick count (never
// 4294967295), TableMetaDataState from two further draws; no failure flag; ltoCreateTable.
TVEVTableState NewTableState();

class TVEVTableData : public TVEVTableDataBase {
 public:
  explicit TVEVTableData(std::u16string_view tableName);
  ~TVEVTableData() override;

  const TVEVFieldDefs& FieldDefs() const { return FFieldDefs; }
  const TVEVIndexDefs& IndexDefs() const { return FIndexDefs; }
  const TVEVConstraintDefs& ConstraintDefs() const { return FConstraintManager.Defs(); }
  const TVEVSequenceDefs& SequenceDefs() const { return FSequenceDefs; }
  TVEVDiskRecordManager* RecordManager() const { return FRecordManager.get(); }
  bool BLOBFieldsPresent() const { return FBLOBFieldsPresent; }
  const TVEVTableState& TableStateNow() const { return FTableState; }
  // Size of a record buffer: the last field's in-memory offset plus its size (10131 without
  // fields).
  int32_t GetRecordBufferSize() const;

  // The counters (wrapping), the operation and the moment.
  void ChangeTableState(TVEVLastTableOperation operation);
  void ChangeTableMetaDataState(TVEVLastTableOperation operation);

  // Cursors that have the table open.
  size_t CursorCount();
  bool IsOpenByCursors() { return CursorCount() > 0; }

  // ---- BLOB values in record buffers (engine/blob_blocks.h) ----
  static bool IsBLOBModified(const uint8_t* recordBuffer, const TVEVFieldDef& field);
  static void SetBLOBModified(bool modified, uint8_t* recordBuffer, const TVEVFieldDef& field);
  // Frees the in-memory block of a modified BLOB field and makes the field NULL.
  void ClearBLOBFieldInRecordBuffer(uint8_t* recordBuffer, int32_t fieldNo) const;
  // Puts an open value into the record buffer as the field's changed value (an empty value makes
  // the field NULL). The buffer's former changed value is freed only once the new one is made.
  void WriteBLOBFieldToRecordBuffer(uint8_t* recordBuffer, int32_t fieldNo,
                                    TVEVBlobValue& value) const;
  void ClearBLOBFieldsInRecordBuffer(uint8_t* recordBuffer) const;
  // Frees the in-memory blocks of the modified BLOB fields, leaving stored references alone.
  void ClearTemporaryBLOBValues(uint8_t* recordBuffer) const;
  // After a stored change: each BLOB field written takes its reference; its block is freed.
  void FinishBlobWrites(uint8_t* recordBuffer, const std::vector<TVEVStoredBlob>& stored) const;

  // The table's open indexes (none before the table is opened).
  TVEVBaseIndexManager* IndexManager() const { return FIndexManager.get(); }
  // Every session's cached index positions go (after a rollback, a failed change, or another
  // process's commit).
  void ClearIndexCaches() noexcept;

 protected:
  friend class TVEVTableCursor;
  void AddCursor(TVEVTableCursor* cursor);
  void RemoveCursor(TVEVTableCursor* cursor);

  // Structural work of the table in this process ("Main").
  TVEVReadWriteThreadSyncByCriticalSections FThreadSync{this, "TVEVTableData", "Main"};
  std::mutex FCursorListSync;  // guards FCursorList
  std::vector<TVEVTableCursor*> FCursorList;

  TVEVFieldDefs FFieldDefs;
  TVEVIndexDefs FIndexDefs;
  TVEVBaseConstraintManager FConstraintManager;
  TVEVSequenceDefs FSequenceDefs;
  std::unique_ptr<TVEVDiskRecordManager> FRecordManager;
  std::unique_ptr<TVEVBaseIndexManager> FIndexManager;
  bool FBLOBFieldsPresent = false;
};

class TVEVAdvancedTableData : public TVEVTableData, public TVEVTableLockOwner {
 public:
  TVEVAdvancedTableData(std::u16string_view tableName, const TVEVLockParams& lockParams);
  ~TVEVAdvancedTableData() override;

  // ---- record operations (see the file comment); the cursor's current buffer holds the record
  void InsertRecord(TVEVTableCursor& cursor);
  void UpdateRecord(TVEVTableCursor& cursor);
  void DeleteRecord(TVEVTableCursor& cursor);
  // Takes the cursor's record's update lock (IRW probe outside a transaction).
  void EditRecord(TVEVTableCursor& cursor);
  void CancelRecord(TVEVTableCursor& cursor, bool toInsert);
  TVEVGetRecordResult GetRecordBuffer(TVEVTableCursor& cursor, TVEVGetRecordMode mode);
  int64_t GetRecordCount(TVEVTableCursor& cursor);
  // The first (last) record of the cursor's index meeting the bound: the cursor stands on it and
  // its buffer holds it; false leaves the cursor where it was.
  bool FindKey(TVEVTableCursor& cursor, const TVEVScanSearchCondition& bound, bool last);
  // One record of a scan of the cursor's index (TVEVIndex::FindRecord): the cursor stands on it
  // and its buffer holds it; false when the scan is over (the cursor stays).
  bool FindRecord(TVEVTableCursor& cursor, bool restart, bool goForward,
                  const TVEVScanSearchCondition* start, const TVEVScanSearchCondition* end,
                  TVEVIndexSearchInfo& searchInfo);
  int64_t GetRecNo(TVEVTableCursor& cursor);
  void SetRecNo(TVEVTableCursor& cursor, int64_t recNo);
  bool IsRecordExists(TVEVTableCursor& cursor);
  int64_t LastAutoincValue(int32_t fieldNo, TVEVTableSession& session);
  void SetLastAutoincValue(int64_t value, int32_t fieldNo, TVEVTableCursor& cursor);
  // The BLOB field's value in the cursor's current record opened: empty when `empty` or the field
  // is NULL, else the record buffer's changed value or the stored one (read under the table's
  // read lock).
  std::unique_ptr<TVEVBlobValue> OpenBlobValue(TVEVTableCursor& cursor, int32_t fieldNo,
                                               bool empty);

  // ---- constraints and foreign keys (engine/table_constraints.cpp)
  // Raises on the first constraint `newRecord` breaks (engine/constraint_manager.h); `oldRecord`
  // is the stored record of an update. Called inside the record operation, before anything is
  // written.
  void CheckConstraints(TVEVTableCursor& cursor, const uint8_t* newRecord, const uint8_t* oldRecord,
                        bool toInsert, bool skipFKCheck);
  // Whether `record` breaks the foreign key: by its NULL pattern and the match type, else by the
  // parent's primary index holding no record with the key.
  bool IsForeignKeyConstraintFailed(TVEVTableCursor& cursor, const TVEVConstraintDefForeignKey& fk,
                                    const uint8_t* record);
  // The table has a primary index and the two records differ in it.
  bool IsPrimaryKeyUpdated(const uint8_t* oldRecord, const uint8_t* newRecord) const;
  // The actions of the foreign keys that reference this table, after its record `oldRecord` was
  // deleted (newRecord null) or updated to `newRecord`, in two passes: every refusing action
  // first (a referencing record refuses the change before anything else is done), then the
  // cascades, set-NULLs and set-defaults in list order, each through a cursor of the child table.
  // The caller runs the record change and this as one change (TVEVTableSession::RunAsOneChange).
  void ExecuteForeignKeyActions(TVEVTableCursor& cursor, const uint8_t* oldRecord,
                                const uint8_t* newRecord);
  // The test itself: `findParent` gives the parent table on demand; with lockParent false its
  // searches take no lock (the caller holds X on it, or it is this table under its own lock).
  bool ForeignKeyBroken(const TVEVConstraintDefForeignKey& fk, const uint8_t* record,
                        const std::function<TVEVAdvancedTableData&()>& findParent,
                        TVEVTableSession& session, bool lockParent);
  // Whether a record has the key of `keyRecord` over the index's first keyFieldCount columns.
  bool ContainsKey(TVEVTableSession& session, int32_t indexID, const uint8_t* keyRecord,
                   int32_t keyFieldCount);
  // The records (stored order, at most `limit`) whose fields equal the values, compared as values
  // are compared; a NULL field equals nothing.
  std::vector<TVEVRecordID> FindRecordsByValues(TVEVTableSession& session,
                                                const std::vector<int32_t>& fieldNos,
                                                const std::vector<TVEVVariant>& values,
                                                size_t limit);
  // Every stored record in stored order, read into a scratch buffer (the caller holds the
  // table's lock); ScanStoredRecords stops when `visit` answers false. A record that cannot be
  // read raises TableDamaged.
  void ForEachStoredRecord(int32_t sessionID,
                           const std::function<void(const uint8_t*, TVEVRecordID)>& visit);
  void ScanStoredRecords(int32_t sessionID,
                         const std::function<bool(const uint8_t*, TVEVRecordID)>& visit);
  // The two searches above without the table lock (the caller holds it, or X on the table).
  bool KeyExists(int32_t sessionID, int32_t indexID, const uint8_t* keyRecord,
                 int32_t keyFieldCount);
  std::vector<TVEVRecordID> ScanRecordsByValues(int32_t sessionID,
                                                const std::vector<int32_t>& fieldNos,
                                                const std::vector<TVEVVariant>& values,
                                                size_t limit);
  // The marks of a change group of the session: set when the group first changes the table, and
  // at its end dropped (kept) or rolled back to.
  void SetGroupMark(TVEVTableSession& session);
  void EndGroupMark(TVEVTableSession& session, bool keep) noexcept;

  // ---- locks (see the file comment)
  // Raises `error` when the lock cannot be had.
  void LockTable(bool writeMode, TVEVTableSession& session, const TVEVErrorDef& error);
  void UnlockTable(bool writeMode, TVEVTableSession& session);
  TVEVTableLockManager& LockManager() { return *FLockManager; }
  void RemoveAllLocks(int32_t sessionID) override;

  // ---- transactions
  bool TryToLockRWForCommit(int32_t sessionID);
  // Raises the state and applies the session's change (the caller holds one unit of change
  // around every table of the transaction).
  void Commit(int32_t sessionID);
  // Drops the session's transaction changes and releases what its transaction held.
  void Rollback(int32_t sessionID);
  // After Commit (committed) or in place of it: releases what the transaction held; without
  // `committed` the session's changes are dropped.
  void FinishTransaction(int32_t sessionID, bool committed);
  int32_t TransactionSessionID() const override;
  bool IsExclusive() const override { return FExclusive; }
  std::string LockOwnerName() const override;
  uint32_t MaxWaitLockTime() const { return FLockManager->MaxWaitLockTime(); }

 protected:
  // ---- what the concrete table provides
  virtual TVEVTableState LoadTableStateFromFile() = 0;
  virtual void SaveTableState() = 0;
  virtual void LoadMostUpdatedData(int32_t sessionID) = 0;
  virtual void SaveMostUpdatedData(int32_t sessionID) = 0;
  virtual void ApplyChanges(uint32_t state, TVEVDBStateType secondType, uint32_t secondState) = 0;
  virtual void CancelChanges() = 0;
  virtual void SetChangeMark(int32_t sessionID) = 0;
  virtual void RollbackToChangeMark() = 0;
  virtual void DropChangeMark() = 0;
  // One unit of change around a publication (a no-op for tables without a file).
  virtual std::unique_ptr<class TVEVWriteUnit> BeginWriteUnit() = 0;
  // The table's byte of the file for the operation (an empty guard where there is none).
  virtual void LockAcrossProcesses(bool writeMode, TVEVTableSession& session) = 0;
  virtual void UnlockAcrossProcesses(bool writeMode, TVEVTableSession& session) = 0;
  virtual bool DatabaseExclusive() const = 0;
  // The session's transaction no longer uses the table (its table byte goes).
  virtual void TransactionEnded(int32_t sessionID) = 0;
  virtual bool IsTableOpened() const = 0;
  // Called under the first lock of the process, after the state is read: the definitions are
  // read again when another process changed them (an index added or dropped).
  virtual void ReloadDefinitionsIfChanged(int32_t sessionID) = 0;

  // Publish a successful record change (see the file comment).
  void Publish(TVEVTableSession& session, TVEVLastTableOperation operation);
  // After a failure: back to the mark and the most-updated data read again.
  void Discard(TVEVTableSession& session) noexcept;
  void ApplyAutoIncValuesToRecordBuffer(TVEVTableSession& session, uint8_t* recordBuffer);
  // Next or prior in the index's order, the record read into the request's buffer.
  void ReadInIndexOrder(TVEVIndex& index, TVEVNavigationInfo& info);
  // Reads one record by its ID into `buffer`; the record manager's result.
  TVEVGetRecordResult ReadRecordInto(int32_t sessionID, TVEVRecordID recordID, uint8_t* buffer);
  // Reads a record an index found into the cursor's buffer and puts the cursor on it.
  bool ReadFoundRecord(TVEVTableCursor& cursor, TVEVRecordID recordID);
  int64_t GetNextVal(TVEVTableSession& session, int32_t sequenceID);
  void GetNextVal(TVEVTableSession& session, int32_t sequenceID, int64_t value);

  // A record operation's table lock and change mark; Discard unless Keep was called.
  class TRecordOperation;

  bool FExclusive = false;
  std::recursive_mutex FSessionsSync;  // held across a record operation
  std::mutex FLockSync;                // guards FLockCount and the state reload
  uint32_t FLockCount = 0;
  bool FMUDLoaded = false;
  uint32_t FMUDState = 0;
  // The loaded most-updated data is the transaction writer's uncommitted view (not the committed
  // one), and the writer has changed the table in its transaction.
  bool FTransactionMUD = false;
  bool FWriterChanged = false;
  bool OwnViewOf(int32_t sessionID) const;
  mutable std::mutex FTransactionSync;  // guards the transaction fields
  uint32_t FTransactionCount = 0;
  int32_t FTransactionSessionID = -1;
  std::unique_ptr<TVEVTableLockManager> FLockManager;
};

}  // namespace vev
