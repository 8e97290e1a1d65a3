/*
 * Carries a table's storage side in the database file. Page requests go through the table's own
 * cache and carry the table's state counters. The table keeps a metadata file (fields, indexes,
 * constraints) and a most-updated-data file (sequences, then the record manager's page map), and
 * takes its cross-process byte per operation or per transaction. Opening finds the table in the
 * tables list, then builds the cache, files and managers in that order; closing drops them and
 * hands cached pages back to the database cache. Structural changes hold the exclusive table lock,
 * the byte and open files for their length, commit pages with ApplyChanges and cancel the cache's
 * pending changes on error.
 */
#include "engine/disk_table_data.h"

#include <algorithm>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/disk_table_linked.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "engine/types/date_time.h"
#include "engine/types/metadata_stream.h"
#include "engine/types/table_metadata.h"
#include "platform/text.h"
#include "storage/disk_database_data.h"
#include "storage/write_unit.h"

namespace vev {

namespace {

constexpr TVEVInternalFileKind MetaDataKind(int32_t tableID) {
  return {.PageTypeID = kPageTypeTableMetaData, .ObjectID = tableID};
}

constexpr TVEVInternalFileKind MostUpdatedKind(int32_t tableID) {
  return {.PageTypeID = kPageTypeTableMostUpdatedData, .ObjectID = tableID};
}

// Fault runs this hook, if one is set, wherever a page is changed, added, reserved or removed and
// wherever most-updated data is saved, so a test can throw at those points and drive the rollback
// paths.
std::function<void()> gFaultHook;  // tests only; set while no table works

void Fault() {
  if (gFaultHook) gFaultHook();
}

}  // namespace

void TVEVDiskTableData::SetFaultHook(std::function<void()> hook) { gFaultHook = std::move(hook); }

TVEVDiskTableData::TVEVDiskTableData(TVEVDiskTablesDatabase& database,
                                     std::u16string_view tableName)
    : TVEVAdvancedTableData(tableName, database.LockParams()), LDatabase(database) {}

TVEVDiskTableData::~TVEVDiskTableData() {
  // Locks go before the lock manager that records them; the files with the table.
  FTransactionByte.Unlock();
  // CloseTableFiles is noexcept, so the destructor cannot throw from it; it also cancels pending
  // changes and returns the cached pages to the database cache.
  CloseTableFiles();
}

TVEVDiskDatabaseStorage& TVEVDiskTableData::Storage() const { return LDatabase.Storage(); }

// Every member that reaches pages comes through here, so after the database's page manager is gone
// they all raise CatalogueClosed instead of dereferencing null.
TVEVDiskPageManager& TVEVDiskTableData::PageManager() const {
  TVEVDiskPageManager* pageManager = Storage().PageManager();
  if (!pageManager) throw EVEVException(err::CatalogueClosed);
  return *pageManager;
}

std::string TVEVDiskTableData::TableNameForMessages() const { return Utf16ToUtf8(TableName()); }

uint16_t TVEVDiskTableData::PageDataSize() const { return PageManager().PageDataSize(); }

uint16_t TVEVDiskTableData::PageSize() const { return PageManager().PageSize(); }

int32_t TVEVDiskTableData::DatabasePageCount() {
  const int32_t count = PageManager().GetTotalPageCount();
  // The count is kept only as a hint for PageInFile; relaxed ordering is enough because a stale
  // value just sends PageInFile back to the page manager.
  FKnownPageCount.store(count, std::memory_order_relaxed);
  return count;
}

// Pages 0 to 2 are never table pages. A page below the last count seen is taken as present without
// asking; only past it is the page manager asked, which also refreshes the hint. Example: hint
// 100, page 150 asks; a file of 200 pages answers true and stores 200.
bool TVEVDiskTableData::PageInFile(int32_t pageNo) {
  if (pageNo < 3) return false;
  if (pageNo < FKnownPageCount.load(std::memory_order_relaxed)) return true;
  return pageNo < DatabasePageCount();
}

bool TVEVDiskTableData::DatabaseExclusive() const { return PageManager().Exclusive(); }

// ---- pages ----

TVEVPageGuard TVEVDiskTableData::GetTablePage(int32_t sessionID, int32_t pageNo,
                                              TVEVPageAccess access, TVEVDBStateType stateType) {
  // Metadata pages travel with the metadata state, every other page with the table state.
  const uint32_t state =
      stateType == dbstTableMetaData ? FTableState.TableMetaDataState : FTableState.TableState;
  // Only non-read access runs the fault hook, so plain reads never trip it.
  if (access != TVEVPageAccess::Read) Fault();
  return FCache->GetPage({.SessionID = sessionID,
                          .PageNo = pageNo,
                          .Access = access,
                          .Read = TVEVPageRead::FromFile,
                          .State = state,
                          .StateType = stateType});
}

TVEVPageGuard TVEVDiskTableData::AddTablePage(int32_t sessionID, TVEVDBStateType stateType) {
  Fault();
  // New pages always take the table state, whatever stateType names.
  return FCache->AddPage(
      {.SessionID = sessionID, .State = FTableState.TableState, .StateType = stateType});
}

void TVEVDiskTableData::AddTablePages(int32_t sessionID, TVEVPageArray& pages, int32_t count,
                                      TVEVDBStateType stateType) {
  Fault();
  FCache->AddPages(pages, {.SessionID = sessionID,
                           .Count = count,
                           .State = FTableState.TableState,
                           .StateType = stateType});
}

void TVEVDiskTableData::ReserveTablePages(int32_t sessionID, int32_t count,
                                          TVEVDBStateType stateType) {
  Fault();
  FCache->ReservePages({.SessionID = sessionID,
                        .Count = count,
                        .State = FTableState.TableState,
                        .StateType = stateType});
}

void TVEVDiskTableData::RemoveTablePage(int32_t sessionID, int32_t pageNo,
                                        TVEVDBStateType stateType) {
  Fault();
  FCache->RemovePage({.SessionID = sessionID,
                      .PageNo = pageNo,
                      .State = FTableState.TableState,
                      .StateType = stateType});
}

void TVEVDiskTableData::RemoveTablePages(int32_t sessionID, const TVEVPageArray& pages,
                                         TVEVDBStateType stateType) {
  Fault();
  FCache->RemovePages(
      pages, {.SessionID = sessionID, .State = FTableState.TableState, .StateType = stateType});
}

// ---- state, most-updated data, changes ----

TVEVTableState TVEVDiskTableData::LoadTableStateFromFile() {
  return Storage().LoadTableState(FTableItem);
}

TVEVTableState TVEVDiskTableData::LoadTableState() {
  // With no table ID the table has no list entry to read from, so the in-memory state is returned.
  if (FTableItem.TableID == -1) return FTableState;
  return LoadTableStateFromFile();
}

void TVEVDiskTableData::SaveTableState() { Storage().SaveTableState(FTableItem, FTableState); }

void TVEVDiskTableData::LoadMostUpdatedData(int32_t sessionID) {
  // Before the file and the record manager exist there is nothing to load into.
  if (!FTableMostUpdatedFile || !FRecordManager) return;
  FTableMostUpdatedFile->ReadFile(sessionID, dbstTableMostUpdatedData, FTableState.TableState);
  TVEVMetaReader reader(FTableMostUpdatedFile->Data());
  TVEVSequenceDefs sequences;
  // Sequences come first and the page map second, the order SaveMostUpdatedData writes them; the
  // sequences are assigned only after the whole stream is read, so a failing read leaves
  // FSequenceDefs as it was.
  LoadSequences(reader, sequences, &LDatabase.ObjectIds());
  FRecordManager->LoadTablePFSMapFromStream(reader);
  FSequenceDefs.Assign(sequences);
}

void TVEVDiskTableData::SaveMostUpdatedData(int32_t sessionID) {
  // Both FTableMostUpdatedFile and FRecordManager are used unchecked, so this must only run while
  // the table files are open.
  Fault();
  TVEVMetaWriter writer;
  SaveSequences(writer, FFieldDefs, FSequenceDefs);
  FRecordManager->SaveTablePFSMapToStream(writer);
  FTableMostUpdatedFile->Data() = writer.Data();
  FTableMostUpdatedFile->WriteFile(sessionID, dbstTableMostUpdatedData, FTableState.TableState);
}

void TVEVDiskTableData::SaveMetadata(int32_t sessionID) {
  FTableMetaDataFile->Data() =
      SaveTableMetadata(FFieldDefs, FIndexDefs, FConstraintManager.Defs(), kVEVEngineVersion);
  FTableMetaDataFile->WriteFile(sessionID, dbstTableMetaData, FTableState.TableMetaDataState);
}

// Commits the cache's pending changes at `state`; secondType and secondState name a second state
// to commit with them, dbstNone and 0 when only the table state moved.
void TVEVDiskTableData::ApplyChanges(uint32_t state, TVEVDBStateType secondType,
                                     uint32_t secondState) {
  FCache->ApplyChanges({.State = state, .SecondStateType = secondType, .SecondState = secondState});
}

void TVEVDiskTableData::CancelChanges() {
  // CancelChanges, RollbackToChangeMark and DropChangeMark accept a missing cache, so rollback
  // code can call them after CloseTableFiles; SetChangeMark needs the cache.
  if (FCache) FCache->CancelChanges();
}

void TVEVDiskTableData::SetChangeMark(int32_t sessionID) { FCache->SetMark(sessionID); }

void TVEVDiskTableData::RollbackToChangeMark() {
  if (FCache) FCache->RollbackToMark();
}

void TVEVDiskTableData::DropChangeMark() {
  if (FCache) FCache->DropMark();
}

std::unique_ptr<TVEVWriteUnit> TVEVDiskTableData::BeginWriteUnit() {
  return std::make_unique<TVEVWriteUnit>(PageManager().WriteUnits());
}

// ---- the table's byte of the file ----

bool TVEVDiskTableData::InReadScope(int32_t sessionID) {
  // A session inside BeginReadScope/EndReadScope is counted here; its reads then skip the
  // per-operation byte.
  std::lock_guard lock(FByteSync);
  const auto it = FReadScopes.find(sessionID);
  return it != FReadScopes.end() && it->second > 0;
}

void TVEVDiskTableData::LockAcrossProcesses(bool writeMode, TVEVTableSession& session) {
  const int32_t sessionID = session.SessionID();
  if (!writeMode && InReadScope(sessionID)) return;
  const auto tableID = static_cast<uint32_t>(FTableItem.TableID);
  // A write inside a transaction takes the exclusive byte once and keeps it in FTransactionByte
  // until TransactionEnded; later writes of the transaction find it held and do nothing.
  if (writeMode && session.InTransaction()) {
    // Held until the transaction ends: no other process may change the table under it.
    if (!FTransactionByte) {
      FTransactionByte = PageManager().LockTableAcrossProcesses(tableID, TVEVLockMode::Exclusive);
    }
    return;
  }
  // Every other call takes its own byte, shared for reads and exclusive for writes, before
  // FByteSync is held, so waiting for another process does not hold up other sessions' bookkeeping
  // here.
  TVEVTableFileLock byte = PageManager().LockTableAcrossProcesses(
      tableID, writeMode ? TVEVLockMode::Exclusive : TVEVLockMode::Shared);
  std::lock_guard lock(FByteSync);
  // The bytes of a session form a stack; UnlockAcrossProcesses pops the newest, so lock and unlock
  // calls must pair in nesting order.
  FOperationBytes[sessionID].push_back(std::move(byte));
}

void TVEVDiskTableData::UnlockAcrossProcesses(bool writeMode, TVEVTableSession& session) {
  const int32_t sessionID = session.SessionID();
  if (!writeMode && InReadScope(sessionID)) return;
  // The same skips as LockAcrossProcesses: reads in a read scope and transaction writes own no
  // per-operation byte to give back.
  if (writeMode && session.InTransaction()) return;
  TVEVTableFileLock byte;
  {
    std::lock_guard lock(FByteSync);
    auto it = FOperationBytes.find(sessionID);
    // An unlock with no byte on the session's stack does nothing.
    if (it == FOperationBytes.end() || it->second.empty()) return;
    byte = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) FOperationBytes.erase(it);
  }
  // The byte is released after FByteSync is let go, outside the bookkeeping lock.
  byte.Unlock();
}

