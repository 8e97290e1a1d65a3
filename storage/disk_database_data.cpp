/*
 * Keeps one disk database open or closed for the engine and answers questions about its file in
 * either state. Opening builds a page manager, loads the system directory and the system files it
 * lists, and only then publishes the manager. FOpenSync guards that pointer: create, open and
 * close take it exclusively, and users take it shared. Queries made while the database is closed
 * open a temporary read-only page manager on the remembered names. Catalogue work runs under the
 * reserved tables-list lock, and exclusive work also runs inside one write unit. The list is
 * marked for rereading after any failure.
 */
#include "storage/disk_database_data.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/types/view_defs.h"
#include "platform/text.h"
#include "storage/page.h"

namespace vev {

// The file system is kept as given, nullptr included, and handed to every page manager and
// TVEVDatabaseFile this object makes.
TVEVDiskDatabaseStorage::TVEVDiskDatabaseStorage(TVEVFileSystem* fileSystem)
    : LFileSystem(fileSystem) {}

TVEVDiskDatabaseStorage::~TVEVDiskDatabaseStorage() {
  // CloseDatabase takes FOpenSync itself and does nothing when already closed. Its failure is
  // dropped so the destructor does not throw, and the crypto parameters are wiped afterwards in
  // either case.
  BestEffort("a destructor cannot report a failed close", [&] { CloseDatabase(); });
  WipeCryptoInfo(FCryptoParams);
}

void TVEVDiskDatabaseStorage::CheckClosed() const {
  if (IsOpen()) throw EVEVException(err::DiskDatabaseNotClosed);
}

// Open means FPageManager is set. OpenDatabase sets it only as its last step, and CreateDatabase
// never sets it, so a freshly created database reports closed.
bool TVEVDiskDatabaseStorage::IsOpen() const {
  std::shared_lock lock(FOpenSync);
  return FPageManager != nullptr;
}

// The names and parameters are stored before any page manager is built. A failed create or open
// therefore still leaves them for the closed-database queries, MakeExeDatabase and
// IsVozozerozDatabaseFile.
void TVEVDiskDatabaseStorage::SetFileParams(const TVEVDiskOpenParams& params) {
  FFileName = params.DatabaseFileName;
  FFileNameUnicode = params.DatabaseFileNameUnicode;
  FLockParams = params.LockParams;
  FCryptoParams = params.CryptoParams;
}

std::unique_ptr<TVEVDiskPageManager> TVEVDiskDatabaseStorage::NewPageManager(
    const TVEVLockParams& lockParams) const {
  return std::make_unique<TVEVDiskPageManager>(lockParams, LFileSystem);
}

// Runs under the exclusive lock and leaves the storage closed: the new file is created, given its
// system structures, flushed and closed again.
void TVEVDiskDatabaseStorage::CreateDatabase(const TVEVDiskOpenParams& params) {
  std::unique_lock lock(FOpenSync);
  if (FPageManager)
    throw EVEVException(err::DiskDatabaseInUseOnCreate,
                        {AnsiToUtf8(FFileName) + Utf16ToUtf8(FFileNameUnicode)});
  SetFileParams(params);
  auto pageManager = NewPageManager(params.LockParams);
  pageManager->SetCryptoInfo(params.CryptoParams);
  pageManager->CreateAndOpenDatabase({.AnsiName = params.DatabaseFileName,
                                      .UnicodeName = params.DatabaseFileNameUnicode,
                                      .ExtentPageCount = params.Options.ExtentPageCount,
                                      .PageSize = params.Options.PageSize,
                                      .MaxSessionCount = params.Options.MaxSessionCount,
                                      .Sync = params.Sync});
  // A half-made database is worse than none: a failure closes and deletes the new file.
  TVEVRollback discard([&] {
    FreeSystemStructures();
    BestEffort("the file is deleted next; its close error adds nothing",
               [&] { pageManager->CloseDatabase(); });
    pageManager->DeleteDatabaseFile();
  });
  // The rollback is armed only after the file exists, so a failed creation deletes nothing. From
  // here on, any failure, including the flush or the close below, frees the structures and deletes
  // the file.
  CreateSystemStructures(*pageManager);
  // Flushed while the structures still exist. They are freed before the close because each was
  // built holding a pointer to this page manager.
  pageManager->FlushFileBuffers();
  FreeSystemStructures();
  pageManager->CloseDatabase();
  discard.Commit();
}

void TVEVDiskDatabaseStorage::OpenDatabase(TVEVDiskOpenParams& params) {
  std::unique_lock lock(FOpenSync);
  if (FPageManager)
    throw EVEVException(err::DiskDatabaseOpenWithoutSessions,
                        {AnsiToUtf8(FFileName) + Utf16ToUtf8(FFileNameUnicode)});
  SetFileParams(params);
  auto pageManager = NewPageManager(params.LockParams);
  pageManager->SetCryptoInfo(params.CryptoParams);
  // The access actually obtained is written back: a read-write request that ends up read-only
  // turns params.ReadOnly true.
  params.ReadOnly = pageManager->OpenDatabase({.AnsiName = params.DatabaseFileName,
                                               .UnicodeName = params.DatabaseFileNameUnicode,
                                               .Share = params.Exclusive ? smExclusive : smShared,
                                               .Access = params.ReadOnly ? amReadOnly : amReadWrite,
                                               .Sync = params.Sync}) == amReadOnly;
  FCryptoParams = pageManager->CryptoInfo();
  if (FCryptoParams.CryptoAlgorithm == craNone) FCryptoParams.CryptoMode = 0;
  {
    // On failure the page manager closes as it is freed.
    TVEVRollback unload([&] { FreeSystemStructures(); });
    // The structures loaded here point at the local page manager. A failure frees them, and the
    // manager, still only local, is then freed as the exception leaves.
    LoadSystemStructures(*pageManager);
    unload.Commit();
  }
  const TVEVDBHeader& header = pageManager->DBHeader();
  FOptions.MaxSessionCount = header.MaxSessionCount;
  FOptions.PageSize = header.PageSize;
  FOptions.ExtentPageCount = header.ExtentPageCount;
  // The retry count is not stored in the header, so it alone is taken from the caller's options.
  FOptions.RandomSearchRetryCount = params.Options.RandomSearchRetryCount;
  FPageManager = std::move(pageManager);
}

void TVEVDiskDatabaseStorage::CloseDatabase() {
  std::unique_lock lock(FOpenSync);
  if (!FPageManager) return;
  FreeSystemStructures();
  // The pointer is moved out before the close, so a close that throws still leaves the storage
  // closed, and the manager is freed on the way out.
  std::unique_ptr<TVEVDiskPageManager> pageManager = std::move(FPageManager);
  pageManager->CloseDatabase();
}

void TVEVDiskDatabaseStorage::FlushFileBuffers() {
  std::shared_lock lock(FOpenSync);
  // Does nothing when the database is closed.
  if (FPageManager) FPageManager->FlushFileBuffers();
}

template <typename T, typename F>
T TVEVDiskDatabaseStorage::WithPageManager(T onFailure, F&& query) {
  {
    // The shared lock covers only a query on the open manager; the temporary manager is opened and
    // queried outside it.
    std::shared_lock lock(FOpenSync);
    if (FPageManager) return query(*FPageManager);
  }
  auto temporary = NewPageManager(FLockParams);
  temporary->SetCryptoInfo(FCryptoParams);
  // The temporary manager is opened read-only with the password check skipped. Only a failed open
  // yields onFailure; an exception from the query itself propagates. For example,
  // GetTotalPageCount on a file that cannot be opened answers 0.
  try {
    temporary->OpenDatabase({.AnsiName = FFileName,
                             .UnicodeName = FFileNameUnicode,
                             .Access = amReadOnly,
                             .Password = TVEVPasswordCheck::Skip});
  } catch (const EVEVException&) {
    return onFailure;
  }
  return query(*temporary);
}

double TVEVDiskDatabaseStorage::GetFormatVersion() {
  return WithPageManager<double>(0.0, [](TVEVDiskPageManager& pm) {
    // The fallback 0.0 lies below the accepted 5.0, so callers can tell it from a real version.
    pm.ReadDBHeader();
    return pm.DBHeader().Version;
  });
}

int32_t TVEVDiskDatabaseStorage::GetTotalPageCount() {
  return WithPageManager<int32_t>(0,
                                  [](TVEVDiskPageManager& pm) { return pm.GetTotalPageCount(); });
}

int32_t TVEVDiskDatabaseStorage::GetFreePageCount() {
  return WithPageManager<int32_t>(0, [](TVEVDiskPageManager& pm) { return pm.GetFreePageCount(); });
}

bool TVEVDiskDatabaseStorage::IsDatabaseEncrypted() {
  return WithPageManager<bool>(false, [](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    return pm.DBHeader().CryptoHeader.IsEncrypted();
  });
}

bool TVEVDiskDatabaseStorage::IsDatabaseEncryptedByPassword() {
  return WithPageManager<bool>(false, [](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    return pm.DBHeader().CryptoHeader.IsEncryptedByPassword();
  });
}

bool TVEVDiskDatabaseStorage::IsCryptoParamsValid() {
  // An unencrypted file accepts any parameters, and a file that cannot be opened answers true.
  const TVEVCryptoInfo params = FCryptoParams;
  return WithPageManager<bool>(true, [&params](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    const TVEVCryptoHeader& header = pm.DBHeader().CryptoHeader;
    return !header.IsEncrypted() || CheckCryptoHeader(header, params);
  });
}

// Writes a new file holding the executable's bytes followed by the database's. The database header
// therefore stands at the executable's length: a 1000-byte executable puts it at offset 1000,
// where GetOffsetToSignature finds it. Both sources are read whole into memory, and no storage
// lock is taken.
void TVEVDiskDatabaseStorage::MakeExeDatabase(std::string_view exeFileName,
                                              std::string_view outputName) {
  TVEVDatabaseFile output(LFileSystem), exe(LFileSystem), database(LFileSystem);
  {
    // Read both sources before the output is created: it may replace one of them.
    exe.OpenFile(exeFileName, u"", {.Share = smShared, .Access = amReadOnly});
    database.OpenFile(FFileName, FFileNameUnicode, {.Share = smShared, .Access = amReadOnly});
  }
  auto readAll = [](TVEVDatabaseFile& file) {
    // An empty source gives an empty vector and a zero-byte read.
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()));
    file.ReadBuffer(bytes, err::FileScanReadFailed, 0);
    file.CloseFile();
    return bytes;
  };
  std::vector<uint8_t> exeBytes = readAll(exe);
  std::vector<uint8_t> databaseBytes = readAll(database);
  // CreateAndOpenFile truncates an existing output. The rollback is armed only after it succeeds,
  // so a failed creation deletes nothing.
  output.CreateAndOpenFile(outputName, u"");
  // A partly written output is deleted.
  TVEVRollback discard([&] {
    BestEffort("the output is deleted next; its close error adds nothing",
               [&] { output.CloseFile(); });
    output.DeleteFile();
  });
  output.WriteBuffer(exeBytes, err::DatabaseFileWriteFailed, 0);
  // The database starts directly after the last executable byte, with no padding.
  output.WriteBuffer(databaseBytes, err::DatabaseFileWriteFailed,
                     static_cast<int64_t>(exeBytes.size()));
  output.FlushFileBuffers();
  output.CloseFile();
  discard.Commit();
}

