/*
 * Keeps sessions, which are named groups of database components, and a process-wide list of them.
 * Each TVEVSession keeps its components in FDatabases, finds or creates and opens them on request,
 * and gives back uses in CloseDatabase. Activating a session gives it a handle and marks that
 * handle current in the list: the default session gets the list's shared process handle, and any
 * other session gets a manager of its own. TVEVSessionList records every constructed session and
 * hands out the lowest free session number. It also creates and owns the default session and the
 * sessions made by OpenSession. One recursive mutex guards this shared state, so a thread holding
 * it can call back into the list.
 */
#include "dataset/session.h"

#include <algorithm>

#include "dataset/dataset.h"
#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "framework/db.h"
#include "platform/text.h"

namespace vev {
namespace {

// Compares without regard to case by converting both names to UTF-16 first; used for session and
// database names.
bool SameText(const std::string& a, const std::string& b) {
  return SameName(Utf8ToUtf16(a), Utf8ToUtf16(b));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVEVSession

TVEVSession::TVEVSession(TComponent* owner) : TComponent(owner) {
  TVEVSessionList& list = Sessions();
  // Holding the lock makes the owner check, the number taken and the registration one step for
  // other threads.
  std::lock_guard<std::recursive_mutex> lock(list.SessionLock());
  // A null owner skips the scan. A sibling with AutoSessionName forbids a second session on that
  // owner, matching the check in SetAutoSessionName.
  for (int i = 0; owner && i < owner->ComponentCount(); ++i) {
    auto* other = dynamic_cast<TVEVSession*>(owner->Components(i));
    if (other && other != this && other->FAutoSessionName) {
      DatabaseError("Cannot add a session to the form or data-module while session '" +
                    other->FSessionName + "' has AutoSessionName enabled");
    }
  }
  // Takes the lowest free number: with 0 and 2 in use this session gets 1.
  FSessionNumber = list.TakeSessionNumber();
  list.Register(this);
}

TVEVSession::~TVEVSession() {
  TVEVSessionList& list = Sessions();
  std::lock_guard<std::recursive_mutex> lock(list.SessionLock());
  // Deactivation runs first, while the lock is held, so databases are closed or freed before the
  // session leaves the list; a failure here is swallowed.
  BestEffort("a destructor cannot report a failed deactivation", [&] { Deactivate(); });
  // Components that are not ours forget us; our own go with us (TComponent).
  std::vector<TVEVDatabase*> databases = FDatabases;
  for (TVEVDatabase* db : databases) {
    if (db->Owner() != this) db->SessionFreed();
  }
  FDatabases.clear();
  list.Unregister(this);
  // The number is released last, so a later session may reuse it.
  list.ReleaseSessionNumber(FSessionNumber);
}

void TVEVSession::SetSessionName(const std::string& name) {
  if (name == FSessionName) return;
  if (FAutoSessionName) {
    DatabaseError("Cannot modify SessionName while AutoSessionName is enabled", this);
  }
  if (Active()) DatabaseError("Cannot perform this operation on an active session", this);
  // An empty name skips the duplicate check, because FindSession would return the default session
  // for it. Matching ignores case, so "Main" clashes with "MAIN".
  TVEVSession* other = name.empty() ? nullptr : Sessions().FindSession(name);
  if (other && other != this) DatabaseError("Duplicate session name '" + name + "'", this);
  FSessionName = name;
}

void TVEVSession::SetAutoSessionName(bool value) {
  if (value == FAutoSessionName) return;
  // Enabling needs this to be the only session on its owner and the session to be inactive.
  // Disabling is always allowed and keeps the current name.
  if (value && Owner()) {
    for (int i = 0; i < Owner()->ComponentCount(); ++i) {
      auto* other = dynamic_cast<TVEVSession*>(Owner()->Components(i));
      if (other && other != this) {
        DatabaseError(
            "Cannot enable AutoSessionName property with more than one session on a form or "
            "data-module",
            this);
      }
    }
  }
  if (value && Active()) DatabaseError("Cannot perform this operation on an active session", this);
  FAutoSessionName = value;
  // Re-applying the component name rebuilds FSessionName through the override below.
  if (value) SetName(Name());
}

void TVEVSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  if (!FAutoSessionName) return;
  // A component named "Session" with number 0 becomes "Session_1"; with number 2 it becomes
  // "Session_3".
  FSessionName = name + "_" + std::to_string(FSessionNumber + 1);
  if (!Owner()) return;
  // Every dataset and database component on the same owner follows the session.
  for (int i = 0; i < Owner()->ComponentCount(); ++i) {
    TComponent* c = Owner()->Components(i);
    if (auto* db = dynamic_cast<TVEVDatabase*>(c)) db->SetSessionName(FSessionName);
    if (auto* ds = dynamic_cast<TVEVDataSet*>(c)) ds->SetSessionName(FSessionName);
  }
}

void TVEVSession::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    Activate();
  } else {
    Deactivate();
  }
}

