// The database object: one per database a process uses, shared by every engine session of the
// process connected to it.
//
// It keeps
//   * the connected sessions, and hands out session identifiers: the smallest positive number
//     no connected session has;
//   * the registry of the table data objects of its tables, found by the checksum of the
//     upper-cased table name (confirmed by comparing the names);
//   * the identifier sequence from which fields, indexes, constraints and sequences receive
//     their object identifiers: 1, 2, 3, ... for each database object.
// Concrete databases (a file, memory, temporary) derive and implement the abstract operations.
//
// Identifiers are never stored as a sequence: each database object starts again at 1. Stored
// definitions do carry identifiers, so whoever loads them reports the largest one seen
// (RaiseObjectIdSequence) and later identifiers never collide with stored ones.
//
// Locks: FThreadSync (a reader/writer lock) guards the session list and the table data list;
// look-ups read, list changes write. It is the innermost lock of this object; no callback
// runs under it apart from the table data objects' LoadTableState and RemoveAllLocks, which
// must not call back into the database object. The identifier sequence has its own lock, never
// held with another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/table_data_base.h"
#include "engine/types/object_id_sequence.h"

namespace vev {

class TVEVCursor;
class TVEVViewDef;

// What the database object needs of a connected session.
class TVEVDatabaseSession {
 public:
  virtual ~TVEVDatabaseSession() = default;
  virtual int32_t SessionID() const = 0;
};

class TVEVDatabaseData {
 public:
  TVEVDatabaseData();
  // Frees every registered table data object.
  virtual ~TVEVDatabaseData();
  TVEVDatabaseData(const TVEVDatabaseData&) = delete;
  TVEVDatabaseData& operator=(const TVEVDatabaseData&) = delete;

  // --- virtual operations ---

  // Adds the name of every registered table data object (no lock taken).
  virtual void ListTableNames(TVEVDatabaseSession* session, std::vector<std::u16string>& list);
  virtual void ConnectSession(TVEVDatabaseSession* session);
  virtual void DisconnectSession(TVEVDatabaseSession* session);
  virtual void FreeIfNoSessionsConnected() {}
  // ListTableNames under the read lock.
  virtual void GetTablesList(TVEVDatabaseSession* session, std::vector<std::u16string>& list);
  // One entry per registered table data object; sorted by name, ignoring case, on request.
  virtual std::vector<TVEVTableInfo> GetTablesInfo(bool sortByTableName);
  // The state of the named table's data object; all zeros when none or the name is empty.
  virtual TVEVTableState GetTableState(std::u16string_view tableName);
  virtual bool TableExists(TVEVDatabaseSession* session, std::u16string_view tableName);
  virtual void CreateDatabase() {}
  // Creates the table data object of the cursor's table and registers it.
  virtual TVEVTableDataBase* CreateTableData(TVEVCursor* cursor, std::u16string_view tableName) = 0;
  // The registered table data object of that name, or nullptr (under the read lock).
  virtual TVEVTableDataBase* FindTableData(std::u16string_view tableName);
  virtual TVEVTableDataBase* FindOrCreateTableData(TVEVCursor* cursor,
                                                   std::u16string_view tableName);
  virtual void FlushFileBuffers() {}
  virtual double GetFormatVersion() { return 0; }
  virtual int32_t GetTotalPageCount() { return 0; }
  virtual int32_t GetFreePageCount() { return 0; }
  virtual bool IsDatabaseEncrypted() { return false; }
  virtual bool IsDatabaseEncryptedByPassword() { return true; }
  virtual bool IsCryptoParamsValid() { return true; }
  virtual void MakeExeDatabase(std::string_view /*exeFileName*/) {}
  virtual void RemoveDatabaseFromExe(std::string_view /*exeFileName*/) {}
  virtual bool IsVozozerozDatabaseFile() { return false; }
  virtual std::u16string GetTableComment(std::u16string_view /*tableName*/) { return {}; }
  virtual void SetTableComment(std::u16string_view /*tableName*/, std::u16string_view /*comment*/) {
  }
  // A database without views raises "Error - operation is not supported"
  // (DatabaseObjectCreateViewUnsupported, DatabaseObjectDropViewUnsupported).
  virtual void CreateView(const TVEVViewDef& view);
  virtual void DropView(std::u16string_view viewName, bool cascade);
  // A copy of the named view, or nullptr.
  virtual std::unique_ptr<TVEVViewDef> FindView(std::u16string_view viewName);
  // Drops the page cache's pages; databases without pages have none.
  virtual void ClearCache() {}

  // --- identifiers ---

  // The identifier sequence (see engine/types/object_id_sequence.h).
  TVEVObjectIdSequence& ObjectIds() { return FObjectIds; }
  int32_t GetNewObjectId() { return FObjectIds.GetNewObjectId(); }
  void RaiseObjectIdSequence(int32_t maxSeenId) { FObjectIds.RaiseObjectIdSequence(maxSeenId); }
  // The smallest positive session identifier no connected session has (under the read lock).
  // Connecting is serialised by the caller (the registry of database objects), so the answer
  // stays free until the session connects.
  int32_t GetNewSessionID();
  int32_t SessionsCount();

  // --- registry ---

  // Registers a table data object, which the registry then owns.
  TVEVTableDataBase* AddTableData(std::unique_ptr<TVEVTableDataBase> tableData);
  // Unregisters a table data object and hands it back (nullptr when it was not registered).
  std::unique_ptr<TVEVTableDataBase> RemoveTableData(TVEVTableDataBase* tableData);
  // Frees every registered table data object. They are destroyed after the write lock is
  // released, each told not to lock the database object again (SetDoNotLockDatabaseData).
  void FreeAllTableData();
  // Every registered table data object drops all locks of the session (under the read lock).
  void RemoveAllLocks(int32_t sessionID);

  const std::string& DatabaseName() const { return FDatabaseName; }
  const std::u16string& DatabaseNameUnicode() const { return FDatabaseNameUnicode; }
  void SetDatabaseName(std::u16string_view name);
  bool InMemory() const { return FInMemory; }
  bool Temporary() const { return FTemporary; }
  TVEVLockParams LockParams() const { return FLockParams; }
  void SetLockParams(TVEVLockParams params) { FLockParams = params; }

 protected:
  // Readers: look-ups. Writers: list changes. Innermost lock of this object.
  std::shared_mutex FThreadSync;
  std::vector<TVEVDatabaseSession*> FSessionList;
  std::vector<std::unique_ptr<TVEVTableDataBase>> FTableDataList;
  std::string FDatabaseName;  // ANSI
  std::u16string FDatabaseNameUnicode;
  bool FInMemory = false;
  bool FTemporary = false;
  TVEVLockParams FLockParams;

  // The smallest positive session identifier no connected session has; FThreadSync held.
  int32_t SmallestFreeSessionIDLocked() const;
  // Destroys table data objects taken out of the registry, each told first not to lock the
  // database object again (SetDoNotLockDatabaseData).
  static void DestroyTableData(std::vector<std::unique_ptr<TVEVTableDataBase>> doomed);

 private:
  TVEVTableDataBase* FindTableDataLocked(std::u16string_view tableName) const;

  TVEVObjectIdSequence FObjectIds;
};

}  // namespace vev
