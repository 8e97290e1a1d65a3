/*
 * Connects the generic TDataSet framework to an engine cursor. TVEVDataSet takes a database
 * component from a session through use flags, creates its cursor in OpenCursor, and forwards
 * navigation, bookmarks, field access and insert/edit/post/delete to that cursor. Field values
 * travel between the cursor's stored form and the framework's native form through a fixed 16-byte
 * scratch buffer; single and extended become double, and date-time values become milliseconds or a
 * TSQLTimeStamp. BLOB and wide memo access goes through TVEVBlobStream, which tells the dataset to
 * close the BLOB, and to report a change if it was written, when the stream is destroyed.
 * TVEVTable supplies the cursor for a named table and runs rename, delete and empty under a
 * temporary database use.
 */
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
#include "engine/base/scope_exit.h"
#include "engine/types/date_time.h"
#include "platform/text.h"

namespace vev {
namespace {

// Milliseconds in a day (24*60*60*1000), used to scale day counts into the native millisecond
// form.
constexpr double kMsPerDay = 86400000.0;

// The engine keeps x87 extended values as 10 bytes; on this platform that is a long double.
static_assert(LDBL_MANT_DIG == 64, "extended values need the x87 80-bit long double");

// Copies the 10 bytes of an x87 extended into a zeroed long double, so any padding bytes are
// defined, then narrows to double.
double ExtendedToDouble(const uint8_t* p) {
  long double v = 0;
  std::memcpy(&v, p, 10);
  return static_cast<double>(v);
}

// Copies only the first 10 bytes, so the stored value fills exactly its 10-byte slot.
void DoubleToExtended(double d, uint8_t* p) {
  const long double v = d;
  std::memcpy(p, &v, 10);
}

// Native ftDateTime (milliseconds since 1 January of year 1, counted from day 1) <-> engine.
double EngineDateTimeToNative(const TVEVDateTime& dt) {
  // Takes calendar days plus kDateDelta days and scales both by kMsPerDay; NativeDateTimeToEngine
  // reverses the steps in the opposite order.
  return VEVDateTimeToCalendar(dt) * kMsPerDay + kDateDelta * kMsPerDay;
}

// Empty when the engine form cannot hold the value; NativeDateTimeToStored turns that into a
// DatabaseError.
std::optional<TVEVDateTime> NativeDateTimeToEngine(double ms) {
  return CalendarToVEVDateTime(ms / kMsPerDay - kDateDelta);
}

// The largest stored value that is converted on its way to or from its native form (an
// extended value takes 10 bytes).
constexpr size_t kMaxConvertedSize = 16;

// Field types whose native value differs from the stored one.
bool HasNativeForm(TVEVAdvancedFieldType type) {
  // GetFieldData uses this to decide whether to read into scratch space and convert, or to let the
  // cursor write straight into the caller's buffer.
  switch (type) {
    case aftSingle:
    case aftExtended:
    case aftDate:
    case aftTime:
    case aftDateTime:
    case aftTimeStamp:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVEVDataSet

TVEVDataSet::TVEVDataSet(TComponent* owner) : TDataSet(owner) {}

// Closes first so fields and cursor are released while the database is still bound, then frees the
// edit copy. Last it unlinks from the database and returns the session reference; failures in the
// close and the release go through BestEffort.
TVEVDataSet::~TVEVDataSet() {
  BestEffort("a destructor cannot report a failed close", [&] { Close(); });
  DestroyHandle();
  if (FEditRecordBuffer) TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
  FEditRecordBuffer = nullptr;
  if (FDatabase) {
    FDatabase->RemoveDataset(this);
    BestEffort("a destructor cannot report a failed release of the database", [&] {
      if (TVEVSession* s = FDatabase->Session()) s->CloseDatabase(FDatabase);
    });
    FDatabase = nullptr;
  }
}

std::string TVEVDataSet::CurrentVersion() { return "6.0"; }

// While loading, the name is stored with no checks. Otherwise an unchanged name is a no-op, an
// active dataset raises through CheckInactive, and a dataset still bound to a database refuses the
// change.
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

// Turning InMemory on also sets the database name to MEMORY; turning it off leaves the name as it
// was.
void TVEVDataSet::SetInMemory(bool value) {
  if (value == FInMemory) return;
  CheckInactive();
  FInMemory = value;
  if (value) SetDatabaseName("MEMORY");
}

// Prefers the bound database's session, then the session named by FSessionName, and falls back to
// the default session.
TVEVSession* TVEVDataSet::DBSession() const {
  if (FDatabase && FDatabase->Session()) return FDatabase->Session();
  if (TVEVSession* s = Sessions().FindSession(FSessionName)) return s;
  return &Sessions().DefaultSession();
}

// Only the bound database matters. Resetting every flag drops all recorded uses without calling
// back into the database being freed.
void TVEVDataSet::DatabaseFreed(TVEVDatabase* database) {
  if (database != FDatabase) return;
  FDatabase = nullptr;
  FDBFlags.reset();
}

namespace {
// Only TVEVTable has a Temporary property, so every other dataset asks for a non-temporary
// database kind.
bool IsTemporaryDataSet(const TVEVDataSet& ds) {
  const auto* table = dynamic_cast<const TVEVTable*>(&ds);
  return table && table->Temporary;
}
}  // namespace

// Each flag records one reason the dataset holds its database, such as an open cursor or a table
// operation. The first flag set looks up or opens the database through the session and registers
// the dataset with it, while later flags only set their bit. Clearing the last flag unbinds the
// dataset and returns the session reference. Setting a flag twice adds no reference, and clearing
// an unset flag does nothing.
void TVEVDataSet::SetDBFlag(TVEVDBFlag flag, bool value) {
  if (value) {
    if (FDBFlags.none()) {
      const TVEVDatabaseKind kind{.InMemory = FInMemory, .Temporary = IsTemporaryDataSet(*this)};
      TVEVSession* session = Sessions().FindSession(FSessionName);
      TVEVSession& def = Sessions().DefaultSession();
      if (session && session != &def && !session->FindDatabase(FDatabaseName, Owner(), kind)) {
        // A component created before its session existed still sits in the default session.
        if (TVEVDatabase* db = def.FindDatabase(FDatabaseName, Owner(), kind)) {
          db->BindToSession(false);
        }
      }
      // The named session either finds or makes the component and returns it with one more
      // reference, or returns null.
      TVEVDatabase* db =
          Sessions().GetSessionByName(FSessionName).OpenDatabase(FDatabaseName, kind, Owner());
      if (!db) {
        // While the owning form is being created, a missing database is tolerated and no flag is
        // set, so the dataset stays unbound.
        if (HasState(csCreating)) return;
        throw EVEVException(err::DatabaseCannotOpen, {FDatabaseName});
      }
      FDatabase = db;
      db->AddDataSet(this);
      // A case-insensitive database makes the dataset case-insensitive; nothing here sets it back.
      if (db->CaseInsensitive) CaseInsensitive = true;
    }
    FDBFlags.set(flag);
    return;
  }
  if (!FDBFlags.test(flag)) return;
  FDBFlags.reset(flag);
  if (FDBFlags.none() && FDatabase) {
    // FDatabase is cleared before RemoveDataset and CloseDatabase, so anything those calls trigger
    // sees the dataset already unbound.
    TVEVDatabase* db = FDatabase;
    FDatabase = nullptr;
    db->RemoveDataset(this);
    if (TVEVSession* s = db->Session()) s->CloseDatabase(db);
  }
}

// Each entry point passes its own error definition, so a missing cursor is reported with the code
// of the operation that needed it.
TVEVCursor& TVEVDataSet::CheckedHandle(const TVEVErrorDef& noCursor) const {
  TVEVCursor* cursor = Handle();
  if (!cursor) throw EVEVException(noCursor);
  return *cursor;
}

// Closes and frees the owned cursor; with no cursor it does nothing, so a second call has no
// effect.
void TVEVDataSet::DestroyHandle() {
  if (FHandle) {
    BestEffort("the cursor is freed either way; a failed close leaves nothing to undo",
               [&] { FHandle->CloseTable(); });
    FHandle.reset();
  }
}

// The database use is taken before the cursor is made because CreateHandle needs the bound
// database's handle. If anything throws before Commit, the rollback frees the cursor and returns
// the use. With an external handle the dataset holds no use, so no flag is touched.
void TVEVDataSet::OpenCursor(bool infoQuery) {
  const bool external = FExternalHandle != nullptr;
  if (!external) SetDBFlag(dbfOpened, true);
  TVEVRollback undo([&] {
    DestroyHandle();
    if (!external) SetDBFlag(dbfOpened, false);
  });
  // Applied before the cursor is made, so a read-only database makes the dataset read-only from
  // the start.
  if (FDatabase && FDatabase->ReadOnly) FReadOnly = true;
  if (!Handle()) FHandle = CreateHandle();
  if (!Handle()) {
    if (HasState(csCreating)) {
      undo.Commit();  // the owning form is still being created: the use stays taken
      return;
    }
    throw EVEVException(err::DataSetCannotCreateCursor);
  }
  TDataSet::OpenCursor(infoQuery);
  undo.Commit();
}

// The framework closes first while the cursor still exists; only then are the cursor freed and the
// database use returned.
void TVEVDataSet::CloseCursor() {
  TDataSet::CloseCursor();
  DestroyHandle();
  if (!FExternalHandle) SetDBFlag(dbfOpened, false);
}

// Every step that can fail before AttachClient runs under dropCursor, so a failed open leaves no
// cursor behind. After Commit the cursor is attached and moved to its first record.
void TVEVDataSet::InternalOpen() {
  TVEVCursor& cursor = CheckedHandle(err::DataSetOpenNoCursor);
  {
    TVEVRollback dropCursor([&] { DestroyHandle(); });
    BookmarkSize = TVEVCursor::kBookmarkSize;
    FieldDefs().Updated = false;
    UpdateFieldDefs();
    // An index name the cursor does not know fails the open instead of falling back to another
    // order.
    if (!cursor.IndexName().empty() && cursor.FindIndex(cursor.IndexName()) < 0) {
      throw EVEVException(err::DataSetIndexNotFound, {Utf16ToUtf8(cursor.IndexName())});
    }
    // A leftover edit copy is freed here, so InternalEdit allocates a new one sized for this
    // cursor's RecordBufferSize.
    if (FEditRecordBuffer) {
      TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
      FEditRecordBuffer = nullptr;
    }
    CreateFields();
    cursor.AttachClient(*this);
    dropCursor.Commit();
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

// Rebuilds the framework's field definitions from the cursor's visible fields. A field is marked
// required when any NOT NULL constraint names it (matched with SameName), and every constraint is
// scanned for each field.
void TVEVDataSet::FieldDefsFromCursor(TVEVCursor& cursor) {
  TFieldDefs& defs = FieldDefs();
  defs.Clear();
  const TVEVConstraintDefs& constraints = cursor.ConstraintDefs();
  for (int32_t i = 0; i < cursor.VisibleFieldDefs().Count(); ++i) {
    const TVEVFieldDef& f = *cursor.VisibleFieldDefs().GetDef(i);
    bool required = false;
    for (int32_t c = 0; c < constraints.Count(); ++c) {
      const auto* nn = dynamic_cast<const TVEVConstraintDefNotNull*>(constraints.GetDef(c));
      if (nn && SameName(nn->FColumnName, f.Name())) required = true;
    }
    defs.Add(Utf16ToUtf8(f.Name()), AdvancedFieldTypeToFieldType(f.FAdvancedFieldType),
             f.FFieldSize, required);
  }
}

// Without a cursor the definitions are left empty.
void TVEVDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  if (TVEVCursor* cursor = Handle()) FieldDefsFromCursor(*cursor);
}

TVEVMemPtr TVEVDataSet::AllocRecordBuffer() {
  return CheckedHandle(err::DataSetAllocBufferNoCursor).AllocateRecordBuffer();
}

void TVEVDataSet::InternalInitRecord(TRecordBuffer buffer) {
  CheckedHandle(err::DataSetInitRecordNoCursor).InternalInitRecord(buffer, false);
}

// Marks a new record as inserted and gives it the ID {-1, 0xFFFF}; RecNo checks for this exact
// pair to return -1.
void TVEVDataSet::InitRecord(TRecordBuffer buffer) {
  TVEVCursor& cursor = CheckedHandle(err::DataSetInitRecordNoCursor);
  cursor.InternalInitRecord(buffer, true);
  cursor.SetBookmarkID(buffer, TVEVRecordID{-1, 0xFFFF});
  cursor.SetBookmarkFlag(buffer, bfInserted);
}

int TVEVDataSet::GetRecordSize() {
  return CheckedHandle(err::DataSetRecordSizeNoCursor).Layout().RecordSize;
}

// After a post, a gmCurrent fetch takes over the cursor's current record and refreshes only
// calculated fields and bookmark data; every other fetch reads through GetRecordBuffer, where an
// exception counts as grrError. Both one-shot flags are cleared either way. An error throws only
// when doCheck is set; otherwise it returns grError.
TGetResult TVEVDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  TVEVCursor& cursor = CheckedHandle(err::DataSetGetRecordNoCursor);
  const bool usePosted = FInsertOrEditComplete && mode == gmCurrent;
  if (usePosted) {
    cursor.TakeOverCurrentRecord(buffer);
  } else {
    cursor.UseRecordBuffer(buffer);
  }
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
      if (doCheck) throw EVEVException(err::DataSetCannotRetrieveRecord);
      return grError;
  }
}

void TVEVDataSet::InternalFirst() { CheckedHandle(err::DataSetFirstNoCursor).InternalFirst(); }
void TVEVDataSet::InternalLast() { CheckedHandle(err::DataSetLastNoCursor).InternalLast(); }

TBookmarkFlag TVEVDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(
      CheckedHandle(err::DataSetGetBookmarkFlagNoCursor).GetBookmarkFlag(buffer));
}

void TVEVDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  CheckedHandle(err::DataSetSetBookmarkFlagNoCursor).SetBookmarkFlag(buffer, flag);
}

// The first 4 bytes hold PageNo and the next 2 hold PageItemNo, copied raw in host byte order;
// SetBookmarkData and InternalGotoBookmark read the same layout.
TBookmark TVEVDataSet::GetBookmarkData(TRecordBuffer buffer) {
  const TVEVRecordID id = CheckedHandle(err::DataSetGetBookmarkNoCursor).GetBookmarkID(buffer);
  TBookmark b(TVEVRecordID::kStoredSize);
  std::memcpy(b.data(), &id.PageNo, 4);
  std::memcpy(b.data() + 4, &id.PageItemNo, 2);
  return b;
}

void TVEVDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) {
  // A bookmark shorter than the stored size is ignored without error.
  if (data.size() < TVEVRecordID::kStoredSize) return;
  TVEVRecordID id;
  std::memcpy(&id.PageNo, data.data(), 4);
  std::memcpy(&id.PageItemNo, data.data() + 4, 2);
  CheckedHandle(err::DataSetSetBookmarkNoCursor).SetBookmarkID(buffer, id);
}

void TVEVDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  TVEVCursor& cursor = CheckedHandle(err::DataSetGotoBookmarkNoCursor);
  // A short bookmark leaves the position unchanged.
  if (bookmark.size() < TVEVRecordID::kStoredSize) return;
  TVEVRecordID id;
  std::memcpy(&id.PageNo, bookmark.data(), 4);
  std::memcpy(&id.PageItemNo, bookmark.data() + 4, 2);
  cursor.GotoRecord(id);
}

void TVEVDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(GetBookmarkData(buffer));
}

// Returns 0 when inactive, without a cursor, or when counting throws.
int64_t TVEVDataSet::RecordCount() {
  if (!Active() || !Handle()) return 0;
  try {
    return Handle()->GetRecordCount();
  } catch (...) {
    return 0;
  }
}

// Returns -1 while inserting, when inactive, without an active record, for a record still carrying
// InitRecord's ID, or on any error. Otherwise it positions the cursor on the active buffer's
// record and returns the cursor's number for it.
int64_t TVEVDataSet::RecNo() {
  if (State() == dsInsert || !Active() || !Handle()) return -1;
  TRecordBuffer buffer = ActiveBuffer();
  if (!buffer || !HasActiveRecord()) return -1;
  try {
    TVEVCursor& cursor = *Handle();
    cursor.UseRecordBuffer(buffer);
    cursor.GotoRecord(cursor.GetBookmarkID(buffer));
    if (cursor.GetBookmarkFlag(buffer) == bfInserted &&
        cursor.CurrentRecordID() == TVEVRecordID{-1, 0xFFFF}) {
      return -1;
    }
    return cursor.GetRecNo();
  } catch (...) {
    return -1;
  }
}

