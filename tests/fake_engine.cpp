/*
 * Implements an in-memory engine session and cursor for tests. TFakeEngine installs a factory that
 * makes TFakeSession objects, and each session connects by file name to a TFakeDatabase found in
 * the engine's map or through Resolver. A connected session hands out TFakeCursor objects that
 * share its database pointer. Opening a cursor looks the table up by name and raises the table's
 * OpenCursors until CloseTable. Records are byte images in TFakeTable::Rows, and a record ID's
 * PageNo is the row index, so a cursor must be opened before any record call.
 */
#include "tests/fake_engine.h"

#include <cstring>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "platform/text.h"

namespace vev::testing {
namespace {

// Reads and writes one table of the session's database; FTable is set only between
// OpenTableByFieldDefs and CloseTable, and the record methods use it.
class TFakeCursor final : public TVEVCursor {
 public:
  TFakeCursor(TVEVBaseSession* session, const std::u16string& tableName, TFakeDatabase* db)
      : TVEVCursor(session, tableName), FDB(db) {}
  // Closing here keeps the table's OpenCursors count balanced for a cursor destroyed while still
  // open.
  ~TFakeCursor() override {
    BestEffort("a destructor cannot report a failed close", [&] { CloseTable(); });
  }

  // The given definitions are ignored: the layout comes from the stored table's FieldDefs. A
  // second open of an open cursor returns early, so OpenCursors counts each cursor once.
  void OpenTableByFieldDefs(const TVEVFieldDefs*, const TVEVIndexDefs*,
                            const TVEVConstraintDefs*) override {
    if (IsOpen()) return;
    FTable = FDB->Find(TableName());
    if (!FTable) {
      throw EVEVException(err::CursorOpenTableNotFound, {Utf16ToUtf8(TableName())});
    }
    MutableFieldDefs().Assign(FTable->FieldDefs);
    MutableVisibleFieldDefs().Clear();
    ComputeRecordLayout();
    ++FTable->OpenCursors;
    SetOpen(true);
    // Starts at the front, the same position a read before row 0 returns to with grrBOF.
    InternalFirst();
  }

  void CloseTable() override {
    if (!IsOpen()) return;
    --FTable->OpenCursors;
    FTable = nullptr;
    SetOpen(false);
  }

  // Works by name and not through FTable, so it runs on a closed cursor too. It is refused while
  // any cursor, this one included, has the table open, and when Find matches the new name to any
  // table, which also refuses renaming a table to its own name.
  void RenameTable(const std::u16string& newName) override {
    TFakeTable* t = FDB->Find(TableName());
    if (!t) {
      throw EVEVException(err::CursorOpenTableNotFound, {Utf16ToUtf8(TableName())});
    }
    if (t->OpenCursors > 0) {
      throw EVEVException(err::CursorRenameTableInUse, {Utf16ToUtf8(TableName())});
    }
    if (FDB->Find(newName)) {
      throw EVEVException(err::CursorRenameTargetExists,
                          {Utf16ToUtf8(TableName()), Utf16ToUtf8(newName)});
    }
    t->Name = newName;
    SetTableName(newName);
  }

  // Names are compared with == here, not with SameName as in Find; erasing the entry destroys the
  // table it owns. The bool argument is unused.
  void DeleteTable(bool) override {
    for (auto it = FDB->Tables.begin(); it != FDB->Tables.end(); ++it) {
      if ((*it)->Name == TableName()) {
        FDB->Tables.erase(it);
        return;
      }
    }
    throw EVEVException(err::CursorDeleteTableNotFound, {Utf16ToUtf8(TableName())});
  }

  // Only the rows go: NextAutoInc is kept, so a record inserted after emptying continues the
  // numbering.
  void EmptyTable() override {
    TFakeTable* t = FDB->Find(TableName());
    if (!t) throw EVEVException(err::CursorEmptyTableNotFound, {Utf16ToUtf8(TableName())});
    t->Rows.clear();
  }

