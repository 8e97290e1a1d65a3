// The scope of one record operation of a table (engine/table_data.h, steps 1, 2 and 5): the
// table lock and, for a change, the group mark, the operation's own mark and, outside a
// transaction, the unit of change.
#pragma once

#include <memory>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/table_data.h"
#include "engine/table_session.h"
#include "storage/write_unit.h"

namespace vev {

// A record operation's table lock (and, for a change, its mark on the session's change): what
// was taken is given back when it goes; a change not kept is rolled back to the mark.
class TVEVAdvancedTableData::TRecordOperation {
 public:
  TRecordOperation(TVEVAdvancedTableData& table, TVEVTableSession& session, bool write,
                   const TVEVErrorDef& error)
      : LTable(table), LSession(session), FWrite(write) {
    table.LockTable(write, session, error);
    if (!write) return;
    try {
      // Outside a transaction the whole operation is one unit of change: the pages it takes
      // from the allocation maps reach the file with the rows that use them, or not at all.
      if (!session.InTransaction()) FUnit = table.BeginWriteUnit();
      session.JoinChangeGroup(table);
      table.SetChangeMark(session.SessionID());
    } catch (...) {
      FUnit.reset();
      table.UnlockTable(write, session);
      throw;
    }
    FMarked = true;
  }
  ~TRecordOperation() {
    if (FMarked) {
      if (FKept) {
        BestEffort("the change is kept; the mark only lets it be undone",
                   [&] { LTable.DropChangeMark(); });
      } else {
        LTable.Discard(LSession);
      }
    }
    FUnit.reset();  // a unit not committed is rolled back
    BestEffort("releasing a table lock never fails the operation",
               [&] { LTable.UnlockTable(FWrite, LSession); });
  }
  TRecordOperation(const TRecordOperation&) = delete;
  TRecordOperation& operator=(const TRecordOperation&) = delete;

  // The change is published: the unit reaches the file (raising when it cannot).
  void Keep() {
    if (FUnit) FUnit->Commit();
    FKept = true;
  }

 private:
  std::unique_ptr<TVEVWriteUnit> FUnit;
  TVEVAdvancedTableData& LTable;
  TVEVTableSession& LSession;
  bool FWrite;
  bool FMarked = false;
  bool FKept = false;
};

}  // namespace vev
