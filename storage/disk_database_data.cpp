#include "storage/disk_database_data.h"

#include <algorithm>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/types/view_defs.h"
#include "platform/text.h"
#include "storage/page.h"

namespace vev {

namespace {

constexpr int32_t kMaxSessions = 1000000;

}  // namespace

TVEVDiskDatabaseData::TVEVDiskDatabaseData(TVEVFileSystem* fileSystem) : LFileSystem(fileSystem) {}

TVEVDiskDatabaseData::~TVEVDiskDatabaseData() {
  try {
    FreeAllTableData();
    CloseDatabase();
  } catch (...) {
    // A destructor never throws.
  }
  WipeCryptoInfo(FCryptoParams);
}

void TVEVDiskDatabaseData::CheckClosed() const {
  if (FPageManager) throw EVEVException(10499, "Error - database file is not closed");
}

void TVEVDiskDatabaseData::SetFileParams(const TVEVDiskSession& session) {
  FFileName = session.FDatabaseFileName;
  FFileNameUnicode = session.FDatabaseFileNameUnicode;
  FLockParams = session.FLockParams;
  FCryptoParams = session.FCryptoParams;
  FDatabaseName = session.FDatabaseFileName;
  FDatabaseNameUnicode = session.FDatabaseFileNameUnicode.empty()
                             ? AnsiToUtf16(session.FDatabaseFileName)
                             : session.FDatabaseFileNameUnicode;
}

std::unique_ptr<TVEVDiskPageManager> TVEVDiskDatabaseData::NewPageManager(
    const TVEVLockParams& lockParams) const {
  return std::make_unique<TVEVDiskPageManager>(lockParams, LFileSystem);
}

void TVEVDiskDatabaseData::CreateDatabase(TVEVDiskSession& session) {
  std::unique_lock lock(FThreadSync);
  if (FPageManager)
    throw EVEVException(10461, "Error - database file %s is in use.",
                        {AnsiToUtf8(FFileName) + Utf16ToUtf8(FFileNameUnicode)});
  SetFileParams(session);
  auto pageManager = NewPageManager(session.FLockParams);
  pageManager->SetCryptoInfo(session.FCryptoParams);
  pageManager->CreateAndOpenDatabase({.AnsiName = session.FDatabaseFileName,
                                      .UnicodeName = session.FDatabaseFileNameUnicode,
                                      .ExtentPageCount = session.FOptions.ExtentPageCount,
                                      .PageSize = session.FOptions.PageSize,
                                      .MaxSessionCount = session.FOptions.MaxSessionCount});
  try {
    CreateSystemStructures(*pageManager);
    pageManager->FlushFileBuffers();
    FreeSystemStructures();
    pageManager->CloseDatabase();
  } catch (...) {
    // A half-made database is worse than none.
    FreeSystemStructures();
    try {
      pageManager->CloseDatabase();
    } catch (...) {
    }
    try {
      pageManager->DeleteDatabaseFile();
    } catch (...) {
    }
    throw;
  }
}

void TVEVDiskDatabaseData::OpenDatabase(TVEVDiskSession& session) {
  if (FPageManager)
    throw EVEVException(10498, "Error - database file %s is in use.",
                        {AnsiToUtf8(FFileName) + Utf16ToUtf8(FFileNameUnicode)});
  SetFileParams(session);
  auto pageManager = NewPageManager(session.FLockParams);
  pageManager->SetCryptoInfo(session.FCryptoParams);
  session.FReadOnly = pageManager->OpenDatabase(
                          {.AnsiName = session.FDatabaseFileName,
                           .UnicodeName = session.FDatabaseFileNameUnicode,
                           .Share = session.FExclusive ? smExclusive : smShared,
                           .Access = session.FReadOnly ? amReadOnly : amReadWrite}) == amReadOnly;
  FCryptoParams = pageManager->CryptoInfo();
  if (FCryptoParams.CryptoAlgorithm == craNone) FCryptoParams.CryptoMode = 0;
  try {
    LoadSystemStructures(*pageManager);
  } catch (...) {
    FreeSystemStructures();
    throw;  // the page manager closes as it is freed
  }
  const TVEVDBHeader& header = pageManager->DBHeader();
  FOptions.MaxSessionCount = header.MaxSessionCount;
  FOptions.PageSize = header.PageSize;
  FOptions.ExtentPageCount = header.ExtentPageCount;
  FOptions.RandomSearchRetryCount = session.FOptions.RandomSearchRetryCount;
  FPageManager = std::move(pageManager);
}

void TVEVDiskDatabaseData::CloseDatabase() {
  if (!FPageManager) return;
  FreeSystemStructures();
  std::unique_ptr<TVEVDiskPageManager> pageManager = std::move(FPageManager);
  pageManager->CloseDatabase();
}

void TVEVDiskDatabaseData::ConnectSession(TVEVDatabaseSession* session) {
  auto* disk = dynamic_cast<TVEVDiskSession*>(session);
  if (!disk) throw EVEVException(11867, "Nil pointer occured");
  bool opened = false;
  {
    std::unique_lock lock(FThreadSync);
    if (FSessionList.empty() && !FPageManager) {
      OpenDatabase(*disk);
      opened = true;
    }
  }
  try {
    if (SessionsCount() > kMaxSessions - 1)
      throw EVEVException(10843,
                          "Cannot connect session, maximum number of connections exceeded. "
                          "MaxSessionCount = %d",
                          {kMaxSessions});
    const int32_t id = GetNewSessionID();
    if (id > kMaxSessions)
      throw EVEVException(11334,
                          "Cannot connect session, maximum number of connections exceeded. "
                          "MaxSessionCount = %d",
                          {kMaxSessions});
    disk->FSessionID = id;
    disk->FOptions.MaxSessionCount = FOptions.MaxSessionCount;
    disk->FOptions.PageSize = FOptions.PageSize;
    disk->FOptions.ExtentPageCount = FOptions.ExtentPageCount;
    disk->FCryptoParams = FCryptoParams;
    TVEVDatabaseData::ConnectSession(session);
  } catch (...) {
    if (opened) {
      std::unique_lock lock(FThreadSync);
      try {
        CloseDatabase();
      } catch (...) {
      }
    }
    throw;
  }
}

void TVEVDiskDatabaseData::DisconnectSession(TVEVDatabaseSession* session) {
  TVEVDatabaseData::DisconnectSession(session);
  if (SessionsCount() > 0) return;
  FreeAllTableData();
  std::unique_lock lock(FThreadSync);
  if (FSessionList.empty()) CloseDatabase();
}

TVEVTableDataBase* TVEVDiskDatabaseData::CreateTableData(TVEVCursor* /*cursor*/,
                                                         std::u16string_view /*tableName*/) {
  throw EVEVException(10711, "Error - operation is not supported");
}

void TVEVDiskDatabaseData::FlushFileBuffers() {
  std::shared_lock lock(FThreadSync);
  if (FPageManager) FPageManager->FlushFileBuffers();
}

template <typename T, typename F>
T TVEVDiskDatabaseData::WithPageManager(T onFailure, F&& query) {
  {
    std::shared_lock lock(FThreadSync);
    if (FPageManager) return query(*FPageManager);
  }
  auto temporary = NewPageManager(FLockParams);
  temporary->SetCryptoInfo(FCryptoParams);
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

double TVEVDiskDatabaseData::GetFormatVersion() {
  return WithPageManager<double>(0.0, [](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    return pm.DBHeader().Version;
  });
}

int32_t TVEVDiskDatabaseData::GetTotalPageCount() {
  return WithPageManager<int32_t>(0,
                                  [](TVEVDiskPageManager& pm) { return pm.GetTotalPageCount(); });
}

int32_t TVEVDiskDatabaseData::GetFreePageCount() {
  return WithPageManager<int32_t>(0, [](TVEVDiskPageManager& pm) { return pm.GetFreePageCount(); });
}

bool TVEVDiskDatabaseData::IsDatabaseEncrypted() {
  return WithPageManager<bool>(false, [](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    return pm.DBHeader().CryptoHeader.IsEncrypted();
  });
}

bool TVEVDiskDatabaseData::IsDatabaseEncryptedByPassword() {
  return WithPageManager<bool>(false, [](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    return pm.DBHeader().CryptoHeader.IsEncryptedByPassword();
  });
}

bool TVEVDiskDatabaseData::IsCryptoParamsValid() {
  const TVEVCryptoInfo params = FCryptoParams;
  return WithPageManager<bool>(true, [&params](TVEVDiskPageManager& pm) {
    pm.ReadDBHeader();
    const TVEVCryptoHeader& header = pm.DBHeader().CryptoHeader;
    return !header.IsEncrypted() || CheckCryptoHeader(header, params);
  });
}

void TVEVDiskDatabaseData::MakeExeDatabase(std::string_view exeFileName,
                                           std::string_view outputName) {
  TVEVDatabaseFile output(LFileSystem), exe(LFileSystem), database(LFileSystem);
  {
    // Read both sources before the output is created: it may replace one of them.
    exe.OpenFile(exeFileName, u"", {.Share = smShared, .Access = amReadOnly});
    database.OpenFile(FFileName, FFileNameUnicode, {.Share = smShared, .Access = amReadOnly});
  }
  auto readAll = [](TVEVDatabaseFile& file) {
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()));
    file.ReadBuffer(bytes, err::FileScanReadFailed, 0);
    file.CloseFile();
    return bytes;
  };
  std::vector<uint8_t> exeBytes = readAll(exe);
  std::vector<uint8_t> databaseBytes = readAll(database);
  output.CreateAndOpenFile(outputName, u"");
  try {
    output.WriteBuffer(exeBytes, err::DatabaseFileWriteFailed, 0);
    output.WriteBuffer(databaseBytes, err::DatabaseFileWriteFailed,
                       static_cast<int64_t>(exeBytes.size()));
    output.FlushFileBuffers();
    output.CloseFile();
  } catch (...) {
    try {
      output.CloseFile();
    } catch (...) {
    }
    try {
      output.DeleteFile();
    } catch (...) {
    }
    throw;
  }
}

