// TVEVDiskDatabaseData: the shared object of a database stored in a file.
//
// One per database file and process, shared by every engine session of the process connected to
// it. The first session to connect opens the file (a TVEVDiskPageManager); the last one to
// disconnect closes it. CreateDatabase makes a new file and leaves it closed. Questions about the
// database (format version, page counts, encryption) are answered from the open page manager or,
// while closed, from a temporary one opened shared and read-only.
//
// The system directory, the active-sessions file and the table list (the catalogue kept in the
// pages behind the free-space pages) are built by the catalogue layer. This class calls it
// through three protected hooks -- CreateSystemStructures, LoadSystemStructures and
// FreeSystemStructures -- which do nothing until that layer derives from this class.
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
#include "storage/disk_page_manager.h"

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

  // Names and parameters used by the queries above while no session is connected.
  void SetFileParams(const TVEVDiskSession& session);
  TVEVDiskPageManager* PageManager() const { return FPageManager.get(); }
  const TVEVOptions& Options() const { return FOptions; }
  const TVEVCryptoInfo& CryptoParams() const { return FCryptoParams; }

 protected:
  // Catalogue hooks (see the header comment). CreateSystemStructures runs with the new database
  // open and exclusive; LoadSystemStructures after a successful open; FreeSystemStructures
  // before the page manager closes.
  virtual void CreateSystemStructures(TVEVDiskPageManager& /*pageManager*/) {}
  virtual void LoadSystemStructures(TVEVDiskPageManager& /*pageManager*/) {}
  virtual void FreeSystemStructures() {}

 private:
  void OpenDatabase(TVEVDiskSession& session);
  void CloseDatabase();
  // Runs `query` on the open page manager or on a temporary one opened shared and read-only
  // without the key check; returns `onFailure` when the temporary open fails.
  template <typename T, typename F>
  T WithPageManager(T onFailure, F&& query);
  std::unique_ptr<TVEVDiskPageManager> NewPageManager(const TVEVLockParams& lockParams) const;

  TVEVFileSystem* LFileSystem;
  std::unique_ptr<TVEVDiskPageManager> FPageManager;
  std::string FFileName;  // ANSI
  std::u16string FFileNameUnicode;
  TVEVOptions FOptions;
  TVEVCryptoInfo FCryptoParams;
};

}  // namespace vev
