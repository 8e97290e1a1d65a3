#include "tests/fake_engine.h"

#include <cstring>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "platform/text.h"

namespace vev::testing {
namespace {

class TFakeCursor final : public TVEVCursor {
 public:
  explicit TFakeCursor(TFakeDatabase* db) : FDB(db) {}
  ~TFakeCursor() override {
    try {
      CloseTable();
    } catch (...) {
    }
  }

  void OpenTableByFieldDefs(const TVEVFieldDefs*, const TVEVIndexDefs*,
                            const TVEVConstraintDefs*) override {
    if (FIsOpen) return;
    FTable = FDB->Find(FTableName);
    if (!FTable) {
      throw EVEVException(10151, "Table not found, table name = %s", {Utf16ToUtf8(FTableName)});
    }
    FFieldDefs.Assign(FTable->FieldDefs);
    FVisibleFieldDefs.Clear();
    ComputeRecordLayout();
    ++FTable->OpenCursors;
    FIsOpen = true;
    InternalFirst();
  }

  void CloseTable() override {
    if (!FIsOpen) return;
    --FTable->OpenCursors;
    FTable = nullptr;
    FIsOpen = false;
  }

  void RenameTable(const std::u16string& newName) override {
    TFakeTable* t = FDB->Find(FTableName);
    if (!t) {
      throw EVEVException(10151, "Table not found, table name = %s", {Utf16ToUtf8(FTableName)});
    }
    if (t->OpenCursors > 0) {
      throw EVEVException(10152, "Cannot rename table '%s'. Table is open by another dataset",
                          {Utf16ToUtf8(FTableName)});
    }
    if (FDB->Find(newName)) {
      throw EVEVException(10153,
                          "Cannot rename table '%s' to '%s' - table with such name already exists",
                          {Utf16ToUtf8(FTableName), Utf16ToUtf8(newName)});
    }
    t->Name = newName;
    FTableName = newName;
  }

  void DeleteTable(bool) override {
    for (auto it = FDB->Tables.begin(); it != FDB->Tables.end(); ++it) {
      if ((*it)->Name == FTableName) {
        FDB->Tables.erase(it);
        return;
      }
    }
    throw EVEVException(10027, "Table not found, table name = %s", {Utf16ToUtf8(FTableName)});
  }

  void EmptyTable() override {
    TFakeTable* t = FDB->Find(FTableName);
    if (!t)
      throw EVEVException(10073, "Table not found, table name = %s", {Utf16ToUtf8(FTableName)});
    t->Rows.clear();
  }

  TVEVGetRecordResult GetRecordBuffer(TVEVGetRecordMode mode) override {
    const auto n = static_cast<int64_t>(FTable->Rows.size());
    int64_t at;
    if (mode == grmCurrent) {
      if (FirstPosition || LastPosition) return FirstPosition ? grrBOF : grrEOF;
      at = CurrentRecordID.PageNo;
      if (at >= n) return grrEOF;
    } else if (mode == grmNext) {
      at = FirstPosition ? 0 : LastPosition ? n : CurrentRecordID.PageNo + 1;
      if (at >= n) {
        FirstPosition = false;
        LastPosition = true;
        return grrEOF;
      }
    } else {
      at = LastPosition ? n - 1 : FirstPosition ? -1 : CurrentRecordID.PageNo - 1;
      if (at < 0) {
        FirstPosition = true;
        LastPosition = false;
        return grrBOF;
      }
    }
    const std::vector<uint8_t>& row = FTable->Rows[static_cast<size_t>(at)];
    std::memcpy(FCurrentRecordBuffer, row.data(), row.size());
    CurrentRecordID = {static_cast<int32_t>(at), 0};
    FirstPosition = LastPosition = false;
    GetCalcFieldsAndBookMarkData(false);
    return grrOK;
  }

  int64_t GetRecordCount() override { return static_cast<int64_t>(FTable->Rows.size()); }
  int64_t GetRecNo() override { return CurrentRecordID.PageNo + 1; }
  void SetRecNo(int64_t recNo) override {
    CurrentRecordID = {static_cast<int32_t>(recNo - 1), 0};
    FirstPosition = LastPosition = false;
  }
  bool IsRecordExists() override {
    return CurrentRecordID.PageNo >= 0 &&
           CurrentRecordID.PageNo < static_cast<int64_t>(FTable->Rows.size());
  }
  void InternalRefresh() override {}
  void InternalEdit() override { FErrorCode = 0; }
  void InternalCancel(bool) override { FErrorCode = 0; }