void TVEVDiskDatabaseData::RemoveDatabaseFromExe(std::string_view exeFileName) {
  std::shared_lock lock(FThreadSync);
  if (FPageManager)
    throw EVEVException(11832, "Error - database file %s is in use.",
                        {AnsiToUtf8(FFileName) + Utf16ToUtf8(FFileNameUnicode)});
  NewPageManager(FLockParams)->RemoveDatabaseFromExe(exeFileName, u"");
}

bool TVEVDiskDatabaseData::IsVozozerozDatabaseFile() {
  {
    std::shared_lock lock(FThreadSync);
    if (FPageManager) return true;
  }
  TVEVFileSystem& fs = LFileSystem ? *LFileSystem : TVEVFileSystem::Default();
  if (!fs.Exists(TVEVDatabaseFile::OSFileName(FFileName, FFileNameUnicode))) return false;
  return NewPageManager(FLockParams)->IsVozozerozDatabaseFile(FFileName, FFileNameUnicode);
}

// ---------------------------------------------------------------------------------------------
// System structures

void TVEVDiskDatabaseData::CreateSystemStructures(TVEVDiskPageManager& pageManager) {
  FSystemDir = std::make_unique<TVEVSystemDirectory>(&pageManager);
  FActiveSessionsFile = std::make_unique<TVEVActiveSessionFile>(&pageManager);
  FTableListFile = std::make_unique<TVEVTableListFile>(&pageManager);
  FSystemDir->CreateDirectory();
  FSystemDir->CreateFile(dbftActiveSessionsList, FActiveSessionsFile->CreateActiveSessionFile(
                                                     pageManager.DBHeader().MaxSessionCount));
  FSystemDir->CreateFile(dbftTablesList, FTableListFile->CreateFile());
  if (pageManager.DBHeader().HasStoredFunctionHeader()) {
    TVEVInternalDBFile storedFunctions(&pageManager, nullptr,
                                       {.PageTypeID = kPageTypeStoredFunctions});
    storedFunctions.CreateFile(0, -1, 0, dbstData);
    FStoredFunctionFilePageNo = storedFunctions.StartPageNo();
    FSystemDir->CreateFile(dbftStoredFunctionManager, FStoredFunctionFilePageNo);
  }
  FSystemDir->SaveDirectory();
}

