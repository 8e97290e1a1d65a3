// The database component: one connection to one database.
//
// A database component is disconnected (no engine session) or connected (it owns one engine
// session, or borrows another component's with HandleShared). Datasets do not own a database:
// each time one opens it looks the component up by name in its session (TVEVSession::
// OpenDatabase), which connects it when needed, and gives its use back when it closes. Every
// Open adds one to the reference count; with KeepConnection False the component disconnects
// when the count returns to 0.
//
//   disconnected --Open / Connected:=True / a dataset opens--> connected
//   connected --Close / Connected:=False / new name, file or InMemory / last use given back
//               with KeepConnection False / session deactivated or freed / destroyed-->
//               disconnected
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/shared_types.h"
#include "framework/component.h"
#include "storage/backup.h"

namespace vev {

class TVEVBaseSession;
struct TVEVSessionParams;
class TVEVDataSet;
class TVEVSession;

// Lock parameters; values that make no sense are ignored.
class TVEVLockParamsEditor {
 public:
  int32_t RetryCount() const { return FParams.RetryCount; }
  int32_t Delay() const { return FParams.Delay; }
  void SetRetryCount(int32_t value) {
    if (value > 0) FParams.RetryCount = value;
  }
  void SetDelay(int32_t value) {
    if (value >= 0) FParams.Delay = value;
  }
  const TVEVLockParams& Params() const { return FParams; }

 private:
  TVEVLockParams FParams;
};

// Database options, clamped to what the file format allows.
class TVEVOptionsEditor {
 public:
  uint32_t MaxSessionCount() const { return FOptions.MaxSessionCount; }
  uint32_t PageSize() const { return FOptions.PageSize; }
  uint16_t ExtentPageCount() const { return FOptions.ExtentPageCount; }
  uint32_t RandomSearchRetryCount() const { return FOptions.RandomSearchRetryCount; }
  void SetMaxSessionCount(int64_t value);
  void SetPageSize(int64_t value);
  void SetExtentPageCount(int64_t value);
  void SetRandomSearchRetryCount(int64_t value);
  const TVEVOptions& Options() const { return FOptions; }
  void Assign(const TVEVOptions& options) { FOptions = options; }

 private:
  TVEVOptions FOptions;
};

// Parameters of a backup file.
struct TVEVBackupParamsEditor {
  uint8_t CompressionAlgorithm = 0;  // none, ZLIB, BZIP, PPM
  uint8_t CompressionMode = 1;
  TVEVCryptoInfo CryptoParams;
  std::string Description;
  int32_t BlockSize = 102400;
};

// What a backup or restore reports while it copies.
enum TVEVDatabaseOperation { dbopBackup = 0, dbopRestore = 1 };
using TVEVDatabaseProgress = std::function<void(class TVEVDatabase& sender, double progress,
                                                TVEVDatabaseOperation operation, bool& abort)>;

// Events sent to the session about its database components.
enum TVEVDatabaseEvent { dbeConnected = 0, dbeDisconnecting = 1, dbeAdded = 2, dbeRemoved = 3 };

class TVEVDatabase : public TComponent {
 public:
  explicit TVEVDatabase(TComponent* owner = nullptr);
  ~TVEVDatabase() override;

