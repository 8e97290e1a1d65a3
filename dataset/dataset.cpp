#include "dataset/dataset.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dataset/database.h"
#include "dataset/session.h"
#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "engine/types/date_time.h"
#include "platform/text.h"

namespace vev {
namespace {

constexpr double kMsPerDay = 86400000.0;

// The engine keeps x87 extended values as 10 bytes; on this platform that is a long double.
static_assert(LDBL_MANT_DIG == 64, "extended values need the x87 80-bit long double");

double ExtendedToDouble(const uint8_t* p) {
  long double v = 0;
  std::memcpy(&v, p, 10);
  return static_cast<double>(v);
}

void DoubleToExtended(double d, uint8_t* p) {
  const long double v = d;
  std::memcpy(p, &v, 10);
}

// Native ftDateTime (milliseconds since 1 January of year 1, counted from day 1) <-> engine.
double EngineDateTimeToNative(const TVEVDateTime& dt) {
  return VEVDateTimeToCalendar(dt) * kMsPerDay + kDateDelta * kMsPerDay;
}

bool NativeDateTimeToEngine(double ms, TVEVDateTime& out) {
  const std::optional<TVEVDateTime> dt = CalendarToVEVDateTime(ms / kMsPerDay - kDateDelta);
  if (!dt) return false;
  out = *dt;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVEVDataSet

TVEVDataSet::TVEVDataSet(TComponent* owner) : TDataSet(owner) {}

TVEVDataSet::~TVEVDataSet() {
  try {
    Close();
  } catch (...) {
  }
  DestroyHandle();
  if (FEditRecordBuffer) TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
  FEditRecordBuffer = nullptr;
  if (FDatabase) {
    FDatabase->RemoveDataset(this);
    try {
      if (TVEVSession* s = FDatabase->Session()) s->CloseDatabase(FDatabase);
    } catch (...) {
    }
    FDatabase = nullptr;
  }
}

std::string TVEVDataSet::CurrentVersion() { return "6.0"; }

void TVEVDataSet::SetDatabaseName(const std::string& name) {
  if (HasState(csLoading)) {
    FDatabaseName = name;
    return;
  }
  if (name == FDatabaseName) return;
  CheckInactive();
  if (FDatabase) DatabaseError("Cannot perform this operation on an open database 1", this);
  FDatabaseName = name;
}

void TVEVDataSet::SetSessionName(const std::string& name) {
  if (name == FSessionName) return;
  CheckInactive();
  FSessionName = name;
}

void TVEVDataSet::SetInMemory(bool value) {
  if (value == FInMemory) return;
  CheckInactive();
  FInMemory = value;
  if (value) SetDatabaseName("MEMORY");
}

TVEVSession* TVEVDataSet::DBSession() const {
  if (FDatabase && FDatabase->Session()) return FDatabase->Session();
  if (TVEVSession* s = Sessions().FindSession(FSessionName)) return s;
  return &Sessions().DefaultSession();
}

void TVEVDataSet::DatabaseFreed(TVEVDatabase* database) {
  if (database != FDatabase) return;
  FDatabase = nullptr;
  FDBFlags.reset();
}

namespace {
bool IsTemporaryDataSet(const TVEVDataSet& ds) {
  const auto* table = dynamic_cast<const TVEVTable*>(&ds);
  return table && table->Temporary;
}
}  // namespace

void TVEVDataSet::SetDBFlag(TVEVDBFlag flag, bool value) {
  if (value) {
    if (FDBFlags.none()) {
      const bool temporary = IsTemporaryDataSet(*this);
      TVEVSession* session = Sessions().FindSession(FSessionName);
      TVEVSession& def = Sessions().DefaultSession();
      if (session && session != &def &&
          !session->FindDatabase(FDatabaseName, Owner(), temporary, FInMemory)) {
        // A component created before its session existed still sits in the default session.
        if (TVEVDatabase* db = def.FindDatabase(FDatabaseName, Owner(), temporary, FInMemory)) {
          db->BindToSession(false);
        }
      }
      TVEVDatabase* db = Sessions()
                             .GetSessionByName(FSessionName)
                             .OpenDatabase(FDatabaseName, FInMemory, temporary, Owner());
      if (!db) {
        if (HasState(csCreating)) return;
        throw EVEVException(11245, "Cannot open database '%s'", {FDatabaseName});
      }
      FDatabase = db;
      db->AddDataSet(this);
      if (db->CaseInsensitive) CaseInsensitive = true;
    }
    FDBFlags.set(flag);
    return;
  }
  if (!FDBFlags.test(flag)) return;
  FDBFlags.reset(flag);
  if (FDBFlags.none() && FDatabase) {
    TVEVDatabase* db = FDatabase;
    FDatabase = nullptr;
    db->RemoveDataset(this);
    if (TVEVSession* s = db->Session()) s->CloseDatabase(db);
  }
}

TVEVCursor& TVEVDataSet::CheckedHandle(int code) const {
  TVEVCursor* cursor = Handle();
  if (!cursor) throw EVEVException(code, "Nil pointer occured");
  return *cursor;
}

void TVEVDataSet::DestroyHandle() {
  if (FHandle) {
    try {
      FHandle->CloseTable();
    } catch (...) {
    }
    FHandle.reset();
  }
}

void TVEVDataSet::OpenCursor(bool infoQuery) {
  const bool external = FExternalHandle != nullptr;
  if (!external) SetDBFlag(dbfOpened, true);
  try {
    if (FDatabase && FDatabase->ReadOnly) FReadOnly = true;
    if (!Handle()) FHandle = CreateHandle();
    if (!Handle()) {
      if (HasState(csCreating)) return;
      throw EVEVException(20001, "Error creating table handle");
    }
    TDataSet::OpenCursor(infoQuery);
  } catch (...) {
    DestroyHandle();
    if (!external) SetDBFlag(dbfOpened, false);
    throw;
  }
}

void TVEVDataSet::CloseCursor() {
  TDataSet::CloseCursor();
  DestroyHandle();
  if (!FExternalHandle) SetDBFlag(dbfOpened, false);
}

void TVEVDataSet::InternalOpen() {
  TVEVCursor& cursor = CheckedHandle(10034);
  try {
    BookmarkSize = TVEVCursor::kBookmarkSize;
    FieldDefs().Updated = false;
    UpdateFieldDefs();
    if (!cursor.FIndexName.empty() && cursor.FindIndex(cursor.FIndexName) < 0) {
      throw EVEVException(10325, "Cannot find index %s", {Utf16ToUtf8(cursor.FIndexName)});
    }
    if (FEditRecordBuffer) {
      TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
      FEditRecordBuffer = nullptr;
    }
    CreateFields();
    cursor.Dataset = this;
    cursor.FRecordBufferSize = cursor.FCalculatedFieldsOffset + CalcFieldsSize;
  } catch (...) {
    DestroyHandle();
    throw;
  }
  FInsertOrEditComplete = false;
  cursor.InternalFirst();
}

void TVEVDataSet::InternalClose() {
  if (FEditRecordBuffer) {
    TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
    FEditRecordBuffer = nullptr;
  }
  DestroyFields();
}

void TVEVDataSet::FieldDefsFromCursor(TVEVCursor& cursor) {
  TFieldDefs& defs = FieldDefs();
  defs.Clear();
  for (int32_t i = 0; i < cursor.FVisibleFieldDefs.Count(); ++i) {
    const TVEVFieldDef& f = *cursor.FVisibleFieldDefs.GetDef(i);
    bool required = false;
    for (int32_t c = 0; c < cursor.FConstraintDefs.Count(); ++c) {
      const auto* nn =
          dynamic_cast<const TVEVConstraintDefNotNull*>(cursor.FConstraintDefs.GetDef(c));
      if (nn && SameName(nn->FColumnName, f.Name())) required = true;
    }
    defs.Add(Utf16ToUtf8(f.Name()), AdvancedFieldTypeToFieldType(f.FAdvancedFieldType),
             f.FFieldSize, required);
  }
}

void TVEVDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  if (TVEVCursor* cursor = Handle()) FieldDefsFromCursor(*cursor);
}

TRecordBuffer TVEVDataSet::AllocRecordBuffer() {
  return CheckedHandle(10052).AllocateRecordBuffer();
}

void TVEVDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  CheckedHandle(10054).FreeRecordBuffer(buffer);
}

void TVEVDataSet::InternalInitRecord(TRecordBuffer buffer) {
  CheckedHandle(10055).InternalInitRecord(buffer, false);
}

void TVEVDataSet::InitRecord(TRecordBuffer buffer) {
  TVEVCursor& cursor = CheckedHandle(10055);
  cursor.InternalInitRecord(buffer, true);
  cursor.SetBookmarkID(buffer, TVEVRecordID{-1, 0xFFFF});
  cursor.SetBookmarkFlag(buffer, bfInserted);
}

int TVEVDataSet::GetRecordSize() { return CheckedHandle(10053).FRecordSize; }

TGetResult TVEVDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  TVEVCursor& cursor = CheckedHandle(10041);
  const bool usePosted = FInsertOrEditComplete && mode == gmCurrent;
  if (usePosted && cursor.FCurrentRecordBuffer && cursor.FCurrentRecordBuffer != buffer) {
    std::memcpy(buffer, cursor.FCurrentRecordBuffer, static_cast<size_t>(cursor.FRecordSize));
  }
  cursor.FCurrentRecordBuffer = buffer;
  TVEVGetRecordResult r = grrOK;
  if (!usePosted) {
    try {
      r = cursor.GetRecordBuffer(static_cast<TVEVGetRecordMode>(mode));
    } catch (...) {
      r = grrError;
    }
  } else {
    cursor.GetCalcFieldsAndBookMarkData(false);
  }
  FInsertOrEditComplete = false;
  FDeleteRecordFlag = false;
  switch (r) {
    case grrOK:
      return grOK;
    case grrBOF:
      return grBOF;
    case grrEOF:
      return grEOF;
    default:
      if (doCheck) throw EVEVException(10026, "Cannot retreive record");
      return grError;
  }
}

