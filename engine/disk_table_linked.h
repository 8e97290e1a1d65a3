// The other tables a structural change of a table also changes: the far side of its foreign
// keys (engine/disk_table_foreign_keys.cpp). Each is locked exclusively (X and its byte) and
// opened on first use, and let go when the scope ends; Apply writes the definitions of those
// marked changed inside the caller's unit of change. One not applied keeps its file as it was.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/disk_table_data.h"
#include "engine/table_session.h"
#include "platform/text.h"
#include "storage/disk_database_data.h"

namespace vev {

class TVEVDiskTableData::TLinkedTables {
 public:
  TLinkedTables(TVEVTableSession& session, TVEVDiskTableData& self)
      : LSession(session), LSelf(self) {}
  ~TLinkedTables() {
    for (auto it = FTables.rbegin(); it != FTables.rend(); ++it) {
      TVEVDiskTableData* table = it->Table;
      BestEffort("a linked table is let go as it was found", [&] {
        table->CloseTableFiles();
        it->Byte.Unlock();
        if (it->Locked) table->FLockManager->UnlockTable(LSession.SessionID(), ltX);
      });
      LSession.Database().FreeTableDataIfUnused(table);
    }
  }
  TLinkedTables(const TLinkedTables&) = delete;
  TLinkedTables& operator=(const TLinkedTables&) = delete;

  // The table of that name, locked and opened on first use (this table for its own name).
  TVEVDiskTableData& Open(std::u16string_view name) {
    if (SameName(name, LSelf.TableName())) return LSelf;
    for (TEntry& entry : FTables) {
      if (SameName(entry.Table->TableName(), name)) return *entry.Table;
    }
    const int32_t sessionID = LSession.SessionID();
    TVEVDiskTableData* table = LSession.Database().FindOrCreateDiskTable(name);
    TEntry& entry = FTables.emplace_back();
    entry.Table = table;
    if (table->CursorCount() > 0) {
      throw EVEVException(err::ConstraintChangeInUse, {Utf16ToUtf8(table->TableName())});
    }
    if (!table->FLockManager->LockTable(sessionID, ltX, false)) {
      throw EVEVException(err::ConstraintChangeInUse, {Utf16ToUtf8(table->TableName())});
    }
    entry.Locked = true;
    table->Storage().ReadTablesList(
        [&](TVEVTableListFile& list) { table->FindTableItem(list, err::OpenTableMissing); });
    entry.Byte = table->PageManager().LockTableAcrossProcesses(
        static_cast<uint32_t>(table->FTableItem.TableID), TVEVLockMode::Exclusive);
    table->OpenTableFiles(sessionID);
    return *table;
  }
  void Changed(TVEVDiskTableData& table) {
    for (TEntry& entry : FTables) {
      if (entry.Table == &table) entry.Changed = true;
    }
  }
  std::vector<TVEVDiskTableData*> Tables() const {
    std::vector<TVEVDiskTableData*> tables;
    for (const TEntry& entry : FTables) tables.push_back(entry.Table);
    return tables;
  }
  // Inside the caller's unit: every changed table's definitions reach the file.
  void Apply(TVEVLastTableOperation operation) {
    const int32_t sessionID = LSession.SessionID();
    for (TEntry& entry : FTables) {
      if (!entry.Changed) continue;
      TVEVDiskTableData& table = *entry.Table;
      table.ChangeTableMetaDataState(operation);
      table.SaveMetadata(sessionID);
      table.ApplyChanges(table.FTableState.TableState, dbstTableMetaData,
                         table.FTableState.TableMetaDataState);
      table.SaveTableState();
    }
  }

 private:
  struct TEntry {
    TVEVDiskTableData* Table = nullptr;
    bool Locked = false;
    bool Changed = false;
    TVEVTableFileLock Byte;
  };
  TVEVTableSession& LSession;
  TVEVDiskTableData& LSelf;
  std::deque<TEntry> FTables;
};

}  // namespace vev
