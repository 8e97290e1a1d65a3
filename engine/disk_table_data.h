// TVEVDiskTableData: a table stored in a database file.
//
// Where a table lives:
//   * its entry in the table list and its 16-byte state slot (storage/table_list.h): TableID,
//     CreationDate and the first pages of its metadata, most-updated-data and lock files;
//   * the metadata file (internal file, PageType 14, ObjectID = TableID): field, index and
//     constraint definitions (engine/types/table_metadata.h);
//   * the most-updated-data file (PageType 15): the sequences of its auto-increment fields, then
//     the page map header (engine/table_page_map.h);
//   * the lock file (PageType 9, storage/lock_files.h);
//   * its page map, row and value pages (engine/disk_record_manager.h), all with ObjectID =
//     TableID, in the table's own page cache.
//
// Steps of the structural operations, each one unit of change of the file:
//   create: under the exclusive table-list lock, the name checked free, a new TableID, the three
//     files made and the definitions written inside the table cache's change, the change applied
//     and the entry added to the list (with its state slot) and saved.
//   open: the entry read under the shared table-list lock; the definitions, the sequences and the
//     page map read from its files; the cursor registered; IS (or X for an exclusive cursor).
//   rename: under the exclusive table-list lock (which rechecks that the new name is free, any
//     letter case), the entry renamed, the metadata state raised and the slot saved; TableID,
//     CreationDate and every page stay.
//   empty: X on the table; every index emptied, every data and map page released, the state
//     raised, the most-updated data saved, the change applied.
//   drop: under the exclusive table-list lock and X on the table: the entry removed, every index
//     dropped, every data and map page and the three files released, the change applied and the
//     list saved together. A failure puts nothing half-way: the unit is rolled back and the
//     object reloads its state from the file.
// All of them refuse a table that a cursor has open (in use) and run outside transactions.
//
// Failure: every change runs in the table cache's change (under a mark inside a transaction); a
// failure drops it back to the mark and reloads the state slot and the most-updated data, so the
// object never keeps counters or a page map the file does not have.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/table_data.h"
#include "engine/table_pages.h"
#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "storage/internal_file.h"
#include "storage/lock_files.h"
#include "storage/table_list.h"

namespace vev {

class TVEVDiskTablesDatabase;
class TVEVDiskDatabaseStorage;
class TVEVDiskPageManager;

class TVEVDiskTableData final : public TVEVAdvancedTableData, public TVEVTablePages {
 public:
  TVEVDiskTableData(TVEVDiskTablesDatabase& database, std::u16string_view tableName);
  ~TVEVDiskTableData() override;

  // ---- structure (see the file comment)
  void CreateTable(TVEVTableSession& session, TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                   const TVEVConstraintDefs& constraints, std::u16string_view comment);
  void OpenTable(TVEVTableCursor& cursor);
  void CloseTable(TVEVTableCursor& cursor);
  void RenameTable(TVEVTableSession& session, std::u16string_view newName);
  void EmptyTable(TVEVTableSession& session);
  // Without `cascade` a table with foreign keys or referenced by one is refused (11481); with
  // it, the other side of each goes too.
  void DeleteTable(TVEVTableSession& session, bool cascade);
  // A new index built over the table's records / an index dropped with its pages; each one
  // unit of change, refused while a cursor of this process has the table open.
  void AddIndex(TVEVTableSession& session, const TVEVIndexDef& index);
  void DropIndex(TVEVTableSession& session, std::u16string_view indexName);
  // ---- foreign keys and constraints (engine/disk_table_foreign_keys.cpp)
  // Adds a foreign key to this (child) table: the definition is validated against the parent's
  // primary index, every stored record must meet it, and the parent gets the companion action
  // constraint; both tables change in one unit of change.
  void AddForeignKey(TVEVTableSession& session, const TVEVConstraintDefForeignKey& definition);
  // Deletes a constraint: a foreign key or action with its companion on the other side; a
  // primary key with its index (with `cascade` also every foreign key that references it).
  void DeleteConstraint(TVEVTableSession& session, std::u16string_view name, bool cascade);
  // True while no cursor uses the table and no transaction holds it.
  bool Unused();

  int32_t GetTableID() const { return FTableItem.TableID; }
  const TVEVTableListItem& TableItem() const { return FTableItem; }
  TVEVTableState LoadTableState() override;

  // ---- TVEVTablePages
  TVEVPageGuard GetTablePage(int32_t sessionID, int32_t pageNo, TVEVPageAccess access,
                             TVEVDBStateType stateType) override;
  TVEVPageGuard AddTablePage(int32_t sessionID, TVEVDBStateType stateType) override;
  void AddTablePages(int32_t sessionID, TVEVPageArray& pages, int32_t count,
                     TVEVDBStateType stateType) override;
  void ReserveTablePages(int32_t sessionID, int32_t count, TVEVDBStateType stateType) override;
  void RemoveTablePage(int32_t sessionID, int32_t pageNo, TVEVDBStateType stateType) override;
  void RemoveTablePages(int32_t sessionID, const TVEVPageArray& pages,
                        TVEVDBStateType stateType) override;
  int32_t TableID() const override { return FTableItem.TableID; }
  uint16_t PageDataSize() const override;
  uint16_t PageSize() const override;
  int32_t DatabasePageCount() override;
  bool PageInFile(int32_t pageNo) override;
  std::string TableNameForMessages() const override;

  TVEVDiskDatabaseStorage& Storage() const;

  // Tests: called before every step that takes, changes or gives back a page of a table, and
  // before the most-updated data is written; a hook that raises makes that step fail. Empty:
  // none.
  static void SetFaultHook(std::function<void()> hook);
  TVEVDiskPageManager& PageManager() const;