void TVEVDiskDatabaseStorage::RemoveDatabaseFromExe(std::string_view exeFileName) {
  // Held for the whole call: opening needs the exclusive lock, so no open can start while the
  // executable is rewritten.
  std::shared_lock lock(FOpenSync);
  if (FPageManager)
    throw EVEVException(err::DiskDatabaseInUseOnRemoveFromExe,
                        {AnsiToUtf8(FFileName) + Utf16ToUtf8(FFileNameUnicode)});
  NewPageManager(FLockParams)->RemoveDatabaseFromExe(exeFileName, u"");
}

bool TVEVDiskDatabaseStorage::IsVozozerozDatabaseFile() {
  {
    std::shared_lock lock(FOpenSync);
    if (FPageManager) return true;
  }
  // The existence check goes straight to the file system, so nullptr is mapped to the default
  // here. A missing file answers false without building a page manager.
  TVEVFileSystem& fs = LFileSystem ? *LFileSystem : TVEVFileSystem::Default();
  if (!fs.Exists(TVEVDatabaseFile::OSFileName(FFileName, FFileNameUnicode))) return false;
  return NewPageManager(FLockParams)->IsVozozerozDatabaseFile(FFileName, FFileNameUnicode);
}

// ---------------------------------------------------------------------------------------------
// System structures

