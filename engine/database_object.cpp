/*
 * Implements the shared database object's session list and table data registry around one
 * reader/writer lock, FThreadSync: changes to either list take it exclusively, and look-ups and
 * reports take it shared. The helpers ending in Locked expect the caller to hold that lock, so
 * each public method takes it once and then calls them. Table data objects leave the registry as
 * owned pointers and are destroyed only after the lock is released. Table names are matched
 * through NameChecksum and each object's HasName. This base refuses to create or drop views.
 */
#include "engine/database_object.h"

#include <algorithm>
#include <unordered_set>

#include "engine/base/exception.h"
#include "engine/types/view_defs.h"
#include "platform/text.h"

namespace vev {

TVEVDatabaseData::TVEVDatabaseData() = default;

TVEVDatabaseData::~TVEVDatabaseData() { FreeAllTableData(); }

// The name is kept twice: in the UTF-16 form as given, and converted to ANSI for callers that need
// narrow text.
void TVEVDatabaseData::SetDatabaseName(std::u16string_view name) {
  FDatabaseNameUnicode.assign(name);
  FDatabaseName = Utf16ToAnsi(name);
}

// ---- sessions ----

void TVEVDatabaseData::ConnectSession(TVEVDatabaseSession* session) {
  std::unique_lock lock(FThreadSync);
  // A null session, or one already in the list, is ignored, so connecting the same session twice
  // leaves one entry and SessionsCount unchanged.
  if (session && std::find(FSessionList.begin(), FSessionList.end(), session) == FSessionList.end())
    FSessionList.push_back(session);
}

void TVEVDatabaseData::DisconnectSession(TVEVDatabaseSession* session) {
  std::unique_lock lock(FThreadSync);
  // std::erase removes every entry equal to the pointer; a session that was never connected
  // changes nothing.
  std::erase(FSessionList, session);
}

int32_t TVEVDatabaseData::GetNewSessionID() {
  std::shared_lock lock(FThreadSync);
  return SmallestFreeSessionIDLocked();
}

int32_t TVEVDatabaseData::SmallestFreeSessionIDLocked() const {
  std::unordered_set<int32_t> used;
  for (const auto* session : FSessionList) used.insert(session->SessionID());
  // Counts up from 1 past every used ID. With sessions 1, 2, 3 and 5 connected the loop stops at
  // 4; once 2 disconnects it stops at 2. It takes at most one step more than there are sessions.
  int32_t id = 1;
  while (used.contains(id)) ++id;
  return id;
}

int32_t TVEVDatabaseData::SessionsCount() {
  std::shared_lock lock(FThreadSync);
  return static_cast<int32_t>(FSessionList.size());
}

// ---- identifiers ----

// ---- registry ----

TVEVTableDataBase* TVEVDatabaseData::AddTableData(std::unique_ptr<TVEVTableDataBase> tableData) {
  std::unique_lock lock(FThreadSync);
  FTableDataList.push_back(std::move(tableData));
  return FTableDataList.back().get();
}

std::unique_ptr<TVEVTableDataBase> TVEVDatabaseData::RemoveTableData(TVEVTableDataBase* tableData) {
  std::unique_lock lock(FThreadSync);
  auto it = std::find_if(FTableDataList.begin(), FTableDataList.end(),
                         [&](const auto& p) { return p.get() == tableData; });
  // A pointer that is not registered returns nullptr and leaves the list unchanged.
  if (it == FTableDataList.end()) return nullptr;
  // Ownership moves to the caller before the slot is erased, so the object outlives its removal.
  auto owned = std::move(*it);
  FTableDataList.erase(it);
  return owned;
}

void TVEVDatabaseData::FreeAllTableData() {
  std::vector<std::unique_ptr<TVEVTableDataBase>> doomed;
  {
    std::unique_lock lock(FThreadSync);
    // The swap empties the registry under the write lock; the objects are destroyed after the
    // scope ends, so no destructor runs while FThreadSync is held.
    doomed.swap(FTableDataList);
  }
  DestroyTableData(std::move(doomed));
}

void TVEVDatabaseData::DestroyTableData(std::vector<std::unique_ptr<TVEVTableDataBase>> doomed) {
  for (auto& tableData : doomed) {
    // Each object is marked before reset, so its destructor does not lock the database object
    // again; null entries are skipped.
    if (tableData) tableData->SetDoNotLockDatabaseData();
    tableData.reset();  // destructors never throw
  }
}

TVEVTableDataBase* TVEVDatabaseData::FindTableDataLocked(std::u16string_view tableName) const {
  // The checksum is computed once and handed to every HasName call rather than recomputed for each
  // entry.
  const uint32_t crc = NameChecksum(tableName);
  for (const auto& tableData : FTableDataList) {
    if (tableData->HasName(tableName, crc)) return tableData.get();
  }
  return nullptr;
}

TVEVTableDataBase* TVEVDatabaseData::FindTableData(std::u16string_view tableName) {
  std::shared_lock lock(FThreadSync);
  return FindTableDataLocked(tableName);
}

TVEVTableDataBase* TVEVDatabaseData::FindOrCreateTableData(TVEVCursor* cursor,
                                                           std::u16string_view tableName) {
  // FindTableData has released its read lock before CreateTableData runs, so the creation path
  // takes whatever lock it needs (AddTableData takes the write lock).
  if (auto* found = FindTableData(tableName)) return found;
  return CreateTableData(cursor, tableName);
}

void TVEVDatabaseData::RemoveAllLocks(int32_t sessionID) {
  std::shared_lock lock(FThreadSync);
  for (const auto& tableData : FTableDataList) tableData->RemoveAllLocks(sessionID);
}

void TVEVDatabaseData::ListTableNames(TVEVDatabaseSession* /*session*/,
                                      std::vector<std::u16string>& list) {
  for (const auto& tableData : FTableDataList) list.push_back(tableData->TableName());
}

void TVEVDatabaseData::GetTablesList(TVEVDatabaseSession* session,
                                     std::vector<std::u16string>& list) {
  std::shared_lock lock(FThreadSync);
  ListTableNames(session, list);
}

std::vector<TVEVTableInfo> TVEVDatabaseData::GetTablesInfo(bool sortByTableName) {
  std::vector<TVEVTableInfo> result;
  {
    std::shared_lock lock(FThreadSync);
    for (const auto& tableData : FTableDataList) {
      // One entry is built per registered object while the read lock is held; LoadTableState runs
      // under it.
      result.push_back({tableData->TableName(), tableData->Comment(), tableData->LoadTableState(),
                        tableData->CreationDate()});
    }
  }
  if (sortByTableName) {
    // The sort runs after the lock is released and compares upper-cased names, so "customers"
    // comes before "Orders". stable_sort keeps registration order for names that differ only in
    // case.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
      return UpperCaseName(a.TableName) < UpperCaseName(b.TableName);
    });
  }
  return result;
}

TVEVTableState TVEVDatabaseData::GetTableState(std::u16string_view tableName) {
  // An empty name returns a zeroed state without taking the lock.
  if (tableName.empty()) return {};
  std::shared_lock lock(FThreadSync);
  auto* tableData = FindTableDataLocked(tableName);
  return tableData ? tableData->LoadTableState() : TVEVTableState{};
}

bool TVEVDatabaseData::TableExists(TVEVDatabaseSession* /*session*/,
                                   std::u16string_view tableName) {
  std::shared_lock lock(FThreadSync);
  return FindTableDataLocked(tableName) != nullptr;
}

// ---- views ----

void TVEVDatabaseData::CreateView(const TVEVViewDef& /*view*/) {
  // The base database has no views: creating or dropping one raises, and FindView finds nothing.
  throw EVEVException(err::DatabaseObjectCreateViewUnsupported);
}

void TVEVDatabaseData::DropView(std::u16string_view /*viewName*/, bool /*cascade*/) {
  throw EVEVException(err::DatabaseObjectDropViewUnsupported);
}

std::unique_ptr<TVEVViewDef> TVEVDatabaseData::FindView(std::u16string_view /*viewName*/) {
  return nullptr;
}

}  // namespace vev