void TVEVDataSet::SetRecNo(int64_t value) {
  // Numbers start at 1, so 0 or a negative value raises before any scroll event fires.
  if (value <= 0) throw EVEVException(err::DataSetRecNoInvalid, {value});
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  CheckedHandle(err::DataSetSetRecNoNoCursor).SetRecNo(value);
  FDeleteRecordFlag = true;
  Resync();
  if (AfterScroll) AfterScroll(*this);
}

// Calculated fields (FieldNo <= 0) sit at CalculatedFieldsOffset + field.Offset as one null-marker
// byte followed by DataSize bytes. A null buffer only asks whether the field has a value. Types
// with a native form are read into scratch space and converted; the rest go straight to the
// caller's buffer.
bool TVEVDataSet::GetFieldData(const TField& field, void* buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record || !Active()) return false;
  TVEVCursor& cursor = CheckedHandle(err::DataSetGetFieldNoCursor);
  if (field.FieldNo() <= 0) {
    const uint8_t* slot = record + cursor.Layout().CalculatedFieldsOffset + field.Offset;
    if (!slot[0]) return false;
    if (buffer) std::memcpy(buffer, slot + 1, static_cast<size_t>(field.DataSize()));
    return true;
  }
  const int32_t no = field.FieldNo() - 1;
  if (no >= cursor.VisibleFieldDefs().Count()) {
    throw EVEVException(err::CursorGetFieldNumberInvalid, {no, cursor.VisibleFieldDefs().Count()});
  }
  const TVEVAdvancedFieldType type = cursor.VisibleFieldDefs().GetDef(no)->FAdvancedFieldType;
  if (!HasNativeForm(type)) return cursor.GetFieldData(no, buffer, record);
  uint8_t stored[kMaxConvertedSize] = {};
  if (!cursor.GetFieldData(no, buffer ? stored : nullptr, record)) return false;
  if (buffer) StoredToNative(type, field, stored, buffer);
  return true;
}

