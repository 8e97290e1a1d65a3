#include "engine/disk_database_data.h"

#include <algorithm>
#include <utility>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "platform/text.h"

namespace vev {

namespace {

constexpr int32_t kMaxSessions = 1000000;

}  // namespace

TVEVDiskDatabaseData::TVEVDiskDatabaseData(TVEVFileSystem* fileSystem) : FStorage(fileSystem) {}

TVEVDiskDatabaseData::~TVEVDiskDatabaseData() {
  BestEffort("a destructor cannot report a failed close", [&] {
    FreeAllTableData();
    FStorage.CloseDatabase();
  });
}

void TVEVDiskDatabaseData::SetNames(const TVEVDiskOpenParams& params) {
  FDatabaseName = params.DatabaseFileName;
  FDatabaseNameUnicode = params.DatabaseFileNameUnicode.empty()
                             ? AnsiToUtf16(params.DatabaseFileName)
                             : params.DatabaseFileNameUnicode;
  FLockParams = params.LockParams;
}

void TVEVDiskDatabaseData::CreateDatabase(TVEVDiskSession& session) {
  std::unique_lock lock(FThreadSync);
  // A database in use refuses the creation and keeps its names.
  if (!FStorage.IsOpen()) SetNames(session.Params());
  FStorage.CreateDatabase(session.Params());
}

void TVEVDiskDatabaseData::ConnectSession(TVEVDatabaseSession* session) {
  auto* disk = dynamic_cast<TVEVDiskSession*>(session);
  if (!disk) throw EVEVException(err::NilPointer);
  // One write lock over the whole join: a disconnect cannot close the file between our look at
  // it and our entry in the list, and no other session can take the identifier chosen here.
  std::unique_lock lock(FThreadSync);
  if (std::find(FSessionList.begin(), FSessionList.end(), session) != FSessionList.end()) return;
  const bool opening = FSessionList.empty() && !FStorage.IsOpen();
  if (opening) {
    SetNames(disk->Params());
    FStorage.OpenDatabase(disk->FParams);
  }
  // A database this call opened is closed again when the session cannot join.
  TVEVRollback closeOpened([&] {
    if (opening) FStorage.CloseDatabase();
  });
  if (static_cast<int32_t>(FSessionList.size()) > kMaxSessions - 1)
    throw EVEVException(err::DiskDatabaseConnectTooMany, {kMaxSessions});
  const int32_t id = SmallestFreeSessionIDLocked();
  if (id > kMaxSessions) throw EVEVException(err::DiskDatabaseSessionIDsExhausted, {kMaxSessions});
  disk->FSessionID = id;
  const TVEVOptions& options = FStorage.Options();
  disk->FParams.Options.MaxSessionCount = options.MaxSessionCount;
  disk->FParams.Options.PageSize = options.PageSize;
  disk->FParams.Options.ExtentPageCount = options.ExtentPageCount;
  disk->FParams.CryptoParams = FStorage.CryptoParams();
  FSessionList.push_back(session);
  closeOpened.Commit();
}

void TVEVDiskDatabaseData::DisconnectSession(TVEVDatabaseSession* session) {
  std::unique_lock lock(FThreadSync);
  std::erase(FSessionList, session);
  if (!FSessionList.empty()) return;
  // The last session is gone; a connect waiting for the lock finds the file closed and opens it
  // again. Table data objects go before the file they read, told not to lock this object.
  DestroyTableData(std::exchange(FTableDataList, {}));
  FStorage.CloseDatabase();
}

TVEVTableDataBase* TVEVDiskDatabaseData::CreateTableData(TVEVCursor* /*cursor*/,
                                                         std::u16string_view /*tableName*/) {
  throw EVEVException(err::DiskDatabaseTableDataUnsupported);
}

void TVEVDiskDatabaseData::GetTablesList(TVEVDatabaseSession* /*session*/,
                                         std::vector<std::u16string>& list) {
  FStorage.GetTablesList(list);
}

bool TVEVDiskDatabaseData::TableExists(TVEVDatabaseSession* /*session*/,
                                       std::u16string_view tableName) {
  return FStorage.TableExists(tableName);
}

}  // namespace vev