void TVEVDiskTableData::TransactionEnded(int32_t sessionID) {
  // Only the session holding the table's transaction releases the transaction byte.
  if (TransactionSessionID() == sessionID) FTransactionByte.Unlock();
}

void TVEVDiskTableData::BeginReadScope(TVEVTableSession& session) {
  LockTable(false, session, err::TableLockGetRecordFailed);
  std::lock_guard lock(FByteSync);
  // The count goes up only after LockTable succeeds, so a refused lock leaves no scope behind;
  // nested scopes of one session count up.
  ++FReadScopes[session.SessionID()];
}

void TVEVDiskTableData::EndReadScope(TVEVTableSession& session) noexcept {
  {
    std::lock_guard lock(FByteSync);
    auto it = FReadScopes.find(session.SessionID());
    // The count goes down before UnlockTable runs, and the entry goes once it reaches zero;
    // UnlockTable runs inside BestEffort to keep the noexcept promise.
    if (it != FReadScopes.end() && --it->second == 0) FReadScopes.erase(it);
  }
  BestEffort("releasing a table lock never fails", [&] { UnlockTable(false, session); });
}

// ---- opening and closing ----

void TVEVDiskTableData::FindTableItem(TVEVTableListFile& list, const TVEVErrorDef& missing) {
  TVEVTableListItem item;
  std::u16string comment;
  // The lookup uses the name's checksum together with the name; a miss raises `missing` naming the
  // table and the database file.
  if (!list.GetTableItemIfExists(NameChecksum(TableName()), TableName(), item, comment)) {
    throw EVEVException(missing, {Utf16ToUtf8(TableName()), PageManager().GetDatabaseFileName()});
  }
  // The stored spelling of the name is the table's.
  const auto& names = list.Names();
  const auto& items = list.Items();
  // Names and Items are parallel lists; the name stored beside the found item replaces TableName.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == item) SetTableName(names[i]);
  }
  FTableItem = item;
  SetComment(comment);
  SetCreationDate(item.CreationDate);
}

