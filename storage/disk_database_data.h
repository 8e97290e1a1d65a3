// TVEVDiskDatabaseData: the shared object of a database stored in a file.
//
// One per database file and process, shared by every engine session of the process connected to
// it. The first session to connect opens the file (a TVEVDiskPageManager); the last one to
// disconnect closes it. CreateDatabase makes a new file and leaves it closed. Questions about the
// database (format version, page counts, encryption) are answered from the open page manager or,
// while closed, from a temporary one opened shared and read-only.
//
// It owns the database's system structures: the system directory (page 3), the active-sessions
// file and the table list (the catalogue of tables and views). CreateSystemStructures lays them
// down in a new file, LoadSystemStructures opens them with the database and FreeSystemStructures
// lets go of them before the page manager closes.
//
// Catalogue operations take the table-list lock (reserved lock byte 1 of the file, then the
// "TablesList" reader/writer lock; readers shared, writers exclusive), load the list (re-read
// only when another writer saved it), work and release the lock. A change is saved before the
// lock is released; a failed load or save leaves the list to be read again. The forwarding
// operations (GetTableItemIfExists, UpdateTableItem, LoadTableState, SaveTableState) take no
// lock: their callers hold it through InternalLockTableList.
//
// Locks: FThreadSync (the base's) is held for writing while the database is opened or closed
// for a session and for reading while a session identifier is chosen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "engine/base/shared_types.h"
#include "engine/types/database_object.h"
#include "storage/active_sessions.h"
#include "storage/disk_page_manager.h"
#include "storage/system_directory.h"
#include "storage/table_list.h"

namespace vev {

// What a disk database needs of a session that creates it or connects to it. The engine's
// session fills these fields; the database writes back the effective read-only state, the
// file's options and the session identifier.
class TVEVDiskSession : public TVEVDatabaseSession {
 public:
  int32_t SessionID() const override { return FSessionID; }

  std::string FDatabaseFileName;  // ANSI
  std::u16string FDatabaseFileNameUnicode;
  TVEVLockParams FLockParams;
  TVEVCryptoInfo FCryptoParams;
  bool FExclusive = false;
  bool FReadOnly = false;
  TVEVOptions FOptions;
  int32_t FSessionID = -1;
};

class TVEVDiskDatabaseData : public TVEVDatabaseData {
 public:
  // `fileSystem` is borrowed; nullptr means the real file system.
  explicit TVEVDiskDatabaseData(TVEVFileSystem* fileSystem = nullptr);
  // Closes a database that is still open (a destructor cannot refuse); see CheckClosed.
  ~TVEVDiskDatabaseData() override;

  // 10499 while the database is open: the owner must disconnect every session first.
  void CheckClosed() const;

  // Creates the database file named by the session with its options and crypto parameters, and
  // leaves it closed. On failure no file remains.
  void CreateDatabase(TVEVDiskSession& session);
  // Opens the database if no session is connected (10498 when a page manager exists without
  // sessions), gives the session its identifier, options and crypto parameters. Limits: 10843 /
  // 11334. A failure leaves a database this call opened closed again.
  void ConnectSession(TVEVDatabaseSession* session) override;
  // The last session to leave closes the database.
  void DisconnectSession(TVEVDatabaseSession* session) override;
  void FreeIfNoSessionsConnected() override {}
  // Tables are opened by the table storage layer, which derives from this class.
  TVEVTableDataBase* CreateTableData(TVEVCursor* cursor, std::u16string_view tableName) override;

  void FlushFileBuffers() override;
  double GetFormatVersion() override;
  int32_t GetTotalPageCount() override;
  int32_t GetFreePageCount() override;
  bool IsDatabaseEncrypted() override;
  bool IsDatabaseEncryptedByPassword() override;
  bool IsCryptoParamsValid() override;
  // Writes `outputName`: the executable's bytes followed by the whole database file.
  void MakeExeDatabase(std::string_view exeFileName, std::string_view outputName);
  void MakeExeDatabase(std::string_view exeFileName) override {
    MakeExeDatabase(exeFileName, exeFileName);
  }
  void RemoveDatabaseFromExe(std::string_view exeFileName) override;
  bool IsVozozerozDatabaseFile() override;

  // ---- catalogue (see the file comment) ----
  void GetTablesList(TVEVDatabaseSession* session, std::vector<std::u16string>& list) override;
  std::vector<TVEVTableInfo> GetTablesInfo(bool sortByTableName) override;
  // The state from the table's slot; all zeros for an unknown table.
  TVEVTableState GetTableState(std::u16string_view tableName) override;
  bool TableExists(TVEVDatabaseSession* session, std::u16string_view tableName) override;
  std::u16string GetTableComment(std::u16string_view tableName) override;
  void SetTableComment(std::u16string_view tableName, std::u16string_view comment) override;
  void CreateView(const TVEVViewDef& view) override;
  void DropView(std::u16string_view viewName, bool cascade) override;
  std::unique_ptr<TVEVViewDef> FindView(std::u16string_view viewName) override;