  // With n rows, grmNext from before-first goes to 0, any mode other than grmCurrent or grmNext
  // steps back (from after-last to n - 1), otherwise one step from the current index. Stepping off
  // either end repositions the cursor and returns grrEOF or grrBOF without copying: with 3 rows at
  // index 2, grmNext gives at = 3, so InternalLast runs and grrEOF comes back.
  TVEVGetRecordResult GetRecordBuffer(TVEVGetRecordMode mode) override {
    const auto n = static_cast<int64_t>(FTable->Rows.size());
    int64_t at;
    const int64_t current = CurrentRecordID().PageNo;
    if (mode == grmCurrent) {
      if (IsBeforeFirst() || IsAfterLast()) return IsBeforeFirst() ? grrBOF : grrEOF;
      at = current;
      if (at >= n) return grrEOF;
    } else if (mode == grmNext) {
      at = IsBeforeFirst() ? 0 : IsAfterLast() ? n : current + 1;
      if (at >= n) {
        InternalLast();
        return grrEOF;
      }
    } else {
      at = IsAfterLast() ? n - 1 : IsBeforeFirst() ? -1 : current - 1;
      if (at < 0) {
        InternalFirst();
        return grrBOF;
      }
    }
    const std::vector<uint8_t>& row = FTable->Rows[static_cast<size_t>(at)];
    // Copies the whole stored image; each row holds the record buffer size written by
    // InternalPost.
    std::memcpy(CurrentRecordBuffer(), row.data(), row.size());
    GotoRecord({static_cast<int32_t>(at), 0});
    GetCalcFieldsAndBookMarkData(false);
    return grrOK;
  }

  int64_t GetRecordCount() override { return static_cast<int64_t>(FTable->Rows.size()); }
  // Record numbers are one-based: row index 0 is RecNo 1, and SetRecNo(1) goes to index 0.
  int64_t GetRecNo() override { return CurrentRecordID().PageNo + 1; }
  void SetRecNo(int64_t recNo) override { GotoRecord({static_cast<int32_t>(recNo - 1), 0}); }
  bool IsRecordExists() override {
    return CurrentRecordID().PageNo >= 0 &&
           CurrentRecordID().PageNo < static_cast<int64_t>(FTable->Rows.size());
  }
  // Refresh, edit and cancel keep no state; the last two only report success.
  void InternalRefresh() override {}
  void InternalEdit() override { SetResult(TVEVCursorResult::Success); }
  void InternalCancel(bool) override { SetResult(TVEVCursorResult::Success); }

  // An insert appends a copy of the record buffer and moves to the new last row. An update finds
  // its row through the bookmark stored in the buffer and overwrites it; at() throws
  // std::out_of_range when that row no longer exists.
  void InternalPost(bool toInsert) override {
    SetResult(TVEVCursorResult::Success);
    uint8_t* record = CurrentRecordBuffer();
    const size_t size = static_cast<size_t>(FieldDefs().GetMemoryRecordBufferSize());
    if (toInsert) {
      // Every auto-increment field of a new record receives the table's next number.
      const int64_t next = FTable->NextAutoInc++;
      // A number is taken for each inserted record even when no field is auto-increment; the first
      // insert into a new table uses 1 and leaves NextAutoInc at 2.
      for (int32_t i = 0; i < FieldDefs().Count(); ++i) {
        const TVEVFieldDef& f = *FieldDefs().GetDef(i);
        if (!f.IsAutoInc()) continue;
        uint8_t value[8] = {};
        std::memcpy(value, &next, 8);  // little-endian: the low bytes fit any width
        WriteRecordField(i, FieldDefs(), record, value);
        FLastAutoInc = next;
      }
      FTable->Rows.emplace_back(record, record + size);
      GotoRecord({static_cast<int32_t>(FTable->Rows.size() - 1), 0});
    } else {
      GotoRecord(GetBookmarkID(record));
      FTable->Rows.at(static_cast<size_t>(CurrentRecordID().PageNo)).assign(record, record + size);
    }
    // Stores the row index as the record's bookmark, which a later update or InternalDelete reads
    // back.
    SetBookmarkID(record, CurrentRecordID());
    SetBookmarkFlag(record, 3);
  }

  // Deletes the row named by the buffer's bookmark; the rows after it move down one index, since
  // the index is the record ID.
  void InternalDelete() override {
    const TVEVRecordID id = GetBookmarkID(CurrentRecordBuffer());
    SetCurrentRecordID(id);
    SetResult(TVEVCursorResult::Success);
    auto& rows = FTable->Rows;
    rows.erase(rows.begin() + id.PageNo);
  }

  // The field number is ignored; the value stays -1 until this cursor inserts a record that has an
  // auto-increment field.
  int64_t LastAutoincValue(int32_t) override { return FLastAutoInc; }

 private:
  // Owned by the engine, not by the cursor.
  TFakeDatabase* FDB;
  TFakeTable* FTable = nullptr;
  int64_t FLastAutoInc = -1;
};

// Its construction and destruction are counted in the engine's SessionsCreated and LiveSessions;
// FDB is non-null exactly while connected.
class TFakeSession final : public TVEVBaseSession {
 public:
  explicit TFakeSession(TFakeEngine& engine) : FEngine(engine) {
    ++FEngine.SessionsCreated;
    ++FEngine.LiveSessions;
  }
  // Disconnecting first keeps the database's Connections count balanced.
  ~TFakeSession() override {
    SetConnected(false);
    --FEngine.LiveSessions;
  }

