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
//   END + 7         | ...  | calculated fields (the dataset enlarges FRecordBufferSize for them)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/base/shared_types.h"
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

class TVEVCursor {
 public:
  virtual ~TVEVCursor();
  TVEVCursor(const TVEVCursor&) = delete;
  TVEVCursor& operator=(const TVEVCursor&) = delete;

  static constexpr int32_t kBookmarkSize = 7;

  // --- identity and flags
  std::u16string FTableName;
  std::u16string FIndexName;
  int32_t FIndexID = -1;
  std::u16string FComment;
  bool FReadOnly = false;
  bool FExclusive = false;
  bool FInMemory = false;
  bool FTemporary = false;
  bool FIsOpen = false;
  bool FCaseInsensitive = false;
  bool FIsDesignMode = false;
  bool FRepair = false;
  bool FIsView = false;
  int32_t FMemoryTableAllocBy = 1000;
  TVEVBaseSession* FSession = nullptr;

  // --- definitions
  TVEVFieldDefs FFieldDefs;
  TVEVFieldDefs FVisibleFieldDefs;
  TVEVIndexDefs FIndexDefs;
  TVEVConstraintDefs FConstraintDefs;

  // --- record layout
  int32_t FRecordSize = 0;
  int32_t FRecordBufferSize = 0;
  int32_t FFieldValuesOffset = 0;
  int32_t FCalculatedFieldsOffset = 0;
  int32_t FBookmarkOffset = 0;
  int32_t FKeyOffset = 0;
  int32_t FKeyBufferSize = 0;

  // --- buffers (owned by the dataset) and position
  uint8_t* FCurrentRecordBuffer = nullptr;
  uint8_t* FEditRecordBuffer = nullptr;
  TVEVRecordID CurrentRecordID;
  bool FirstPosition = true;
  bool LastPosition = false;
  // The dataset served, or none; told to compute its calculated fields.
  void* Dataset = nullptr;

  // --- outcome of the editing calls: 0 success, -1 insert, -2 update, -3 delete failed,
  // -8 a constraint failed, -9 edit, -10 delete, -11 cancel refused (temporary table)
  int32_t FErrorCode = 0;
  std::string FErrorMessage;

  // --- operations on the table (abstract)
  virtual void OpenTableByFieldDefs(const TVEVFieldDefs* fieldDefs, const TVEVIndexDefs* indexDefs,
                                    const TVEVConstraintDefs* constraintDefs) = 0;
  virtual void CloseTable() = 0;
  virtual void RenameTable(const std::u16string& newName) = 0;
  virtual void DeleteTable(bool cascade) = 0;
  virtual void EmptyTable() = 0;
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
  // The object ID of the index named `name` in FIndexDefs, or -1.
  virtual int32_t FindIndex(const std::u16string& name) const;
  void SetIndexName(const std::u16string& name);

  // --- record layout and buffers (implemented here)
  // Recomputes the in-memory offsets of FFieldDefs and the record layout from them.
  void ComputeRecordLayout();
  uint8_t* AllocateRecordBuffer();
  void FreeRecordBuffer(uint8_t*& buffer);
  // Every field NULL; with `toInsert` into a table that is not temporary, the fields' defaults.
  virtual void InternalInitRecord(uint8_t* buffer, bool toInsert);
  // Visible field `fieldNo` (0-based). Raise "Invalid field number ..." (10005, 10006).
  bool GetFieldData(int32_t fieldNo, void* destination, const uint8_t* recordBuffer) const;
  void SetFieldData(int32_t fieldNo, const void* source, uint8_t* recordBuffer);

  // --- position
  void InternalFirst() {
    FirstPosition = true;
    LastPosition = false;
  }
  void InternalLast() {
    FirstPosition = false;
    LastPosition = true;
  }
  // Writes CurrentRecordID into the bookmark area of FCurrentRecordBuffer with flag 3 when
  // inserting, else 0.
  void GetCalcFieldsAndBookMarkData(bool toInsert);
  // The bookmark area of a record buffer.
  TVEVRecordID GetBookmarkID(const uint8_t* buffer) const;
  void SetBookmarkID(uint8_t* buffer, TVEVRecordID id) const;
  uint8_t GetBookmarkFlag(const uint8_t* buffer) const;
  void SetBookmarkFlag(uint8_t* buffer, uint8_t flag) const;

 protected:
  TVEVCursor() = default;

 private:
  uint8_t* FTempRecordBuffer = nullptr;  // the cursor's own scratch buffer
};

}  // namespace vev