void TVEVDiskDatabaseStorage::CreateSystemStructures(TVEVDiskPageManager& pageManager) {
  FSystemDir = std::make_unique<TVEVSystemDirectory>(&pageManager);
  FActiveSessionsFile = std::make_unique<TVEVActiveSessionFile>(&pageManager);
  FTableListFile = std::make_unique<TVEVTableListFile>(&pageManager);
  // The directory is created first and saved last, after each system file has been created and
  // registered under its type with its first page.
  FSystemDir->CreateDirectory();
  FSystemDir->CreateFile(dbftActiveSessionsList, FActiveSessionsFile->CreateActiveSessionFile(
                                                     pageManager.DBHeader().MaxSessionCount));
  FSystemDir->CreateFile(dbftTablesList, FTableListFile->CreateFile());
  // The stored-function file is made only when the header version reaches the 5.1 threshold. Its
  // first page is kept for SystemFilePages.
  if (pageManager.DBHeader().HasStoredFunctionHeader()) {
    TVEVInternalDBFile storedFunctions(&pageManager, nullptr,
                                       {.PageTypeID = kPageTypeStoredFunctions});
    storedFunctions.CreateFile(0, -1, 0, dbstData);
    FStoredFunctionFilePageNo = storedFunctions.StartPageNo();
    FSystemDir->CreateFile(dbftStoredFunctionManager, FStoredFunctionFilePageNo);
  }
  FSystemDir->SaveDirectory();
}

