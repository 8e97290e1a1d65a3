// The engine cursor: one open table for one dataset.
//
// The cursor holds the table's definitions as the dataset sees them, the layout of the dataset's
// record buffers, the current position and record ID. The base class implements what needs no
// table: the layout, record buffers, field access inside a record buffer, the position marks
// and the bookmark area. Everything that reaches the table is abstract and implemented by the
// local cursor.
//
// Record buffer layout (END = in-memory offset of the last field + its in-memory size):
//   OFFSET          | SIZE | MEANING
//   0               | END  | null bitmap, then the fields at their in-memory offsets
//   END             | 4    | bookmark: PageNo (signed 32-bit)
//   END + 4         | 2    | bookmark: PageItemNo (unsigned 16-bit)
//   END + 6         | 1    | bookmark flag (0 current, 1 before first, 2 after last, 3 inserted)
//   END + 7         | ...  | calculated fields (room the attached dataset asks for)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "blob/stream.h"
#include "engine/base/memory_manager.h"
#include "engine/base/shared_types.h"
#include "engine/blob_blocks.h"
#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"

namespace vev {

class TVEVBaseSession;

// Reads field `fieldNo` of `fieldDefs` from a record buffer into `destination` (nullptr: only
// the null test). True when the field is not NULL. BLOB fields copy nothing.
bool ReadRecordField(int32_t fieldNo, const TVEVFieldDefs& fieldDefs, void* destination,
                     const uint8_t* recordBuffer);
// Writes field `fieldNo` from `source` (nullptr: NULL). An empty text is stored as NULL; a
// longer text is cut to the field's length and terminated.
void WriteRecordField(int32_t fieldNo, const TVEVFieldDefs& fieldDefs, uint8_t* recordBuffer,
                      const void* source);

// The outcome of the editing calls (InternalEdit, InternalPost, InternalDelete, InternalCancel).
// The numbers are those the engine has always reported.
enum class TVEVCursorResult : int32_t {
  Success = 0,
  InsertFailed = -1,
  UpdateFailed = -2,
  DeleteFailed = -3,
  ConstraintFailed = -8,
  EditRefused = -9,     // a temporary table cannot be edited
  DeleteRefused = -10,  // a temporary table cannot delete
  CancelRefused = -11,  // a temporary table cannot cancel
};

// How a BLOB field's value is opened (the numbers are the engine's).
enum TVEVBLOBOpenMode : int32_t { bomWrite = 0, bomRead = 1, bomReadWrite = 2 };

// An open BLOB value of a cursor's current record: reading, writing, seeking and size changes go
// to the value's compressed stream over its working copy (engine/blob_blocks.h), so a compressed
// value is only ever extended at its end (a write before the end writes nothing and answers 0). A
// read stream refuses changes (10115 writing, 10116 resizing); a changed write or read-write one
// is written back into the record buffer when the cursor closes it
// (TVEVCursor::InternalCloseBLOB).
class TVEVLocalBLOBStream final : public TVEVStream {
 public:
  TVEVLocalBLOBStream(int32_t fieldNo, TVEVBLOBOpenMode mode, std::unique_ptr<TVEVBlobValue> value);

  int64_t Read(void* buffer, int64_t count) override { return Blob().Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override {
    return Blob().Seek(offset, origin);
  }
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return Blob().Size(); }

  int32_t FieldNo() const { return FFieldNo; }  // in the cursor's FieldDefs()
  TVEVBLOBOpenMode Mode() const { return FMode; }
  bool Writes() const { return FMode != bomRead; }
  TVEVBlobValue& Value() { return *FValue; }

 private:
  TVEVCompressedBLOBStream& Blob() { return FValue->Stream(); }

  int32_t FFieldNo;
  TVEVBLOBOpenMode FMode;
  std::unique_ptr<TVEVBlobValue> FValue;
};

// How a table is opened. Fixed once the table is open.
struct TVEVCursorOptions {
  bool ReadOnly = false;
  bool Exclusive = false;
  bool InMemory = false;
  bool Temporary = false;
  bool CaseInsensitive = false;
  bool IsDesignMode = false;
  bool Repair = false;
  int32_t MemoryTableAllocBy = 1000;
};

// Where the parts of a record buffer lie (see the file comment). Computed once from the field
// definitions when the table opens; only the calculated fields' room is added by the dataset.
struct TVEVRecordLayout {
  int32_t RecordSize = 0;        // the record image and the bookmark
  int32_t RecordBufferSize = 0;  // RecordSize and the calculated fields
  int32_t FieldValuesOffset = 0;
  int32_t CalculatedFieldsOffset = 0;
  int32_t BookmarkOffset = 0;
  int32_t KeyOffset = 0;
  int32_t KeyBufferSize = 0;
};

// What a cursor needs of the dataset it serves.
class TVEVCursorClient {
 public:
  // Bytes the dataset keeps after the bookmark for its calculated fields.
  virtual int32_t CalculatedFieldsSize() const = 0;

