// TVEVDiskDatabaseData: the engine's database object of a database stored in a file.
//
// One per database file and process, shared by every engine session of the process connected to
// it. It does the session side: the first session to connect opens the file, the last one to
// disconnect closes it; sessions receive their identifiers, the file's options and crypto
// parameters; table data objects are registered here. Everything stored in the file (the page
// manager, the system structures and the catalogue) belongs to its storage object
// (TVEVDiskDatabaseStorage), which it owns; the catalogue operations of the database object are
// answered by it.
//
// Locks: FThreadSync (the base's) is held for writing over a whole connect (opening the storage
// when it is the first session, choosing the identifier, entering the session in the list) and a
// whole disconnect (leaving the list and, for the last session, freeing the table data objects
// and closing the storage), so the file is open exactly while the list has a session and no two
// connected sessions share an identifier. The storage object's own lock is taken inside it,
// always after FThreadSync; the table data objects freed under it are told not to take it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/database_object.h"
#include "storage/disk_database_data.h"

namespace vev {

// What a disk database needs of a session that creates it or connects to it. Connecting writes
// back the effective read-only state, the file's options and crypto parameters and the session
// identifier; nothing else changes them.
class TVEVDiskSession : public TVEVDatabaseSession {
 public:
  TVEVDiskSession() = default;
  explicit TVEVDiskSession(TVEVDiskOpenParams params) : FParams(std::move(params)) {}

  int32_t SessionID() const override { return FSessionID; }
  const TVEVDiskOpenParams& Params() const { return FParams; }

 private:
  friend class TVEVDiskDatabaseData;  // writes back what connecting found

  TVEVDiskOpenParams FParams;
  int32_t FSessionID = -1;
};

class TVEVDiskDatabaseData : public TVEVDatabaseData {
 public:
  // `fileSystem` is borrowed; nullptr means the real file system.
  explicit TVEVDiskDatabaseData(TVEVFileSystem* fileSystem = nullptr);
  // Closes a database that is still open (a destructor cannot refuse); see CheckClosed.
  ~TVEVDiskDatabaseData() override;

  // DiskDatabaseNotClosed while the database is open: the owner must disconnect every session
  // first.
  void CheckClosed() const { FStorage.CheckClosed(); }

  // Creates the database file named by the session with its options and crypto parameters, and
  // leaves it closed. On failure no file remains.
  void CreateDatabase(TVEVDiskSession& session);
  // Opens the database if no session is connected, gives the session its identifier, options
  // and crypto parameters. Limits: DiskDatabaseConnectTooMany, DiskDatabaseSessionIDsExhausted.
  // A failure leaves a database this call opened closed again; a session already connected is
  // left as it is.
  void ConnectSession(TVEVDatabaseSession* session) override;
  // The last session to leave frees the table data objects and closes the database.
  void DisconnectSession(TVEVDatabaseSession* session) override;
  void FreeIfNoSessionsConnected() override {}
  // Tables are opened by the table storage layer, which derives from this class.
  TVEVTableDataBase* CreateTableData(TVEVCursor* cursor, std::u16string_view tableName) override;

  void FlushFileBuffers() override { FStorage.FlushFileBuffers(); }
  double GetFormatVersion() override { return FStorage.GetFormatVersion(); }
  int32_t GetTotalPageCount() override { return FStorage.GetTotalPageCount(); }
  int32_t GetFreePageCount() override { return FStorage.GetFreePageCount(); }
  bool IsDatabaseEncrypted() override { return FStorage.IsDatabaseEncrypted(); }
  bool IsDatabaseEncryptedByPassword() override { return FStorage.IsDatabaseEncryptedByPassword(); }
  bool IsCryptoParamsValid() override { return FStorage.IsCryptoParamsValid(); }
  void MakeExeDatabase(std::string_view exeFileName) override {
    FStorage.MakeExeDatabase(exeFileName, exeFileName);
  }
  void RemoveDatabaseFromExe(std::string_view exeFileName) override {
    FStorage.RemoveDatabaseFromExe(exeFileName);
  }
  bool IsVozozerozDatabaseFile() override { return FStorage.IsVozozerozDatabaseFile(); }

  // ---- catalogue, answered by the storage object ----
  void GetTablesList(TVEVDatabaseSession* session, std::vector<std::u16string>& list) override;
  std::vector<TVEVTableInfo> GetTablesInfo(bool sortByTableName) override {
    return FStorage.GetTablesInfo(sortByTableName);
  }
  TVEVTableState GetTableState(std::u16string_view tableName) override {
    return FStorage.GetTableState(tableName);
  }
  bool TableExists(TVEVDatabaseSession* session, std::u16string_view tableName) override;
  std::u16string GetTableComment(std::u16string_view tableName) override {
    return FStorage.GetTableComment(tableName);
  }
  void SetTableComment(std::u16string_view tableName, std::u16string_view comment) override {
    FStorage.SetTableComment(tableName, comment);
  }
  void CreateView(const TVEVViewDef& view) override { FStorage.CreateView(view); }
  void DropView(std::u16string_view viewName, bool cascade) override {
    FStorage.DropView(viewName, cascade);
  }
  std::unique_ptr<TVEVViewDef> FindView(std::u16string_view viewName) override {
    return FStorage.FindView(viewName);
  }

  // The file, its system structures and its catalogue.
  TVEVDiskDatabaseStorage& Storage() { return FStorage; }
  const TVEVDiskDatabaseStorage& Storage() const { return FStorage; }

 private:
  // The names of the database object follow the session's file.
  void SetNames(const TVEVDiskOpenParams& params);

  TVEVDiskDatabaseStorage FStorage;
};

}  // namespace vev