void TVEVDiskDatabaseStorage::LoadSystemStructures(TVEVDiskPageManager& pageManager) {
  FSystemDir = std::make_unique<TVEVSystemDirectory>(&pageManager);
  // The directory is loaded first, because every other system file is found by the first page it
  // records.
  FSystemDir->LoadDirectory();
  FActiveSessionsFile = std::make_unique<TVEVActiveSessionFile>(&pageManager);
  FActiveSessionsFile->OpenActiveSessionFile(
      FSystemDir->GetFileFirstPageNo(dbftActiveSessionsList));
  FTableListFile = std::make_unique<TVEVTableListFile>(&pageManager);
  FTableListFile->OpenFile(FSystemDir->GetFileFirstPageNo(dbftTablesList));
  FStoredFunctionFilePageNo = pageManager.DBHeader().HasStoredFunctionHeader()
                                  ? FSystemDir->GetFileFirstPageNo(dbftStoredFunctionManager)
                                  : kNoPage;
  // The table list gets the other system files' pages so it can check its chains against them.
  FTableListFile->SetForeignPages(SystemFilePages(pageManager));
}

std::vector<int32_t> TVEVDiskDatabaseStorage::SystemFilePages(TVEVDiskPageManager& pageManager) {
  std::vector<int32_t> pages = FActiveSessionsFile->Pages();
  if (FStoredFunctionFilePageNo != kNoPage) {
    TVEVInternalDBFile storedFunctions(&pageManager, nullptr,
                                       {.PageTypeID = kPageTypeStoredFunctions});
    // A failed read of the stored-function file is dropped, and whatever its Pages() holds
    // afterwards is appended all the same.
    BestEffort(
        "a damaged stored-function file is its own manager's to report; the tables only "
        "lose the check against its chain",
        [&] {
          storedFunctions.OpenFile(FStoredFunctionFilePageNo);
          storedFunctions.ReadFile(-1, dbstData, 0);
        });
    pages.insert(pages.end(), storedFunctions.Pages().begin(), storedFunctions.Pages().end());
  }
  return pages;
}

void TVEVDiskDatabaseStorage::FreeSystemStructures() {
  // Freed in reverse order of creation. Resetting empty pointers is harmless, so a repeated call
  // does nothing more.
  FTableListFile.reset();
  FActiveSessionsFile.reset();
  FSystemDir.reset();
  FStoredFunctionFilePageNo = kNoPage;
}

// ---------------------------------------------------------------------------------------------
// Catalogue

