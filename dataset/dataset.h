// The engine's datasets: TVEVDataSet, the common base, and TVEVTable, one table of a database.
//
// A dataset does not own a database component. It names one (DatabaseName, SessionName) and
// takes a use of it for each purpose that needs it (the use flags: 0 while the cursor is open,
// 3 during a table operation, 5 while index definitions are read); the first flag finds or makes
// the component and connects it, the last flag cleared gives the use back.
//
// Record buffers are allocated by the cursor: the record image, then the 7-byte bookmark
// (record ID and flag), then the calculated fields.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

#include "dataset/date_time_calendar.h"
#include "engine/base/error_codes.h"
#include "engine/cursor.h"
#include "engine/types/variant.h"
#include "framework/db.h"

namespace vev {

class TVEVDatabase;
class TVEVDataSet;
class TVEVSession;

enum TVEVDBFlag { dbfOpened = 0, dbfTableOperation = 3, dbfIndexDefs = 5 };

enum class TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// A BLOB or memo field's value as a stream (TVEVDataSet::CreateBlobStream). Reads, writes, seeks
// and size changes go to the cursor's stream of the field; writing or resizing marks the stream
// modified. When it goes, the cursor closes the field's value (a writer's value is written back
// into the record buffer) and, when modified, the field is reported changed.
class TVEVBlobStream final : public TVEVStream {
 public:
  ~TVEVBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override { return LBlobStream.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override {
    return LBlobStream.Seek(offset, origin);
  }
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return LBlobStream.Size(); }
  // Cuts the value at the position.
  void Truncate() { SetSize(Position()); }
  bool WideMemo() const { return FWideMemo; }

 private:
  friend class TVEVDataSet;
  TVEVBlobStream(TVEVDataSet& dataSet, TField& field, TVEVStream& blobStream);

  TVEVDataSet& LDataSet;
  TField& LField;
  TVEVStream& LBlobStream;
  bool FWideMemo;
};

class TVEVDataSet : public TDataSet, public TVEVCursorClient {
 public:
  explicit TVEVDataSet(TComponent* owner = nullptr);
  ~TVEVDataSet() override;

  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& name);
  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  bool CaseInsensitive = false;
  bool StoreDefs = false;
  static std::string CurrentVersion();

  TVEVCursor* Handle() const { return FExternalHandle ? FExternalHandle : FHandle.get(); }
  // A cursor supplied from outside; never freed by the dataset.
  void SetExternalHandle(TVEVCursor* cursor) { FExternalHandle = cursor; }
  TVEVDatabase* Database() const { return FDatabase; }
  TVEVSession* DBSession() const;

  int64_t RecordCount() override;
  int64_t RecNo() override;
  void SetRecNo(int64_t value) override;

  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;

  int32_t CalculatedFieldsSize() const override { return CalcFieldsSize; }
  const TDateTimeCalendar& Calendar() const override { return EngineCalendar(); }

  // A stream over a BLOB or memo field of the record in use. Writing needs the insert or edit
  // state and a dataset that is not read-only.
  std::unique_ptr<TVEVBlobStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  // The cursor closes its streams of the field (writing a writer's value back).
  void CloseBlob(TField& field);
  // A field's value as an engine value of the field's base type (BLOB and memo values read
  // whole); setting casts the value to that type first and needs an editing state.
  TVEVVariant GetFieldValue(TField& field);
  void SetFieldValue(TField& field, const TVEVVariant& value);
  // A wide memo field as text: UTF-16 code units without a terminator; empty text is NULL.
  std::u16string GetWideMemoField(TField& field);
  void SetWideMemoField(TField& field, std::u16string_view text);

  // The database component is being freed.
  void DatabaseFreed(TVEVDatabase* database);

 private:
  friend class TVEVBlobStream;
  // The field's value changed through a stream.
  void BlobChanged(TField& field) { FieldChanged(field); }

 public:
 protected:
  // Takes or gives back one use of the database (see the file comment).
  void SetDBFlag(TVEVDBFlag flag, bool value);
  bool DBFlag(TVEVDBFlag flag) const { return FDBFlags.test(flag); }
  // Creates the cursor; descendants decide how.
  virtual std::unique_ptr<TVEVCursor> CreateHandle() = 0;
  void DestroyHandle();

  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return Handle() != nullptr; }
  void InternalInitFieldDefs() override;
  TVEVMemPtr AllocRecordBuffer() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InitRecord(TRecordBuffer buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  int GetRecordSize() override;
  void InternalFirst() override;
  void InternalLast() override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  TBookmark GetBookmarkData(TRecordBuffer buffer) override;
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  void InternalHandleException() override {}
  bool CanModify() const override { return !FReadOnly; }
  // Fills field definitions from the cursor's visible fields.
  void FieldDefsFromCursor(TVEVCursor& cursor);
  // The cursor; `noCursor` is raised when there is none.
  TVEVCursor& CheckedHandle(const TVEVErrorDef& noCursor) const;
  // Conversions of a field value between the record (`stored`, as the cursor keeps it) and the
  // framework's native form (see TField). Values that do not fit the native form raise a
  // database error naming the field. NativeToStored returns false for types stored as they are.
  void StoredToNative(TVEVAdvancedFieldType type, const TField& field, const uint8_t* stored,
                      void* native) const;
  void StoredDateTimeToNative(const TField& field, const uint8_t* stored, void* native) const;
  bool NativeToStored(TVEVAdvancedFieldType type, const TField& field, const void* native,
                      uint8_t* stored) const;
  void NativeDateTimeToStored(const TField& field, const void* native, uint8_t* stored) const;

  std::unique_ptr<TVEVCursor> FHandle;
  TVEVCursor* FExternalHandle = nullptr;
  TVEVDatabase* FDatabase = nullptr;
  std::bitset<8> FDBFlags;
  uint8_t* FEditRecordBuffer = nullptr;
  bool FInsertOrEditComplete = false;
  bool FDeleteRecordFlag = false;

 private:
  std::string FDatabaseName;
  std::string FSessionName;
  bool FInMemory = false;
  bool FReadOnly = false;
};

class TVEVTable : public TVEVDataSet {
 public:
  explicit TVEVTable(TComponent* owner = nullptr);
  ~TVEVTable() override;

  const std::u16string& TableName() const { return FTableName; }
  void SetTableName(const std::u16string& name);
  void SetTableName(const std::string& utf8Name);
  bool Exclusive = false;
  bool Temporary = false;
  const std::u16string& Comment() const { return FComment; }
  std::u16string IndexName;
  int32_t MemoryTableAllocBy = 1000;

  bool Exists();
  void RenameTable(const std::u16string& newName);
  void RenameTable(const std::string& utf8NewName);
  void DeleteTable(bool cascade = false);
  void EmptyTable();
  int64_t LastAutoincValue(int32_t fieldIndex);
  int64_t LastAutoincValue(const std::string& fieldName);

 protected:
  std::unique_ptr<TVEVCursor> CreateHandle() override;

 private:
  // Runs a table operation on a closed dataset with a fresh cursor (RenameTable and friends).
  template <typename Operation>
  void RunTableOperation(const TVEVErrorDef& noCursor, Operation&& operation);

  std::u16string FTableName;
  std::u16string FComment;
};

}  // namespace vev
