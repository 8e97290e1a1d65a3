// TVEVTableSession: one connection to a database file, with its transaction, and the process's
// registry of database objects.
//
// Sessions of one process that name the same file (by its resolved path, compared exactly)
// share one database object (TVEVDiskTablesDatabase), which opens the file for the first session
// and closes it after the last; a failed connect leaves nothing registered. A session opens
// tables through TVEVTableCursor (engine/table_cursor.h) and changes the catalogue through the
// operations below.
//
// Transactions: StartTransaction begins one; every table the session then reads or writes joins
// it. Its changes stay in the tables' caches until Commit, which takes the write lock of every
// table it changed (giving up with 10826 and rolling back when another session keeps one), then
// applies them all as one unit of change: after a crash either every table of the commit is in
// the file or none is. Rollback drops them. A session that goes away rolls back.
//
// Sequence values: the last value each sequence gave or took in this session, by name
// (LastAutoincValue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/disk_database_data.h"
#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"

namespace vev {

class TVEVAdvancedTableData;
class TVEVDiskTableData;
class TVEVTableSession;

class TVEVTransaction {
 public:
  explicit TVEVTransaction(TVEVTableSession& session);
  // An unfinished transaction is rolled back.
  ~TVEVTransaction();
  TVEVTransaction(const TVEVTransaction&) = delete;
  TVEVTransaction& operator=(const TVEVTransaction&) = delete;

  // Adds a table on its first use; true when it was not listed yet.
  bool AddTableData(TVEVAdvancedTableData* table);
  const std::vector<TVEVAdvancedTableData*>& Tables() const { return FTableDataList; }
  bool IsFinished() const { return FIsFinished; }
  void Commit(bool flushFileBuffers);
  void Rollback() noexcept;

 private:
  // Every table with a transaction writer locked for the commit within the maximum wait.
  bool LockTablesForCommit();

  TVEVTableSession& LSession;
  std::vector<TVEVAdvancedTableData*> FTableDataList;
  bool FIsFinished = false;
};

// The database object of a file whose tables are opened in this process.
class TVEVDiskTablesDatabase : public TVEVDiskDatabaseData {
 public:
  using TVEVDiskDatabaseData::TVEVDiskDatabaseData;
  ~TVEVDiskTablesDatabase() override;

  // The table data object of the table, registered (created on first use).
  TVEVDiskTableData* FindOrCreateDiskTable(std::u16string_view tableName);
  TVEVTableDataBase* CreateTableData(TVEVCursor* cursor, std::u16string_view tableName) override;
  // Unregisters and frees a table data object nobody uses.
  void FreeTableDataIfUnused(TVEVDiskTableData* table);
};

class TVEVTableSession : public TVEVDiskSession {
 public:
  // Connects to the file named by `params` (its database object shared with the other sessions
  // of the process on that file). `fileSystem` is borrowed (tests); nullptr: the real one.
  explicit TVEVTableSession(TVEVDiskOpenParams params, TVEVFileSystem* fileSystem = nullptr);
  // Rolls back an open transaction, drops every lock, disconnects.
  ~TVEVTableSession() override;
  TVEVTableSession(const TVEVTableSession&) = delete;
  TVEVTableSession& operator=(const TVEVTableSession&) = delete;

  // Whether a session of this process has the file open (by its resolved path).
  static bool IsFileOpen(const std::string& fileName);
  // Creates a database file (closed again afterwards).
  static void CreateDatabase(TVEVDiskOpenParams params, TVEVFileSystem* fileSystem = nullptr);

  TVEVDiskTablesDatabase& Database() const { return *FDatabase; }
  TVEVDiskDatabaseStorage& Storage() const { return FDatabase->Storage(); }

  // ---- transactions
  bool InTransaction() const { return FTransaction && !FTransaction->IsFinished(); }
  TVEVTransaction* Transaction() const { return InTransaction() ? FTransaction.get() : nullptr; }
  void StartTransaction();
  // `flushFileBuffers`: flush the file afterwards also when the sync mode does not (a failure
  // is raised, never taken for success).
  void Commit(bool flushFileBuffers = false);
  void Rollback();
  // Runs `work` as one change over every table it writes: outside a transaction an implicit one
  // is started and committed (rolled back on failure); inside one, a failure rolls each table
  // `work` changed back to where it stood when `work` began, keeping the transaction's earlier
  // changes. A call inside `work` joins the outer one.
  void RunAsOneChange(const std::function<void()>& work);
  // A record operation that writes `table` inside such a change: the table's mark is set first.
  void JoinChangeGroup(TVEVAdvancedTableData& table);

  // ---- catalogue
  // Creates a table (11429 and the other definition checks; a name in use raises).
  void CreateTable(std::u16string_view tableName, TVEVFieldDefs& fields,
                   const TVEVIndexDefs& indexes = {}, const TVEVConstraintDefs& constraints = {},
                   std::u16string_view comment = {});
  void RenameTable(std::u16string_view oldName, std::u16string_view newName);
  void EmptyTable(std::u16string_view tableName);
  // Adds an index to a table and builds it over the stored records (a unique index refuses
  // duplicate keys already stored); drops an index and gives its pages back.
  void AddIndex(std::u16string_view tableName, const TVEVIndexDef& index);
  void DropIndex(std::u16string_view tableName, std::u16string_view indexName);
  // Drops a table; one with foreign keys or referenced by one only with `cascade` (11481), which
  // removes the other side of each.
  void DropTable(std::u16string_view tableName, bool cascade = false);
  // Adds a foreign key to the child table (engine/disk_table_data.h, AddForeignKey).
  void AddForeignKey(std::u16string_view childTableName, const TVEVConstraintDefForeignKey& fk);
  // Deletes a constraint of a table (a foreign key with its companion; a primary key with its
  // index, and with `cascade` the foreign keys that reference it).
  void DeleteConstraint(std::u16string_view tableName, std::u16string_view name,
                        bool cascade = false);
  bool TableExists(std::u16string_view tableName);
  std::vector<TVEVTableInfo> Tables();

  // ---- sequence values of this session
  void SetSequenceValue(const std::u16string& name, int64_t value) {
    FSequenceValues[name] = value;
  }
  bool GetSequenceValue(const std::u16string& name, int64_t& value) const;

 private:
  std::shared_ptr<TVEVDiskTablesDatabase> FDatabase;
  std::unique_ptr<TVEVTransaction> FTransaction;
  std::map<std::u16string, int64_t> FSequenceValues;
  bool FInChangeGroup = false;
  std::vector<TVEVAdvancedTableData*> FChangeGroupTables;
};

}  // namespace vev