// Writes are allowed only in the listed editing and calculating states. Calculated fields go into
// the same marker-plus-data slot GetFieldData reads and skip OnValidate. Data fields run
// OnValidate first and are converted when NativeToStored handles their type; a null buffer stores
// NULL.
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
      throw EVEVException(err::DataSetNotEditing);
  }
  TVEVCursor& cursor = CheckedHandle(err::DataSetSetFieldNoRecord);
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record) throw EVEVException(err::DataSetSetFieldNoRecord);
  if (field.FieldNo() <= 0) {
    uint8_t* slot = record + cursor.Layout().CalculatedFieldsOffset + field.Offset;
    slot[0] = buffer ? 1 : 0;
    if (buffer) std::memcpy(slot + 1, buffer, static_cast<size_t>(field.DataSize()));
    FieldChanged(field);
    return;
  }
  if (field.OnValidate) field.OnValidate(field);
  const int32_t no = field.FieldNo() - 1;
  if (no >= cursor.VisibleFieldDefs().Count()) {
    throw EVEVException(err::CursorSetFieldNumberInvalid, {no, cursor.VisibleFieldDefs().Count()});
  }
  const TVEVAdvancedFieldType type = cursor.VisibleFieldDefs().GetDef(no)->FAdvancedFieldType;
  uint8_t stored[kMaxConvertedSize] = {};
  const void* source = buffer;
  if (buffer && NativeToStored(type, field, buffer, stored)) source = stored;
  cursor.SetFieldData(no, source, record);
  FieldChanged(field);
}

void TVEVDataSet::StoredToNative(TVEVAdvancedFieldType type, const TField& field,
                                 const uint8_t* stored, void* native) const {
  // Single, extended and date-time values produce 8 native bytes, while date and time produce 4.
  // The null date shows as kDateDelta, and a negative time shows as 0.
  switch (type) {
    case aftSingle: {
      float f;
      std::memcpy(&f, stored, 4);
      const double d = f;
      std::memcpy(native, &d, 8);
      return;
    }
    case aftExtended: {
      const double d = ExtendedToDouble(stored);
      std::memcpy(native, &d, 8);
      return;
    }
    case aftDate: {
      int32_t day;
      std::memcpy(&day, stored, 4);
      if (day == kNullDate) day = kDateDelta;
      std::memcpy(native, &day, 4);
      return;
    }
    case aftTime: {
      int32_t ms;
      std::memcpy(&ms, stored, 4);
      if (ms < 0) ms = 0;
      std::memcpy(native, &ms, 4);
      return;
    }
    case aftDateTime:
    case aftTimeStamp:
      StoredDateTimeToNative(field, stored, native);
      return;
    default:
      return;
  }
}