void TVEVDataSet::InternalFirst() { CheckedHandle(10042).InternalFirst(); }
void TVEVDataSet::InternalLast() { CheckedHandle(10043).InternalLast(); }

TBookmarkFlag TVEVDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(CheckedHandle(10044).GetBookmarkFlag(buffer));
}

void TVEVDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  CheckedHandle(10045).SetBookmarkFlag(buffer, flag);
}

TBookmark TVEVDataSet::GetBookmarkData(TRecordBuffer buffer) {
  const TVEVRecordID id = CheckedHandle(10046).GetBookmarkID(buffer);
  TBookmark b(TVEVRecordID::kStoredSize);
  std::memcpy(b.data(), &id.PageNo, 4);
  std::memcpy(b.data() + 4, &id.PageItemNo, 2);
  return b;
}

void TVEVDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) {
  if (data.size() < TVEVRecordID::kStoredSize) return;
  TVEVRecordID id;
  std::memcpy(&id.PageNo, data.data(), 4);
  std::memcpy(&id.PageItemNo, data.data() + 4, 2);
  CheckedHandle(10047).SetBookmarkID(buffer, id);
}

void TVEVDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  TVEVCursor& cursor = CheckedHandle(10049);
  if (bookmark.size() < TVEVRecordID::kStoredSize) return;
  std::memcpy(&cursor.CurrentRecordID.PageNo, bookmark.data(), 4);
  std::memcpy(&cursor.CurrentRecordID.PageItemNo, bookmark.data() + 4, 2);
  cursor.FirstPosition = false;
  cursor.LastPosition = false;
}

void TVEVDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(GetBookmarkData(buffer));
}

int64_t TVEVDataSet::RecordCount() {
  if (!Active() || !Handle()) return 0;
  try {
    return Handle()->GetRecordCount();
  } catch (...) {
    return 0;
  }
}

int64_t TVEVDataSet::RecNo() {
  if (State() == dsInsert || !Active() || !Handle()) return -1;
  TRecordBuffer buffer = ActiveBuffer();
  if (!buffer || !HasActiveRecord()) return -1;
  try {
    TVEVCursor& cursor = *Handle();
    cursor.FCurrentRecordBuffer = buffer;
    cursor.FirstPosition = false;
    cursor.LastPosition = false;
    cursor.CurrentRecordID = cursor.GetBookmarkID(buffer);
    if (cursor.GetBookmarkFlag(buffer) == bfInserted &&
        cursor.CurrentRecordID == TVEVRecordID{-1, 0xFFFF}) {
      return -1;
    }
    return cursor.GetRecNo();
  } catch (...) {
    return -1;
  }
}

void TVEVDataSet::SetRecNo(int64_t value) {
  if (value <= 0) throw EVEVException(11622, "Invalid value = %d for SetRecNo", {value});
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  CheckedHandle(10036).SetRecNo(value);
  FDeleteRecordFlag = true;
  Resync();
  if (AfterScroll) AfterScroll(*this);
}