void TVEVSession::Activate() {
  TVEVSessionList& list = Sessions();
  std::lock_guard<std::recursive_mutex> lock(list.SessionLock());
  // On an already active session this only makes its handle current again.
  if (Active()) {
    list.SetCurrentHandle(FHandle);
    return;
  }
  // OnStartup runs before the empty-name check, so the handler can still set a name.
  if (OnStartup) OnStartup(*this);
  if (FSessionName.empty()) DatabaseError("Session name missing", this);
  // Activating the default goes through Activate with FDefault set, so this does not recurse
  // further.
  if (!FDefault) list.DefaultSession().SetActive(true);
  if (FDefault) {
    FHandle = list.ProcessHandle();
  } else {
    FOwnHandle = std::make_unique<TVEVSessionComponentManager>();
    FHandle = FOwnHandle.get();
  }
  list.SetCurrentHandle(FHandle);
}

void TVEVSession::Deactivate() {
  if (!Active()) return;
  TVEVSessionList& list = Sessions();
  std::lock_guard<std::recursive_mutex> lock(list.SessionLock());
  // This session's handle is current while its databases are closed or freed.
  list.SetCurrentHandle(FHandle);
  // Temporary-table databases we own are freed; the others are disconnected, last first.
  std::vector<TVEVDatabase*> databases = FDatabases;
  // Components are handled in reverse order of addition.
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    TVEVDatabase* db = *it;
    if (db->Temporary() && db->Owner() == this) {
      FreeComponent(db);
    } else {
      db->Close();
    }
  }
  // Clearing FHandle makes Active() false. FOwnHandle frees only a session's own manager; the
  // shared process handle is only forgotten.
  FHandle = nullptr;
  FOwnHandle.reset();
  // Afterwards the default session's handle becomes current, which is null if the default is
  // inactive.
  if (!FDefault) {
    TVEVSession& def = list.DefaultSession();
    list.SetCurrentHandle(def.Handle());
  } else {
    list.SetCurrentHandle(nullptr);
  }
}

void TVEVSession::LockSession() {
  TVEVSessionList& list = Sessions();
  // The first call takes the process lock and keeps holding it after returning; nested calls only
  // count. Each call needs a matching UnlockSession on the same thread, as recursive_mutex
  // requires.
  if (FLockCount == INT32_MAX) throw std::overflow_error("Integer overflow");
  if (FLockCount == 0) {
    list.SessionLock().lock();
    // If SetActive throws before Commit, the guard unlocks, so a failed call leaves the lock free
    // and FLockCount unchanged.
    TVEVRollback unlock([&] { list.SessionLock().unlock(); });
    SetActive(true);
    list.SetCurrentHandle(FHandle);
    unlock.Commit();
  }
  ++FLockCount;
}

void TVEVSession::UnlockSession() {
  // Unbalanced unlocks are ignored; the call that brings the count to zero releases the mutex.
  if (FLockCount == 0) return;
  if (--FLockCount == 0) Sessions().SessionLock().unlock();
}

void TVEVSession::AddDatabase(TVEVDatabase* database) {
  // A duplicate is ignored and raises no dbeAdded event.
  if (std::find(FDatabases.begin(), FDatabases.end(), database) != FDatabases.end()) return;
  FDatabases.push_back(database);
  NotifyDatabase(dbeAdded, *database);
}

void TVEVSession::RemoveDatabase(TVEVDatabase* database) {
  auto it = std::find(FDatabases.begin(), FDatabases.end(), database);
  if (it == FDatabases.end()) return;
  FDatabases.erase(it);
  NotifyDatabase(dbeRemoved, *database);
}

