#include "engine/disk_database_data.h"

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
  bool opened = false;
  {
    std::unique_lock lock(FThreadSync);
    if (FSessionList.empty() && !FStorage.IsOpen()) {
      SetNames(disk->Params());
      FStorage.OpenDatabase(disk->FParams);
      opened = true;
    }
  }
  // A database this call opened is closed again when the session cannot join.
  TVEVRollback closeOpened([&] {
    if (!opened) return;
    std::unique_lock lock(FThreadSync);
    FStorage.CloseDatabase();
  });
  if (SessionsCount() > kMaxSessions - 1)
    throw EVEVException(err::DiskDatabaseConnectTooMany, {kMaxSessions});
  const int32_t id = GetNewSessionID();
  if (id > kMaxSessions) throw EVEVException(err::DiskDatabaseSessionIDsExhausted, {kMaxSessions});
  disk->FSessionID = id;
  const TVEVOptions& options = FStorage.Options();
  disk->FParams.Options.MaxSessionCount = options.MaxSessionCount;
  disk->FParams.Options.PageSize = options.PageSize;
  disk->FParams.Options.ExtentPageCount = options.ExtentPageCount;
  disk->FParams.CryptoParams = FStorage.CryptoParams();
  TVEVDatabaseData::ConnectSession(session);
  closeOpened.Commit();
}

void TVEVDiskDatabaseData::DisconnectSession(TVEVDatabaseSession* session) {
  TVEVDatabaseData::DisconnectSession(session);
  if (SessionsCount() > 0) return;
  FreeAllTableData();
  std::unique_lock lock(FThreadSync);
  if (FSessionList.empty()) FStorage.CloseDatabase();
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