// Non-timestamp fields get the native millisecond double. Timestamp fields get a TSQLTimeStamp,
// and a value the conversion rejects raises an error naming the field.
void TVEVDataSet::StoredDateTimeToNative(const TField& field, const uint8_t* stored,
                                         void* native) const {
  TVEVDateTime dt;
  std::memcpy(&dt, stored, 8);
  if (field.DataType() != ftTimeStamp) {
    const double ms = EngineDateTimeToNative(dt);
    std::memcpy(native, &ms, 8);
    return;
  }
  // The null date shows as the calendar's day 0, as in the other date-time formats.
  if (dt.Date == kNullDate) dt.Date = kDateDelta;
  const std::optional<TSQLTimeStamp> ts = VEVDateTimeToSQLTimeStamp(dt);
  if (!ts) DatabaseError("Invalid date and time in field '" + field.FieldName() + "'", this);
  std::memcpy(native, &*ts, sizeof *ts);
}

// Returns false for types stored as given, date and time included, so SetFieldData then passes the
// caller's bytes through unchanged.
bool TVEVDataSet::NativeToStored(TVEVAdvancedFieldType type, const TField& field,
                                 const void* native, uint8_t* stored) const {
  switch (type) {
    case aftSingle: {
      double d;
      std::memcpy(&d, native, 8);
      // Rounded through its decimal text with 15 significant digits, then narrowed.
      char text[64];
      std::snprintf(text, sizeof text, "%.15g", d);
      const float f = std::strtof(text, nullptr);
      std::memcpy(stored, &f, 4);
      return true;
    }
    case aftExtended: {
      double d;
      std::memcpy(&d, native, 8);
      DoubleToExtended(d, stored);
      return true;
    }
    case aftDateTime:
    case aftTimeStamp:
      NativeDateTimeToStored(field, native, stored);
      return true;
    default:
      return false;
  }
}

// Nothing is written to stored when the conversion fails, because DatabaseError raises before the
// copy.
void TVEVDataSet::NativeDateTimeToStored(const TField& field, const void* native,
                                         uint8_t* stored) const {
  std::optional<TVEVDateTime> dt;
  if (field.DataType() == ftTimeStamp) {
    TSQLTimeStamp ts;
    std::memcpy(&ts, native, sizeof ts);
    dt = SQLTimeStampToVEVDateTime(ts);
  } else {
    double ms;
    std::memcpy(&ms, native, 8);
    dt = NativeDateTimeToEngine(ms);
  }
  if (!dt) DatabaseError("Invalid date and time for field '" + field.FieldName() + "'", this);
  std::memcpy(stored, &*dt, 8);
}

// ---------------------------------------------------------------------------------------------
// BLOB and memo fields

TVEVBlobStream::TVEVBlobStream(TVEVDataSet& dataSet, TField& field, TVEVStream& blobStream)
    : LDataSet(dataSet),
      LField(field),
      LBlobStream(blobStream),
      FWideMemo(field.DataType() == ftWideMemo) {
  // Starts unmodified, and bmWrite's SetSize(0) runs on the engine stream before construction, so
  // a stream that only reads reports no change.
  SetBlockSize(blobStream.BlockSize());
  SetModified(false);
}

// Modified is read before the cleanup runs. The BLOB is closed on the cursor, and the dataset is
// told of a change only if something was written or resized.
TVEVBlobStream::~TVEVBlobStream() {
  const bool modified = Modified();
  BestEffort("a stream that goes cannot report; its value stays as the cursor had it", [&] {
    LDataSet.CloseBlob(LField);
    if (modified) LDataSet.BlobChanged(LField);
  });
}

int64_t TVEVBlobStream::Write(const void* buffer, int64_t count) {
  const int64_t written = LBlobStream.Write(buffer, count);
  // Only a positive count marks the stream modified.
  if (count > 0) SetModified(true);
  return written;
}

void TVEVBlobStream::SetSize(int64_t newSize) {
  // Any resize marks the stream modified, even one to the current size.
  LBlobStream.SetSize(newSize);
  SetModified(true);
}

// Write modes are refused on a read-only dataset and outside insert or edit; read mode needs
// neither. A new BLOB is requested when there is no record or the dataset is inserting, and
// bmWrite starts from an empty value. The stream keeps references to the dataset and field, so it
// must be destroyed before either of them.
std::unique_ptr<TVEVBlobStream> TVEVDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  if (mode == TBlobStreamMode::bmWrite && FReadOnly)
    throw EVEVException(err::DataSetBlobWriteReadOnly);
  if (mode == TBlobStreamMode::bmReadWrite && FReadOnly)
    throw EVEVException(err::DataSetBlobReadWriteReadOnly);
  TVEVCursor& cursor = CheckedHandle(err::DataSetBlobNoCursor);
  const bool editing = State() == dsInsert || State() == dsEdit;
  if (mode != TBlobStreamMode::bmRead && !editing) throw EVEVException(err::DataSetBlobNotEditing);
  TRecordBuffer record = GetActiveRecordBuffer();
  cursor.UseRecordBuffer(record);
  const TVEVBLOBOpenMode engineMode = mode == TBlobStreamMode::bmRead    ? bomRead
                                      : mode == TBlobStreamMode::bmWrite ? bomWrite
                                                                         : bomReadWrite;
  if (record) cursor.GotoRecord(cursor.GetBookmarkID(record));
  TVEVLocalBLOBStream& engine = cursor.InternalCreateBlobStream(!record || State() == dsInsert,
                                                                field.FieldNo() - 1, engineMode);
  if (mode == TBlobStreamMode::bmWrite) engine.SetSize(0);
  return std::unique_ptr<TVEVBlobStream>(new TVEVBlobStream(*this, field, engine));
}