void TVEVDiskDatabaseData::LoadSystemStructures(TVEVDiskPageManager& pageManager) {
  FSystemDir = std::make_unique<TVEVSystemDirectory>(&pageManager);
  FSystemDir->LoadDirectory();
  FActiveSessionsFile = std::make_unique<TVEVActiveSessionFile>(&pageManager);
  FActiveSessionsFile->OpenActiveSessionFile(
      FSystemDir->GetFileFirstPageNo(dbftActiveSessionsList));
  FTableListFile = std::make_unique<TVEVTableListFile>(&pageManager);
  FTableListFile->OpenFile(FSystemDir->GetFileFirstPageNo(dbftTablesList));
  FStoredFunctionFilePageNo = pageManager.DBHeader().HasStoredFunctionHeader()
                                  ? FSystemDir->GetFileFirstPageNo(dbftStoredFunctionManager)
                                  : kNoPage;
}

void TVEVDiskDatabaseData::FreeSystemStructures() {
  FTableListFile.reset();
  FActiveSessionsFile.reset();
  FSystemDir.reset();
  FStoredFunctionFilePageNo = kNoPage;
}

// ---------------------------------------------------------------------------------------------
// Catalogue

template <typename F>
auto TVEVDiskDatabaseData::WithTablesList(bool exclusive, int lockCode, bool save, F&& work) {
  TVEVDiskPageManager* pageManager = FPageManager.get();
  if (!pageManager || !FTableListFile)
    throw EVEVException(kCatalogueClosedError, "Database is not opened");
  TVEVReservedLock lock =
      pageManager->TryLockTablesList(exclusive ? TVEVLockMode::Exclusive : TVEVLockMode::Shared);
  if (!lock)
    throw EVEVException(lockCode, "Error locking Tables in database '%s'",
                        {pageManager->GetDatabaseFileName()});
  TVEVTableListFile& list = *FTableListFile;
  try {
    list.Load();
    if constexpr (std::is_void_v<decltype(work(list))>) {
      work(list);
      if (save) list.Save();
    } else {
      auto result = work(list);
      if (save) list.Save();
      return result;
    }
  } catch (...) {
    // The list in memory may hold a change the file does not: read it again next time.
    list.MarkNotLoaded();
    throw;
  }
}

