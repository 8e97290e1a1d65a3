// TVEVTableCursor: one open table for one user of a session.
//
// The cursor holds a record buffer (the current record, in the in-memory layout: null bitmap,
// then the fields at their in-memory offsets), its position and the current record ID, and asks
// the shared table data object for every operation. It is the engine's public table API: the
// tools and the benchmarks work through it.
//
//   TVEVTableSession session(params);
//   TVEVTableCursor table(session, u"Collections");
//   table.ClearBuffer();
//   table.SetField(1, "Title");
//   table.Insert();                    // the cursor stands on the new record
//   for (table.First(); table.Next();) { ... table.GetField(...) ... }
//
// Positions: before the first record (First), after the last (Last), or on a record. Next and
// Prior move and read the record into the buffer; they answer false at either end.
//
// A read scope (TReadScope) keeps the table's read lock for a run of reads, so that a long scan
// is one consistent read of the table and does not lock for every record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/shared_types.h"
#include "engine/blob_blocks.h"
#include "engine/index_manager.h"
#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"

namespace vev {

class TVEVAdvancedTableData;
class TVEVDiskTableData;
class TVEVTableSession;

struct TVEVTableCursorOptions {
  bool Exclusive = false;
  bool ReadOnly = false;
  bool Repair = false;
};

class TVEVTableCursor {
 public:
  // Opens the table (CursorOpenTableNotFound when it does not exist).
  TVEVTableCursor(TVEVTableSession& session, std::u16string_view tableName,
                  TVEVTableCursorOptions options = {});
  ~TVEVTableCursor();
  TVEVTableCursor(const TVEVTableCursor&) = delete;
  TVEVTableCursor& operator=(const TVEVTableCursor&) = delete;

  TVEVTableSession& Session() const { return LSession; }
  const std::u16string& TableName() const { return FTableName; }
  const TVEVFieldDefs& Fields() const;
  const TVEVIndexDefs& Indexes() const;
  const TVEVConstraintDefs& Constraints() const;
  // The number of the field of that name (any case), -1 when there is none.
  int32_t FieldNo(std::u16string_view name) const;
  const TVEVTableCursorOptions& Options() const { return FOptions; }

  // ---- the current record buffer
  uint8_t* Buffer() { return FBuffer.data(); }
  const uint8_t* Buffer() const { return FBuffer.data(); }
  // Every field NULL; in-memory BLOB values are freed.
  void ClearBuffer();
  // A new record: ClearBuffer, then every column with a DEFAULT value takes it.
  void NewRecord();
  bool IsNull(int32_t fieldNo) const;
  // Copies the field's value (text up to its terminator); false when NULL.
  bool GetField(int32_t fieldNo, void* destination) const;
  // Writes the field (nullptr: NULL); empty text is NULL, longer text is cut to the field.
  void SetField(int32_t fieldNo, const void* source);
  // A BLOB field's value opened for reading or writing (engine/blob_blocks.h): empty when
  // `empty` or the field is NULL, else the buffer's changed value or the stored one.
  std::unique_ptr<TVEVBlobValue> OpenBlob(int32_t fieldNo, bool empty);
  // Puts an open value into the buffer as the field's new value (empty: NULL), kept in memory
  // until the record is stored.
  void WriteBlob(int32_t fieldNo, TVEVBlobValue& value);
  // A BLOB field's new value (empty: NULL) in one piece.
  void SetBlob(int32_t fieldNo, std::span<const uint8_t> value);
  // A BLOB field's whole value: the in-memory one when set, else the stored one.
  std::vector<uint8_t> GetBlob(int32_t fieldNo);
  // Every field NULL, without freeing in-memory BLOB values: they belong to whoever copied the
  // buffer in (a dataset's record buffer).
  void ForgetBuffer();
  // Frees the in-memory BLOB values a record buffer of this table holds and marks those fields
  // NULL.
  void FreeBlobValues(uint8_t* record);

  // ---- position
  void First();
  void Last();
  bool Next();
  bool Prior();
  // Reads the current record again (false when it is gone).
  bool Refresh();
  bool OnRecord() const { return !FFirstPosition && !FLastPosition; }
  bool BeforeFirst() const { return FFirstPosition; }
  bool AfterLast() const { return FLastPosition; }
  // Reads the record `mode` asks for into the buffer and answers the engine's result; the
  // cursor moves on grrOK and to the end it reached on grrBOF or grrEOF.
  TVEVGetRecordResult Read(TVEVGetRecordMode mode);
  TVEVRecordID RecordID() const { return FRecordID; }
  void GotoRecord(TVEVRecordID recordID);
  int64_t RecordCount();
  // Record numbers count in the cursor's order (1 is the first record).
  int64_t RecNo();
  void SetRecNo(int64_t recNo);
  bool IsRecordExists();