void TVEVDataSet::CloseBlob(TField& field) {
  TVEVCursor& cursor = CheckedHandle(err::DataSetBlobNoCursor);
  cursor.UseRecordBuffer(GetActiveRecordBuffer());
  cursor.InternalCloseBLOB(field.FieldNo() - 1);
}

// Returns a typed null when there is no record, the dataset is inactive, or the field is null.
// BLOBs are read whole. Other fields are read into a buffer two bytes longer than FMemoryDataSize,
// so the unit just past the data reads as zero.
TVEVVariant TVEVDataSet::GetFieldValue(TField& field) {
  TVEVCursor& cursor = CheckedHandle(err::DataSetGetFieldNoCursor);
  const int32_t no = field.FieldNo() - 1;
  if (no < 0 || no >= cursor.VisibleFieldDefs().Count())
    throw EVEVException(err::CursorGetFieldNumberInvalid, {no, cursor.VisibleFieldDefs().Count()});
  const TVEVFieldDef& def = *cursor.VisibleFieldDefs().GetDef(no);
  const TVEVBaseFieldType type = def.FBaseFieldType;
  TVEVVariant value;
  value.Clear(type);
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record || !Active() || !cursor.GetFieldData(no, nullptr, record)) return value;
  if (IsBLOBFieldType(type)) {
    std::unique_ptr<TVEVBlobStream> stream = CreateBlobStream(field, TBlobStreamMode::bmRead);
    std::vector<uint8_t> bytes(static_cast<size_t>(stream->Size()));
    stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()));
    if (!bytes.empty()) value.SetData(bytes.data(), static_cast<int32_t>(bytes.size()), type, true);
    return value;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(def.FMemoryDataSize) + 2, 0);
  cursor.GetFieldData(no, bytes.data(), record);
  int32_t size = def.FMemoryDataSize;
  // Strings keep the data up to the first zero unit plus the terminator. For example, an 8-byte
  // wide field holding "ab" stops at size 4 and ends as 6.
  if (IsStringFieldType(type) || IsWideStringFieldType(type)) {
    const int32_t unit = IsWideStringFieldType(type) ? 2 : 1;
    size = 0;
    while (size + unit <= def.FMemoryDataSize && (bytes[size] | bytes[size + unit - 1]) != 0)
      size += unit;
    size += unit;  // the terminator
  }
  value.SetData(bytes.data(), size, type, true);
  return value;
}

// The value is cast to the field's base type unless it is null. BLOBs go through a write stream
// that checks read-only and editing state itself, and a null leaves the BLOB empty. Other fields
// need insert or edit state and an active record, and a null is passed as a null pointer.
void TVEVDataSet::SetFieldValue(TField& field, const TVEVVariant& value) {
  TVEVCursor& cursor = CheckedHandle(err::DataSetSetFieldNoRecord);
  const int32_t no = field.FieldNo() - 1;
  if (no < 0 || no >= cursor.VisibleFieldDefs().Count())
    throw EVEVException(err::CursorSetFieldNumberInvalid, {no, cursor.VisibleFieldDefs().Count()});
  const TVEVBaseFieldType type = cursor.VisibleFieldDefs().GetDef(no)->FBaseFieldType;
  TVEVVariant typed;
  typed.Assign(&value);
  if (!typed.IsNull()) typed.Cast(type);
  if (IsBLOBFieldType(type)) {
    std::unique_ptr<TVEVBlobStream> stream = CreateBlobStream(field, TBlobStreamMode::bmWrite);
    stream->SetSize(0);
    if (!typed.IsNull()) stream->Write(typed.PData(), typed.DataSize());
    return;
  }
  if (State() != dsEdit && State() != dsInsert) throw EVEVException(err::DataSetNotEditing);
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record) throw EVEVException(err::DataSetSetFieldNoRecord);
  cursor.SetFieldData(no, typed.IsNull() ? nullptr : typed.PData(), record);
  FieldChanged(field);
}

// Returns an empty string when the BLOB cannot be opened for reading; other errors propagate. The
// length is Size()/2 code units, so an odd trailing byte is not read.
std::u16string TVEVDataSet::GetWideMemoField(TField& field) {
  if (field.DataType() != ftWideMemo)
    DatabaseError("Field " + field.FieldName() + " is not a wide memo field");
  std::unique_ptr<TVEVBlobStream> stream;
  try {
    stream = CreateBlobStream(field, TBlobStreamMode::bmRead);
  } catch (const EVEVException&) {
    return {};
  }
  std::u16string text(static_cast<size_t>(stream->Size() / 2), u'\0');
  stream->Read(text.data(), static_cast<int64_t>(text.size() * 2));
  return text;
}

void TVEVDataSet::SetWideMemoField(TField& field, std::u16string_view text) {
  if (field.DataType() != ftWideMemo)
    DatabaseError("Field " + field.FieldName() + " is not a wide memo field");
  // An empty value is written back as NULL.
  std::unique_ptr<TVEVBlobStream> stream = CreateBlobStream(field, TBlobStreamMode::bmWrite);
  stream->SetSize(0);
  stream->Write(text.data(), static_cast<int64_t>(text.size() * 2));
}