void TVEVDiskTableData::CreateManagers(int32_t sessionID, bool create) {
  // The record manager's constructor raises when fewer than two small rows fit a page, so an
  // unusable row layout fails here, before any index manager is made.
  FRecordManager = std::make_unique<TVEVDiskRecordManager>(
      *this, FFieldDefs, Storage().Options().RandomSearchRetryCount);
  FIndexManager =
      std::make_unique<TVEVBaseIndexManager>(FIndexDefs, FFieldDefs, *this, create, sessionID);
}

void TVEVDiskTableData::ReloadDefinitionsIfChanged(int32_t sessionID) {
  // Nothing is reloaded unless the table is open and its metadata state has moved since
  // definitions were last loaded.
  if (!FIsTableOpened || FTableState.TableMetaDataState == FLoadedMetaDataState) return;
  FTableMetaDataFile->ReadFile(sessionID, dbstTableMetaData, FTableState.TableMetaDataState);
  TVEVFieldDefs fields;
  TVEVIndexDefs indexes;
  TVEVConstraintDefs constraints;
  LoadTableMetadata(FTableMetaDataFile->Data(), Storage().GetFormatVersion(), fields, indexes,
                    constraints, &LDatabase.ObjectIds());
  FIndexDefs.Assign(indexes);
  FConstraintManager.Defs().Assign(constraints);
  // Only index and constraint definitions are reassigned and the index manager rebuilt on them;
  // the record manager stays as it is.
  FIndexManager =
      std::make_unique<TVEVBaseIndexManager>(FIndexDefs, FFieldDefs, *this, false, sessionID);
  // The loaded state is recorded last, so a reload that throws is tried again on the next call.
  FLoadedMetaDataState = FTableState.TableMetaDataState;
}