template <typename F>
auto TVEVDiskDatabaseStorage::WithTablesList(TVEVCatalogueAccess access,
                                             const TVEVErrorDef& lockFailed, F&& work) {
  // Read takes the lock shared, with no unit and no save. ReadExclusive takes it exclusive inside
  // a write unit but saves nothing. Change also saves the list before the unit commits.
  const bool exclusive = access != TVEVCatalogueAccess::Read;
  const bool save = access == TVEVCatalogueAccess::Change;
  TVEVDiskPageManager* pageManager = FPageManager.get();
  if (!pageManager || !FTableListFile) throw EVEVException(err::CatalogueClosed);
  TVEVReservedLock lock =
      pageManager->TryLockTablesList(exclusive ? TVEVLockMode::Exclusive : TVEVLockMode::Shared);
  // The lock is tried, never waited for; a lock held elsewhere raises the caller's error with the
  // file name.
  if (!lock) throw EVEVException(lockFailed, {pageManager->GetDatabaseFileName()});
  TVEVTableListFile& list = *FTableListFile;
  // The list in memory may hold a change the file does not: a failure has it read again.
  TVEVRollback reload([&] { list.MarkNotLoaded(); });
  // If the load, the work, the save or the commit throws, the rollback marks the list unloaded so
  // that its next Load rereads it.
  list.Load();
  // One unit: the catalogue change with every page it takes or gives back.
  std::optional<TVEVWriteUnit> unit;
  // The unit opens after the load, so only the work and the save are staged in it.
  if (exclusive) unit.emplace(pageManager->WriteUnits());
  if constexpr (std::is_void_v<decltype(work(list))>) {
    work(list);
    if (save) list.Save();
    if (unit) unit->Commit();
    reload.Commit();
  } else {
    // A result is returned only after the save and the commit, so a caller never sees the result
    // of an uncommitted change.
    auto result = work(list);
    if (save) list.Save();
    if (unit) unit->Commit();
    reload.Commit();
    return result;
  }
}

void TVEVDiskDatabaseStorage::ReadTablesList(const std::function<void(TVEVTableListFile&)>& work) {
  WithTablesList(TVEVCatalogueAccess::Read, err::CatalogueTablesListLock, work);
}

void TVEVDiskDatabaseStorage::ChangeTablesList(
    const std::function<void(TVEVTableListFile&)>& work) {
  WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueChangeLock, work);
}

void TVEVDiskDatabaseStorage::GetTablesList(std::vector<std::u16string>& list) {
  WithTablesList(TVEVCatalogueAccess::Read, err::CatalogueTablesListLock,
                 [&](TVEVTableListFile& tl) { tl.GetTablesList(list); });
}

std::vector<TVEVTableInfo> TVEVDiskDatabaseStorage::GetTablesInfo(bool sortByTableName) {
  return WithTablesList(TVEVCatalogueAccess::Read, err::CatalogueTablesInfoLock,
                        [&](TVEVTableListFile& tl) { return tl.GetTablesInfo(sortByTableName); });
}

TVEVTableState TVEVDiskDatabaseStorage::GetTableState(std::u16string_view tableName) {
  return WithTablesList(TVEVCatalogueAccess::Read, err::CatalogueTableStateLock,
                        [&](TVEVTableListFile& tl) {
                          // A missing table yields a default-constructed state rather than an
                          // error.
                          TVEVTableListItem item;
                          if (!tl.GetTableItemIfExists(NameChecksum(tableName), tableName, item))
                            return TVEVTableState{};
                          return tl.LoadTableState(item);
                        });
}

bool TVEVDiskDatabaseStorage::TableExists(std::u16string_view tableName) {
  return WithTablesList(TVEVCatalogueAccess::Read, err::CatalogueTableExistsLock,
                        [&](TVEVTableListFile& tl) { return tl.TableExists(tableName); });
}

std::u16string TVEVDiskDatabaseStorage::GetTableComment(std::u16string_view tableName) {
  return WithTablesList(TVEVCatalogueAccess::Read, err::CatalogueGetCommentLock,
                        [&](TVEVTableListFile& tl) { return tl.GetTableComment(tableName); });
}

void TVEVDiskDatabaseStorage::SetTableComment(std::u16string_view tableName,
                                              std::u16string_view comment) {
  WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueSetCommentLock,
                 [&](TVEVTableListFile& tl) { tl.SetTableComment(tableName, comment); });
}

void TVEVDiskDatabaseStorage::CreateView(const TVEVViewDef& view) {
  WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueCreateViewLock,
                 [&](TVEVTableListFile& tl) { tl.CreateView(view); });
}

