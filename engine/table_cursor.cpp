/*
 * Implements the cursor by keeping only per-user state: the record buffer, the copy taken at Edit,
 * the position flags, the record ID and the chosen index. Every storage operation goes to the
 * shared table data object LTableData, which receives the cursor itself so it can read and move
 * that position. First, Last and GotoRecord only set flags or the ID, and the reads happen in
 * Next, Prior and Refresh. Changes run Edit, then Post or Cancel. In-memory BLOB values held in
 * the buffer are freed before each read and whenever the buffer is cleared.
 */
#include "engine/table_cursor.h"

#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/blob_blocks.h"
#include "engine/cursor.h"
#include "engine/disk_table_data.h"
#include "engine/table_session.h"
#include "platform/text.h"

namespace vev {

TVEVTableCursor::TVEVTableCursor(TVEVTableSession& session, std::u16string_view tableName,
                                 TVEVTableCursorOptions options)
    : LSession(session), FTableName(tableName), FOptions(options) {
  TVEVDiskTablesDatabase& database = session.Database();
  // The table data object may be created here; if OpenTable throws, it is handed back so that a
  // failed open leaves no unused entry behind.
  LTableData = database.FindOrCreateDiskTable(tableName);
  try {
    LTableData->OpenTable(*this);
  } catch (...) {
    database.FreeTableDataIfUnused(LTableData);
    throw;
  }
  // The name is replaced by the table data's own, so TableName and error texts use that spelling
  // rather than the caller's.
  FTableName = LTableData->TableName();
  // The buffer is sized once, to the end of the last field's in-memory area; ClearBuffer then
  // marks every field NULL.
  FBuffer.assign(static_cast<size_t>(LTableData->GetRecordBufferSize()), 0);
  ClearBuffer();
}

TVEVTableCursor::~TVEVTableCursor() {
  // Each step runs in order inside BestEffort, so a destructor never throws. In-memory BLOBs are
  // freed first, and an open edit is cancelled so its record update lock is released before the
  // table is closed.
  BestEffort("a cursor that goes frees its values and closes its table", [&] {
    LTableData->ClearTemporaryBLOBValues(FBuffer.data());
    if (FEditing) LTableData->CancelRecord(*this, false);
    LTableData->CloseTable(*this);
    LSession.Database().FreeTableDataIfUnused(LTableData);
  });
}

const TVEVFieldDefs& TVEVTableCursor::Fields() const { return LTableData->FieldDefs(); }

const TVEVIndexDefs& TVEVTableCursor::Indexes() const { return LTableData->IndexDefs(); }

const TVEVConstraintDefs& TVEVTableCursor::Constraints() const {
  return LTableData->ConstraintDefs();
}

void TVEVTableCursor::FreeBlobValues(uint8_t* record) {
  LTableData->ClearTemporaryBLOBValues(record);
}

int32_t TVEVTableCursor::FieldNo(std::u16string_view name) const {
  return Fields().GetDefNumberByName(name);
}

void TVEVTableCursor::ClearBuffer() {
  LTableData->ClearTemporaryBLOBValues(FBuffer.data());
  ForgetBuffer();
}

void TVEVTableCursor::NewRecord() {
  ClearBuffer();
  Fields().ApplyDefaultValuesToRecordBuffer(FBuffer);
}

// Zeroing drops any BLOB handles in the buffer without freeing them, which is why ClearBuffer
// frees them first.
void TVEVTableCursor::ForgetBuffer() {
  std::fill(FBuffer.begin(), FBuffer.end(), uint8_t{0});
  const int32_t count = Fields().Count();
  for (int32_t i = 0; i < count; ++i) SetFieldNull(FBuffer.data(), i, true);
}

bool TVEVTableCursor::IsNull(int32_t fieldNo) const {
  return !ReadRecordField(fieldNo, Fields(), nullptr, FBuffer.data());
}

bool TVEVTableCursor::GetField(int32_t fieldNo, void* destination) const {
  return ReadRecordField(fieldNo, Fields(), destination, FBuffer.data());
}

void TVEVTableCursor::SetField(int32_t fieldNo, const void* source) {
  if (fieldNo >= 0 && fieldNo < Fields().Count()) {
    // A BLOB field takes no raw bytes: a non-null source throws, and nullptr frees any in-memory
    // value and makes the field NULL.
    if (IsBLOBFieldType(Fields().GetDef(fieldNo)->FBaseFieldType)) {
      if (source) throw EVEVException(err::CursorBlobNeedsStream, {fieldNo});
      LTableData->ClearBLOBFieldInRecordBuffer(FBuffer.data(), fieldNo);
      return;
    }
  }
  WriteRecordField(fieldNo, Fields(), FBuffer.data(), source);
}

const TVEVFieldDef& TVEVTableCursor::BlobField(int32_t fieldNo,
                                               const TVEVErrorDef& numberError) const {
  if (fieldNo < 0 || fieldNo >= Fields().Count()) {
    throw EVEVException(numberError, {fieldNo, Fields().Count()});
  }
  const TVEVFieldDef& field = *Fields().GetDef(fieldNo);
  if (!IsBLOBFieldType(field.FBaseFieldType)) {
    throw EVEVException(err::CursorFieldNotBlob, {Utf16ToUtf8(field.Name())});
  }
  return field;
}

std::unique_ptr<TVEVBlobValue> TVEVTableCursor::OpenBlob(int32_t fieldNo, bool empty) {
  // Only validates the number and the type; the returned definition is not needed here.
  BlobField(fieldNo, err::RecordFieldReadNumberInvalid);
  return LTableData->OpenBlobValue(*this, fieldNo, empty);
}

void TVEVTableCursor::WriteBlob(int32_t fieldNo, TVEVBlobValue& value) {
  BlobField(fieldNo, err::RecordFieldWriteNumberInvalid);
  LTableData->WriteBLOBFieldToRecordBuffer(FBuffer.data(), fieldNo, value);
}

void TVEVTableCursor::SetBlob(int32_t fieldNo, std::span<const uint8_t> value) {
  TVEVBlobValue blob(BlobField(fieldNo, err::RecordFieldWriteNumberInvalid));
  // An empty span writes nothing, so the value's size stays 0 and WriteBLOBFieldToRecordBuffer
  // stores NULL instead.
  if (!value.empty()) blob.Stream().Write(value.data(), static_cast<int64_t>(value.size()));
  LTableData->WriteBLOBFieldToRecordBuffer(FBuffer.data(), fieldNo, blob);
}

std::vector<uint8_t> TVEVTableCursor::GetBlob(int32_t fieldNo) {
  return OpenBlob(fieldNo, false)->ReadAll();
}

void TVEVTableCursor::First() {
  // Only marks the position; the next Next reads the first record.
  FFirstPosition = true;
  FLastPosition = false;
}

void TVEVTableCursor::Last() {
  FFirstPosition = false;
  FLastPosition = true;
}

TVEVGetRecordResult TVEVTableCursor::Read(TVEVGetRecordMode mode) {
  // A read overwrites the buffer, so in-memory BLOB blocks are freed first, or their handles would
  // be lost.
  LTableData->ClearTemporaryBLOBValues(FBuffer.data());
  return LTableData->GetRecordBuffer(*this, mode);
}

bool TVEVTableCursor::Next() { return Read(grmNext) == grrOK; }

bool TVEVTableCursor::Prior() { return Read(grmPrior) == grrOK; }

// At either end the call answers false without reading, because there is no current record to read
// again.
bool TVEVTableCursor::Refresh() { return OnRecord() && Read(grmCurrent) == grrOK; }

void TVEVTableCursor::GotoRecord(TVEVRecordID recordID) {
  // Moves without reading: the buffer keeps the previous record until Refresh or a Read.
  FRecordID = recordID;
  FFirstPosition = FLastPosition = false;
}

int64_t TVEVTableCursor::RecordCount() { return LTableData->GetRecordCount(*this); }

int64_t TVEVTableCursor::RecNo() { return LTableData->GetRecNo(*this); }

void TVEVTableCursor::SetRecNo(int64_t recNo) { LTableData->SetRecNo(*this, recNo); }

bool TVEVTableCursor::IsRecordExists() { return OnRecord() && LTableData->IsRecordExists(*this); }

void TVEVTableCursor::SetIndex(std::u16string_view indexName) {
  if (indexName.empty()) {
    FIndexName.clear();
    // -1 means the stored order, as the table data checks FIndexID against -1.
    FIndexID = -1;
    return;
  }
  const TVEVIndexDef* index = Indexes().GetIndexDefByName(indexName);
  if (!index) throw EVEVException(err::IndexNotFound);
  // The index's own name is kept, not the spelling the caller passed.
  FIndexName = index->Name();
  FIndexID = index->ObjectID();
}

std::vector<uint8_t> TVEVTableCursor::NewKeyBuffer() const {
  std::vector<uint8_t> buffer(FBuffer.size(), 0);
  for (int32_t i = 0; i < Fields().Count(); ++i) SetFieldNull(buffer.data(), i, true);
  return buffer;
}

void TVEVTableCursor::SetKeyField(std::span<uint8_t> keyBuffer, int32_t fieldNo,
                                  const void* source) const {
  // A key buffer must have the record buffer's size because field offsets are the record's;
  // anything else is reported as a bad field write.
  if (keyBuffer.size() != FBuffer.size()) {
    throw EVEVException(err::RecordFieldWriteNumberInvalid, {fieldNo, Fields().Count()});
  }
  if (fieldNo >= 0 && fieldNo < Fields().Count() &&
      IsBLOBFieldType(Fields().GetDef(fieldNo)->FBaseFieldType)) {
    throw EVEVException(err::CursorBlobNeedsStream, {fieldNo});
  }
  WriteRecordField(fieldNo, Fields(), keyBuffer.data(), source);
}

bool TVEVTableCursor::FindKey(TVEVSearchCondition condition, std::span<const uint8_t> keyBuffer,
                              int32_t keyFieldCount, bool last) {
  return LTableData->FindKey(*this, {condition, keyBuffer.data(), keyFieldCount, FIndexID}, last);
}

TVEVTableCursor::TIndexScan::TIndexScan(TVEVTableCursor& cursor, const TKeyBound* start,
                                        const TKeyBound* end, bool forward)
    : LCursor(cursor), FForward(forward) {
  if (start) {
    // The bounds are copied into the scan so that the condition's pointer into KeyBuffer points at
    // the scan's own copy for its whole life. The cursor's index ID is captured at this point.
    FStart = *start;
    FStartCondition = {FStart->Condition, FStart->KeyBuffer.data(), FStart->KeyFieldCount,
                       cursor.FIndexID};
  }
  if (end) {
    FEnd = *end;
    FEndCondition = {FEnd->Condition, FEnd->KeyBuffer.data(), FEnd->KeyFieldCount, cursor.FIndexID};
  }
}

bool TVEVTableCursor::TIndexScan::Next() {
  // Once a search finds nothing, the scan stays finished and later calls answer false without
  // searching. The first call restarts the range, and later calls continue from FInfo.
  if (FDone) return false;
  const bool found = LCursor.LTableData->FindRecord(LCursor, FRestart, FForward,
                                                    FStart ? &FStartCondition : nullptr,
                                                    FEnd ? &FEndCondition : nullptr, FInfo);
  FRestart = false;
  FDone = !found;
  return found;
}

void TVEVTableCursor::Insert() {
  if (FOptions.ReadOnly) throw EVEVException(err::CursorReadOnly, {Utf16ToUtf8(FTableName)});
  LTableData->InsertRecord(*this);
}

void TVEVTableCursor::Edit() {
  if (FOptions.ReadOnly) throw EVEVException(err::CursorReadOnly, {Utf16ToUtf8(FTableName)});
  // Calling it again during an edit neither locks again nor replaces the saved copy.
  if (FEditing) return;
  LTableData->EditRecord(*this);
  // The record as it stood at Edit: Cancel restores it, and Post compares it with the buffer to
  // see whether the primary key changed.
  FEditBuffer = FBuffer;
  FEditing = true;
}

void TVEVTableCursor::Post() {
  // Post without Edit takes the record lock first.
  if (!FEditing) Edit();
  // A changed primary key may cascade into other tables: the whole of it is one change.
  if (LTableData->ConstraintDefs().ForeignKeysActionsUpdateExists() &&
      LTableData->IsPrimaryKeyUpdated(FEditBuffer.data(), FBuffer.data())) {
    LSession.RunAsOneChange([&] { LTableData->UpdateRecord(*this); });
  } else {
    LTableData->UpdateRecord(*this);
  }
  // Cleared only after UpdateRecord returned; if it throws, the cursor is still editing.
  FEditing = false;
}

void TVEVTableCursor::Cancel() {
  // With no edit open, only the in-memory BLOB values are dropped; the buffer keeps its other
  // fields.
  if (!FEditing) {
    LTableData->ClearTemporaryBLOBValues(FBuffer.data());
    return;
  }
  FEditing = false;
  LTableData->CancelRecord(*this, false);
  // CancelRecord has already freed the buffer's in-memory BLOBs and released the update lock
  // before the copy taken at Edit comes back.
  FBuffer = FEditBuffer;
}

void TVEVTableCursor::Update() {
  Edit();
  Post();
}

void TVEVTableCursor::Delete() {
  if (FOptions.ReadOnly) throw EVEVException(err::CursorReadOnly, {Utf16ToUtf8(FTableName)});
  // A pending edit is given up first, which releases its update lock; DeleteRecord takes its own.
  if (FEditing) Cancel();
  if (LTableData->ConstraintDefs().ForeignKeysActionsDeleteExists()) {
    // Delete actions on foreign keys may change other tables, so the delete and those changes run
    // as one change.
    LSession.RunAsOneChange([&] { LTableData->DeleteRecord(*this); });
  } else {
    LTableData->DeleteRecord(*this);
  }
}

TVEVTableCursor& TVEVTableCursor::OtherTable(std::u16string_view tableName) {
  // Each table is opened at most once per cursor; names match by SameName, and a new cursor is
  // opened with default options.
  for (const auto& other : FOtherTables) {
    if (SameName(other->TableName(), tableName)) return *other;
  }
  FOtherTables.push_back(std::make_unique<TVEVTableCursor>(LSession, tableName));
  return *FOtherTables.back();
}

int64_t TVEVTableCursor::LastAutoincValue(int32_t fieldNo) {
  return LTableData->LastAutoincValue(fieldNo, LSession);
}

void TVEVTableCursor::SetLastAutoincValue(int32_t fieldNo, int64_t value) {
  LTableData->SetLastAutoincValue(value, fieldNo, *this);
}

TVEVTableCursor::TReadScope::TReadScope(TVEVTableCursor& cursor) : LCursor(cursor) {
  // Pairs with EndReadScope in the destructor, so the scope must not outlive the cursor.
  cursor.LTableData->BeginReadScope(cursor.LSession);
}

TVEVTableCursor::TReadScope::~TReadScope() { LCursor.LTableData->EndReadScope(LCursor.LSession); }

}  // namespace vev