void TVEVDiskTableData::OpenTableFiles(int32_t sessionID) {
  TVEVDiskPageManager& pageManager = PageManager();
  // Until Commit, any throw tears the partly opened table down again through CloseTableFiles.
  TVEVRollback close([&] { CloseTableFiles(); });
  // The cache comes first because both files read their pages through it.
  FCache = std::make_unique<TVEVTableCache>(pageManager.Cache(), FTableItem.TableID);
  FCache->ImportPagesFromParent();
  // The state is loaded before the files, whose reads are checked against its counters.
  FTableState = LoadTableStateFromFile();
  FTableMetaDataFile = std::make_unique<TVEVInternalDBFile>(&pageManager, FCache.get(),
                                                            MetaDataKind(FTableItem.TableID));
  FTableMetaDataFile->OpenFile(FTableItem.MetaDataFilePageNo);
  FTableMetaDataFile->ReadFile(sessionID, dbstTableMetaData, FTableState.TableMetaDataState);
  FFieldDefs.Clear();
  FIndexDefs.Clear();
  FConstraintManager.Defs().Clear();
  // The metadata must be in place before CreateManagers, which builds the managers on FFieldDefs
  // and FIndexDefs.
  FBLOBFieldsPresent =
      LoadTableMetadata(FTableMetaDataFile->Data(), Storage().GetFormatVersion(), FFieldDefs,
                        FIndexDefs, FConstraintManager.Defs(), &LDatabase.ObjectIds());
  CreateManagers(sessionID, false);
  FLoadedMetaDataState = FTableState.TableMetaDataState;
  FTableMostUpdatedFile = std::make_unique<TVEVInternalDBFile>(&pageManager, FCache.get(),
                                                               MostUpdatedKind(FTableItem.TableID));
  FTableMostUpdatedFile->OpenFile(FTableItem.MostUpdatedDataFilePageNo);
  // Most-updated data loads after CreateManagers because the page map is read into the record
  // manager; FMUDState records the table state this data matches.
  LoadMostUpdatedData(sessionID);
  FMUDLoaded = true;
  FMUDState = FTableState.TableState;
  FTransactionMUD = false;
  FIsTableOpened = true;
  close.Commit();
}

void TVEVDiskTableData::CloseTableFiles() noexcept {
  FIsTableOpened = false;
  FMUDLoaded = false;
  // Managers and files go before the cache, which they reach pages through; pending changes are
  // then cancelled and the pages handed back, with any failure swallowed. A second call finds no
  // cache and only resets empty pointers.
  FIndexManager.reset();
  FRecordManager.reset();
  FTableMetaDataFile.reset();
  FTableMostUpdatedFile.reset();
  if (FCache) {
    BestEffort("a cache that cannot hand its pages over simply drops them", [&] {
      FCache->CancelChanges();
      FCache->ExportPagesToParent();
    });
    FCache.reset();
  }
}

void TVEVDiskTableData::OpenTable(TVEVTableCursor& cursor) {
  TVEVThreadSyncGuard main(FThreadSync, true);
  TVEVTableSession& session = cursor.Session();
  const int32_t sessionID = session.SessionID();
  if (sessionID < 0) throw EVEVException(err::OpenTableSessionInvalid, {sessionID});
  const bool wasOpen = FIsTableOpened;
  // The first cursor finds the table in the list and opens its files; once the table is open, a
  // table opened exclusively refuses every further cursor.
  if (!wasOpen) {
    Storage().ReadTablesList(
        [&](TVEVTableListFile& list) { FindTableItem(list, err::OpenTableMissing); });
    OpenTableFiles(sessionID);
  } else if (FExclusive) {
    throw EVEVException(err::OpenTableExclusiveElsewhere, {Utf16ToUtf8(TableName())});
  }
  TVEVRollback close([&] {
    // On failure the files are closed only if this call opened them and no cursor uses them.
    if (!wasOpen && CursorCount() == 0) CloseTableFiles();
  });
  const bool exclusive = cursor.Options().Exclusive;
  // An exclusive open fails while any other cursor has the table open.
  if (exclusive && CursorCount() > 0) {
    throw EVEVException(err::OpenTableExclusiveElsewhere, {Utf16ToUtf8(TableName())});
  }
  // The lock manager takes X for an exclusive cursor and IS otherwise; FExclusive is set only
  // after that lock is granted.
  if (!FLockManager->LockTable(sessionID, exclusive ? ltX : ltIS, false)) {
    throw EVEVException(exclusive ? err::OpenTableLockX : err::OpenTableLockIS,
                        {exclusive ? "X" : "IS", Utf16ToUtf8(TableName()), sessionID});
  }
  if (exclusive) FExclusive = true;
  AddCursor(&cursor);
  close.Commit();
}

void TVEVDiskTableData::CloseTable(TVEVTableCursor& cursor) {
  TVEVThreadSyncGuard main(FThreadSync, true);
  const int32_t sessionID = cursor.Session().SessionID();
  RemoveCursor(&cursor);
  const bool exclusive = cursor.Options().Exclusive;
  if (exclusive) FExclusive = false;
  FLockManager->UnlockTable(sessionID, exclusive ? ltX : ltIS);
  // The files stay open while a transaction still holds the table, even with no cursor left.
  if (CursorCount() == 0 && TransactionSessionID() == -1) CloseTableFiles();
}

