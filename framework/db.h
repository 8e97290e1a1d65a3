// The dataset base class: fields, record buffers, states and navigation.
//
// A dataset presents a set of records one at a time. Descendants supply the record source
// through the protected hooks (allocating and filling record buffers, moving to the first or
// last position, reading and writing field data, and the editing hooks); this class keeps the
// state machine and the buffers:
//
//   dsInactive --Open--> dsBrowse --Append/Insert--> dsInsert --Post/Cancel--> dsBrowse
//                            |  \--Edit--> dsEdit --Post/Cancel--> dsBrowse
//                            \--Close--> dsInactive
//
// Buffers: the active record buffer holds the record shown; a scratch buffer receives the next
// fetch so that a failed fetch (end of data) leaves the shown record intact. When the record
// source's position no longer corresponds to the shown record (after a fetch ran off either
// end), the next relative move first repositions it on the shown record's bookmark.
//
// Field values travel in the native format of each field type (see TField); descendants convert
// between that format and their own storage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/memory_manager.h"
#include "engine/types/dataset_field_type.h"
#include "framework/component.h"

namespace vev {

// The framework's database error. Its message is prefixed with the component's name and ": "
// when a component is given.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>;

struct TFieldDef {
  std::string Name;  // UTF-8
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  bool Required = false;
  int FieldNo = 0;  // 1-based
};

class TFieldDefs {
 public:
  void Clear() { FItems.clear(); }
  TFieldDef& Add(const std::string& name, TFieldType type, int32_t size = 0, bool required = false);
  int Count() const { return static_cast<int>(FItems.size()); }
  const TFieldDef& operator[](int i) const { return FItems[static_cast<size_t>(i)]; }
  TFieldDef& operator[](int i) { return FItems[static_cast<size_t>(i)]; }
  // Index of the definition named `name` (without regard to case), or -1.
  int IndexOf(std::string_view name) const;
  bool Updated = false;

 private:
  std::vector<TFieldDef> FItems;
};

class TDataSet;

// One field of a dataset. Native value formats (what GetData/SetData carry):
//   ftString, ftFixedChar: ANSI (Windows-1252) characters and a zero terminator (Size + 1 bytes)
//   ftWideString, ftFixedWideChar: UTF-16 units and a zero unit (2 * (Size + 1) bytes)
//   ftShortint, ftByte 1; ftSmallint, ftWord 2; ftInteger, ftAutoInc, ftLongWord 4;
//   ftLargeint 8 (signed or unsigned as the name says)
//   ftFloat, ftCurrency, ftExtended: double
//   ftBoolean: 16-bit, 0 false, anything else true (0xFFFF written for true)
//   ftDate: day number, 1 January of year 1 is day 1 (32-bit)
//   ftTime: milliseconds since midnight (32-bit)
//   ftDateTime: milliseconds since 1 January of year 1, as a double
//   ftTimeStamp: TSQLTimeStamp
//   ftBytes, ftVarBytes: Size raw bytes
// BLOB and memo fields carry no native data here; their content goes through streams.
class TField {
 public:
  TField(TDataSet& dataSet, const TFieldDef& def, TFieldKind kind = fkData);

  const std::string& FieldName() const { return FFieldName; }
  TFieldType DataType() const { return FDataType; }
  int32_t Size() const { return FSize; }
  bool Required() const { return FRequired; }
  int FieldNo() const { return FFieldNo; }
  TFieldKind FieldKind() const { return FFieldKind; }
  TDataSet& DataSet() const { return FDataSet; }
  // Bytes of the native value.
  int32_t DataSize() const;
  // Offset of the field's slot in the calculated-fields area (calculated and lookup fields).
  int32_t Offset = 0;

  // Raw access in the native format; GetData is false for a null value or no record.
  bool GetData(void* buffer) const;
  void SetData(const void* buffer);  // nullptr writes null

  bool IsNull() const;
  void Clear() { SetData(nullptr); }

