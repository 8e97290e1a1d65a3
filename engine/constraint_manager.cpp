/*
 * Reads and writes single field values in record buffers, and runs a table's constraint checks
 * against a new record. RecordFieldValue and WriteRecordFieldValue copy values between the
 * buffer's in-memory layout and a variant of the field's base type, handling the null flag and the
 * text terminator. CheckConstraints walks the constraint list in order and raises on the first
 * failure. For duplicates it asks the table's indexes through IsUniqueConstraintFailed, and for
 * foreign keys it asks the caller's callback. AddConstraintFromIndex and
 * DeleteConstraintForIndexID keep primary and unique constraints paired with their indexes through
 * the index's object ID.
 */
#include "engine/constraint_manager.h"

#include <cstring>

#include "engine/base/exception.h"
#include "engine/index_manager.h"
#include "engine/types/generated_names.h"
#include "engine/types/object_id_sequence.h"
#include "platform/text.h"

namespace vev {

namespace {

bool IsTextType(TVEVBaseFieldType type) {
  return IsStringFieldType(type) || IsWideStringFieldType(type);
}

// The field of a constraint column, or the `missing` error with the column's object ID.
int32_t ConstraintField(const TVEVFieldDefs& fields, int32_t objectId,
                        const TVEVErrorDef& missing) {
  // A negative field number means no field carries the object ID; the error reports the ID, since
  // there is no field whose name it could give.
  const int32_t fieldNo = fields.GetDefNumberByObjectId(objectId);
  if (fieldNo < 0) throw EVEVException(missing, {objectId});
  return fieldNo;
}

std::string FieldName(const TVEVFieldDefs& fields, int32_t fieldNo) {
  return Utf16ToUtf8(fields.GetDef(fieldNo)->Name());
}

}  // namespace

TVEVVariant RecordFieldValue(const TVEVFieldDefs& fields, int32_t fieldNo, const uint8_t* record) {
  const TVEVFieldDef& field = *fields.GetDef(fieldNo);
  TVEVVariant value(field.FBaseFieldType);
  // A NULL field and any BLOB field both return the variant as constructed, with no data set.
  if (IsFieldNull(record, fieldNo) || IsBLOBFieldType(field.FBaseFieldType)) return value;
  const uint8_t* bytes = record + field.FMemoryOffset;
  if (!IsTextType(field.FBaseFieldType)) {
    value.SetData(bytes, field.FMemoryDataSize, field.FBaseFieldType, true);
    return value;
  }
  // Up to the terminator, never past the field.
  const int32_t unit = IsWideStringFieldType(field.FBaseFieldType) ? 2 : 1;
  // Text is scanned one character unit at a time, one byte or two, and a wide unit ends the text
  // only when both its bytes are zero. Example: a 6-byte wide field holding A, B and then a zero
  // unit stops at length 4, and 6 bytes including the terminator are kept.
  int32_t length = 0;
  while (length + unit <= field.FMemoryDataSize && (bytes[length] | bytes[length + unit - 1]) != 0)
    length += unit;
  // An empty text returns the same data-less variant that a NULL field gets.
  if (length == 0) return value;
  if (length + unit <= field.FMemoryDataSize) {
    value.SetData(bytes, length + unit, field.FBaseFieldType, true);  // with its terminator
  } else {
    // A text that fills the field without a terminator gets one.
    std::vector<uint8_t> text(bytes, bytes + length);
    // Example: a 4-byte narrow field holding ABCD lets length reach 4, so the copy is grown to 5
    // bytes ending in a zero.
    text.resize(static_cast<size_t>(length + unit), 0);
    value.SetData(text.data(), length + unit, field.FBaseFieldType, true);
  }
  return value;
}

bool WriteRecordFieldValue(const TVEVFieldDefs& fields, int32_t fieldNo, uint8_t* record,
                           const TVEVVariant& value) {
  const TVEVFieldDef& field = *fields.GetDef(fieldNo);
  if (value.IsNull()) {
    SetFieldNull(record, fieldNo, true);
    return true;
  }
  TVEVVariant typed;
  // The caller's value is copied first, so the cast below never changes it.
  typed.Assign(&value);
  if (typed.DataType() != field.FBaseFieldType) {
    try {
      // A failed cast returns false before any byte of the record has been written.
      typed.Cast(field.FBaseFieldType);
    } catch (const EVEVException&) {
      return false;
    }
  }
  // A cast can produce NULL, which is then written as a NULL field.
  if (typed.IsNull()) {
    SetFieldNull(record, fieldNo, true);
    return true;
  }
  uint8_t* bytes = record + field.FMemoryOffset;
  if (IsTextType(field.FBaseFieldType)) {
    const int32_t unit = IsWideStringFieldType(field.FBaseFieldType) ? 2 : 1;
    const int32_t length = typed.StrLen() * unit;
    // Text needs room for its terminator: with an FMemoryDataSize of 10, a narrow text of 9
    // characters fits and one of 10 is refused.
    if (length + unit > field.FMemoryDataSize) return false;
    std::memcpy(bytes, typed.PData(), static_cast<size_t>(length));
    std::memset(bytes + length, 0, static_cast<size_t>(unit));
  } else {
    // Any other type must convert to exactly the field's in-memory size, or nothing is written.
    if (typed.DataSize() != field.FMemoryDataSize) return false;
    std::memcpy(bytes, typed.PData(), static_cast<size_t>(field.FMemoryDataSize));
  }
  // The null flag is cleared only after the bytes are in place; a NULL write leaves the old data
  // bytes as they were.
  SetFieldNull(record, fieldNo, false);
  return true;
}

bool TVEVBaseConstraintManager::IsUniqueConstraintFailed(const TVEVConstraintCheck& check,
                                                         int32_t indexObjectID) {
  // With no records there is nothing to duplicate, and without an index manager no index can be
  // asked, so both cases pass.
  if (check.RecordCount == 0 || !check.Indexes) return false;
  TVEVIndex& index = check.Indexes->Get(indexObjectID);
  // Inserts and updates go to different index calls, and only the update call also receives the
  // stored record.
  return check.ToInsert ? !index.CanInsertRecord(check.SessionID, check.NewRecord)
                        : !index.CanUpdateRecord(check.SessionID, check.OldRecord, check.NewRecord);
}

void TVEVBaseConstraintManager::CheckConstraints(const TVEVFieldDefs& fields,
                                                 std::u16string_view tableName,
                                                 const TVEVConstraintCheck& check) const {
  const uint8_t* record = check.NewRecord;
  for (int32_t i = 0; i < FConstraintDefs.Count(); ++i) {
    const TVEVConstraintDef& def = *FConstraintDefs.GetDef(i);
    const std::string name = Utf16ToUtf8(def.Name());
    switch (def.ConstraintType()) {
      case ctPK: {
        const auto& primary = static_cast<const TVEVConstraintDefUnique&>(def);
        for (const TVEVConstraintColumn& column : primary.Columns) {
          const int32_t fieldNo =
              ConstraintField(fields, column.ColumnObjectID, err::ConstraintPrimaryFieldMissing);
          // Every primary-key column is tested for NULL before the index is asked about
          // duplicates, so a NULL key is reported as NULL and not as a duplicate.
          if (IsFieldNull(record, fieldNo)) {
            throw EVEVException(err::ConstraintPrimaryNull, {name, FieldName(fields, fieldNo)});
          }
        }
        if (IsUniqueConstraintFailed(check, primary.FIndexObjectID)) {
          throw EVEVException(err::PrimaryKeyDuplicate, {name});
        }
        break;
      }
      case ctFK:
        // The foreign-key test is skipped when SkipFKCheck is set or no callback was given; the
        // table name in the error is that of the table being checked.
        if (!check.SkipFKCheck && check.ForeignKeyFailed &&
            check.ForeignKeyFailed(static_cast<const TVEVConstraintDefForeignKey&>(def))) {
          throw EVEVException(err::ForeignKeyViolated, {name, Utf16ToUtf8(tableName)});
        }
        break;
      case ctUnique:
        if (IsUniqueConstraintFailed(
                check, static_cast<const TVEVConstraintDefUnique&>(def).FIndexObjectID)) {
          throw EVEVException(err::UniqueKeyDuplicate, {name});
        }
        break;
      case ctNotNull: {
        const auto& notNull = static_cast<const TVEVConstraintDefColumn&>(def);
        const int32_t fieldNo =
            ConstraintField(fields, notNull.FColumnObjectID, err::ConstraintNotNullFieldMissing);
        if (IsFieldNull(record, fieldNo)) {
          throw EVEVException(err::ConstraintNotNull, {name, FieldName(fields, fieldNo)});
        }
        break;
      }
      case ctCheck: {
        const auto& range = static_cast<const TVEVConstraintDefCheck&>(def);
        const int32_t fieldNo =
            ConstraintField(fields, range.FColumnObjectID, err::ConstraintCheckFieldMissing);
        // A NULL value passes. Example: with MIN 1 MAX 10, a value of 0 makes the minimum compare
        // greater and raises ConstraintCheckLower, while 11 makes the maximum compare lower and
        // raises ConstraintCheckGreater.
        if (IsFieldNull(record, fieldNo)) break;
        const TVEVVariant value = RecordFieldValue(fields, fieldNo, record);
        if (!range.FMinValue.IsNull() && range.FMinValue.Compare(value) == cmprGreater) {
          throw EVEVException(err::ConstraintCheckLower,
                              {name, FieldName(fields, fieldNo), range.FMinValue.AsString()});
        }
        if (!range.FMaxValue.IsNull() && range.FMaxValue.Compare(value) == cmprLower) {
          throw EVEVException(err::ConstraintCheckGreater,
                              {name, FieldName(fields, fieldNo), range.FMaxValue.AsString()});
        }
        break;
      }
      case ctFKAction:
        break;
      default:
        // Any constraint kind other than the six handled above raises.
        throw EVEVException(err::ConstraintKindUnknown);
    }
  }
}

void TVEVBaseConstraintManager::AddConstraintFromIndex(const TVEVIndexDef& index,
                                                       const TVEVFieldDefs& fields,
                                                       const TVEVIndexDefs& indexes,
                                                       TVEVObjectIdSequence& ids) {
  // Only primary or unique indexes get a constraint, and calling again for the same index adds
  // nothing, because the loop below finds the existing constraint by object ID.
  if (!index.FPrimary && !index.FUnique) return;
  for (int32_t i = 0; i < FConstraintDefs.Count(); ++i) {
    const TVEVConstraintDef& def = *FConstraintDefs.GetDef(i);
    if ((def.ConstraintType() == ctPK || def.ConstraintType() == ctUnique) &&
        static_cast<const TVEVConstraintDefUnique&>(def).FIndexObjectID == index.ObjectID()) {
      return;  // the index has its constraint already
    }
  }
  // The name is tested before AddFromIndex because afterwards the new constraint would match
  // itself; a taken name is replaced with one the predicate reports as unused in the constraint
  // list.
  const bool nameTaken = FConstraintDefs.GetDefByName(index.Name()) != nullptr;
  TVEVConstraintDefUnique* def = FConstraintDefs.AddFromIndex(index);
  if (nameTaken) {
    def->SetName(UniqueName(index.Name(), [&](std::u16string_view name) {
      return FConstraintDefs.GetDefNumberByName(name) >= 0;
    }));
  }
  // Object IDs are drawn until one is used by no field and no index, then set on the constraint
  // before it is linked.
  int32_t id = ids.GetNewObjectId();
  while (fields.GetDefByObjectId(id) || indexes.GetDefByObjectId(id)) id = ids.GetNewObjectId();
  def->SetObjectID(id);
  def->LinkObjectId(fields, indexes);
}

void TVEVBaseConstraintManager::DeleteConstraintForIndexID(int32_t indexObjectID) {
  for (int32_t i = 0; i < FConstraintDefs.Count(); ++i) {
    const TVEVConstraintDef& def = *FConstraintDefs.GetDef(i);
    if ((def.ConstraintType() == ctPK || def.ConstraintType() == ctUnique) &&
        static_cast<const TVEVConstraintDefUnique&>(def).FIndexObjectID == indexObjectID) {
      // Returning right after Delete means the shifted list is never indexed again; only the first
      // matching constraint is removed.
      FConstraintDefs.Delete(i);
      return;
    }
  }
}

}  // namespace vev