void TVEVSession::NotifyDatabase(TVEVDatabaseEvent event, TVEVDatabase& database) {
  if (OnDBNotify) OnDBNotify(event, database);
}

TVEVDatabase* TVEVSession::FindDatabase(const std::string& name, TComponent* owner,
                                        TVEVDatabaseKind kind) const {
  auto matches = [&](const TVEVDatabase* db) {
    return db->Temporary() == kind.Temporary && db->InMemory() == kind.InMemory &&
           SameText(db->DatabaseName(), name);
  };
  // There are two passes. A component on the same owner with HandleShared wins; otherwise the
  // first match in FDatabases is used. Kind must match exactly, so a temporary lookup never
  // returns a non-temporary component.
  if (owner) {
    for (TVEVDatabase* db : FDatabases) {
      if (db->Owner() == owner && db->HandleShared && matches(db)) return db;
    }
  }
  for (TVEVDatabase* db : FDatabases) {
    if (matches(db)) return db;
  }
  return nullptr;
}

TVEVDatabase* TVEVSession::OpenDatabase(const std::string& name, TVEVDatabaseKind kind,
                                        TComponent* owner) {
  TVEVDatabase* db = FindDatabase(name, owner, kind);
  bool created = false;
  // A new component is owned by this session and has KeepConnection off, so the last CloseDatabase
  // closes or frees it. It is in-memory when the kind asks for it, when the name is registered, or
  // when the name is exactly "MEMORY". That last test is case-sensitive, unlike the lookup.
  if (!db) {
    db = Create<TVEVDatabase>(this);
    db->SetTemporary(kind.Temporary);
    db->SetInMemory(kind.InMemory || IsMemoryDatabaseRegistered(name) || name == "MEMORY");
    db->SetDatabaseNameUnchecked(name);
    db->SetKeepConnection(false);
    created = true;
  }
  // Only a component created by this call is freed; a found one is left as it was. The caller gets
  // null either way.
  auto drop = [&]() -> TVEVDatabase* {
    if (created) FreeComponent(db);
    return nullptr;
  };
  if (!db->Connected()) {
    // A component with a file name is connected only when its database exists.
    if (!db->DatabaseFileNameUnicode().empty() && !db->Exists()) return drop();
  }
  try {
    db->Open();
  } catch (...) {
    return drop();
  }
  if (!db->Connected()) return drop();
  return db;
}

void TVEVSession::CloseDatabase(TVEVDatabase* database) {
  if (!database) return;
  // Nothing more happens while ReleaseUse returns false or the component keeps its connection. Own
  // temporary components are not freed while the session itself is being destroyed.
  if (!database->ReleaseUse() || database->KeepConnection()) return;
  if (database->Temporary() && database->Owner() == this) {
    if (!HasState(csDestroying)) FreeComponent(database);
  } else {
    database->Close();
  }
}