bool TVEVDataSet::GetFieldData(const TField& field, void* buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record || !Active()) return false;
  TVEVCursor& cursor = CheckedHandle(10050);
  if (field.FieldNo() <= 0) {
    const uint8_t* slot = record + cursor.FCalculatedFieldsOffset + field.Offset;
    if (!slot[0]) return false;
    if (buffer) std::memcpy(buffer, slot + 1, static_cast<size_t>(field.DataSize()));
    return true;
  }
  const int32_t no = field.FieldNo() - 1;
  if (no >= cursor.FVisibleFieldDefs.Count()) {
    throw EVEVException(10005, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {no, cursor.FVisibleFieldDefs.Count()});
  }
  const TVEVAdvancedFieldType type = cursor.FVisibleFieldDefs.GetDef(no)->FAdvancedFieldType;
  uint8_t raw[16] = {};
  void* target = buffer ? static_cast<void*>(raw) : nullptr;
  switch (type) {
    case aftSingle: {
      if (!cursor.GetFieldData(no, target, record)) return false;
      if (buffer) {
        float f;
        std::memcpy(&f, raw, 4);
        const double d = f;
        std::memcpy(buffer, &d, 8);
      }
      return true;
    }
    case aftExtended: {
      if (!cursor.GetFieldData(no, target, record)) return false;
      if (buffer) {
        const double d = ExtendedToDouble(raw);
        std::memcpy(buffer, &d, 8);
      }
      return true;
    }
    case aftDate: {
      if (!cursor.GetFieldData(no, target, record)) return false;
      if (buffer) {
        int32_t day;
        std::memcpy(&day, raw, 4);
        if (day == kNullDate) day = kDateDelta;
        std::memcpy(buffer, &day, 4);
      }
      return true;
    }
    case aftTime: {
      if (!cursor.GetFieldData(no, target, record)) return false;
      if (buffer) {
        int32_t ms;
        std::memcpy(&ms, raw, 4);
        if (ms < 0) ms = 0;
        std::memcpy(buffer, &ms, 4);
      }
      return true;
    }
    case aftDateTime:
    case aftTimeStamp: {
      if (!cursor.GetFieldData(no, target, record)) return false;
      if (buffer) {
        TVEVDateTime dt;
        std::memcpy(&dt, raw, 8);
        if (field.DataType() == ftTimeStamp) {
          // The null date shows as the calendar's day 0, as in the other date-time formats.
          if (dt.Date == kNullDate) dt.Date = kDateDelta;
          const std::optional<TSQLTimeStamp> ts = VEVDateTimeToSQLTimeStamp(dt);
          if (!ts)
            DatabaseError("Invalid date and time in field '" + field.FieldName() + "'", this);
          std::memcpy(buffer, &*ts, sizeof *ts);
        } else {
          const double native = EngineDateTimeToNative(dt);
          std::memcpy(buffer, &native, 8);
        }
      }
      return true;
    }
    default:
      return cursor.GetFieldData(no, buffer, record);
  }
}