void TVEVDiskDatabaseData::GetTablesList(TVEVDatabaseSession* /*session*/,
                                         std::vector<std::u16string>& list) {
  WithTablesList(false, 11798, false, [&](TVEVTableListFile& tl) { tl.GetTablesList(list); });
}

std::vector<TVEVTableInfo> TVEVDiskDatabaseData::GetTablesInfo(bool sortByTableName) {
  return WithTablesList(false, 11927, false,
                        [&](TVEVTableListFile& tl) { return tl.GetTablesInfo(sortByTableName); });
}

TVEVTableState TVEVDiskDatabaseData::GetTableState(std::u16string_view tableName) {
  return WithTablesList(false, 11929, false, [&](TVEVTableListFile& tl) {
    TVEVTableListItem item;
    if (!tl.GetTableItemIfExists(NameChecksum(tableName), tableName, item)) return TVEVTableState{};
    return tl.LoadTableState(item);
  });
}

bool TVEVDiskDatabaseData::TableExists(TVEVDatabaseSession* /*session*/,
                                       std::u16string_view tableName) {
  return WithTablesList(false, 10614, false,
                        [&](TVEVTableListFile& tl) { return tl.TableExists(tableName); });
}

std::u16string TVEVDiskDatabaseData::GetTableComment(std::u16string_view tableName) {
  return WithTablesList(false, 11965, false,
                        [&](TVEVTableListFile& tl) { return tl.GetTableComment(tableName); });
}

void TVEVDiskDatabaseData::SetTableComment(std::u16string_view tableName,
                                           std::u16string_view comment) {
  WithTablesList(true, 11967, true,
                 [&](TVEVTableListFile& tl) { tl.SetTableComment(tableName, comment); });
}