std::vector<std::string> TVEVSession::GetDatabaseNames() const {
  std::vector<std::string> names;
  for (const TVEVDatabase* db : FDatabases) names.push_back(db->DatabaseName());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> TVEVSession::GetTableNames(const std::string& databaseName,
                                                    TVEVDatabaseKind kind) {
  TVEVDatabase* db = OpenDatabase(databaseName, kind);
  // A null from OpenDatabase becomes a DatabaseCannotOpen exception.
  if (!db) throw EVEVException(err::DatabaseCannotOpen, {databaseName});
  std::vector<std::string> names;
  {
    // The guard gives the use back only if GetTablesList throws. After Commit, the CloseDatabase
    // below gives it back exactly once.
    TVEVRollback giveBack([&] { CloseDatabase(db); });
    db->GetTablesList(&names);
    giveBack.Commit();
  }
  CloseDatabase(db);
  return names;
}

void TVEVSession::DropConnections() {
  std::vector<TVEVDatabase*> databases = FDatabases;
  for (TVEVDatabase* db : databases) {
    // Only temporary components owned here with no datasets and a zero RefCount are freed.
    if (db->Temporary() && db->Owner() == this && db->DataSetCount() == 0 && db->RefCount() == 0) {
      FreeComponent(db);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TVEVSessionList

TVEVSessionList& TVEVSessionList::Instance() {
  // A function-local static is created on first call, safely across threads, and destroyed at
  // process exit.
  static TVEVSessionList instance;
  return instance;
}

TVEVSessionList::~TVEVSessionList() {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  // Owned sessions are destroyed newest first. Each is popped before its destructor runs, and that
  // destructor re-enters the recursive lock to unregister.
  while (!FOwned.empty()) {
    std::unique_ptr<TVEVSession> last = std::move(FOwned.back());
    FOwned.pop_back();
    last.reset();
  }
}

TVEVSession& TVEVSessionList::DefaultSession() {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  if (!FDefault) {
    // The constructor registers the new session and gives it a number. The name is set directly,
    // bypassing the checks in SetSessionName.
    auto session = std::make_unique<TVEVSession>();
    session->FDefault = true;
    session->FSessionName = "Default";
    FDefault = session.get();
    FOwned.push_back(std::move(session));
  }
  return *FDefault;
}

TVEVSession* TVEVSessionList::FindSession(const std::string& name) const {
  if (name.empty()) return &const_cast<TVEVSessionList*>(this)->DefaultSession();
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  // The default session is created first so that "Default" can also be found by name.
  if (!FDefault) const_cast<TVEVSessionList*>(this)->DefaultSession();
  for (TVEVSession* s : FSessions) {
    if (SameText(s->SessionName(), name)) return s;
  }
  return nullptr;
}

TVEVSession& TVEVSessionList::GetSessionByName(const std::string& name) const {
  TVEVSession* s = FindSession(name);
  if (!s) throw EVEVException(err::SessionNameInvalid, {name});
  return *s;
}

TVEVSession& TVEVSessionList::OpenSession(const std::string& name) {
  // The lock makes find-or-create one step, so two threads cannot both create the same name. If
  // SetActive throws, the new session stays owned by the list.
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  TVEVSession* s = FindSession(name);
  if (!s) {
    auto session = std::make_unique<TVEVSession>();
    session->SetSessionName(name);
    s = session.get();
    FOwned.push_back(std::move(session));
  }
  s->SetActive(true);
  return *s;
}

int TVEVSessionList::Count() const {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  return static_cast<int>(FSessions.size());
}

TVEVSession* TVEVSessionList::GetSession(int index) const {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  return FSessions.at(static_cast<size_t>(index));
}

std::vector<std::string> TVEVSessionList::GetSessionNames() const {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  std::vector<std::string> names;
  for (const TVEVSession* s : FSessions) names.push_back(s->SessionName());
  return names;
}

TVEVSession* TVEVSessionList::CurrentSession() const {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  for (TVEVSession* s : FSessions) {
    // A null handle never matches, so an inactive session is never current.
    if (s->Handle() && s->Handle() == FCurrentHandle) return s;
  }
  return nullptr;
}

void TVEVSessionList::Register(TVEVSession* session) {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  FSessions.push_back(session);
}

void TVEVSessionList::Unregister(TVEVSession* session) {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), session), FSessions.end());
  // Clearing FDefault makes the next DefaultSession call create a new one.
  if (session == FDefault) FDefault = nullptr;
}

int TVEVSessionList::TakeSessionNumber() {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  // Uses the lowest free slot and grows the table by one only when every slot is taken.
  for (size_t i = 0; i < FNumbers.size(); ++i) {
    if (!FNumbers[i]) {
      FNumbers[i] = true;
      return static_cast<int>(i);
    }
  }
  FNumbers.push_back(true);
  return static_cast<int>(FNumbers.size() - 1);
}

void TVEVSessionList::ReleaseSessionNumber(int number) {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  // Out-of-range numbers, such as -1, are ignored.
  if (number >= 0 && static_cast<size_t>(number) < FNumbers.size()) {
    FNumbers[static_cast<size_t>(number)] = false;
  }
}

TVEVSessionComponentManager* TVEVSessionList::ProcessHandle() {
  std::lock_guard<std::recursive_mutex> lock(FSessionLock);
  // Created once and shared by the default session until the list is destroyed.
  if (!FProcessHandle) FProcessHandle = std::make_unique<TVEVSessionComponentManager>();
  return FProcessHandle.get();
}

}  // namespace vev