// On a read-only dataset the cursor is left alone, and InternalPost later refuses the post.
void TVEVDataSet::InternalInsert() {
  if (FReadOnly) return;
  CheckedHandle(err::DataSetInsertNoCursor).InternalInsert();
}

// A read-only dataset is skipped here as in InternalInsert. Once the cursor accepts the edit, the
// active record is copied into FEditRecordBuffer, which is allocated at RecordBufferSize but
// filled with RecordSize bytes. InternalPost hands this copy to the cursor and InternalCancel
// frees it.
void TVEVDataSet::InternalEdit() {
  if (FReadOnly) return;
  TVEVCursor& cursor = CheckedHandle(err::DataSetEditNoCursor);
  if (!ActiveBuffer()) throw EVEVException(err::DataSetEditNoRecord);
  cursor.UseRecordBuffer(ActiveBuffer());
  try {
    cursor.InternalEdit();
  } catch (const std::exception& e) {
    DatabaseError(std::string("Error editing record: ") + e.what());
  }
  // A refused edit or any other failed result raises before the edit copy is made.
  if (cursor.Result() == TVEVCursorResult::EditRefused) {
    DatabaseError("Cannot update record in temporary mode");
  }
  if (cursor.Result() != TVEVCursorResult::Success) DatabaseError(cursor.ResultMessage());
  if (!FEditRecordBuffer) {
    FEditRecordBuffer = static_cast<uint8_t*>(TVEVMemoryManager::Instance().GetMem(
        static_cast<size_t>(cursor.Layout().RecordBufferSize)));
  }
  std::memcpy(FEditRecordBuffer, ActiveBuffer(), static_cast<size_t>(cursor.Layout().RecordSize));
}

// Frees the edit copy first, then has the cursor undo either the pending insert or the edit.
void TVEVDataSet::InternalCancel() {
  TVEVCursor& cursor = CheckedHandle(err::DataSetCancelNoCursor);
  const bool toInsert = State() == dsInsert;
  if (FEditRecordBuffer) {
    TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
    FEditRecordBuffer = nullptr;
  }
  cursor.UseRecordBuffer(ActiveBuffer());
  cursor.InternalCancel(toInsert);
}

// For updates the cursor is given the copy InternalEdit made. On success that copy is freed and
// unhooked, and FInsertOrEditComplete makes the next gmCurrent GetRecord take the posted record.
void TVEVDataSet::InternalPost() {
  if (!Active()) throw EVEVException(err::DataSetPostNotOpen);
  if (State() != dsInsert && State() != dsEdit) {
    throw EVEVException(err::DataSetPostNotEditing);
  }
  if (FReadOnly) throw EVEVException(err::DataSetPostReadOnly);
  TVEVCursor& cursor = CheckedHandle(err::DataSetPostNoCursor);
  const bool toInsert = State() == dsInsert;
  cursor.UseRecordBuffer(ActiveBuffer());
  if (!toInsert) cursor.UseEditRecordBuffer(FEditRecordBuffer);
  try {
    cursor.InternalPost(toInsert);
  } catch (const std::exception& e) {
    DatabaseError(std::string(toInsert ? "Error inserting record: " : "Error updating record: ") +
                  e.what());
  }
  if (cursor.Result() != TVEVCursorResult::Success) DatabaseError(cursor.ResultMessage());
  if (!toInsert && FEditRecordBuffer) {
    TVEVMemoryManager::Instance().FreeMem(FEditRecordBuffer);
    FEditRecordBuffer = nullptr;
    cursor.UseEditRecordBuffer(nullptr);
  }
  FInsertOrEditComplete = true;
}

void TVEVDataSet::InternalDelete() {
  if (!Active()) throw EVEVException(err::DataSetDeleteNotOpen);
  if (FReadOnly) throw EVEVException(err::DataSetDeleteReadOnly);
  TVEVCursor& cursor = CheckedHandle(err::DataSetDeleteNoCursor);
  if (!ActiveBuffer()) throw EVEVException(err::DataSetDeleteNoRecord);
  // An edit in progress is cancelled before the cursor deletes.
  if (State() == dsEdit) Cancel();
  cursor.UseRecordBuffer(ActiveBuffer());
  try {
    cursor.InternalDelete();
  } catch (const std::exception& e) {
    DatabaseError(std::string("Error deleting record: ") + e.what());
  }
  if (cursor.Result() == TVEVCursorResult::DeleteRefused) {
    DatabaseError("Cannot delete record in temporary mode");
  }
  if (cursor.Result() != TVEVCursorResult::Success) {
    DatabaseError("Error deleting record: " + cursor.ResultMessage());
  }
  FDeleteRecordFlag = true;
}

// Clears both one-shot flags so the next fetch reads from the cursor again.
void TVEVDataSet::InternalRefresh() {
  FInsertOrEditComplete = false;
  FDeleteRecordFlag = false;
  TVEVCursor& cursor = CheckedHandle(err::DataSetRefreshNoCursor);
  cursor.UseRecordBuffer(ActiveBuffer());
  cursor.InternalRefresh();
}

// ---------------------------------------------------------------------------------------------
// TVEVTable

TVEVTable::TVEVTable(TComponent* owner) : TVEVDataSet(owner) {}

// The base destructor runs afterwards, and its DestroyHandle then finds no cursor.
TVEVTable::~TVEVTable() {
  BestEffort("a destructor cannot report a failed close", [&] { Close(); });
  DestroyHandle();
}