void TVEVDiskDatabaseData::CreateView(const TVEVViewDef& view) {
  WithTablesList(true, 12567, true, [&](TVEVTableListFile& tl) { tl.CreateView(view); });
}

void TVEVDiskDatabaseData::DropView(std::u16string_view viewName, bool cascade) {
  WithTablesList(true, 12581, true, [&](TVEVTableListFile& tl) { tl.DropView(viewName, cascade); });
}

std::unique_ptr<TVEVViewDef> TVEVDiskDatabaseData::FindView(std::u16string_view viewName) {
  return WithTablesList(true, 12572, false,
                        [&](TVEVTableListFile& tl) { return tl.FindView(viewName); });
}

TVEVTableListItem TVEVDiskDatabaseData::CreateTableEntry(std::u16string_view name,
                                                         std::u16string_view comment,
                                                         const TVEVTableState& state) {
  return WithTablesList(true, kTableListChangeLockError, true, [&](TVEVTableListFile& tl) {
    TVEVTableListItem item;
    item.TableID = tl.GetNewTableID();
    item.CreationDate = VEVNow();
    tl.CreateTable(item, state, comment, name);
    return item;
  });
}

void TVEVDiskDatabaseData::DeleteTableEntry(std::u16string_view name, bool cascadeViews) {
  WithTablesList(true, kTableListChangeLockError, true, [&](TVEVTableListFile& tl) {
    const uint32_t crc = NameChecksum(name);
    TVEVTableListItem item;
    if (!tl.GetTableItemIfExists(crc, name, item))
      throw EVEVException(40003, "Table '%s' does not exist", {Utf16ToUtf8(name)});
    tl.DeleteViewsByTable(name, cascadeViews);
    tl.DeleteTable(crc, name);
  });
}

void TVEVDiskDatabaseData::RenameTableEntry(std::u16string_view oldName,
                                            std::u16string_view newName) {
  WithTablesList(true, kTableListChangeLockError, true, [&](TVEVTableListFile& tl) {
    // A change of letter case alone keeps the name.
    if (!SameName(oldName, newName) && tl.TableExists(newName))
      throw EVEVException(kTableNameInUseError, "Table '%s' already exists",
                          {Utf16ToUtf8(newName)});
    tl.RenameTable(oldName, newName);
  });
}

namespace {
TVEVTableListFile& OpenList(const std::unique_ptr<TVEVTableListFile>& list) {
  if (!list) throw EVEVException(kCatalogueClosedError, "Database is not opened");
  return *list;
}
}  // namespace

bool TVEVDiskDatabaseData::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                                TVEVTableListItem& item) {
  return OpenList(FTableListFile).GetTableItemIfExists(crc, name, item);
}

bool TVEVDiskDatabaseData::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                                TVEVTableListItem& item, std::u16string& comment) {
  return OpenList(FTableListFile).GetTableItemIfExists(crc, name, item, comment);
}

bool TVEVDiskDatabaseData::GetTableItemIfExists(uint32_t crc, std::u16string_view name,
                                                TVEVTableListItem& item, int32_t& index) {
  return OpenList(FTableListFile).GetTableItemIfExists(crc, name, item, index);
}

void TVEVDiskDatabaseData::UpdateTableItem(int32_t index, const TVEVTableListItem& item,
                                           std::u16string_view comment) {
  OpenList(FTableListFile).UpdateTableItem(index, item, comment);
}

TVEVTableState TVEVDiskDatabaseData::LoadTableState(const TVEVTableListItem& item) {
  return OpenList(FTableListFile).LoadTableState(item);
}

void TVEVDiskDatabaseData::SaveTableState(const TVEVTableListItem& item,
                                          const TVEVTableState& state) {
  OpenList(FTableListFile).SaveTableState(item, state);
}

TVEVReservedLock TVEVDiskDatabaseData::InternalLockTableList(TVEVLockMode mode) {
  if (!FPageManager) throw EVEVException(kCatalogueClosedError, "Database is not opened");
  return FPageManager->TryLockTablesList(mode);
}

}  // namespace vev