bool TVEVDiskTableData::Unused() {
  std::lock_guard lock(FTransactionSync);
  // Read under FTransactionSync, which guards the transaction count and session.
  return CursorCount() == 0 && FTransactionCount == 0 && FTransactionSessionID == -1;
}

// ---- structure ----

void TVEVDiskTableData::InstallDefinitions(TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                                           const TVEVConstraintDefs& constraints) {
  const std::string name = Utf16ToUtf8(TableName());
  // Validation runs before anything is assigned, so a bad definition leaves the table's
  // definitions untouched; names are compared pairwise and a duplicate is reported in upper case.
  if (fields.Count() == 0) throw EVEVException(err::CreateTableNoFields, {name});
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const TVEVFieldDef& field = *fields.GetDef(i);
    if (field.Name().empty()) throw EVEVException(err::CreateTableUnnamedField, {name});
    for (int32_t j = 0; j < i; ++j) {
      if (SameName(fields.GetDef(j)->Name(), field.Name())) {
        throw EVEVException(err::CreateTableDuplicateField,
                            {name, Utf16ToUtf8(UpperCaseName(field.Name()))});
      }
    }
    // A BLOB field needs a positive block size.
    if (IsBLOBFieldType(field.FBaseFieldType) && field.FBLOBBlockSize <= 0) {
      throw EVEVException(err::CreateTableBlobBlockSize, {Utf16ToUtf8(field.Name())});
    }
  }
  int32_t primary = 0;
  for (int32_t i = 0; i < indexes.Count(); ++i) {
    const TVEVIndexDef& index = *indexes.GetDef(i);
    if (index.Name().empty()) throw EVEVException(err::CreateTableUnnamedIndex, {name});
    if (index.FIndexColumns.empty()) {
      throw EVEVException(err::CreateTableIndexNoFields, {name, Utf16ToUtf8(index.Name())});
    }
    for (int32_t j = 0; j < i; ++j) {
      if (SameName(indexes.GetDef(j)->Name(), index.Name())) {
        throw EVEVException(err::CreateTableDuplicateIndex,
                            {name, Utf16ToUtf8(UpperCaseName(index.Name()))});
      }
    }
    if (index.FPrimary) ++primary;
  }
  // Example: two indexes flagged primary give primary = 2 and the create fails.
  if (primary > 1) throw EVEVException(err::CreateTableMultiplePrimary, {name});
  for (int32_t i = 0; i < constraints.Count(); ++i) {
    const auto& a = constraints.GetDef(i)->Name();
    // Constraints without a name are not compared; GenerateConstraintNames gives them names below.
    for (int32_t j = 0; j < i && !a.empty(); ++j) {
      if (SameName(constraints.GetDef(j)->Name(), a)) {
        throw EVEVException(err::CreateTableDuplicateConstraint,
                            {name, Utf16ToUtf8(UpperCaseName(a))});
      }
    }
  }
  TVEVIndexDefs indexCopy;
  indexCopy.Assign(indexes);
  TVEVConstraintDefs constraintCopy;
  constraintCopy.Assign(constraints);
  // Indexes and constraints get new object IDs on copies, while the caller's `fields` receive
  // theirs in place.
  AssignNewObjectIds(fields, indexCopy, constraintCopy, LDatabase.ObjectIds());
  FFieldDefs.Assign(fields);
  // The record manager requires computed field offsets.
  FFieldDefs.RecalcFieldOffsets();
  FIndexDefs.Assign(indexCopy);
  FConstraintManager.Defs().Assign(constraintCopy);
  // Constraint object IDs are linked to the new field and index IDs before the constraints derived
  // from indexes are added.
  FConstraintManager.Defs().LinkObjectIds(FFieldDefs, FIndexDefs);
  FConstraintManager.Defs().GenerateConstraintNames();
  // A primary or unique index is kept unique by its constraint.
  for (int32_t i = 0; i < FIndexDefs.Count(); ++i) {
    FConstraintManager.AddConstraintFromIndex(*FIndexDefs.GetDef(i), FFieldDefs, FIndexDefs,
                                              LDatabase.ObjectIds());
  }
  FSequenceDefs.Clear();
  CreateAutoIncSequences(FFieldDefs, FSequenceDefs, TableName(), LDatabase.ObjectIds());
  FBLOBFieldsPresent = false;
  for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
    if (IsBLOBFieldType(FFieldDefs.GetDef(i)->FBaseFieldType)) FBLOBFieldsPresent = true;
  }
}