 protected:
  TVEVTableState LoadTableStateFromFile() override;
  void SaveTableState() override;
  void LoadMostUpdatedData(int32_t sessionID) override;
  void SaveMostUpdatedData(int32_t sessionID) override;
  void ApplyChanges(uint32_t state, TVEVDBStateType secondType, uint32_t secondState) override;
  void CancelChanges() override;
  void SetChangeMark(int32_t sessionID) override;
  void RollbackToChangeMark() override;
  void DropChangeMark() override;
  std::unique_ptr<TVEVWriteUnit> BeginWriteUnit() override;
  void LockAcrossProcesses(bool writeMode, TVEVTableSession& session) override;
  void UnlockAcrossProcesses(bool writeMode, TVEVTableSession& session) override;
  bool DatabaseExclusive() const override;
  bool IsTableOpened() const override { return FIsTableOpened; }
  void ReloadDefinitionsIfChanged(int32_t sessionID) override;
  void TransactionEnded(int32_t sessionID) override;

 private:
  // Everything needed to work on the table: cache, definitions, managers, page map.
  void OpenTableFiles(int32_t sessionID);
  void CloseTableFiles() noexcept;
  // The item of the table from the loaded list; raises `missing` when there is none.
  void FindTableItem(TVEVTableListFile& list, const TVEVErrorDef& missing);
  void SaveMetadata(int32_t sessionID);
  // Validates definitions and installs them (creation steps).
  void InstallDefinitions(TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                          const TVEVConstraintDefs& constraints);
  void CreateManagers(int32_t sessionID, bool create);
  // X on the table for a structural change of `session` (raises when refused or in use).
  void LockExclusive(TVEVTableSession& session, const TVEVErrorDef& refused);
  void CheckNotInUse(const TVEVErrorDef& inUse);
  // The steps that emptying the table and changing its indexes share: X on the table and its
  // byte, the files open, `check` (before the unit: it may read other tables), one unit of
  // change around `change`, which applies the change.
  void ChangeStoredTable(TVEVTableSession& session, const TVEVErrorDef& inUse,
                         const std::function<void(int32_t)>& change,
                         const std::function<void(int32_t)>& check = {});
  // Other tables a structural change also changes (the far side of foreign keys).
  class TLinkedTables;
  // A structural change's hold on this table: outside a transaction and not in use, X and the
  // table's byte, its list item read again and its files open; all given back (the files closed,
  // dropping whatever a failure left in memory) when it goes.
  class TStructureScope {
   public:
    TStructureScope(TVEVDiskTableData& table, TVEVTableSession& session, const TVEVErrorDef& inUse,
                    const TVEVErrorDef& refused, const TVEVErrorDef& missing);
    ~TStructureScope();
    TStructureScope(const TStructureScope&) = delete;
    TStructureScope& operator=(const TStructureScope&) = delete;

   private:
    TVEVDiskTableData& LTable;
    TVEVThreadSyncGuard FMain;
    int32_t FSessionID;
    bool FLocked = false;
    TVEVTableFileLock FByte;
  };
  // A change of this table's constraints: X on it and its files open, `change` (which may open
  // linked tables and changes definitions in memory), then one unit in which every changed table
  // saves its definitions.
  void ChangeConstraints(TVEVTableSession& session,
                         const std::function<void(int32_t, TLinkedTables&)>& change,
                         TVEVLastTableOperation operation);
  // Registers the foreign keys of a table being created with their parents (creation step 9).
  void RegisterForeignKeys(TLinkedTables& linked);
  // The parent gets the companion action of `fk` (marked changed), and `fk` names it.
  void LinkToParent(TVEVConstraintDefForeignKey& fk, TVEVDiskTableData& parent,
                    TLinkedTables& linked);
  // Checks a foreign key against its parent's primary index (11442 to 11446).
  void ValidateForeignKey(const TVEVConstraintDefForeignKey& fk, const TVEVTableData& parent) const;
  // The foreign keys and actions of this table that name `oldName` name `newName`.
  void RenameReferenceTableName(std::u16string_view oldName, std::u16string_view newName);
  // Raises ForeignKeyDeleteRefused when a row of another table may refer to a row of this one
  // through a foreign key whose delete action is not "no action" (emptying would orphan it).
  void CheckNotReferenced(TVEVTableSession& session);
  // Deletes the constraint of that name from the definitions in memory; false when none.
  bool RemoveConstraint(std::u16string_view name);
  // An index change: `change`, then the states raised and the definitions saved.
  void ChangeIndexes(TVEVTableSession& session, const std::function<void(int32_t)>& change,
                     TVEVLastTableOperation operation);

  TVEVDiskTablesDatabase& LDatabase;
  TVEVTableListItem FTableItem;
  std::unique_ptr<TVEVTableCache> FCache;
  std::unique_ptr<TVEVInternalDBFile> FTableMetaDataFile;
  std::unique_ptr<TVEVInternalDBFile> FTableMostUpdatedFile;
  bool FIsTableOpened = false;
  // The metadata state the loaded definitions belong to.
  uint8_t FLoadedMetaDataState = 0;
  std::atomic<int32_t> FKnownPageCount{0};
  // The table's byte of the file held by the transaction writer until its transaction ends.
  TVEVTableFileLock FTransactionByte;
  // Bytes held by record operations and read scopes, per session (FByteSync).
  std::mutex FByteSync;
  std::map<int32_t, std::vector<TVEVTableFileLock>> FOperationBytes;
  std::map<int32_t, uint32_t> FReadScopes;

 public:
  // A read scope of the session (TVEVTableCursor::TReadScope): its read lock stays held.
  void BeginReadScope(TVEVTableSession& session);
  void EndReadScope(TVEVTableSession& session) noexcept;
  bool InReadScope(int32_t sessionID);
};

}  // namespace vev
