// Sessions: named groups of database components, and the process-wide list of them.
//
// A process always has the session named "Default", owned by the session list and created on
// first use. Other sessions are components owned by a form or by the caller; they register with
// the list when created and leave it when freed. A session is active while it holds a session
// handle; activating and deactivating sessions and the session numbers are guarded by one
// process-wide recursive lock, which LockSession also takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataset/database.h"
#include "engine/session.h"
#include "framework/component.h"

namespace vev {

// The kind of database component a name is looked up for: components of another kind never
// match.
struct TVEVDatabaseKind {
  bool InMemory = false;
  bool Temporary = false;
};

class TVEVSession : public TComponent {
 public:
  explicit TVEVSession(TComponent* owner = nullptr);
  ~TVEVSession() override;

  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& name);
  bool Active() const { return FHandle != nullptr; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool IsDefault() const { return FDefault; }
  bool AutoSessionName() const { return FAutoSessionName; }
  void SetAutoSessionName(bool value);
  void SetName(const std::string& name) override;
  bool KeepConnections = true;
  std::function<void(TVEVSession&)> OnStartup;
  // Told about its database components: added, removed, connected, disconnecting.
  std::function<void(TVEVDatabaseEvent, TVEVDatabase&)> OnDBNotify;
  int SessionNumber() const { return FSessionNumber; }

  // --- database components
  int DatabaseCount() const { return static_cast<int>(FDatabases.size()); }
  TVEVDatabase* GetDatabase(int index) const { return FDatabases[static_cast<size_t>(index)]; }
  // Finds the component a dataset owned by `owner` uses: first one on the same owner with
  // HandleShared, then any, whose name matches without regard to case and whose kind matches.
  TVEVDatabase* FindDatabase(const std::string& name, TComponent* owner,
                             TVEVDatabaseKind kind) const;
  // Finds or makes the component and connects it; none when it does not exist or cannot be
  // opened (the error is dropped).
  TVEVDatabase* OpenDatabase(const std::string& name, TVEVDatabaseKind kind,
                             TComponent* owner = nullptr);
  // Gives back one use of the component.
  void CloseDatabase(TVEVDatabase* database);
  // Database names, sorted.
  std::vector<std::string> GetDatabaseNames() const;
  std::vector<std::string> GetTableNames(const std::string& databaseName, TVEVDatabaseKind kind);
  // Frees the temporary-table database components nobody uses.
  void DropConnections();
  void LockSession();
  void UnlockSession();

  // Called by the database components.
  void AddDatabase(TVEVDatabase* database);
  void RemoveDatabase(TVEVDatabase* database);
  void NotifyDatabase(TVEVDatabaseEvent event, TVEVDatabase& database);

 private:
  friend class TVEVSessionList;
  // The engine's mark of the session group; the session list tells which one is current.
  TVEVSessionComponentManager* Handle() const { return FHandle; }
  void Activate();
  void Deactivate();

  std::string FSessionName;
  bool FDefault = false;
  bool FAutoSessionName = false;
  int FSessionNumber = -1;
  TVEVSessionComponentManager* FHandle = nullptr;
  std::unique_ptr<TVEVSessionComponentManager> FOwnHandle;
  int FLockCount = 0;
  std::vector<TVEVDatabase*> FDatabases;
};

class TVEVSessionList {
 public:
  // The process-wide list; creates the default session "Default" on first use.
  static TVEVSessionList& Instance();

  TVEVSession& DefaultSession();
  // An empty name gives the default session; otherwise the first session whose name matches
  // without regard to case, or none.
  TVEVSession* FindSession(const std::string& name) const;
  // As FindSession; raises SessionNameInvalid for a missing session.
  TVEVSession& GetSessionByName(const std::string& name) const;
  // Finds or creates (owned by the list) the session of that name, then activates it.
  TVEVSession& OpenSession(const std::string& name);
  int Count() const;
  TVEVSession* GetSession(int index) const;
  std::vector<std::string> GetSessionNames() const;
  // The session whose handle is current, or none.
  TVEVSession* CurrentSession() const;

  // The process-wide session lock (recursive).
  std::recursive_mutex& SessionLock() { return FSessionLock; }

  // Used by sessions.
  void Register(TVEVSession* session);
  void Unregister(TVEVSession* session);
  int TakeSessionNumber();
  void ReleaseSessionNumber(int number);
  TVEVSessionComponentManager* ProcessHandle();
  void SetCurrentHandle(TVEVSessionComponentManager* handle) { FCurrentHandle = handle; }
  TVEVSessionComponentManager* CurrentHandle() const { return FCurrentHandle; }

 private:
  TVEVSessionList() = default;
  ~TVEVSessionList();

  mutable std::recursive_mutex FSessionLock;  // guards everything here; taken before any other
  std::vector<TVEVSession*> FSessions;
  std::vector<bool> FNumbers;
  std::vector<std::unique_ptr<TVEVSession>> FOwned;
  TVEVSession* FDefault = nullptr;
  std::unique_ptr<TVEVSessionComponentManager> FProcessHandle;
  TVEVSessionComponentManager* FCurrentHandle = nullptr;
};

// Shorthand for TVEVSessionList::Instance().
inline TVEVSessionList& Sessions() { return TVEVSessionList::Instance(); }

}  // namespace vev