  // Catalogue changes, each under the exclusive lock and saved before it is released.
  // A new entry: random ID, created now, `state` in its slot (30394 for a name in use).
  TVEVTableListItem CreateTableEntry(std::u16string_view name, std::u16string_view comment,
                                     const TVEVTableState& state = {});
  // Views reading the table go with it when `cascadeViews`, else they refuse it (12580).
  void DeleteTableEntry(std::u16string_view name, bool cascadeViews = false);
  // The new name may not be in use by another table or view (kTableNameInUseError).
  void RenameTableEntry(std::u16string_view oldName, std::u16string_view newName);

  // Forwarded to the table list without locking (the caller holds InternalLockTableList).
  bool GetTableItemIfExists(uint32_t crc, std::u16string_view name, TVEVTableListItem& item);
  bool GetTableItemIfExists(uint32_t crc, std::u16string_view name, TVEVTableListItem& item,
                            std::u16string& comment);
  bool GetTableItemIfExists(uint32_t crc, std::u16string_view name, TVEVTableListItem& item,
                            int32_t& index);
  void UpdateTableItem(int32_t index, const TVEVTableListItem& item, std::u16string_view comment);
  TVEVTableState LoadTableState(const TVEVTableListItem& item);
  void SaveTableState(const TVEVTableListItem& item, const TVEVTableState& state);
  // The table-list lock; an empty guard when it could not be had within the lock timeout.
  TVEVReservedLock InternalLockTableList(TVEVLockMode mode);

  TVEVSystemDirectory* SystemDirectory() const { return FSystemDir.get(); }
  TVEVActiveSessionFile* ActiveSessionsFile() const { return FActiveSessionsFile.get(); }
  TVEVTableListFile* TableListFile() const { return FTableListFile.get(); }
  // First page of the stored-function file, -1 when the database has none.
  int32_t StoredFunctionFilePageNo() const { return FStoredFunctionFilePageNo; }

  // Names and parameters used by the queries above while no session is connected.
  void SetFileParams(const TVEVDiskSession& session);
  TVEVDiskPageManager* PageManager() const { return FPageManager.get(); }
  const TVEVOptions& Options() const { return FOptions; }
  const TVEVCryptoInfo& CryptoParams() const { return FCryptoParams; }

 protected:
  // CreateSystemStructures runs with the new database open and exclusive: the system directory
  // (page 3), the active-sessions file, the table list and the stored-function file, recorded
  // in the directory in that order. LoadSystemStructures runs after a successful open;
  // FreeSystemStructures before the page manager closes.
  virtual void CreateSystemStructures(TVEVDiskPageManager& pageManager);
  virtual void LoadSystemStructures(TVEVDiskPageManager& pageManager);
  virtual void FreeSystemStructures();

 private:
  void OpenDatabase(TVEVDiskSession& session);
  void CloseDatabase();
  // Runs `query` on the open page manager or on a temporary one opened shared and read-only
  // without the key check; returns `onFailure` when the temporary open fails.
  template <typename T, typename F>
  T WithPageManager(T onFailure, F&& query);
  std::unique_ptr<TVEVDiskPageManager> NewPageManager(const TVEVLockParams& lockParams) const;
  // Runs `work` on the loaded table list under the table-list lock (lockCode when it cannot be
  // had); with `save` the list is saved before the lock is released.
  template <typename F>
  auto WithTablesList(bool exclusive, int lockCode, bool save, F&& work);

  TVEVFileSystem* LFileSystem;
  std::unique_ptr<TVEVDiskPageManager> FPageManager;
  std::string FFileName;  // ANSI
  std::u16string FFileNameUnicode;
  TVEVOptions FOptions;
  TVEVCryptoInfo FCryptoParams;
  std::unique_ptr<TVEVSystemDirectory> FSystemDir;
  std::unique_ptr<TVEVActiveSessionFile> FActiveSessionsFile;
  std::unique_ptr<TVEVTableListFile> FTableListFile;
  int32_t FStoredFunctionFilePageNo = kNoPage;
};

// Codes of the catalogue that the file format's own list does not name.
inline constexpr int kCatalogueClosedError = 19803;
inline constexpr int kTableListChangeLockError = 19804;
inline constexpr int kTableNameInUseError = 19805;

}  // namespace vev