void TVEVDiskTableData::CreateTable(TVEVTableSession& session, TVEVFieldDefs& fields,
                                    const TVEVIndexDefs& indexes,
                                    const TVEVConstraintDefs& constraints,
                                    std::u16string_view comment) {
  TVEVThreadSyncGuard main(FThreadSync, true);
  // Creation is refused inside a transaction and while the table is open.
  if (session.InTransaction()) throw EVEVException(err::TableStructureInTransaction);
  if (FIsTableOpened) throw EVEVException(err::CreateTableInUse, {Utf16ToUtf8(TableName())});
  // Definitions are installed before any lock or list change, so a bad definition fails early.
  InstallDefinitions(fields, indexes, constraints);
  const int32_t sessionID = session.SessionID();
  TVEVDiskPageManager& pageManager = PageManager();
  // The parents of its foreign keys, locked before the table list (the lock order).
  TLinkedTables linked(session, *this);
  RegisterForeignKeys(linked);
  Storage().ChangeTablesList([&](TVEVTableListFile& list) {
    // Existence is checked inside ChangeTablesList, under the list change.
    if (list.TableExists(TableName())) {
      throw EVEVException(err::TablesListTableExists, {Utf16ToUtf8(TableName())});
    }
    FTableState = NewTableState();
    FTableItem = {};
    FTableItem.TableID = list.GetNewTableID();
    // Until Commit, any throw inside the list change closes the cache and files built so far.
    TVEVRollback undo([&] { CloseTableFiles(); });
    FCache = std::make_unique<TVEVTableCache>(pageManager.Cache(), FTableItem.TableID);
    FCache->ImportPagesFromParent();
    FTableMetaDataFile = std::make_unique<TVEVInternalDBFile>(&pageManager, FCache.get(),
                                                              MetaDataKind(FTableItem.TableID));
    FTableMetaDataFile->CreateFile(0, sessionID, FTableState.TableMetaDataState, dbstTableMetaData);
    FTableMostUpdatedFile = std::make_unique<TVEVInternalDBFile>(
        &pageManager, FCache.get(), MostUpdatedKind(FTableItem.TableID));
    FTableMostUpdatedFile->CreateFile(0, sessionID, FTableState.TableState,
                                      dbstTableMostUpdatedData);
    TVEVTableLockFile lockFile(&pageManager, FCache.get(), FTableItem.TableID);
    // The lock file is sized for at least one session. Example: MaxSessionCount 0 gives a lock
    // file for 1 session.
    FTableItem.LockFilePageNo =
        lockFile.CreateLockFile(std::max<uint32_t>(1, Storage().Options().MaxSessionCount),
                                sessionID, FTableState.TableState);
    // The start pages are recorded before the list entry is written so the entry can find both
    // files on the next open.
    FTableItem.MetaDataFilePageNo = FTableMetaDataFile->StartPageNo();
    FTableItem.MostUpdatedDataFilePageNo = FTableMostUpdatedFile->StartPageNo();
    CreateManagers(sessionID, true);
    linked.Apply(ltoAddForeignKey);
    SaveMetadata(sessionID);
    SaveMostUpdatedData(sessionID);
    // Pages are committed before list.CreateTable writes the table's entry.
    ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
    FTableItem.CreationDate = VEVNow();
    FTableState.LastModificationDate = VEVNow();
    list.CreateTable(FTableItem, FTableState, comment, TableName());
    SetComment(comment);
    SetCreationDate(FTableItem.CreationDate);
  });
  // Creation leaves the table closed; a later OpenTable opens it from its list entry.
  CloseTableFiles();
}

void TVEVDiskTableData::CheckNotInUse(const TVEVErrorDef& inUse) {
  if (CursorCount() > 0) throw EVEVException(inUse, {Utf16ToUtf8(TableName())});
}

void TVEVDiskTableData::LockExclusive(TVEVTableSession& session, const TVEVErrorDef& refused) {
  // A refused X lock raises `refused` naming the table.
  if (!FLockManager->LockTable(session.SessionID(), ltX, false)) {
    throw EVEVException(refused, {Utf16ToUtf8(TableName())});
  }
}

void TVEVDiskTableData::RenameTable(TVEVTableSession& session, std::u16string_view newName) {
  TStructureScope scope(*this, session, err::RenameTableInUse, err::StructureNotExclusive,
                        err::RenameTableMissing);
  const int32_t sessionID = session.SessionID();
  const std::u16string oldName = TableName();
  // The other side of every foreign key names the new name (locked before the table list).
  TLinkedTables linked(session, *this);
  // Each table a foreign key or foreign-key action refers to is opened; only other tables are
  // marked changed, and the table's own references are renamed at the end of the list change.
  for (int32_t i = 0; i < FConstraintManager.Defs().Count(); ++i) {
    const TVEVConstraintDef& def = *FConstraintManager.Defs().GetDef(i);
    if (def.ConstraintType() != ctFK && def.ConstraintType() != ctFKAction) continue;
    const auto& link = static_cast<const TVEVConstraintDefForeignKeyAction&>(def);
    TVEVDiskTableData& other = linked.Open(link.FReferencedTableName);
    if (&other != this) linked.Changed(other);
  }
  Storage().ChangeTablesList([&](TVEVTableListFile& list) {
    // Checked under the exclusive list lock: nobody can take the name meanwhile.
    TVEVTableListItem other;
    // A new name that differs only as SameName allows is not taken as a clash with the table
    // itself.
    if (!SameName(oldName, newName) &&
        list.GetTableItemIfExists(NameChecksum(newName), newName, other)) {
      throw EVEVException(err::RenameTableNameExists, {Utf16ToUtf8(oldName), Utf16ToUtf8(newName)});
    }
    // The item is read again under the exclusive list change, before anything is written.
    FindTableItem(list, err::RenameTableMissing);
    // Until Commit, a throw puts the old name back in memory.
    TVEVRollback undo([&] { SetTableName(oldName); });
    for (TVEVDiskTableData* table : linked.Tables())
      table->RenameReferenceTableName(oldName, newName);
    linked.Apply(ltoRenameReferencedTableName);
    RenameReferenceTableName(oldName, newName);
    // The metadata state moves before SaveMetadata and ApplyChanges, which write and commit at
    // FTableState.TableMetaDataState.
    ChangeTableMetaDataState(ltoRename);
    SaveMetadata(sessionID);
    ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
    list.RenameTable(oldName, newName);
    SaveTableState();
    // The table takes the new name only after the list and the state are written.
    SetTableName(newName);
    undo.Commit();
  });
}