  // --- names
  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& name);
  // The file name as the operating system takes it (UTF-8); setting it stores the wide form.
  std::string DatabaseFileName() const;
  void SetDatabaseFileName(const std::string& fileName);
  const std::string& DatabaseFileNameAnsi() const { return FDatabaseFileNameAnsi; }
  void SetDatabaseFileNameAnsi(const std::string& ansi);
  const std::u16string& DatabaseFileNameUnicode() const { return FDatabaseFileNameUnicode; }
  void SetDatabaseFileNameUnicode(const std::u16string& wide);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& name);

  // --- connection
  bool Connected() const { return FHandle != nullptr; }
  void SetConnected(bool value);
  void Open();
  void Close();
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool value);
  TVEVBaseSession* Handle() const { return FHandle; }
  TVEVSession* Session() const { return FSession; }
  int32_t RefCount() const;

  // --- settings
  bool Exclusive = true;
  bool ReadOnly = false;
  bool HandleShared = false;
  bool CaseInsensitive = false;
  bool SkipDatabaseNameCheck = false;
  // How far the changes of the database file are flushed; taken when it is opened or created.
  TVEVSyncMode SyncMode = TVEVSyncMode::Full;
  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool value);
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool value) { FTemporary = value; }
  double FormatVersion() const;
  TVEVLockParamsEditor LockParams;
  TVEVOptionsEditor Options;
  TVEVCryptoInfo CryptoParams;
  TVEVBackupParamsEditor BackupParams;
  std::function<void(TVEVDatabase&)> BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

  // --- datasets using the component
  int DataSetCount() const { return static_cast<int>(FDataSets.size()); }
  TVEVDataSet* DataSets(int index) const { return FDataSets[static_cast<size_t>(index)]; }
  void AddDataSet(TVEVDataSet* dataSet);
  void RemoveDataset(TVEVDataSet* dataSet);
  void CloseDataSets();

  // --- operations
  bool TableExists(const std::string& tableName);
  void GetTablesList(std::vector<std::string>* list);
  void FlushFileBuffers();
  void CreateDatabase();
  void DeleteDatabase();

  // --- backup files (storage/backup.h), of a local database file; the ANSI name is used when
  // it is not empty. Backup and Restore need the component disconnected; Restore replaces the
  // database file, once the restored copy is complete and opens.
  void Backup(const std::string& backupFileName, const std::u16string& backupFileNameUnicode = {});
  void Restore(const std::string& backupFileName, const std::u16string& backupFileNameUnicode = {});
  TVEVBackupInfo GetBackupInfo(const std::string& backupFileName, std::vector<std::string>* tables,
                               const std::u16string& backupFileNameUnicode = {});
  bool IsVozozerozBackupFile(const std::string& backupFileName,
                             const std::u16string& backupFileNameUnicode = {});
  bool IsVozozerozBackupFileCryptoParamsValid(const std::string& backupFileName,
                                              const std::u16string& backupFileNameUnicode = {});
  TVEVDatabaseProgress OnProgress;
  void RenameDatabase(const std::string& ansiName, const std::u16string& wideName);
  bool Exists();
  bool InTransaction() const;
  void StartTransaction();
  void Commit(bool flush = true);
  void Rollback();

  // Binds the component to the session named by SessionName. When `connecting`, an unknown
  // name raises (GetSessionByName); otherwise it is left unbound.
  void BindToSession(bool connecting);
  // Checks that no other component of the session with the same name is in use.
  void ValidateName(const std::string& name);
  // Subtracts one use (not below 0); true when the count is then 0.
  bool ReleaseUse();
  // Forgets the session (it is being freed).
  void SessionFreed();
  // Stores the name without validation (a component the session made for a dataset).
  void SetDatabaseNameUnchecked(const std::string& name) { FDatabaseName = name; }

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  // The engine session parameters that name the database: memory and temporary databases go by
  // the component's database name, the others by their file.
  TVEVSessionParams TargetParams() const;
  void DoConnect();
  void DoDisconnect();
  void SetSessionTo(TVEVSession* session);
  void CheckNotConnected(const char* suffix) const;
  // The checks every backup operation starts with; the backup file's name as the system takes it.
  std::string BackupTarget(const std::string& ansi, const std::u16string& wide,
                           const TVEVErrorDef& emptyName) const;
  TVEVBackupParams EngineBackupParams() const;

  std::string FDatabaseName;
  std::string FDatabaseFileNameAnsi;
  std::u16string FDatabaseFileNameUnicode;
  std::string FSessionName;
  bool FKeepConnection = true;
  bool FInMemory = false;
  bool FTemporary = false;
  TVEVSession* FSession = nullptr;  // borrowed
  std::unique_ptr<TVEVBaseSession> FOwnedHandle;
  TVEVBaseSession* FHandle = nullptr;  // FOwnedHandle, or another component's (borrowed)
  bool FAcquiredHandle = false;
  bool FDisconnecting = false;
  std::vector<TVEVDataSet*> FDataSets;
  mutable std::mutex FRefLock;  // guards FRefCount
  int32_t FRefCount = 0;
};

}  // namespace vev