void TVEVDataSet::SetFieldData(TField& field, const void* buffer) {
  switch (State()) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      throw EVEVException(10007, "Dataset not in edit or insert mode");
  }
  TVEVCursor& cursor = CheckedHandle(10051);
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record) throw EVEVException(10051, "Nil pointer occured");
  if (field.FieldNo() <= 0) {
    uint8_t* slot = record + cursor.FCalculatedFieldsOffset + field.Offset;
    slot[0] = buffer ? 1 : 0;
    if (buffer) std::memcpy(slot + 1, buffer, static_cast<size_t>(field.DataSize()));
    FieldChanged(field);
    return;
  }
  if (field.OnValidate) field.OnValidate(field);
  const int32_t no = field.FieldNo() - 1;
  if (no >= cursor.FVisibleFieldDefs.Count()) {
    throw EVEVException(10006, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {no, cursor.FVisibleFieldDefs.Count()});
  }
  const TVEVAdvancedFieldType type = cursor.FVisibleFieldDefs.GetDef(no)->FAdvancedFieldType;
  uint8_t raw[16] = {};
  const void* source = buffer;
  if (buffer) {
    switch (type) {
      case aftSingle: {
        double d;
        std::memcpy(&d, buffer, 8);
        // Rounded through its decimal text with 15 significant digits, then narrowed.
        char text[64];
        std::snprintf(text, sizeof text, "%.15g", d);
        const float f = std::strtof(text, nullptr);
        std::memcpy(raw, &f, 4);
        source = raw;
        break;
      }
      case aftExtended: {
        double d;
        std::memcpy(&d, buffer, 8);
        DoubleToExtended(d, raw);
        source = raw;
        break;
      }
      case aftDateTime:
      case aftTimeStamp: {
        TVEVDateTime dt{};
        bool ok;
        if (field.DataType() == ftTimeStamp) {
          TSQLTimeStamp ts;
          std::memcpy(&ts, buffer, sizeof ts);
          const std::optional<TVEVDateTime> converted = SQLTimeStampToVEVDateTime(ts);
          ok = converted.has_value();
          if (ok) dt = *converted;
        } else {
          double ms;
          std::memcpy(&ms, buffer, 8);
          ok = NativeDateTimeToEngine(ms, dt);
        }
        if (!ok) DatabaseError("Invalid date and time for field '" + field.FieldName() + "'", this);
        std::memcpy(raw, &dt, 8);
        source = raw;
        break;
      }
      default:
        break;
    }
  }
  cursor.SetFieldData(no, source, record);
  FieldChanged(field);
}

void TVEVDataSet::InternalInsert() {
  if (FReadOnly) return;
  CheckedHandle(10064).InternalInsert();
}

void TVEVDataSet::InternalEdit() {
  if (FReadOnly) return;
  TVEVCursor& cursor = CheckedHandle(10065);
  if (!ActiveBuffer()) throw EVEVException(10067, "Nil pointer occured");
  cursor.FCurrentRecordBuffer = ActiveBuffer();
  try {
    cursor.InternalEdit();
  } catch (const std::exception& e) {
    DatabaseError(std::string("Error editing record: ") + e.what());
  }
  if (cursor.FErrorCode == -9) DatabaseError("Cannot update record in temporary mode");
  if (cursor.FErrorCode != 0) DatabaseError(cursor.FErrorMessage);
  if (!FEditRecordBuffer) {
    FEditRecordBuffer = static_cast<uint8_t*>(
        TVEVMemoryManager::Instance().GetMem(static_cast<size_t>(cursor.FRecordBufferSize)));
  }
  std::memcpy(FEditRecordBuffer, ActiveBuffer(), static_cast<size_t>(cursor.FRecordSize));
}

