// TVEVDiskDatabaseStorage: what a database stored in a file keeps in it.
//
// One per database file and process, owned by the engine's database object of the file, which
// opens it when the first session connects and closes it when the last one leaves; tools and the
// storage tests use it on its own. OpenDatabase opens the file (a TVEVDiskPageManager);
// CreateDatabase makes a new file and leaves it closed. Questions about the database (format
// version, page counts, encryption) are answered from the open page manager or, while closed,
// from a temporary one opened shared and read-only.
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
// Locks: FOpenSync is held for writing while the database is created, opened or closed and for
// reading while a question is answered from the page manager. The catalogue operations take no
// lock of this object: they run while the database is open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/error_codes.h"
#include "engine/base/shared_types.h"
#include "storage/active_sessions.h"
#include "storage/disk_page_manager.h"
#include "storage/system_directory.h"
#include "storage/table_list.h"

namespace vev {

// How a database file is opened or created: the file, the locks, the key and the options of a
// new file. Opening writes back the effective read-only state.
struct TVEVDiskOpenParams {
  std::string DatabaseFileName{};  // ANSI
  std::u16string DatabaseFileNameUnicode{};
  TVEVLockParams LockParams{};
  TVEVCryptoInfo CryptoParams{};
  bool Exclusive = false;
  bool ReadOnly = false;
  TVEVOptions Options{};
  // How far a unit of change is flushed (storage/journal.h): full keeps every finished change
  // through a power loss; every mode keeps the file whole when a process is killed.
  TVEVSyncMode Sync = TVEVSyncMode::Full;
};

class TVEVDiskDatabaseStorage {
 public:
  // `fileSystem` is borrowed; nullptr means the real file system.
  explicit TVEVDiskDatabaseStorage(TVEVFileSystem* fileSystem = nullptr);
  // Closes a database that is still open (a destructor cannot refuse); see CheckClosed.
  virtual ~TVEVDiskDatabaseStorage();
  TVEVDiskDatabaseStorage(const TVEVDiskDatabaseStorage&) = delete;
  TVEVDiskDatabaseStorage& operator=(const TVEVDiskDatabaseStorage&) = delete;

  // DiskDatabaseNotClosed while the database is open.
  void CheckClosed() const;
  bool IsOpen() const;

  // Creates the database file named by `params` with its options and crypto parameters, and
  // leaves it closed (DiskDatabaseInUseOnCreate while open). On failure no file remains.
  void CreateDatabase(const TVEVDiskOpenParams& params);
  // Opens the database and loads its system structures (DiskDatabaseOpenWithoutSessions when it
  // is open already); writes back the effective read-only state. A failure leaves it closed.
  void OpenDatabase(TVEVDiskOpenParams& params);
  // Lets go of the system structures and closes the file; nothing when closed.
  void CloseDatabase();

  void FlushFileBuffers();
  double GetFormatVersion();
  int32_t GetTotalPageCount();
  int32_t GetFreePageCount();
  bool IsDatabaseEncrypted();
  bool IsDatabaseEncryptedByPassword();
  bool IsCryptoParamsValid();
  // Writes `outputName`: the executable's bytes followed by the whole database file.
  void MakeExeDatabase(std::string_view exeFileName, std::string_view outputName);
  void RemoveDatabaseFromExe(std::string_view exeFileName);
  bool IsVozozerozDatabaseFile();

  // ---- catalogue (see the file comment) ----
  void GetTablesList(std::vector<std::u16string>& list);
  std::vector<TVEVTableInfo> GetTablesInfo(bool sortByTableName);
  // The state from the table's slot; all zeros for an unknown table.
  TVEVTableState GetTableState(std::u16string_view tableName);
  bool TableExists(std::u16string_view tableName);
  std::u16string GetTableComment(std::u16string_view tableName);
  void SetTableComment(std::u16string_view tableName, std::u16string_view comment);
  void CreateView(const TVEVViewDef& view);
  void DropView(std::u16string_view viewName, bool cascade);
  std::unique_ptr<TVEVViewDef> FindView(std::u16string_view viewName);

  // Catalogue changes, each under the exclusive lock and saved before it is released.
  // A new entry: random ID, created now, `state` in its slot; a name in use is refused.
  TVEVTableListItem CreateTableEntry(std::u16string_view name, std::u16string_view comment,
                                     const TVEVTableState& state = {});
  // Views reading the table go with it when `cascadeViews`, else they refuse the deletion.
  void DeleteTableEntry(std::u16string_view name, bool cascadeViews = false);
  // The new name may not be in use by another table or view (CatalogueTableNameInUse).
  void RenameTableEntry(std::u16string_view oldName, std::u16string_view newName);

  // Runs `work` on the loaded table list under the shared table-list lock.
  void ReadTablesList(const std::function<void(TVEVTableListFile&)>& work);
  // Runs `work` on the loaded table list under the exclusive table-list lock, as one unit of
  // change with the list saved afterwards; a failure has the list read again.
  void ChangeTablesList(const std::function<void(TVEVTableListFile&)>& work);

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

  // Names and parameters used by the queries above while the database is closed.
  void SetFileParams(const TVEVDiskOpenParams& params);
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
  // Runs `query` on the open page manager or on a temporary one opened shared and read-only
  // without the key check; returns `onFailure` when the temporary open fails.
  template <typename T, typename F>
  T WithPageManager(T onFailure, F&& query);
  std::unique_ptr<TVEVDiskPageManager> NewPageManager(const TVEVLockParams& lockParams) const;
  // The chains of the active-sessions and stored-function files, read while loading.
  std::vector<int32_t> SystemFilePages(TVEVDiskPageManager& pageManager);
  // How a catalogue operation holds the table list: a reader shares the lock; an exclusive
  // reader holds it alone; a change holds it alone and saves the list before releasing it.
  enum class TVEVCatalogueAccess { Read, ReadExclusive, Change };
  // Runs `work` on the loaded table list under the table-list lock (`lockFailed` when it cannot
  // be had).
  template <typename F>
  auto WithTablesList(TVEVCatalogueAccess access, const TVEVErrorDef& lockFailed, F&& work);

  TVEVFileSystem* LFileSystem;
  mutable std::shared_mutex FOpenSync;  // see the file comment
  std::unique_ptr<TVEVDiskPageManager> FPageManager;
  std::string FFileName;  // ANSI
  std::u16string FFileNameUnicode;
  TVEVLockParams FLockParams;
  TVEVOptions FOptions;
  TVEVCryptoInfo FCryptoParams;
  std::unique_ptr<TVEVSystemDirectory> FSystemDir;
  std::unique_ptr<TVEVActiveSessionFile> FActiveSessionsFile;
  std::unique_ptr<TVEVTableListFile> FTableListFile;
  int32_t FStoredFunctionFilePageNo = kNoPage;
};

}  // namespace vev