  std::string AsString() const;  // UTF-8; "" for null
  void SetAsString(std::string_view text);
  int32_t AsInteger() const;  // 0 for null
  void SetAsInteger(int32_t value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  // Calendar date-time: days since 30 December 1899 with the time as the fraction.
  double AsDateTime() const;
  void SetAsDateTime(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);

  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;

  bool IsStringType() const;
  bool IsBlobType() const;

 private:
  [[noreturn]] void ConversionError(const char* to) const;
  // Refuses `text` as the field's value: "'<text>' is not <what> for field '<name>'".
  [[noreturn]] void RefuseText(std::string_view text, const char* what) const;
  // Sets the value from `bytes` bytes of `data`, zero-padded to the native size (cut to it).
  void SetPadded(const void* data, size_t bytes);
  std::vector<uint8_t> Native() const;  // empty for null

  TDataSet& FDataSet;
  std::string FFieldName;
  TFieldType FDataType;
  int32_t FSize;
  bool FRequired;
  int FFieldNo;
  TFieldKind FFieldKind;
};

struct TSQLTimeStamp {
  int16_t Year = 0;
  uint16_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint32_t Fractions = 0;  // milliseconds
};

// The calendar of the date-time fields, as the record source defines it: the text forms of
// dates and date-times and the reading of the timestamp record. Calendar values are days since
// 30 December 1899 with the time as the fraction. A value the calendar cannot show, or a text
// or record it cannot read, gives none.
class TDateTimeCalendar {
 public:
  // A native ftDate day number as text.
  virtual std::string DateToText(int32_t day) const = 0;
  virtual std::optional<std::string> CalendarToText(double value) const = 0;
  virtual std::optional<double> TextToCalendar(std::string_view text) const = 0;
  virtual std::optional<double> TimeStampToCalendar(const TSQLTimeStamp& ts) const = 0;
  virtual std::optional<TSQLTimeStamp> CalendarToTimeStamp(double value) const = 0;

 protected:
  ~TDateTimeCalendar() = default;
};

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  // The calendar its date-time fields follow (see TDateTimeCalendar).
  virtual const TDateTimeCalendar& Calendar() const = 0;

  // --- opening and closing
  void Open();
  void Close();
  bool Active() const { return FState != dsInactive; }
  void SetActive(bool value);
  TDataSetState State() const { return FState; }

  // --- navigation
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  bool IsEmpty() const { return Active() && !FHasRecord && FState != dsInsert; }
  virtual int64_t RecordCount();
  virtual int64_t RecNo();
  virtual void SetRecNo(int64_t value);
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);

  // --- editing
  void Append();
  void Insert();
  void Edit();
  virtual void Post();
  void Cancel();
  void Delete();
  void Refresh();
  // Leaves the edit or insert state by posting.
  void CheckBrowseMode();

  // --- fields
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField& Fields(int index) const { return *FFields[static_cast<size_t>(index)]; }
  TField* FindField(std::string_view name) const;
  // Raises "Field '%s' not found" for an unknown name.
  TField& FieldByName(std::string_view name) const;
  // The field definitions as last read (UpdateFieldDefs reads them again).
  TFieldDefs& FieldDefs();

  // --- events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, OnNewRecord;

  // Called by fields.
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer) = 0;
  // The record buffer field values are read from and written to in the current state.
  virtual TRecordBuffer GetActiveRecordBuffer();
  // Tells the field that its value changed (its OnChange event).
  void FieldChanged(TField& field);

 protected:
  // --- hooks for descendants
  // A new, zero-filled record buffer of the dataset's layout, owned by the caller.
  virtual TVEVMemPtr AllocRecordBuffer() = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  // Initialises a new record: the descendant's InternalInitRecord, then the bookmark flag.
  virtual void InitRecord(TRecordBuffer buffer);
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual int GetRecordSize() = 0;
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalHandleException() {}
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual TBookmark GetBookmarkData(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  virtual void InternalPost() {}
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  virtual bool CanModify() const { return true; }
  virtual void DoOnNewRecord() {
    if (OnNewRecord) OnNewRecord(*this);
  }

  // --- services for descendants
  // Shows the record source's current record (after a post, a delete, a refresh or a jump),
  // else its next, else its prior one, else nothing.
  void Resync();
  TRecordBuffer ActiveBuffer() const { return FActiveBuffer.get(); }
  bool HasActiveRecord() const { return FHasRecord; }
  void SetState(TDataSetState state) { FState = state; }
  // Builds one field per field definition when the dataset has no persistent fields.
  void CreateFields();
  void DestroyFields();
  bool DefaultFields() const { return FDefaultFields; }
  // Reads the field definitions from the record source (InternalInitFieldDefs).
  void UpdateFieldDefs();
  void CheckActive() const;
  void CheckInactive() const;
  int32_t BookmarkSize = 0;
  int32_t CalcFieldsSize = 0;

 private:
  void AllocateBuffers();
  void FreeBuffers();
  // Fetches one record relative to the shown one into the scratch buffer; on success it
  // becomes the shown record.
  bool FetchRelative(TGetMode mode);
  void BeginInsert(bool append);
  void Notify(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }

  TDataSetState FState = dsInactive;
  TFieldDefs FFieldDefs;
  std::vector<std::unique_ptr<TField>> FFields;
  bool FDefaultFields = false;
  // Owned record buffers: the shown record and the one a move reads into (swapped on success).
  TVEVMemPtr FActiveBuffer;
  TVEVMemPtr FScratchBuffer;
  bool FHasRecord = false;       // the active buffer holds a record
  bool FCursorOnActive = false;  // the record source stands on the active record
  bool FSavedHadRecord = false;  // during an insert the scratch buffer keeps the shown record
  bool FEof = true;
  bool FBof = true;
};

}  // namespace vev