  void InternalPost(bool toInsert) override {
    FErrorCode = 0;
    FErrorMessage.clear();
    const size_t size = static_cast<size_t>(FFieldDefs.GetMemoryRecordBufferSize());
    if (toInsert) {
      // Every auto-increment field of a new record receives the table's next number.
      const int64_t next = FTable->NextAutoInc++;
      for (int32_t i = 0; i < FFieldDefs.Count(); ++i) {
        const TVEVFieldDef& f = *FFieldDefs.GetDef(i);
        if (!f.IsAutoInc()) continue;
        uint8_t value[8] = {};
        std::memcpy(value, &next, 8);  // little-endian: the low bytes fit any width
        WriteRecordField(i, FFieldDefs, FCurrentRecordBuffer, value);
        FLastAutoInc = next;
      }
      FTable->Rows.emplace_back(FCurrentRecordBuffer, FCurrentRecordBuffer + size);
      CurrentRecordID = {static_cast<int32_t>(FTable->Rows.size() - 1), 0};
    } else {
      CurrentRecordID = GetBookmarkID(FCurrentRecordBuffer);
      FTable->Rows.at(static_cast<size_t>(CurrentRecordID.PageNo))
          .assign(FCurrentRecordBuffer, FCurrentRecordBuffer + size);
    }
    FirstPosition = LastPosition = false;
    SetBookmarkID(FCurrentRecordBuffer, CurrentRecordID);
    SetBookmarkFlag(FCurrentRecordBuffer, 3);
  }

  void InternalDelete() override {
    CurrentRecordID = GetBookmarkID(FCurrentRecordBuffer);
    FErrorCode = 0;
    auto& rows = FTable->Rows;
    rows.erase(rows.begin() + CurrentRecordID.PageNo);
  }

  int64_t LastAutoincValue(int32_t) override { return FLastAutoInc; }

 private:
  TFakeDatabase* FDB;
  TFakeTable* FTable = nullptr;
  int64_t FLastAutoInc = -1;
};

class TFakeSession final : public TVEVBaseSession {
 public:
  explicit TFakeSession(TFakeEngine& engine) : FEngine(engine) {
    ++FEngine.SessionsCreated;
    ++FEngine.LiveSessions;
  }
  ~TFakeSession() override {
    SetConnected(false);
    --FEngine.LiveSessions;
  }

  bool GetConnected() const override { return FDB != nullptr; }
  void SetConnected(bool value) override {
    if (value == GetConnected()) return;
    if (!value) {
      --FDB->Connections;
      FDB = nullptr;
      return;
    }
    TFakeDatabase* db = FEngine.Find(FileNameForOS());
    if (!db) {
      throw EVEVException(10500, "Database file '%s' does not exists", {FileNameForOS()});
    }
    if (FExclusive && db->Connections > 0) {
      throw EVEVException(10501, "Database '%s' is in use", {FileNameForOS()});
    }
    FDB = db;
    ++FDB->Connections;
    ++FDB->ConnectCount;
  }
  void CreateDatabase() override { FEngine.AddDatabase(FileNameForOS()); }
  void FlushFileBuffers() override {}
  double GetFormatVersion() override { return 6.0; }
  int64_t GetTotalPageCount() override { return 0; }
  int64_t GetFreePageCount() override { return 0; }
  bool GetDatabaseExists() override { return FEngine.Find(FileNameForOS()) != nullptr; }
  void GetTablesList(std::vector<std::string>& list) override {
    if (!FDB) return;
    for (const auto& t : FDB->Tables) list.push_back(Utf16ToUtf8(t->Name));
  }
  bool TableExists(const std::u16string& name) override {
    TFakeDatabase* db = FDB ? FDB : FEngine.Find(FileNameForOS());
    return db && db->Find(name);
  }
  bool InTransaction() const override { return false; }
  void StartTransaction() override {}
  void Commit(bool) override {}
  void Rollback() override {}
  void RemoveAllLocks() override {}
  void ClearCache() override {}
  std::unique_ptr<TVEVCursor> CreateCursor(const std::u16string& tableName, bool) override {
    if (!FDB) return nullptr;
    auto cursor = std::make_unique<TFakeCursor>(FDB);
    cursor->FTableName = tableName;
    cursor->FSession = this;
    return cursor;
  }

 private:
  TFakeEngine& FEngine;
  TFakeDatabase* FDB = nullptr;
};

}  // namespace

TFakeTable* TFakeDatabase::Find(const std::u16string& name) const {
  for (const auto& t : Tables) {
    if (SameName(t->Name, name)) return t.get();
  }
  return nullptr;
}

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
  SetLocalSessionFactory([this] { return std::make_unique<TFakeSession>(*this); });
}

TFakeEngine::~TFakeEngine() { SetLocalSessionFactory(nullptr); }

TFakeDatabase& TFakeEngine::AddDatabase(const std::string& fileName) {
  auto& slot = FDatabases[fileName];
  if (!slot) slot = std::make_unique<TFakeDatabase>();
  return *slot;
}

TFakeDatabase* TFakeEngine::Find(const std::string& fileName) {
  auto it = FDatabases.find(fileName);
  if (it != FDatabases.end()) return it->second.get();
  return Resolver ? Resolver(*this, fileName) : nullptr;
}

}  // namespace vev::testing