  bool GetConnected() const override { return FDB != nullptr; }
  // Setting the current state again does nothing. Connecting looks the database up by
  // FileNameForOS and fails when there is none, or when this session asks for exclusive use and
  // another connection exists. Only then are the counters raised and this session's parameters
  // stored in LastParams.
  void SetConnected(bool value) override {
    if (value == GetConnected()) return;
    if (!value) {
      --FDB->Connections;
      FDB = nullptr;
      return;
    }
    TFakeDatabase* db = FEngine.Find(FileNameForOS());
    if (!db) {
      throw EVEVException(err::SessionDatabaseFileMissing, {FileNameForOS()});
    }
    if (Params().Exclusive && db->Connections > 0) {
      throw EVEVException(err::SessionDatabaseInUse, {FileNameForOS()});
    }
    FDB = db;
    ++FDB->Connections;
    ++FDB->ConnectCount;
    FDB->LastParams = Params();
  }
  // AddDatabase returns an existing database unchanged, so creating one twice keeps its tables and
  // only replaces LastParams; the session stays disconnected.
  void CreateDatabase() override { FEngine.AddDatabase(FileNameForOS()).LastParams = Params(); }
  void FlushFileBuffers() override {}
  double GetFormatVersion() override { return 6.0; }
  int64_t GetTotalPageCount() override { return 0; }
  int64_t GetFreePageCount() override { return 0; }
  bool GetDatabaseExists() override { return FEngine.Find(FileNameForOS()) != nullptr; }
  // Appends without clearing the list, and adds nothing while disconnected.
  void GetTablesList(std::vector<std::string>& list) override {
    if (!FDB) return;
    for (const auto& t : FDB->Tables) list.push_back(Utf16ToUtf8(t->Name));
  }
  // Answers while disconnected too, by looking the database up by file name.
  bool TableExists(const std::u16string& name) override {
    TFakeDatabase* db = FDB ? FDB : FEngine.Find(FileNameForOS());
    return db && db->Find(name);
  }
  // Transactions, locks and caches are not modelled: these calls do nothing.
  bool InTransaction() const override { return false; }
  void StartTransaction() override {}
  void Commit(bool) override {}
  void Rollback() override {}
  void RemoveAllLocks() override {}
  void ClearCache() override {}
  // Returns nullptr on a disconnected session; the bool argument is unused.
  std::unique_ptr<TVEVCursor> CreateCursor(const std::u16string& tableName, bool) override {
    if (!FDB) return nullptr;
    return std::make_unique<TFakeCursor>(this, tableName, FDB);
  }

 private:
  TFakeEngine& FEngine;
  TFakeDatabase* FDB = nullptr;
};

}  // namespace

// Returns the first table whose name SameName matches, or nullptr.
TFakeTable* TFakeDatabase::Find(const std::u16string& name) const {
  for (const auto& t : Tables) {
    if (SameName(t->Name, name)) return t.get();
  }
  return nullptr;
}

// Duplicate names are not checked, and offsets are recalculated once, after every field is added.
// The reference stays valid as tables are added, since the vector holds owning pointers.
TFakeTable& TFakeDatabase::AddTable(const std::string& name,
                                    const std::vector<TFakeField>& fields) {
  auto table = std::make_unique<TFakeTable>();
  table->Name = Utf8ToUtf16(name);
  for (const TFakeField& f : fields) {
    TVEVFieldDef& def = table->FieldDefs.AddCreated();
    def.SetName(Utf8ToUtf16(f.Name));
    def.SetFieldDefDataType(f.Type, f.Size);
  }
  table->FieldDefs.RecalcFieldOffsets();
  Tables.push_back(std::move(table));
  return *Tables.back();
}

TFakeEngine::TFakeEngine() {
  // The factory captures this, so the destructor removes it before the engine goes.
  SetLocalSessionFactory([this] { return std::make_unique<TFakeSession>(*this); });
}

TFakeEngine::~TFakeEngine() { SetLocalSessionFactory(nullptr); }

TFakeDatabase& TFakeEngine::AddDatabase(const std::string& fileName) {
  // operator[] makes an empty slot for a new name; an existing database is returned as it is.
  auto& slot = FDatabases[fileName];
  if (!slot) slot = std::make_unique<TFakeDatabase>();
  return *slot;
}

TFakeDatabase* TFakeEngine::Find(const std::string& fileName) {
  auto it = FDatabases.find(fileName);
  if (it != FDatabases.end()) return it->second.get();
  // A database from Resolver is not put in the map, so each lookup of that name asks Resolver
  // again.
  return Resolver ? Resolver(*this, fileName) : nullptr;
}

}  // namespace vev::testing