  // ---- order and search
  // Walks, record numbers and the neighbour a deletion moves to follow the named index (empty:
  // the stored order); IndexNotFound when the table has no index of that name.
  void SetIndex(std::u16string_view indexName);
  const std::u16string& IndexName() const { return FIndexName; }
  int32_t IndexID() const { return FIndexID; }
  // A record buffer with every field NULL, for the values of a search key.
  std::vector<uint8_t> NewKeyBuffer() const;
  // Writes a field of such a buffer (nullptr: NULL), as SetField does for the current record.
  void SetKeyField(std::span<uint8_t> keyBuffer, int32_t fieldNo, const void* source) const;
  // Moves to the first (with `last`: the last) record of the cursor's index that meets the
  // condition against the key in `keyBuffer` over its first keyFieldCount columns (0: all);
  // false leaves the cursor where it was.
  bool FindKey(TVEVSearchCondition condition, std::span<const uint8_t> keyBuffer,
               int32_t keyFieldCount = 0, bool last = false);

  // A range of the cursor's index walked record by record: from the first record meeting
  // `start` (none: the first of the index) up to the last meeting `end` (none: with a start, the
  // last meeting the start; without, the last of the index). Backwards with forward false.
  //   TVEVTableCursor::TIndexScan scan(table, &from, &to);
  //   while (scan.Next()) { ... table.GetField(...) ... }
  struct TKeyBound {
    TVEVSearchCondition Condition = scNone;
    std::vector<uint8_t> KeyBuffer;  // a record buffer (NewKeyBuffer)
    int32_t KeyFieldCount = 0;
  };
  class TIndexScan {
   public:
    TIndexScan(TVEVTableCursor& cursor, const TKeyBound* start, const TKeyBound* end,
               bool forward = true);
    // The next record of the range: the cursor stands on it and its buffer holds it.
    bool Next();
    TIndexScan(const TIndexScan&) = delete;
    TIndexScan& operator=(const TIndexScan&) = delete;

   private:
    TVEVTableCursor& LCursor;
    std::optional<TKeyBound> FStart, FEnd;
    TVEVScanSearchCondition FStartCondition, FEndCondition;
    bool FForward;
    bool FRestart = true;
    bool FDone = false;
    TVEVIndexSearchInfo FInfo;
  };

  // ---- changes
  // Stores the buffer as a new record; the cursor stands on it.
  void Insert();
  // Takes the current record's update lock; Post stores the buffer over it, Cancel gives up.
  void Edit();
  void Post();
  void Cancel();
  // Edit and Post in one step.
  void Update();
  // Deletes the current record; the cursor stands on its neighbour, or before the first record
  // when none is left.
  void Delete();
  int64_t LastAutoincValue(int32_t fieldNo);
  void SetLastAutoincValue(int32_t fieldNo, int64_t value);
  // When set, auto-increment fields keep the values written into them (no sequence value).
  void SetDirectAutoInc(bool direct) { FDirectSetAutoInc = direct; }

  // Another table of the session, opened for this cursor's constraint work (the parent a foreign
  // key is checked against, a child an action changes) and kept open until this cursor closes.
  TVEVTableCursor& OtherTable(std::u16string_view tableName);

  // Keeps the table's read lock for its life.
  class TReadScope {
   public:
    explicit TReadScope(TVEVTableCursor& cursor);
    ~TReadScope();
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

   private:
    TVEVTableCursor& LCursor;
  };

 private:
  friend class TVEVAdvancedTableData;
  friend class TVEVDiskTableData;

  // The definition of BLOB field `fieldNo`; `numberError` for a number out of range,
  // CursorFieldNotBlob for another type.
  const TVEVFieldDef& BlobField(int32_t fieldNo, const TVEVErrorDef& numberError) const;

  TVEVTableSession& LSession;
  std::u16string FTableName;
  TVEVTableCursorOptions FOptions;
  TVEVDiskTableData* LTableData = nullptr;
  std::vector<uint8_t> FBuffer;
  std::vector<uint8_t> FEditBuffer;  // the record as it was when the edit began
  TVEVRecordID FRecordID;
  bool FFirstPosition = true;
  bool FLastPosition = false;
  bool FEditing = false;
  bool FDirectSetAutoInc = false;
  std::u16string FIndexName;
  int32_t FIndexID = -1;
  int32_t FReadScopes = 0;
  // Set while a cascade updates this cursor's record: the new key is the parent's own.
  bool FSkipForeignKeyCheck = false;
  std::vector<std::unique_ptr<TVEVTableCursor>> FOtherTables;
};

}  // namespace vev