void TVEVDiskDatabaseStorage::DropView(std::u16string_view viewName, bool cascade) {
  WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueDropViewLock,
                 [&](TVEVTableListFile& tl) { tl.DropView(viewName, cascade); });
}

std::unique_ptr<TVEVViewDef> TVEVDiskDatabaseStorage::FindView(std::u16string_view viewName) {
  return WithTablesList(TVEVCatalogueAccess::ReadExclusive, err::CatalogueFindViewLock,
                        [&](TVEVTableListFile& tl) { return tl.FindView(viewName); });
}

TVEVTableListItem TVEVDiskDatabaseStorage::CreateTableEntry(std::u16string_view name,
                                                            std::u16string_view comment,
                                                            const TVEVTableState& state) {
  return WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueChangeLock,
                        [&](TVEVTableListFile& tl) {
                          TVEVTableListItem item;
                          // The item gets its new ID and the current time under the exclusive
                          // lock, and is returned only once the change has committed.
                          item.TableID = tl.GetNewTableID();
                          item.CreationDate = VEVNow();
                          tl.CreateTable(item, state, comment, name);
                          return item;
                        });
}

void TVEVDiskDatabaseStorage::DeleteTableEntry(std::u16string_view name, bool cascadeViews) {
  WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueChangeLock, [&](TVEVTableListFile& tl) {
    const uint32_t crc = NameChecksum(name);
    TVEVTableListItem item;
    // A missing table raises before anything is removed. Views on the table go first, with the
    // cascade flag passed on, and then the table itself.
    if (!tl.GetTableItemIfExists(crc, name, item))
      throw EVEVException(err::CatalogueTableMissing, {Utf16ToUtf8(name)});
    tl.DeleteViewsByTable(name, cascadeViews);
    tl.DeleteTable(crc, name);
  });
}

void TVEVDiskDatabaseStorage::RenameTableEntry(std::u16string_view oldName,
                                               std::u16string_view newName) {
  WithTablesList(TVEVCatalogueAccess::Change, err::CatalogueChangeLock, [&](TVEVTableListFile& tl) {
    // A change of letter case alone keeps the name.
    if (!SameName(oldName, newName) && tl.TableExists(newName))
      throw EVEVException(err::CatalogueTableNameInUse, {Utf16ToUtf8(newName)});
    tl.RenameTable(oldName, newName);
  });
}

namespace {
// The accessors below take neither the reserved tables-list lock nor a write unit, unlike the
// WithTablesList callers; they only refuse a storage that has no list.
TVEVTableListFile& OpenList(const std::unique_ptr<TVEVTableListFile>& list) {
  if (!list) throw EVEVException(err::CatalogueClosed);
  return *list;
}
}  // namespace

bool TVEVDiskDatabaseStorage::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                                   TVEVTableListItem& item) {
  return OpenList(FTableListFile).GetTableItemIfExists(crc, name, item);
}

bool TVEVDiskDatabaseStorage::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                                   TVEVTableListItem& item,
                                                   std::u16string& comment) {
  return OpenList(FTableListFile).GetTableItemIfExists(crc, name, item, comment);
}

bool TVEVDiskDatabaseStorage::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                                   TVEVTableListItem& item, int32_t& index) {
  return OpenList(FTableListFile).GetTableItemIfExists(crc, name, item, index);
}

void TVEVDiskDatabaseStorage::UpdateTableItem(int32_t index, const TVEVTableListItem& item,
                                              std::u16string_view comment) {
  OpenList(FTableListFile).UpdateTableItem(index, item, comment);
}

TVEVTableState TVEVDiskDatabaseStorage::LoadTableState(const TVEVTableListItem& item) {
  return OpenList(FTableListFile).LoadTableState(item);
}

void TVEVDiskDatabaseStorage::SaveTableState(const TVEVTableListItem& item,
                                             const TVEVTableState& state) {
  OpenList(FTableListFile).SaveTableState(item, state);
}

TVEVReservedLock TVEVDiskDatabaseStorage::InternalLockTableList(TVEVLockMode mode) {
  if (!FPageManager) throw EVEVException(err::CatalogueClosed);
  // The TryLock result is returned as is. A refused lock comes back empty for the caller to test,
  // as WithTablesList does with !lock.
  return FPageManager->TryLockTablesList(mode);
}

}  // namespace vev