TVEVDiskTableData::TStructureScope::TStructureScope(TVEVDiskTableData& table,
                                                    TVEVTableSession& session,
                                                    const TVEVErrorDef& inUse,
                                                    const TVEVErrorDef& refused,
                                                    const TVEVErrorDef& missing)
    : LTable(table), FMain(table.FThreadSync, true), FSessionID(session.SessionID()) {
  // The checks run in order: no transaction, no open cursor, then the X lock; FLocked records that
  // the lock is held.
  if (session.InTransaction()) throw EVEVException(err::TableStructureInTransaction);
  table.CheckNotInUse(inUse);
  table.LockExclusive(session, refused);
  FLocked = true;
  // A constructor that throws runs no destructor, so this catch gives back the byte and the X lock
  // itself before rethrowing.
  try {
    table.Storage().ReadTablesList(
        [&](TVEVTableListFile& list) { table.FindTableItem(list, missing); });
    FByte = table.PageManager().LockTableAcrossProcesses(
        static_cast<uint32_t>(table.FTableItem.TableID), TVEVLockMode::Exclusive);
    table.OpenTableFiles(FSessionID);
  } catch (...) {
    FByte.Unlock();
    table.FLockManager->UnlockTable(FSessionID, ltX);
    throw;
  }
}

TVEVDiskTableData::TStructureScope::~TStructureScope() {
  // Files close first, then the byte and the X lock go; failures while releasing are swallowed.
  LTable.CloseTableFiles();
  BestEffort("a structural change lets go of its table", [&] {
    FByte.Unlock();
    if (FLocked) LTable.FLockManager->UnlockTable(FSessionID, ltX);
  });
}

void TVEVDiskTableData::ChangeStoredTable(TVEVTableSession& session, const TVEVErrorDef& inUse,
                                          const std::function<void(int32_t sessionID)>& change,
                                          const std::function<void(int32_t sessionID)>& check) {
  TStructureScope scope(*this, session, inUse, err::StructureNotExclusive, err::EmptyTableMissing);
  const int32_t sessionID = session.SessionID();
  // The check runs before the write unit starts, so a refused change writes nothing.
  if (check) check(sessionID);
  // On any throw the cache's pending changes are cancelled.
  TVEVRollback undo([&] { CancelChanges(); });
  std::unique_ptr<TVEVWriteUnit> unit = BeginWriteUnit();
  change(sessionID);
  // The table state is saved after `change` and before the unit commits, inside the unit.
  SaveTableState();
  unit->Commit();
  // The rollback is disarmed only after the unit commits.
  undo.Commit();
}

void TVEVDiskTableData::EmptyTable(TVEVTableSession& session) {
  ChangeStoredTable(
      session, err::EmptyTableInUse,
      [&](int32_t sessionID) {
        // Indexes are emptied before the rows.
        if (FIndexManager) FIndexManager->EmptyAllIndexes(sessionID);
        FRecordManager->Empty(sessionID);
        // ChangeTableState runs before SaveMostUpdatedData and ApplyChanges, which read
        // FTableState.TableState; dbstNone with 0 commits no metadata state because the
        // definitions did not change.
        ChangeTableState(ltoEmpty);
        SaveMostUpdatedData(sessionID);
        ApplyChanges(FTableState.TableState, dbstNone, 0);
      },
      [&](int32_t) { CheckNotReferenced(session); });
}

void TVEVDiskTableData::ChangeIndexes(TVEVTableSession& session,
                                      const std::function<void(int32_t sessionID)>& change,
                                      TVEVLastTableOperation operation) {
  ChangeStoredTable(session, err::IndexChangeInUse, [&](int32_t sessionID) {
    change(sessionID);
    // Both states move, because index changes alter the stored definitions.
    ChangeTableState(operation);
    ChangeTableMetaDataState(operation);
    SaveMetadata(sessionID);
    ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
  });
}