void TVEVDataSet::InternalCancel() {
  TVEVCursor& cursor = CheckedHandle(10066);
  const bool toInsert = State() == dsInsert;
  if (FEditRecordBuffer) {
    TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
    FEditRecordBuffer = nullptr;
  }
  cursor.FCurrentRecordBuffer = ActiveBuffer();
  cursor.InternalCancel(toInsert);
}

void TVEVDataSet::InternalPost() {
  if (!Active()) throw EVEVException(10029, "Dataset is not opened");
  if (State() != dsInsert && State() != dsEdit) {
    throw EVEVException(10030, "Dataset is not in insert or edit mode");
  }
  if (FReadOnly) throw EVEVException(10032, "Dataset is in read only mode");
  TVEVCursor& cursor = CheckedHandle(10048);
  const bool toInsert = State() == dsInsert;
  cursor.FCurrentRecordBuffer = ActiveBuffer();
  if (!toInsert) cursor.FEditRecordBuffer = FEditRecordBuffer;
  try {
    cursor.InternalPost(toInsert);
  } catch (const std::exception& e) {
    DatabaseError(std::string(toInsert ? "Error inserting record: " : "Error updating record: ") +
                  e.what());
  }
  if (cursor.FErrorCode != 0) DatabaseError(cursor.FErrorMessage);
  if (!toInsert && FEditRecordBuffer) {
    TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
    FEditRecordBuffer = nullptr;
    cursor.FEditRecordBuffer = nullptr;
  }
  FInsertOrEditComplete = true;
}

void TVEVDataSet::InternalDelete() {
  if (!Active()) throw EVEVException(10068, "Dataset is not opened");
  if (FReadOnly) throw EVEVException(10069, "Dataset is in read only mode");
  TVEVCursor& cursor = CheckedHandle(10070);
  if (!ActiveBuffer()) throw EVEVException(10071, "Nil pointer occured");
  if (State() == dsEdit) Cancel();
  cursor.FCurrentRecordBuffer = ActiveBuffer();
  try {
    cursor.InternalDelete();
  } catch (const std::exception& e) {
    DatabaseError(std::string("Error deleting record: ") + e.what());
  }
  if (cursor.FErrorCode == -10) DatabaseError("Cannot delete record in temporary mode");
  if (cursor.FErrorCode != 0) DatabaseError("Error deleting record: " + cursor.FErrorMessage);
  FDeleteRecordFlag = true;
}

void TVEVDataSet::InternalRefresh() {
  FInsertOrEditComplete = false;
  FDeleteRecordFlag = false;
  TVEVCursor& cursor = CheckedHandle(10072);
  cursor.FCurrentRecordBuffer = ActiveBuffer();
  cursor.InternalRefresh();
}

// ---------------------------------------------------------------------------------------------
// TVEVTable

TVEVTable::TVEVTable(TComponent* owner) : TVEVDataSet(owner) {}

TVEVTable::~TVEVTable() {
  try {
    Close();
  } catch (...) {
  }
  DestroyHandle();
}

void TVEVTable::SetTableName(const std::u16string& name) {
  if (HasState(csLoading)) {
    FTableName = name;
    return;
  }
  if (name == FTableName) return;
  CheckInactive();
  FTableName = name;
  FieldDefs().Updated = false;
}

void TVEVTable::SetTableName(const std::string& utf8Name) { SetTableName(Utf8ToUtf16(utf8Name)); }

