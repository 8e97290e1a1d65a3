// The constraints of a table and the checks every insert and update passes.
//
// A table's constraint definitions (engine/types/constraint_defs.h) live here. Before a record
// is written, CheckConstraints visits them in list order and raises on the first the new record
// breaks:
//
//   KIND        | CHECK                                                   | CODE
//   primary key | every column not NULL, then no other record with the key | 30330, 30319
//   foreign key | the parent has a record with the key (unless skipped)    | 11420
//   unique      | no other record with the key (NULL parts compare equal)   | 30320
//   not null    | the column not NULL                                       | 30026
//   check       | NULL passes; else minimum <= value <= maximum, compared  | 30029, 30030
//               | as values are compared (engine/types/variant.h)          |
//   action      | nothing (it serves a foreign key of another table)       |
//
// A column missing from the table raises "Field #%d not found" with the column's object ID
// (30329, 30024, 30028). The check reads nothing but the record buffers, the table's indexes and,
// for foreign keys, what the caller's search answers; it changes nothing, so a refused record
// leaves the table, its indexes and its sequences exactly as the caller had them.
//
// Primary and unique constraints stand for an index of the table (FIndexObjectID): the index is
// what finds a duplicate. A primary or unique index gets its constraint when it is made
// (AddConstraintFromIndex) and loses it when it is dropped (DeleteConstraintForIndexID); a
// unique constraint dropped on its own leaves its index, which then takes duplicates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"
#include "engine/types/variant.h"

namespace vev {

class TVEVBaseIndexManager;
class TVEVObjectIdSequence;

// A field's value in a record buffer as a variant of the field's type (a copy; NULL when the
// field is NULL). BLOB fields are not read here.
TVEVVariant RecordFieldValue(const TVEVFieldDefs& fields, int32_t fieldNo, const uint8_t* record);
// Writes `value` (NULL: the field becomes NULL) converted to the field's type; false, and the
// record untouched, when the value does not convert or a text does not fit the field.
bool WriteRecordFieldValue(const TVEVFieldDefs& fields, int32_t fieldNo, uint8_t* record,
                           const TVEVVariant& value);

struct TVEVConstraintCheck {
  int32_t SessionID = -1;
  const uint8_t* NewRecord = nullptr;
  // An update: the record as stored (its own key is no duplicate).
  const uint8_t* OldRecord = nullptr;
  bool ToInsert = true;
  bool SkipFKCheck = false;
  TVEVBaseIndexManager* Indexes = nullptr;
  int64_t RecordCount = 0;
  // True when the foreign key is broken by the new record.
  std::function<bool(const TVEVConstraintDefForeignKey&)> ForeignKeyFailed;
};

class TVEVBaseConstraintManager {
 public:
  TVEVConstraintDefs& Defs() { return FConstraintDefs; }
  const TVEVConstraintDefs& Defs() const { return FConstraintDefs; }
  bool Empty() const { return FConstraintDefs.Count() == 0; }

  // Raises on the first constraint the new record breaks (see the file comment).
  void CheckConstraints(const TVEVFieldDefs& fields, std::u16string_view tableName,
                        const TVEVConstraintCheck& check) const;
  // Whether the index refuses the new record as a duplicate (never on an empty table).
  static bool IsUniqueConstraintFailed(const TVEVConstraintCheck& check, int32_t indexObjectID);

  // The primary-key or unique constraint of a primary or unique index (none for other
  // indexes): named after the index, with its columns, a fresh object identifier, linked.
  void AddConstraintFromIndex(const TVEVIndexDef& index, const TVEVFieldDefs& fields,
                              const TVEVIndexDefs& indexes, TVEVObjectIdSequence& ids);
  // Deletes the first primary-key or unique constraint of that index.
  void DeleteConstraintForIndexID(int32_t indexObjectID);

 private:
  TVEVConstraintDefs FConstraintDefs;
};

}  // namespace vev