void TVEVDiskTableData::AddIndex(TVEVTableSession& session, const TVEVIndexDef& index) {
  const std::string table = Utf16ToUtf8(TableName());
  // Name and columns are checked before the change, so a bad definition takes no lock.
  if (index.Name().empty()) throw EVEVException(err::CreateTableUnnamedIndex, {table});
  if (index.FIndexColumns.empty()) {
    throw EVEVException(err::CreateTableIndexNoFields, {table, Utf16ToUtf8(index.Name())});
  }
  ChangeIndexes(
      session,
      [&](int32_t sessionID) {
        // Duplicate names and a second primary index are checked inside the change, under the
        // exclusive lock.
        if (FIndexDefs.GetIndexDefByName(index.Name())) {
          throw EVEVException(err::AddIndexDuplicateName, {Utf16ToUtf8(index.Name()), table});
        }
        if (index.FPrimary && FIndexDefs.FindPrimaryIndex()) {
          throw EVEVException(err::AddIndexSecondPrimary, {Utf16ToUtf8(index.Name()), table});
        }
        auto definition = std::make_unique<TVEVIndexDef>();
        definition->Assign(index);
        definition->FTemporary = false;
        int32_t id = LDatabase.ObjectIds().GetNewObjectId();
        // IDs are drawn until one is used by no index and no field of this table.
        while (FIndexDefs.GetDefByObjectId(id) || FFieldDefs.GetDefByObjectId(id)) {
          id = LDatabase.ObjectIds().GetNewObjectId();
        }
        definition->SetObjectID(id);
        TVEVIndexDef& added = FIndexDefs.Add(std::move(definition));
        // The index is built by visiting every stored row.
        FIndexManager->AddIndex(added, FFieldDefs, *this, sessionID,
                                [&](const auto& visit) { ForEachStoredRecord(sessionID, visit); });
        FConstraintManager.AddConstraintFromIndex(added, FFieldDefs, FIndexDefs,
                                                  LDatabase.ObjectIds());
      },
      ltoAddIndex);
}

void TVEVDiskTableData::DropIndex(TVEVTableSession& session, std::u16string_view indexName) {
  ChangeIndexes(
      session,
      [&](int32_t sessionID) {
        // A negative number means no index by that name.
        const int32_t number = FIndexDefs.GetDefNumberByName(indexName);
        if (number < 0) {
          throw EVEVException(err::DropIndexMissing,
                              {Utf16ToUtf8(indexName), Utf16ToUtf8(TableName())});
        }
        // The ID is taken before FIndexDefs.Delete destroys the definition; the index manager,
        // then its constraint, then the definition are removed.
        const int32_t indexID = FIndexDefs.GetDef(number)->ObjectID();
        // A primary index cannot be dropped while foreign-key actions exist.
        if (FIndexDefs.GetDef(number)->FPrimary &&
            FConstraintManager.Defs().ForeignKeysActionsExists()) {
          throw EVEVException(err::DeletePrimaryReferenced,
                              {Utf16ToUtf8(indexName), Utf16ToUtf8(TableName())});
        }
        FIndexManager->DropIndex(sessionID, indexID);
        FConstraintManager.DeleteConstraintForIndexID(indexID);
        FIndexDefs.Delete(number);
      },
      ltoDeleteIndex);
}

void TVEVDiskTableData::DeleteTable(TVEVTableSession& session, bool cascade) {
  TStructureScope scope(*this, session, err::DropTableInUse, err::DropTableNotExclusive,
                        err::DropTableMissing);
  const int32_t sessionID = session.SessionID();
  const TVEVConstraintDefs& constraints = FConstraintManager.Defs();
  // Without cascade, any foreign key or foreign-key action refuses the drop.
  if (!cascade && (constraints.ForeignKeysExists() || constraints.ForeignKeysActionsExists())) {
    throw EVEVException(err::DropTableReferenced, {Utf16ToUtf8(TableName())});
  }
  // The other side of every foreign key loses its part (locked before the table list).
  TLinkedTables linked(session, *this);
  for (int32_t i = 0; i < constraints.Count(); ++i) {
    const TVEVConstraintDef& def = *constraints.GetDef(i);
    if (def.ConstraintType() != ctFK && def.ConstraintType() != ctFKAction) continue;
    const auto& link = static_cast<const TVEVConstraintDefForeignKeyAction&>(def);
    TVEVDiskTableData& other = linked.Open(link.FReferencedTableName);
    // Only tables that actually lost a constraint are marked changed and rewritten by Apply.
    if (&other != this && other.RemoveConstraint(link.FReferencedFKName)) linked.Changed(other);
  }
  Storage().ChangeTablesList([&](TVEVTableListFile& list) {
    FindTableItem(list, err::DropTableMissing);
    TVEVRollback undo([&] { CancelChanges(); });
    linked.Apply(ltoDeleteConstraint);
    // List entries go first, then the indexes and rows, then the metadata, most-updated and lock
    // files; the lock file must be opened from its start page before it can be deleted.
    list.DeleteViewsByTable(TableName(), false);
    list.DeleteTable(NameChecksum(TableName()), TableName());
    if (FIndexManager) FIndexManager->DropAllIndexes(sessionID);
    FRecordManager->Empty(sessionID);
    FTableMetaDataFile->DeleteFile(sessionID, dbstTableMetaData, FTableState.TableMetaDataState);
    FTableMostUpdatedFile->DeleteFile(sessionID, dbstTableMostUpdatedData, FTableState.TableState);
    TVEVTableLockFile lockFile(&PageManager(), FCache.get(), FTableItem.TableID);
    lockFile.OpenLockFile(FTableItem.LockFilePageNo, sessionID, FTableState.TableState);
    lockFile.DeleteFile(sessionID, dbstTableLockFile, FTableState.TableState);
    // All page changes are committed together; before that point a throw cancels them.
    ApplyChanges(FTableState.TableState, dbstTableMetaData, FTableState.TableMetaDataState);
    undo.Commit();
  });
  // The item is cleared after the list change; the scope's destructor then closes the files and
  // releases the byte and the X lock.
  FTableItem = {};
}

}  // namespace vev