std::unique_ptr<TVEVCursor> TVEVTable::CreateHandle() {
  if (!Temporary && FTableName.empty()) DatabaseError("Missing TableName property", this);
  if (!Database() || !Database()->Handle()) {
    if (HasState(csCreating)) return nullptr;
    throw EVEVException(10915, "Nil pointer occured");
  }
  std::unique_ptr<TVEVCursor> cursor = Database()->Handle()->CreateCursor(FTableName, true);
  if (!cursor) throw EVEVException(10916, "Error - cannot create cursor");
  cursor->FIsDesignMode = false;
  cursor->FCaseInsensitive = CaseInsensitive;
  cursor->FRepair = false;
  if (!cursor->FIsView) {
    cursor->FExclusive = Exclusive;
    cursor->FReadOnly = ReadOnly();
    cursor->FInMemory = InMemory();
    cursor->FMemoryTableAllocBy = MemoryTableAllocBy;
    cursor->FTemporary = Temporary;
  }
  cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
  SetReadOnly(cursor->FReadOnly);
  FComment = cursor->FComment;
  if (!IndexName.empty()) cursor->SetIndexName(IndexName);
  return cursor;
}

template <typename Operation>
void TVEVTable::RunTableOperation(int noCursorCode, Operation&& operation) {
  CheckInactive();
  auto checkReadOnly = [&] {
    if (Database() && Database()->ReadOnly) DatabaseError("Error - database is in read only mode");
  };
  checkReadOnly();
  SetDBFlag(dbfTableOperation, true);
  try {
    checkReadOnly();
    std::unique_ptr<TVEVCursor> cursor = Database()->Handle()->CreateCursor(FTableName, false);
    if (!cursor) throw EVEVException(noCursorCode, "Error - cannot create cursor");
    cursor->FSession = Database()->Handle();
    cursor->FTableName = FTableName;
    cursor->FTemporary = Temporary;
    cursor->FInMemory = InMemory();
    cursor->FReadOnly = false;
    cursor->FExclusive = true;
    operation(*cursor);
  } catch (...) {
    SetDBFlag(dbfTableOperation, false);
    throw;
  }
  SetDBFlag(dbfTableOperation, false);
}

void TVEVTable::RenameTable(const std::u16string& newName) {
  RunTableOperation(10922, [&](TVEVCursor& cursor) {
    cursor.RenameTable(newName);
    FTableName = newName;
  });
}

void TVEVTable::RenameTable(const std::string& utf8NewName) {
  RenameTable(Utf8ToUtf16(utf8NewName));
}

void TVEVTable::DeleteTable(bool cascade) {
  CheckInactive();
  if (FTableName.empty()) DatabaseError("Missing TableName property", this);
  RunTableOperation(10920, [&](TVEVCursor& cursor) { cursor.DeleteTable(cascade); });
}

void TVEVTable::EmptyTable() {
  RunTableOperation(10921, [&](TVEVCursor& cursor) { cursor.EmptyTable(); });
}

bool TVEVTable::Exists() {
  if (Active()) return true;
  if (FTableName.empty()) return false;
  const bool held = Database() != nullptr;
  if (!held) {
    try {
      SetDBFlag(dbfTableOperation, true);
    } catch (const EVEVException& e) {
      if (e.NativeError() == 11245) return false;
      throw;
    }
  }
  bool result = false;
  try {
    result = Database() && Database()->TableExists(Utf16ToUtf8(FTableName));
  } catch (...) {
    if (!held) SetDBFlag(dbfTableOperation, false);
    throw;
  }
  if (!held) SetDBFlag(dbfTableOperation, false);
  return result;
}

int64_t TVEVTable::LastAutoincValue(int32_t fieldIndex) {
  if (!Active() || !Handle()) return -1;
  return Handle()->LastAutoincValue(fieldIndex);
}

int64_t TVEVTable::LastAutoincValue(const std::string& fieldName) {
  if (!Active()) return -1;
  return LastAutoincValue(FieldByName(fieldName).FieldNo() - 1);
}

}  // namespace vev
