/*
 * Implements the database component: one connection from a session to one database, either owned
 * or borrowed from another component with HandleShared. Setters of names, file, session and memory
 * mode disconnect first. Open runs DoConnect once and then only counts uses, while Close runs
 * DoDisconnect, which closes the listed datasets and resets the count. Datasets register through
 * AddDataSet and RemoveDataset, and the registered session is told of connects and disconnects.
 * File operations such as backup, restore, delete and rename need the component disconnected and
 * work on the database file by name.
 */
#include "dataset/database.h"

#include <algorithm>
#include <cstdio>

#include "dataset/dataset.h"
#include "dataset/session.h"
#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"
#include "engine/session.h"
#include "framework/db.h"
#include "platform/os.h"
#include "platform/text.h"

namespace vev {
namespace {

constexpr const char* kOpenDatabase = "Cannot perform this operation on an open database";

std::string FlagText(bool value) { return value ? "True" : "False"; }

// Clamps a value read into an editor's field.
template <typename T>
T Clamp(int64_t value, int64_t lo, int64_t hi) {
  // The value is clamped as a 64-bit integer before the narrowing cast, so a negative or huge
  // input lands on a bound instead of wrapping; for example SetPageSize(100000) stores 65535 and
  // SetMaxSessionCount(0) stores 1.
  return static_cast<T>(std::clamp(value, lo, hi));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVEVOptionsEditor

void TVEVOptionsEditor::SetMaxSessionCount(int64_t value) {
  FOptions.MaxSessionCount = Clamp<uint32_t>(value, 1, 2);
}
void TVEVOptionsEditor::SetPageSize(int64_t value) {
  FOptions.PageSize = Clamp<uint32_t>(value, 128, 65535);
}
void TVEVOptionsEditor::SetExtentPageCount(int64_t value) {
  FOptions.ExtentPageCount = Clamp<uint16_t>(value, 4, 256);
}
void TVEVOptionsEditor::SetRandomSearchRetryCount(int64_t value) {
  FOptions.RandomSearchRetryCount = Clamp<uint32_t>(value, 1, 100);
}

// ---------------------------------------------------------------------------------------------
// TVEVDatabase

TVEVDatabase::TVEVDatabase(TComponent* owner) : TComponent(owner) {
  // Owned by a session, the component joins that session; otherwise it joins the default session.
  // Either way it starts registered and named after it.
  auto* ownerSession = dynamic_cast<TVEVSession*>(owner);
  TVEVSession& session = ownerSession ? *ownerSession : Sessions().DefaultSession();
  FSessionName = session.SessionName();
  SetSessionTo(&session);
  // The default database name is built from random values and the current thread id, so unnamed
  // components get distinct names without the caller choosing one.
  const uint32_t r1 = RandomBelow(0x7FFFFFFF);
  const uint32_t r2 = RandomBelow(0x7FFFFFFF);
  const uint32_t tick = GetTickCount();
  FDatabaseName = "VozozerozDB_" + std::to_string(r1 ^ tick ^ r2 ^ tick) + "_" +
                  std::to_string(CurrentThreadId());
}

TVEVDatabase::~TVEVDatabase() {
  // Each dataset is popped before DatabaseFreed is called, so the loop shrinks the list even if
  // the dataset calls back into RemoveDataset, which then finds nothing to erase.
  BestEffort("a destructor cannot report a failed disconnect", [&] { Close(); });
  // Datasets still listed forget us.
  while (!FDataSets.empty()) {
    TVEVDataSet* ds = FDataSets.back();
    FDataSets.pop_back();
    ds->DatabaseFreed(this);
  }
  SetSessionTo(nullptr);
}

void TVEVDatabase::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // Only the removal of the session this component is registered with matters; other components'
  // notifications pass through.
  if (operation == TOperation::opRemove && component == FSession) SessionFreed();
}

void TVEVDatabase::SessionFreed() {
  BestEffort("the session is gone; the component is left disconnected either way",
             [&] { Close(); });
  // The name of the default session is kept, while a non-default session's name is cleared along
  // with the pointer.
  if (FSession && !FSession->IsDefault()) FSessionName.clear();
  FSession = nullptr;
}

void TVEVDatabase::SetSessionTo(TVEVSession* session) {
  // Assigning the same session is a no-op, so the component is never added twice to a session's
  // list. A change first unregisters from the old session.
  if (FSession == session) return;
  if (FSession) FSession->RemoveDatabase(this);
  FSession = session;
  if (FSession) FSession->AddDatabase(this);
}

int32_t TVEVDatabase::RefCount() const {
  std::lock_guard<std::mutex> lock(FRefLock);
  return FRefCount;
}

bool TVEVDatabase::ReleaseUse() {
  std::lock_guard<std::mutex> lock(FRefLock);
  // The count never goes below 0: from 1 it becomes 0 and returns true; already at 0 it stays 0
  // and still returns true.
  if (FRefCount > 0) --FRefCount;
  return FRefCount == 0;
}

void TVEVDatabase::CheckNotConnected(const char* suffix) const {
  // The suffix is appended to the shared message, so " 4" yields the open-database text followed
  // by " 4".
  if (Connected()) DatabaseError(std::string(kOpenDatabase) + suffix, this);
}

void TVEVDatabase::SetDatabaseName(const std::string& name) {
  if (name == FDatabaseName) return;
  // With SkipDatabaseNameCheck the name is stored even while connected. Otherwise the component is
  // closed first, and while loading the name is stored without validation.
  if (!SkipDatabaseNameCheck) {
    if (Connected()) Close();
    if (!HasState(csLoading)) {
      CheckNotConnected(" 4");
      ValidateName(name);
    }
  }
  FDatabaseName = name;
}

void TVEVDatabase::ValidateName(const std::string& name) {
  // An empty name, a component without a session, or a skipped check is never validated.
  if (SkipDatabaseNameCheck || name.empty() || !FSession) return;
  for (int i = 0; i < FSession->DatabaseCount(); ++i) {
    TVEVDatabase* other = FSession->GetDatabase(i);
    // A clash needs a different component of the same session with equal Temporary and InMemory
    // flags and a name that SameName matches in UTF-16. Two HandleShared components may share a
    // name, and a component with no uses does not count.
    if (other == this || other->FTemporary != FTemporary || other->FInMemory != FInMemory) {
      continue;
    }
    if (!SameName(Utf8ToUtf16(other->FDatabaseName), Utf8ToUtf16(name))) continue;
    if (HandleShared && other->HandleShared) continue;
    if (other->RefCount() <= 0) continue;
    // The error text carries the other component's flags, use count and both object addresses to
    // tell the components apart.
    char self[32], theirs[32];
    std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
    std::snprintf(theirs, sizeof theirs, "%p", static_cast<const void*>(other));
    DatabaseError(std::string(kOpenDatabase) + " 3" +
                      "\r\nTemporary = " + FlagText(other->FTemporary) +
                      "\r\nRefCount = " + std::to_string(other->RefCount()) + "\r\nName = " + name +
                      "\r\nDatabase = " + theirs + "\r\nSelf = " + self,
                  this);
  }
}

std::string TVEVDatabase::DatabaseFileName() const {
  // The wide form wins when it is set; the ANSI form is converted only when the wide form is
  // empty.
  return FDatabaseFileNameUnicode.empty() ? AnsiToUtf8(FDatabaseFileNameAnsi)
                                          : Utf16ToUtf8(FDatabaseFileNameUnicode);
}

void TVEVDatabase::SetDatabaseFileName(const std::string& fileName) {
  SetDatabaseFileNameUnicode(Utf8ToUtf16(fileName));
}

void TVEVDatabase::SetDatabaseFileNameAnsi(const std::string& ansi) {
  // Both setters clear the other form, so the one just set is the one DatabaseFileName reads. A
  // real change disconnects, except while loading.
  if (!HasState(csLoading) && ansi != FDatabaseFileNameAnsi) Close();
  FDatabaseFileNameAnsi = ansi;
  FDatabaseFileNameUnicode.clear();
}

void TVEVDatabase::SetDatabaseFileNameUnicode(const std::u16string& wide) {
  if (!HasState(csLoading) && wide != FDatabaseFileNameUnicode) Close();
  FDatabaseFileNameUnicode = wide;
  FDatabaseFileNameAnsi.clear();
}

void TVEVDatabase::SetSessionName(const std::string& name) {
  if (name == FSessionName) return;
  if (Connected()) Close();
  FSessionName = name;
  // While loading only the name is stored; binding happens later or on connect.
  if (!HasState(csLoading)) BindToSession(false);
}

void TVEVDatabase::BindToSession(bool connecting) {
  // When connecting, GetSessionByName is used for an unknown name; otherwise FindSession may
  // return nothing and the component stays bound where it was.
  TVEVSession* session = connecting ? &Sessions().GetSessionByName(FSessionName)
                                    : Sessions().FindSession(FSessionName);
  if (!session || session == FSession) return;
  SetSessionTo(session);
  // A name that clashes in the new session is dropped.
  TVEVRollback dropName([&] { FDatabaseName.clear(); });
  ValidateName(FDatabaseName);
  dropName.Commit();
}

void TVEVDatabase::SetInMemory(bool value) {
  if (value == FInMemory) return;
  Close();
  FInMemory = value;
}

void TVEVDatabase::SetConnected(bool value) {
  // Ignored while loading; the stored value does not connect or disconnect then.
  if (HasState(csLoading)) return;
  if (value) {
    Open();
  } else {
    Close();
  }
}

void TVEVDatabase::SetKeepConnection(bool value) {
  FKeepConnection = value;
  // Turning KeepConnection off disconnects at once only when no use is outstanding.
  if (!value && Connected() && RefCount() == 0) Close();
}

// Disconnected, the reported format version is 6.0.
double TVEVDatabase::FormatVersion() const { return FHandle ? FHandle->GetFormatVersion() : 6.0; }

void TVEVDatabase::Open() {
  // Only the first Open connects. Each successful Open, including on an already connected
  // component, adds one use that ReleaseUse gives back.
  if (!FHandle) DoConnect();
  if (!FHandle) return;  // a failure dropped while the owning form is being created
  std::lock_guard<std::mutex> lock(FRefLock);
  ++FRefCount;
}

void TVEVDatabase::Close() {
  // FDisconnecting stops a Close reached from inside DoDisconnect, for instance from a dataset
  // being closed, from starting a second disconnect.
  if (FHandle && !FDisconnecting) DoDisconnect();
}

TVEVSessionParams TVEVDatabase::TargetParams() const {
  TVEVSessionParams params;
  params.InMemory = FInMemory;
  params.DatabaseName = FDatabaseName;
  if (FInMemory || FTemporary) {
    params.DatabaseFileName = FDatabaseName;
  } else {
    params.DatabaseFileName = FDatabaseFileNameAnsi;
    params.DatabaseFileNameUnicode = FDatabaseFileNameUnicode;
  }
  return params;
}

void TVEVDatabase::DoConnect() {
  if (BeforeConnect) BeforeConnect(*this);
  // A temporary database may have an empty name; any other needs one. BeforeConnect runs first and
  // can still set it.
  if (FDatabaseName.empty() && !FTemporary) DatabaseError("Database name missing", this);
  BindToSession(true);
  FSession->SetActive(true);

  // A shared handle is borrowed from another connected HandleShared component with the same flags
  // and name. The borrowed path takes no session lock and sends no dbeConnected notification.
  if (HandleShared) {
    for (int i = 0; i < FSession->DatabaseCount(); ++i) {
      TVEVDatabase* other = FSession->GetDatabase(i);
      if (other != this && other->HandleShared && other->FHandle &&
          other->FTemporary == FTemporary && other->FInMemory == FInMemory &&
          SameName(Utf8ToUtf16(other->FDatabaseName), Utf8ToUtf16(FDatabaseName))) {
        FHandle = other->FHandle;
        FAcquiredHandle = true;
        if (AfterConnect) AfterConnect(*this);
        return;
      }
    }
  }

  // The session lock is held from creating the engine session until it is connected; the creation
  // failure path unlocks before reporting.
  FSession->LockSession();
  std::unique_ptr<TVEVBaseSession> handle;
  try {
    handle = CreateLocalSession();
    if (!handle) throw EVEVException(err::DatabaseCannotCreateSession);
  } catch (const std::exception& e) {
    FSession->UnlockSession();
    DatabaseError(std::string("Database open error\r\n") + e.what(), this);
  }
  try {
    // Until Commit, any failure unlocks the session and disconnects the half-made engine session
    // before it is freed.
    TVEVRollback undo([&] {
      FSession->UnlockSession();
      if (handle) handle->SetConnected(false);
    });
    TVEVSessionParams params = TargetParams();
    params.SessionName = FSessionName;
    if (!FInMemory) params.Temporary = FTemporary;
    params.LockParams = LockParams.Params();
    params.Options = Options.Options();
    params.CryptoParams = CryptoParams;
    params.ReadOnly = ReadOnly;
    params.Exclusive = Exclusive;
    params.CaseInsensitive = CaseInsensitive;
    params.Sync = SyncMode;
    handle->SetParams(params);
    handle->SetConnected(true);
    // ReadOnly, Options and CryptoParams are copied back from the engine session's parameters
    // after connecting.
    ReadOnly = handle->Params().ReadOnly;
    Options.Assign(handle->Params().Options);
    CryptoParams = handle->Params().CryptoParams;
    FOwnedHandle = std::move(handle);
    FHandle = FOwnedHandle.get();
    FAcquiredHandle = false;
    FSession->NotifyDatabase(dbeConnected, *this);
    undo.Commit();
  } catch (...) {
    // While the owning form is being created a failed connection shows no error; the component
    // stays disconnected.
    if (HasState(csCreating)) return;
    throw;
  }
  // The committed rollback no longer unlocks, so the success path releases the session lock here.
  FSession->UnlockSession();
  if (AfterConnect) AfterConnect(*this);
}

void TVEVDatabase::DoDisconnect() {
  FDisconnecting = true;
  {
    // If BeforeDisconnect, the dbeDisconnecting notice or closing a dataset throws, FDisconnecting
    // is reset and the component stays connected with its handle.
    TVEVRollback stillConnected([&] { FDisconnecting = false; });
    if (BeforeDisconnect) BeforeDisconnect(*this);
    if (FSession) FSession->NotifyDatabase(dbeDisconnecting, *this);
    CloseDataSets();
    stillConnected.Commit();
  }
  // A borrowed handle is only forgotten; an owned one is disconnected, with any error dropped, and
  // then freed.
  if (FAcquiredHandle) {
    FHandle = nullptr;
  } else if (FOwnedHandle) {
    BestEffort("the engine session is freed next; disconnecting it is its last chance",
               [&] { FOwnedHandle->SetConnected(false); });
    FOwnedHandle.reset();
    FHandle = nullptr;
  }
  FAcquiredHandle = false;
  {
    std::lock_guard<std::mutex> lock(FRefLock);
    // Disconnecting drops all uses at once, whatever their count.
    FRefCount = 0;
  }
  FDisconnecting = false;
  if (AfterDisconnect) AfterDisconnect(*this);
}

void TVEVDatabase::AddDataSet(TVEVDataSet* dataSet) {
  // A dataset already listed is not added again.
  if (std::find(FDataSets.begin(), FDataSets.end(), dataSet) == FDataSets.end()) {
    FDataSets.push_back(dataSet);
  }
}

void TVEVDatabase::RemoveDataset(TVEVDataSet* dataSet) {
  // Erases every occurrence; a dataset not listed leaves the list unchanged.
  FDataSets.erase(std::remove(FDataSets.begin(), FDataSets.end(), dataSet), FDataSets.end());
}

void TVEVDatabase::CloseDataSets() {
  // Last first. A dataset that closes gives its use back and leaves the list; one that holds
  // the database for a running table operation is only closed.
  std::vector<TVEVDataSet*> copy = FDataSets;
  // The loop walks a copy because Close can remove datasets from FDataSets. The membership check
  // skips any dataset an earlier close already removed.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (std::find(FDataSets.begin(), FDataSets.end(), *it) != FDataSets.end()) (*it)->Close();
  }
}

bool TVEVDatabase::TableExists(const std::string& tableName) {
  if (tableName.empty()) return false;
  const bool wasConnected = Connected();
  try {
    // A failure to open is answered with false instead of an error.
    if (!wasConnected) Open();
  } catch (...) {
    return false;
  }
  // A connection opened only for this call is closed again, by the rollback if the engine call
  // throws or by the explicit Close after Commit.
  TVEVRollback reconnectState([&] {
    if (!wasConnected) Close();
  });
  const bool result = FHandle->TableExists(Utf8ToUtf16(tableName));
  reconnectState.Commit();
  if (!wasConnected) Close();
  return result;
}

void TVEVDatabase::GetTablesList(std::vector<std::string>* list) {
  if (!list) throw EVEVException(err::DatabaseGetTablesListNoList);
  const bool wasConnected = Connected();
  // Unlike TableExists, a failure to open propagates to the caller.
  if (!wasConnected) Open();
  TVEVRollback reconnectState([&] {
    if (!wasConnected) Close();
  });
  list->clear();
  FHandle->GetTablesList(*list);
  reconnectState.Commit();
  if (!wasConnected) Close();
}

void TVEVDatabase::FlushFileBuffers() {
  // FlushFileBuffers and the transaction methods below need a connected component.
  if (!FHandle) DatabaseError("Database is not opened", this);
  FHandle->FlushFileBuffers();
}

void TVEVDatabase::CreateDatabase() {
  if (FDatabaseName.empty()) DatabaseError("Database name missing", this);
  CheckNotConnected(" 2");
  // A separate engine session creates the database file and is freed on return, so the component
  // itself stays disconnected.
  std::unique_ptr<TVEVBaseSession> handle = CreateLocalSession();
  if (!handle) DatabaseError("Cannot create database", this);
  TVEVSessionParams params;
  params.DatabaseName = FDatabaseName;
  params.SessionName = FSessionName;
  params.InMemory = FInMemory;
  params.DatabaseFileName = FDatabaseFileNameAnsi;
  params.DatabaseFileNameUnicode = FDatabaseFileNameUnicode;
  params.LockParams = LockParams.Params();
  params.Options = Options.Options();
  params.CryptoParams = CryptoParams;
  params.Sync = SyncMode;
  handle->SetParams(params);
  handle->CreateDatabase();
}

std::string TVEVDatabase::BackupTarget(const std::string& ansi, const std::u16string& wide,
                                       const TVEVErrorDef& emptyName) const {
  if (FInMemory || FTemporary) DatabaseError("Error - operation is not supported", this);
  // The ANSI name wins when set, the reverse of DatabaseFileName's order. When both forms are
  // empty, the caller's specific empty-name error is raised.
  const std::string name = !ansi.empty() ? AnsiToUtf8(ansi) : Utf16ToUtf8(wide);
  if (name.empty()) throw EVEVException(emptyName);
  return name;
}

TVEVBackupParams TVEVDatabase::EngineBackupParams() const {
  TVEVBackupParams params;
  params.CompressionAlgorithm = BackupParams.CompressionAlgorithm;
  params.CompressionMode = BackupParams.CompressionMode;
  // The engine gets both the backup file's crypto parameters and the database's own, one for each
  // side of the copy.
  params.CryptoInfo = BackupParams.CryptoParams;
  params.DatabaseCryptoInfo = CryptoParams;
  params.Description = Utf8ToUtf16(BackupParams.Description);
  params.BlockSize = BackupParams.BlockSize;
  return params;
}

namespace {

// The engine's refusals of a backup file are the component's database errors.
template <typename F>
auto AsDatabaseError(const TComponent* component, F&& work) {
  try {
    // The result of work passes through unchanged, so void and valued callers use the same
    // wrapper.
    return work();
  } catch (const EVEVException& e) {
    for (const TVEVErrorDef* error :
         {&err::BackupFileMissing, &err::BackupFileInvalid, &err::BackupCryptoInvalid}) {
      // Only the three backup-file codes are turned into component errors with the matching text;
      // any other engine exception is rethrown as is.
      if (e.NativeError() == error->Code) DatabaseError(std::string(error->Text), component);
    }
    throw;
  }
}

}  // namespace

void TVEVDatabase::Backup(const std::string& backupFileName,
                          const std::u16string& backupFileNameUnicode) {
  const std::string target =
      BackupTarget(backupFileName, backupFileNameUnicode, err::BackupFileNameEmpty);
  // The file is read by name, so the component must be disconnected. The abort flag is passed by
  // reference, letting the OnProgress handler stop the copy.
  CheckNotConnected(" 4");
  BackupDatabase(DatabaseFileName(), target, EngineBackupParams(),
                 [&](double percent, bool& abort) {
                   if (OnProgress) OnProgress(*this, percent, dbopBackup, abort);
                 });
}

void TVEVDatabase::Restore(const std::string& backupFileName,
                           const std::u16string& backupFileNameUnicode) {
  const std::string source =
      BackupTarget(backupFileName, backupFileNameUnicode, err::RestoreFileNameEmpty);
  CheckNotConnected(" 4");
  AsDatabaseError(this, [&] {
    RestoreDatabase(source, DatabaseFileName(), EngineBackupParams(), true,
                    [&](double percent, bool& abort) {
                      if (OnProgress) OnProgress(*this, percent, dbopRestore, abort);
                    });
  });
}

TVEVBackupInfo TVEVDatabase::GetBackupInfo(const std::string& backupFileName,
                                           std::vector<std::string>* tables,
                                           const std::u16string& backupFileNameUnicode) {
  const std::string source =
      BackupTarget(backupFileName, backupFileNameUnicode, err::BackupInfoFileNameEmpty);
  TVEVBackupInfo info =
      AsDatabaseError(this, [&] { return vev::GetBackupInfo(source, EngineBackupParams()); });
  // The table names are copied out only when the caller passes a list; the full info is returned
  // either way.
  if (tables) *tables = info.Tables;
  return info;
}

bool TVEVDatabase::IsVozozerozBackupFile(const std::string& backupFileName,
                                         const std::u16string& backupFileNameUnicode) {
  if (FInMemory || FTemporary) DatabaseError("Error - operation is not supported", this);
  // Unlike BackupTarget, an empty name is not rejected here and goes on to the check.
  const std::string name =
      !backupFileName.empty() ? AnsiToUtf8(backupFileName) : Utf16ToUtf8(backupFileNameUnicode);
  return IsBackupFile(name);
}

bool TVEVDatabase::IsVozozerozBackupFileCryptoParamsValid(
    const std::string& backupFileName, const std::u16string& backupFileNameUnicode) {
  if (FInMemory || FTemporary) DatabaseError("Error - operation is not supported", this);
  const std::string name =
      !backupFileName.empty() ? AnsiToUtf8(backupFileName) : Utf16ToUtf8(backupFileNameUnicode);
  return IsBackupFileCryptoParamsValid(name, EngineBackupParams());
}

void TVEVDatabase::DeleteDatabase() {
  CheckNotConnected(" 2");
  if (FTemporary) throw EVEVException(err::TemporaryDatabaseDeleteUnsupported);
  // An in-memory database has no file to delete; a name still registered with the engine is
  // reported as in use, and otherwise nothing is done.
  if (FInMemory) {
    // Memory databases live in the engine's registry; none can be in use here without one.
    if (IsMemoryDatabaseRegistered(FDatabaseName)) {
      throw EVEVException(err::MemoryDatabaseInUse, {FDatabaseName, 1});
    }
    return;
  }
  const std::string file = DatabaseFileName();
  const uint32_t start = GetTickCount();
  // Removal is retried every 5 ms for about 100 ms, roughly twenty attempts, while another handle
  // releases the file. The unsigned subtraction stays right across a tick counter wrap.
  while (FileExists(file)) {
    if (::remove(file.c_str()) == 0) break;
    if (GetTickCount() - start >= 100) break;
    SleepMs(5);
  }
  // A file that still exists or is still open after the retries is reported as undeletable.
  if (FileExists(file) || IsDatabaseFileOpen(file)) {
    throw EVEVException(err::DatabaseFileCannotDelete, {file});
  }
}

void TVEVDatabase::RenameDatabase(const std::string& ansiName, const std::u16string& wideName) {
  CheckNotConnected(" 2");
  // Here the wide form wins when set. On a successful rename both given forms are stored as the
  // new file name; a failed rename leaves the names unchanged and raises nothing.
  const std::string target = wideName.empty() ? AnsiToUtf8(ansiName) : Utf16ToUtf8(wideName);
  if (::rename(DatabaseFileName().c_str(), target.c_str()) == 0) {
    FDatabaseFileNameAnsi = ansiName;
    FDatabaseFileNameUnicode = wideName;
  }
}

bool TVEVDatabase::Exists() {
  if (Connected()) return true;
  // A database file held open elsewhere counts as existing without probing it.
  if (!FInMemory && !FTemporary && IsDatabaseFileOpen(DatabaseFileName())) return true;
  // Otherwise a throwaway engine session with the target parameters answers; if none can be made,
  // the answer is false.
  std::unique_ptr<TVEVBaseSession> probe = CreateLocalSession();
  if (!probe) return false;
  probe->SetParams(TargetParams());
  return probe->GetDatabaseExists();
}

// Disconnected, the component is never in a transaction.
bool TVEVDatabase::InTransaction() const { return FHandle && FHandle->InTransaction(); }

void TVEVDatabase::StartTransaction() {
  if (!FHandle) DatabaseError("Database is not opened", this);
  FHandle->StartTransaction();
}

void TVEVDatabase::Commit(bool flush) {
  if (!FHandle) DatabaseError("Database is not opened", this);
  FHandle->Commit(flush);
}

void TVEVDatabase::Rollback() {
  if (!FHandle) DatabaseError("Database is not opened", this);
  FHandle->Rollback();
}

}  // namespace vev