// While loading, the name is stored with no checks. Otherwise the table must be inactive, and a
// new name marks the field definitions out of date.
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

// A temporary table may have no name; any other table without one raises. Without a connected
// database it returns null during form creation and throws otherwise. Views keep their own
// exclusive, read-only, in-memory and temporary options. After the open, the dataset's read-only
// state follows what the cursor ended with.
std::unique_ptr<TVEVCursor> TVEVTable::CreateHandle() {
  if (!Temporary && FTableName.empty()) DatabaseError("Missing TableName property", this);
  if (!Database() || !Database()->Handle()) {
    if (HasState(csCreating)) return nullptr;
    throw EVEVException(err::TableOpenNoDatabase);
  }
  std::unique_ptr<TVEVCursor> cursor = Database()->Handle()->CreateCursor(FTableName, true);
  if (!cursor) throw EVEVException(err::TableOpenCannotCreateCursor);
  TVEVCursorOptions options = cursor->Options();
  options.IsDesignMode = false;
  options.CaseInsensitive = CaseInsensitive;
  options.Repair = false;
  if (!cursor->IsView()) {
    options.Exclusive = Exclusive;
    options.ReadOnly = ReadOnly();
    options.InMemory = InMemory();
    options.MemoryTableAllocBy = MemoryTableAllocBy;
    options.Temporary = Temporary;
  }
  cursor->SetOptions(options);
  cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
  SetReadOnly(cursor->Options().ReadOnly);
  FComment = cursor->Comment();
  if (!IndexName.empty()) cursor->SetIndexName(IndexName);
  return cursor;
}

// The read-only check runs before the use is taken and again after, once SetDBFlag has bound a
// database that may not have been there before. The cursor opens exclusive and writable and is
// freed when the function returns.
template <typename Operation>
void TVEVTable::RunTableOperation(const TVEVErrorDef& noCursor, Operation&& operation) {
  CheckInactive();
  auto checkReadOnly = [&] {
    if (Database() && Database()->ReadOnly) DatabaseError("Error - database is in read only mode");
  };
  checkReadOnly();
  SetDBFlag(dbfTableOperation, true);
  // The use is given back however the operation ends; a failure to give it back on success is
  // reported.
  TVEVRollback release([&] { SetDBFlag(dbfTableOperation, false); });
  checkReadOnly();
  std::unique_ptr<TVEVCursor> cursor = Database()->Handle()->CreateCursor(FTableName, false);
  if (!cursor) throw EVEVException(noCursor);
  // The session made the cursor on FTableName; the operation needs the table to itself.
  TVEVCursorOptions options = cursor->Options();
  options.Temporary = Temporary;
  options.InMemory = InMemory();
  options.ReadOnly = false;
  options.Exclusive = true;
  cursor->SetOptions(options);
  operation(*cursor);
  release.Commit();
  SetDBFlag(dbfTableOperation, false);
}

// FTableName changes only after the engine rename returns, so a failed rename keeps the old name.
void TVEVTable::RenameTable(const std::u16string& newName) {
  RunTableOperation(err::TableRenameCannotCreateCursor, [&](TVEVCursor& cursor) {
    cursor.RenameTable(newName);
    FTableName = newName;
  });
}

void TVEVTable::RenameTable(const std::string& utf8NewName) {
  RenameTable(Utf8ToUtf16(utf8NewName));
}

void TVEVTable::DeleteTable(bool cascade) {
  CheckInactive();
  // The name is checked here because RunTableOperation does not check it.
  if (FTableName.empty()) DatabaseError("Missing TableName property", this);
  RunTableOperation(err::TableDeleteCannotCreateCursor,
                    [&](TVEVCursor& cursor) { cursor.DeleteTable(cascade); });
}

void TVEVTable::EmptyTable() {
  RunTableOperation(err::TableEmptyCannotCreateCursor,
                    [&](TVEVCursor& cursor) { cursor.EmptyTable(); });
}

// An active table exists. Otherwise a temporary use is taken only when no database is bound, and
// DatabaseCannotOpen counts as "does not exist" while other failures propagate. A use taken here
// is returned on every path.
bool TVEVTable::Exists() {
  if (Active()) return true;
  if (FTableName.empty()) return false;
  const bool held = Database() != nullptr;
  if (!held) {
    try {
      SetDBFlag(dbfTableOperation, true);
    } catch (const EVEVException& e) {
      if (e.NativeError() == err::DatabaseCannotOpen.Code) return false;
      throw;
    }
  }
  TVEVRollback release([&] {
    if (!held) SetDBFlag(dbfTableOperation, false);
  });
  const bool result = Database() && Database()->TableExists(Utf16ToUtf8(FTableName));
  release.Commit();
  if (!held) SetDBFlag(dbfTableOperation, false);
  return result;
}

int64_t TVEVTable::LastAutoincValue(int32_t fieldIndex) {
  // Returns -1 unless the table is open; fieldIndex is zero-based.
  if (!Active() || !Handle()) return -1;
  return Handle()->LastAutoincValue(fieldIndex);
}

int64_t TVEVTable::LastAutoincValue(const std::string& fieldName) {
  if (!Active()) return -1;
  // FieldNo is one-based, so 1 is subtracted to get the cursor's index.
  return LastAutoincValue(FieldByName(fieldName).FieldNo() - 1);
}

}  // namespace vev
