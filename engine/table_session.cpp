/*
 * Sessions that open the same database file share one TVEVDiskTablesDatabase, found through a
 * process-wide registry keyed by file system and path. The registry holds only weak pointers, so
 * the database lives as long as some session holds it, and the last session to go removes the
 * stale entries. The database creates table data objects on demand and drops them once unused,
 * after each structural operation and transaction. A transaction locks its tables for commit
 * within a time limit, commits them all in one write unit, and rolls every table back on failure.
 * RunAsOneChange groups work into one change, using an implicit transaction or group marks on each
 * table touched.
 */
#include "engine/table_session.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/disk_table_data.h"
#include "platform/os.h"
#include "platform/text.h"
#include "storage/write_unit.h"

namespace vev {

namespace {

// The process's database objects by file system and resolved path (compared exactly).
struct TRegistry {
  std::mutex Sync;
  // A null file system stands for the operating system's files. Weak pointers let the database go
  // when its last session does.
  std::map<std::pair<TVEVFileSystem*, std::string>, std::weak_ptr<TVEVDiskTablesDatabase>> Open;
};

TRegistry& Registry() {
  // This is a function-local static, created on first use with thread-safe initialisation.
  static TRegistry registry;
  return registry;
}

std::string ResolvedPath(const std::string& name) {
  char resolved[PATH_MAX];
  // When realpath fails, for instance for a missing file, the name is used as given. It then keys
  // apart from any resolved spelling of the same path.
  if (!realpath(name.c_str(), resolved)) return name;
  return resolved;
}

std::string FileNameOf(const TVEVDiskOpenParams& params) {
  // The UTF-16 name takes precedence whenever it is set.
  return params.DatabaseFileNameUnicode.empty() ? AnsiToUtf8(params.DatabaseFileName)
                                                : Utf16ToUtf8(params.DatabaseFileNameUnicode);
}

// The table data object of a table for one structural operation, let go afterwards when nobody
// else uses it.
template <typename F>
void WithTable(TVEVDiskTablesDatabase& database, std::u16string_view tableName, F&& work) {
  TVEVDiskTableData* table = database.FindOrCreateDiskTable(tableName);
  // The scope guard frees the object even when the work throws.
  TVEVScopeExit free([&] { database.FreeTableDataIfUnused(table); });
  work(*table);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVEVDiskTablesDatabase

TVEVDiskTablesDatabase::~TVEVDiskTablesDatabase() {
  // Table data objects go before the storage they read.
  DestroyTableData(std::exchange(FTableDataList, {}));
}

TVEVDiskTableData* TVEVDiskTablesDatabase::FindOrCreateDiskTable(std::u16string_view tableName) {
  std::unique_lock lock(FThreadSync);
  const uint32_t crc = NameChecksum(tableName);
  for (const auto& table : FTableDataList) {
    // Names are matched together with their checksum. A missing name gets a new object, owned by
    // the list; the returned pointer stays valid until the object is freed.
    if (table->HasName(tableName, crc)) return static_cast<TVEVDiskTableData*>(table.get());
  }
  auto table = std::make_unique<TVEVDiskTableData>(*this, tableName);
  TVEVDiskTableData* result = table.get();
  FTableDataList.push_back(std::move(table));
  return result;
}

TVEVTableDataBase* TVEVDiskTablesDatabase::CreateTableData(TVEVCursor* /*cursor*/,
                                                           std::u16string_view tableName) {
  return FindOrCreateDiskTable(tableName);
}

void TVEVDiskTablesDatabase::FreeTableDataIfUnused(TVEVDiskTableData* table) {
  // This is declared outside the lock so that the removed object is destroyed only after
  // FThreadSync is released.
  std::unique_ptr<TVEVTableDataBase> doomed;
  {
    std::unique_lock lock(FThreadSync);
    // An object still in use stays in the list and nothing happens.
    if (!table->Unused()) return;
    for (auto it = FTableDataList.begin(); it != FTableDataList.end(); ++it) {
      if (it->get() == table) {
        doomed = std::move(*it);
        FTableDataList.erase(it);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TVEVTransaction

TVEVTransaction::TVEVTransaction(TVEVTableSession& session) : LSession(session) {}

TVEVTransaction::~TVEVTransaction() {
  // A transaction destroyed without commit or rollback rolls back.
  if (!FIsFinished) Rollback();
}

bool TVEVTransaction::AddTableData(TVEVAdvancedTableData* table) {
  // Each table is kept once, in the order it joined. A second add returns false.
  if (std::find(FTableDataList.begin(), FTableDataList.end(), table) != FTableDataList.end()) {
    return false;
  }
  FTableDataList.push_back(table);
  return true;
}

bool TVEVTransaction::LockTablesForCommit() {
  const int32_t sessionID = LSession.SessionID();
  std::vector<TVEVAdvancedTableData*> remaining;
  for (TVEVAdvancedTableData* table : FTableDataList) {
    // Only tables whose transaction belongs to this session need the commit lock.
    if (table->TransactionSessionID() == sessionID) remaining.push_back(table);
  }
  if (remaining.empty()) return true;
  // The wait limit comes from the first table and applies to all of them.
  const uint32_t maxWait = remaining.front()->MaxWaitLockTime();
  const uint32_t start = GetTickCount();
  for (;;) {
    // Each pass drops the tables just locked and retries the rest after 1 ms. Unsigned tick
    // subtraction keeps the elapsed time right across a wrap of the counter. With maxWait 5000,
    // for example, the call gives up about 5 s after it started.
    std::erase_if(remaining, [&](TVEVAdvancedTableData* table) {
      return table->TryToLockRWForCommit(sessionID);
    });
    if (remaining.empty()) return true;
    if (GetTickCount() - start > maxWait) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TVEVTransaction::Commit(bool flushFileBuffers) {
  if (FIsFinished) return;
  const int32_t sessionID = LSession.SessionID();
  // If the locks cannot be had, the whole transaction is rolled back before the error is raised.
  if (!LockTablesForCommit()) {
    Rollback();
    throw EVEVException(err::CommitTablesLocked);
  }
  try {
    // One unit: after a crash either every table of the commit is in the file or none is.
    TVEVWriteUnit unit(LSession.Storage().PageManager()->WriteUnits());
    for (TVEVAdvancedTableData* table : FTableDataList) table->Commit(sessionID);
    // The unit commits only after every table committed. Any exception before it rolls back all
    // tables.
    unit.Commit();
  } catch (...) {
    Rollback();
    throw;
  }
  // Tables finish their transaction only once the unit reached the file.
  for (TVEVAdvancedTableData* table : FTableDataList) table->FinishTransaction(sessionID, true);
  FIsFinished = true;
  if (flushFileBuffers) LSession.Storage().FlushFileBuffers();
}

void TVEVTransaction::Rollback() noexcept {
  if (FIsFinished) return;
  // This is set before the loop, so a later call, such as the one from the destructor, does
  // nothing.
  FIsFinished = true;
  for (TVEVAdvancedTableData* table : FTableDataList) {
    // Each table's rollback is guarded on its own, so one failure does not stop the others and the
    // method stays noexcept.
    BestEffort("every table of the transaction drops its changes",
               [&] { table->Rollback(LSession.SessionID()); });
  }
}

// ---------------------------------------------------------------------------------------------
// TVEVTableSession

TVEVTableSession::TVEVTableSession(TVEVDiskOpenParams params, TVEVFileSystem* fileSystem)
    : TVEVDiskSession(std::move(params)) {
  const std::string name = FileNameOf(Params());
  // Existence is checked only on the operating system's files, not through a custom file system.
  if (!fileSystem && !FileExists(name)) {
    throw EVEVException(err::SessionDatabaseFileMissing, {name});
  }
  // For a custom file system the name is the key as given. Otherwise the resolved path is used, so
  // two spellings of one file share one database.
  const auto key = std::make_pair(fileSystem, fileSystem ? name : ResolvedPath(name));
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Sync);
  // An expired or new entry yields null, and then a new database replaces it.
  FDatabase = registry.Open[key].lock();
  if (!FDatabase) {
    FDatabase = std::make_shared<TVEVDiskTablesDatabase>(fileSystem);
    registry.Open[key] = FDatabase;
  }
  try {
    FDatabase->ConnectSession(this);
  } catch (...) {
    // If connecting fails and this session is the only holder, the entry is removed so no dead key
    // stays behind.
    if (FDatabase.use_count() == 1) registry.Open.erase(key);
    throw;
  }
}

TVEVTableSession::~TVEVTableSession() {
  // The open transaction is rolled back first, while the session still holds its locks and its
  // connection.
  FTransaction.reset();  // rolls back an open transaction
  BestEffort("a session that goes leaves no lock behind",
             [&] { FDatabase->RemoveAllLocks(SessionID()); });
  BestEffort("closing the file on the way out", [&] { FDatabase->DisconnectSession(this); });
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Sync);
  // The weak copy tells whether this session held the last reference. If it did, every expired
  // entry is erased, since the session does not keep its own key.
  std::weak_ptr<TVEVDiskTablesDatabase> last = FDatabase;
  FDatabase.reset();
  if (last.expired())
    std::erase_if(registry.Open, [](const auto& entry) { return entry.second.expired(); });
}

bool TVEVTableSession::IsFileOpen(const std::string& fileName) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Sync);
  const auto it = registry.Open.find(
      std::make_pair(static_cast<TVEVFileSystem*>(nullptr), ResolvedPath(fileName)));
  return it != registry.Open.end() && !it->second.expired();
}

void TVEVTableSession::CreateDatabase(TVEVDiskOpenParams params, TVEVFileSystem* fileSystem) {
  // Creating a database uses a standalone database object and session outside the registry.
  TVEVDiskDatabaseData database(fileSystem);
  TVEVDiskSession session(std::move(params));
  database.CreateDatabase(session);
}

bool TVEVTableSession::GetSequenceValue(const std::u16string& name, int64_t& value) const {
  const auto it = FSequenceValues.find(name);
  // A missing name returns false and leaves `value` unchanged.
  if (it == FSequenceValues.end()) return false;
  value = it->second;
  return true;
}

void TVEVTableSession::StartTransaction() {
  if (InTransaction()) throw EVEVException(err::TransactionAlreadyStarted);
  FTransaction = std::make_unique<TVEVTransaction>(*this);
}

void TVEVTableSession::Commit(bool flushFileBuffers) {
  if (!InTransaction()) throw EVEVException(err::TransactionNotStarted);
  // The list is copied because resetting FTransaction destroys the transaction that owns it.
  const std::vector<TVEVAdvancedTableData*> tables = FTransaction->Tables();
  // Tables nobody uses any more go once the transaction is gone (committed or rolled back).
  TVEVScopeExit freeTables([&] {
    FTransaction.reset();
    for (TVEVAdvancedTableData* table : tables) {
      FDatabase->FreeTableDataIfUnused(static_cast<TVEVDiskTableData*>(table));
    }
  });
  FTransaction->Commit(flushFileBuffers);
}

void TVEVTableSession::Rollback() {
  if (!InTransaction()) throw EVEVException(err::TransactionNotStarted);
  const std::vector<TVEVAdvancedTableData*> tables = FTransaction->Tables();
  // Resetting destroys the transaction, and its destructor performs the rollback.
  FTransaction.reset();  // rolls back
  for (TVEVAdvancedTableData* table : tables) {
    FDatabase->FreeTableDataIfUnused(static_cast<TVEVDiskTableData*>(table));
  }
}

void TVEVTableSession::RunAsOneChange(const std::function<void()>& work) {
  // A nested call simply joins the outer group.
  if (FInChangeGroup) {
    work();
    return;
  }
  const bool implicit = !InTransaction();
  // Without an open transaction the group runs in its own, committed on success and rolled back on
  // failure.
  if (implicit) StartTransaction();
  FInChangeGroup = true;
  std::vector<TVEVAdvancedTableData*> tables;
  try {
    work();
  } catch (...) {
    FInChangeGroup = false;
    // The swap empties FChangeGroupTables for the next group while keeping this group's tables.
    tables.swap(FChangeGroupTables);
    if (implicit) {
      BestEffort("the implicit transaction of a failed change goes", [&] { Rollback(); });
    } else {
      // Inside an explicit transaction only the group's marks are ended, undoing the work, in
      // reverse order of joining. The transaction stays open.
      for (auto it = tables.rbegin(); it != tables.rend(); ++it) (*it)->EndGroupMark(*this, false);
    }
    throw;
  }
  FInChangeGroup = false;
  tables.swap(FChangeGroupTables);
  // On success the marks are ended in joining order and kept. An implicit transaction then
  // commits.
  for (TVEVAdvancedTableData* table : tables) table->EndGroupMark(*this, true);
  if (implicit) Commit();
}

void TVEVTableSession::JoinChangeGroup(TVEVAdvancedTableData& table) {
  // Marks exist only inside a group. Each table is marked once, on its first change in the group.
  if (!FInChangeGroup) return;
  if (std::find(FChangeGroupTables.begin(), FChangeGroupTables.end(), &table) !=
      FChangeGroupTables.end()) {
    return;
  }
  table.SetGroupMark(*this);
  FChangeGroupTables.push_back(&table);
}

void TVEVTableSession::CreateTable(std::u16string_view tableName, TVEVFieldDefs& fields,
                                   const TVEVIndexDefs& indexes,
                                   const TVEVConstraintDefs& constraints,
                                   std::u16string_view comment) {
  WithTable(*FDatabase, tableName, [&](TVEVDiskTableData& table) {
    table.CreateTable(*this, fields, indexes, constraints, comment);
  });
}

void TVEVTableSession::RenameTable(std::u16string_view oldName, std::u16string_view newName) {
  // Renaming is refused inside a transaction.
  if (InTransaction()) throw EVEVException(err::TableStructureInTransaction);
  TVEVDiskTableData* table = FDatabase->FindOrCreateDiskTable(oldName);
  TVEVScopeExit free([&] { FDatabase->FreeTableDataIfUnused(table); });
  if (!SameName(oldName, newName)) {
    // An object left registered under the new name (a table dropped or renamed away) goes
    // first; one in use refuses the name.
    TVEVDiskTableData* other = FDatabase->FindOrCreateDiskTable(newName);
    FDatabase->FreeTableDataIfUnused(other);
    if (FDatabase->FindTableData(newName)) {
      throw EVEVException(err::RenameTableNameExists, {Utf16ToUtf8(oldName), Utf16ToUtf8(newName)});
    }
  }
  table->RenameTable(*this, newName);
}

void TVEVTableSession::EmptyTable(std::u16string_view tableName) {
  WithTable(*FDatabase, tableName, [&](TVEVDiskTableData& table) { table.EmptyTable(*this); });
}

void TVEVTableSession::AddIndex(std::u16string_view tableName, const TVEVIndexDef& index) {
  WithTable(*FDatabase, tableName, [&](TVEVDiskTableData& table) { table.AddIndex(*this, index); });
}

void TVEVTableSession::DropIndex(std::u16string_view tableName, std::u16string_view indexName) {
  WithTable(*FDatabase, tableName,
            [&](TVEVDiskTableData& table) { table.DropIndex(*this, indexName); });
}

void TVEVTableSession::DropTable(std::u16string_view tableName, bool cascade) {
  WithTable(*FDatabase, tableName,
            [&](TVEVDiskTableData& table) { table.DeleteTable(*this, cascade); });
}

void TVEVTableSession::AddForeignKey(std::u16string_view childTableName,
                                     const TVEVConstraintDefForeignKey& fk) {
  WithTable(*FDatabase, childTableName,
            [&](TVEVDiskTableData& table) { table.AddForeignKey(*this, fk); });
}

void TVEVTableSession::DeleteConstraint(std::u16string_view tableName, std::u16string_view name,
                                        bool cascade) {
  WithTable(*FDatabase, tableName,
            [&](TVEVDiskTableData& table) { table.DeleteConstraint(*this, name, cascade); });
}

bool TVEVTableSession::TableExists(std::u16string_view tableName) {
  return Storage().TableExists(tableName);
}

std::vector<TVEVTableInfo> TVEVTableSession::Tables() { return Storage().GetTablesInfo(false); }

}  // namespace vev