 protected:
  ~TVEVCursorClient() = default;
};

class TVEVCursor {
 public:
  virtual ~TVEVCursor();
  TVEVCursor(const TVEVCursor&) = delete;
  TVEVCursor& operator=(const TVEVCursor&) = delete;

  static constexpr int32_t kBookmarkSize = 7;

  // --- identity and options
  const std::u16string& TableName() const { return FTableName; }
  const std::u16string& Comment() const { return FComment; }
  TVEVBaseSession* Session() const { return LSession; }
  bool IsOpen() const { return FIsOpen; }
  bool IsView() const { return FIsView; }
  // The options asked for before the open; the open may make the table read-only.
  const TVEVCursorOptions& Options() const { return FOptions; }
  // Raises std::logic_error once the table is open.
  void SetOptions(const TVEVCursorOptions& options);
  const std::u16string& IndexName() const { return FIndexName; }
  int32_t IndexID() const { return FIndexID; }
  void SetIndexName(const std::u16string& name);
  // The object ID of the index named `name` in IndexDefs(), or -1.
  virtual int32_t FindIndex(const std::u16string& name) const;

  // --- definitions of the open table
  const TVEVFieldDefs& FieldDefs() const { return FFieldDefs; }
  const TVEVFieldDefs& VisibleFieldDefs() const { return FVisibleFieldDefs; }
  const TVEVIndexDefs& IndexDefs() const { return FIndexDefs; }
  const TVEVConstraintDefs& ConstraintDefs() const { return FConstraintDefs; }
  const TVEVRecordLayout& Layout() const { return FLayout; }

  // The dataset served; its calculated fields are given room in every record buffer.
  void AttachClient(TVEVCursorClient& client);

  // --- outcome of the last editing call
  TVEVCursorResult Result() const { return FResult; }
  const std::string& ResultMessage() const { return FResultMessage; }

  // --- operations on the table (abstract)
  virtual void OpenTableByFieldDefs(const TVEVFieldDefs* fieldDefs, const TVEVIndexDefs* indexDefs,
                                    const TVEVConstraintDefs* constraintDefs) = 0;
  virtual void CloseTable() = 0;
  virtual void RenameTable(const std::u16string& newName) = 0;
  virtual void DeleteTable(bool cascade) = 0;
  virtual void EmptyTable() = 0;
  // Reads the record `mode` asks for into the current record buffer.
  virtual TVEVGetRecordResult GetRecordBuffer(TVEVGetRecordMode mode) = 0;
  virtual int64_t GetRecordCount() = 0;
  virtual int64_t GetRecNo() = 0;
  virtual void SetRecNo(int64_t recNo) = 0;
  virtual bool IsRecordExists() = 0;
  virtual void InternalRefresh() = 0;
  virtual void InternalInsert() {}
  virtual void InternalEdit() = 0;
  virtual void InternalCancel(bool toInsert) = 0;
  virtual void InternalPost(bool toInsert) = 0;
  virtual void InternalDelete() = 0;
  virtual int64_t LastAutoincValue(int32_t fieldNo) = 0;

  // --- BLOB streams of the current record buffer
  // Opens visible field `fieldNo`'s value (10110 for a bad number; 10115 when a write or
  // read-write stream of the field is open already and this one writes too). The stream stays
  // the cursor's until InternalCloseBLOB or ClearBLOBStreams.
  TVEVLocalBLOBStream& InternalCreateBlobStream(bool toInsert, int32_t fieldNo,
                                                TVEVBLOBOpenMode mode);
  // Closes the field's open streams (10118 for a bad number), writing a writer's value back into
  // the current record buffer first.
  void InternalCloseBLOB(int32_t fieldNo);
  // Drops the open streams (only the writing ones with `writeOnly`) without writing back.
  void ClearBLOBStreams(bool writeOnly);

  // --- record buffers (owned by the dataset, allocated here)
  // A new, zero-filled buffer of RecordBufferSize bytes, owned by the caller.
  TVEVMemPtr AllocateRecordBuffer();
  // A zero-filled key buffer of KeyBufferSize bytes, owned by the caller; InternalInitKeyBuffer
  // zeroes one and makes every field NULL (no defaults).
  TVEVMemPtr AllocateKeyRecordBuffer() const;
  void InternalInitKeyBuffer(uint8_t* buffer);
  // Every field NULL; with `toInsert` into a table that is not temporary, the fields' defaults.
  virtual void InternalInitRecord(uint8_t* buffer, bool toInsert);
  // Visible field `fieldNo` (0-based). Raise CursorGetFieldNumberInvalid /
  // CursorSetFieldNumberInvalid.
  bool GetFieldData(int32_t fieldNo, void* destination, const uint8_t* recordBuffer) const;
  void SetFieldData(int32_t fieldNo, const void* source, uint8_t* recordBuffer);
  // The buffer the next table operation reads into or works on.
  void UseRecordBuffer(uint8_t* buffer) { LCurrentRecordBuffer = buffer; }
  // The record as it was before the edit, for an update (nullptr: none).
  void UseEditRecordBuffer(uint8_t* buffer) { LEditRecordBuffer = buffer; }
  // Copies the current record buffer (the record last posted) into `buffer`, then uses `buffer`.
  void TakeOverCurrentRecord(uint8_t* buffer);

