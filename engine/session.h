// The engine's side of the dataset components: the engine session (one connection of one
// database component to one database) and how the components obtain one.
//
// The session and cursor classes are abstract: each declares the operations the components use
// and the local (in-process) engine implements them. A database component creates its session
// through CreateLocalSession, which tests may redirect with SetLocalSessionFactory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/shared_types.h"

namespace vev {

class TVEVCursor;

// Marks which session group a session belongs to; its identity is all that matters.
class TVEVSessionComponentManager {};

// What a session connects to and how. The components set it before connecting; connecting
// writes back the effective read-only state and the file's options and crypto parameters.
struct TVEVSessionParams {
  std::string DatabaseName;                // ANSI
  std::string SessionName;                 // ANSI
  std::string DatabaseFileName;            // ANSI form of the file name
  std::u16string DatabaseFileNameUnicode;  // wide form of the file name
  bool ReadOnly = false;
  bool Exclusive = false;
  bool Temporary = false;
  bool InMemory = false;
  bool CaseInsensitive = false;
  TVEVOptions Options;
  TVEVLockParams LockParams{1, 1};
  TVEVCryptoInfo CryptoParams;
  // How far the changes of a database file are flushed (engine/base/shared_types.h).
  TVEVSyncMode Sync = TVEVSyncMode::Full;
};

class TVEVBaseSession {
 public:
  virtual ~TVEVBaseSession() = default;

  const TVEVSessionParams& Params() const { return FParams; }
  // Raises std::logic_error while connected: a connection keeps the parameters it was made with.
  void SetParams(const TVEVSessionParams& params);
  // The identifier the database gave the connection; -1 while disconnected.
  int32_t SessionID() const { return FSessionID; }

  // The file name as the operating system takes it (UTF-8): the wide form when set, else the
  // ANSI form.
  std::string FileNameForOS() const;

  virtual bool GetConnected() const = 0;
  virtual void SetConnected(bool value) = 0;
  virtual void CreateDatabase() = 0;
  virtual void FlushFileBuffers() = 0;
  virtual double GetFormatVersion() = 0;
  virtual int64_t GetTotalPageCount() = 0;
  virtual int64_t GetFreePageCount() = 0;
  virtual bool GetDatabaseExists() = 0;
  // Table names (UTF-8) of the connected database; a disconnected session leaves the list alone.
  virtual void GetTablesList(std::vector<std::string>& list) = 0;
  virtual bool TableExists(const std::u16string& tableName) = 0;
  virtual bool InTransaction() const = 0;
  virtual void StartTransaction() = 0;
  virtual void Commit(bool flush) = 0;
  virtual void Rollback() = 0;
  virtual void RemoveAllLocks() = 0;
  virtual void ClearCache() = 0;
  // A new, closed cursor on `tableName`; with `openView` a view of that name may be opened.
  virtual std::unique_ptr<TVEVCursor> CreateCursor(const std::u16string& tableName,
                                                   bool openView) = 0;

 protected:
  // For the implementations: what connecting found out.
  TVEVSessionParams& MutableParams() { return FParams; }
  void SetSessionID(int32_t id) { FSessionID = id; }

 private:
  TVEVSessionParams FParams;
  int32_t FSessionID = -1;
};

using TVEVSessionFactory = std::function<std::unique_ptr<TVEVBaseSession>()>;

// A new, disconnected local engine session.
std::unique_ptr<TVEVBaseSession> CreateLocalSession();
// Replaces the factory CreateLocalSession uses (an empty function restores the engine's own).
void SetLocalSessionFactory(TVEVSessionFactory factory);

// True when the engine has a memory database of that name.
bool IsMemoryDatabaseRegistered(const std::string& name);
// True when the engine has a database object open for that file in this process.
bool IsDatabaseFileOpen(const std::string& fileName);

}  // namespace vev