  // --- position
  // A saved position: before-first flag, after-last flag, PageNo (4 bytes), PageItemNo (2).
  using TSavedPosition = std::array<uint8_t, 8>;
  TSavedPosition SavePosition() const;
  void RestorePosition(const TSavedPosition& position);
  void InternalFirst() {
    FBeforeFirst = true;
    FAfterLast = false;
  }
  void InternalLast() {
    FBeforeFirst = false;
    FAfterLast = true;
  }
  TVEVRecordID CurrentRecordID() const { return FCurrentRecordID; }
  // On the record `id`.
  void GotoRecord(TVEVRecordID id) {
    FCurrentRecordID = id;
    FBeforeFirst = FAfterLast = false;
  }
  // Writes the current record ID into the bookmark area of the current record buffer with flag
  // 3 when inserting, else 0.
  void GetCalcFieldsAndBookMarkData(bool toInsert);
  // The bookmark area of a record buffer.
  TVEVRecordID GetBookmarkID(const uint8_t* buffer) const;
  void SetBookmarkID(uint8_t* buffer, TVEVRecordID id) const;
  uint8_t GetBookmarkFlag(const uint8_t* buffer) const;
  void SetBookmarkFlag(uint8_t* buffer, uint8_t flag) const;

 protected:
  // `session` is borrowed: the session outlives its cursors.
  TVEVCursor(TVEVBaseSession* session, std::u16string tableName);

  // For the implementations: the open state, definitions and outcome they maintain.
  void SetOpen(bool open) { FIsOpen = open; }
  void SetIsView(bool view) { FIsView = view; }
  void SetTableName(const std::u16string& name) { FTableName = name; }
  void SetComment(const std::u16string& comment) { FComment = comment; }
  // The open found the table read-only.
  void SetReadOnlyAtOpen() { FOptions.ReadOnly = true; }
  void SetResult(TVEVCursorResult result, std::string message = {});
  TVEVFieldDefs& MutableFieldDefs() { return FFieldDefs; }
  TVEVFieldDefs& MutableVisibleFieldDefs() { return FVisibleFieldDefs; }
  TVEVIndexDefs& MutableIndexDefs() { return FIndexDefs; }
  TVEVConstraintDefs& MutableConstraintDefs() { return FConstraintDefs; }
  // Recomputes the in-memory offsets of the field definitions and the record layout from them;
  // the visible fields default to all fields.
  void ComputeRecordLayout();
  uint8_t* CurrentRecordBuffer() const { return LCurrentRecordBuffer; }
  uint8_t* EditRecordBuffer() const { return LEditRecordBuffer; }
  bool IsBeforeFirst() const { return FBeforeFirst; }
  bool IsAfterLast() const { return FAfterLast; }
  // The record ID alone; the before-first and after-last marks stay.
  void SetCurrentRecordID(TVEVRecordID id) { FCurrentRecordID = id; }
  // The dataset served, or nullptr.
  TVEVCursorClient* Client() const { return LClient; }
  // The value of field `fieldNo` (of FieldDefs()) in the current record buffer, and a new value
  // for it written into that buffer (empty: NULL). A cursor without a table raises.
  virtual std::unique_ptr<TVEVBlobValue> OpenBlobValue(int32_t fieldNo, bool empty);
  virtual void WriteBlobValue(int32_t fieldNo, TVEVBlobValue& value);

 private:
  std::u16string FTableName;
  std::u16string FComment;
  TVEVBaseSession* LSession;
  bool FIsOpen = false;
  bool FIsView = false;
  TVEVCursorOptions FOptions;
  std::u16string FIndexName;
  int32_t FIndexID = -1;

  TVEVFieldDefs FFieldDefs;
  TVEVFieldDefs FVisibleFieldDefs;
  TVEVIndexDefs FIndexDefs;
  TVEVConstraintDefs FConstraintDefs;
  TVEVRecordLayout FLayout;
  TVEVCursorClient* LClient = nullptr;

  uint8_t* LCurrentRecordBuffer = nullptr;
  uint8_t* LEditRecordBuffer = nullptr;
  TVEVRecordID FCurrentRecordID;
  bool FBeforeFirst = true;
  bool FAfterLast = false;

  TVEVCursorResult FResult = TVEVCursorResult::Success;
  std::string FResultMessage;

  TVEVMemPtr FTempRecordBuffer;  // the cursor's own scratch buffer
  std::vector<std::unique_ptr<TVEVLocalBLOBStream>> FBLOBStreams;
};

}  // namespace vev
