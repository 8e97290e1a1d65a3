/*
 * Moves a table's field, index and constraint definitions and its auto-increment sequences to and
 * from metadata streams, and gives them identifiers when a table is created. The save and load
 * pairs use the same order, fields then indexes then constraints, so a change to one side must be
 * matched on the other. Both loaders pass the largest identifier they saw to the database object's
 * RaiseObjectIdSequence. MaxStoredObjectId collects that value from the definitions and from the
 * identifiers they refer to.
 */
#include "engine/types/table_metadata.h"

#include <algorithm>
#include <set>

#include "engine/types/generated_names.h"
#include "engine/types/metadata_stream.h"
#include "engine/types/object_id_sequence.h"

namespace vev {

std::vector<uint8_t> SaveTableMetadata(TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                                       const TVEVConstraintDefs& constraints,
                                       double formatVersion) {
  TVEVMetaWriter writer;
  // The field list is written with the caller's format version, and LoadTableMetadata reads it
  // back with the version it is given.
  fields.FEngineVersion = formatVersion;
  fields.SaveToStream(writer);
  indexes.SaveToStream(writer);
  constraints.SaveToStream(writer);
  return writer.Release();
}

bool LoadTableMetadata(std::span<const uint8_t> stream, double formatVersion, TVEVFieldDefs& fields,
                       TVEVIndexDefs& indexes, TVEVConstraintDefs& constraints,
                       TVEVObjectIdSequence* database) {
  TVEVMetaReader reader(stream);
  fields.FEngineVersion = formatVersion;
  fields.LoadFromStream(reader);
  indexes.LoadFromStream(reader);
  constraints.LoadFromStream(reader);
  // Runs only after all three lists are read, so identifiers that one definition refers to in
  // another list count too; with a null database nothing is raised.
  if (database) database->RaiseObjectIdSequence(MaxStoredObjectId(fields, indexes, constraints));
  bool blobFields = false;
  // Short-circuits: once a BLOB field is found, later fields are not tested. The result is true
  // when any field's base type is a BLOB type.
  for (int32_t i = 0; i < fields.Count(); ++i)
    blobFields = blobFields || IsBLOBFieldType(fields.GetDef(i)->FBaseFieldType);
  return blobFields;
}

void SaveSequences(TVEVMetaWriter& writer, const TVEVFieldDefs& fields,
                   const TVEVSequenceDefs& sequences) {
  std::vector<const TVEVSequenceDef*> used;
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const TVEVFieldDef& field = *fields.GetDef(i);
    if (!field.IsAutoInc()) continue;
    // A field whose sequence identifier matches no held sequence is skipped. The pointer search
    // drops a sequence already listed: fields A and B on sequence 7 and C on 9 write a count of 2,
    // then 7, then 9.
    const TVEVSequenceDef* sequence = sequences.GetDefByObjectId(field.FSequenceDefObjectId);
    if (sequence && std::find(used.begin(), used.end(), sequence) == used.end())
      used.push_back(sequence);
  }
  writer.WriteInt32(static_cast<int32_t>(used.size()), err::TableMetaUsedCountWriteFailed);
  for (const auto* sequence : used) sequence->SaveToStream(writer);
}

void LoadSequences(TVEVMetaReader& reader, TVEVSequenceDefs& sequences,
                   TVEVObjectIdSequence* database) {
  // Cleared first so that the stream's sequences replace, rather than join, any already held.
  sequences.Clear();
  const int32_t count = reader.ReadCount(err::TableMetaUsedCountReadFailed);
  for (int32_t i = 0; i < count; ++i) sequences.AddCreated().LoadFromStream(reader);
  if (database) database->RaiseObjectIdSequence(sequences.MaxObjectId());
}

void AssignNewObjectIds(TVEVFieldDefs& fields, TVEVIndexDefs& indexes,
                        TVEVConstraintDefs& constraints, TVEVObjectIdSequence& database) {
  for (int32_t i = 0; i < fields.Count(); ++i)
    fields.GetDef(i)->SetObjectID(database.GetNewObjectId());
  for (int32_t i = 0; i < indexes.Count(); ++i)
    indexes.GetDef(i)->SetObjectID(database.GetNewObjectId());
  for (int32_t i = 0; i < constraints.Count(); ++i)
    constraints.GetDef(i)->SetObjectID(database.GetNewObjectId());
}

void CreateAutoIncSequences(TVEVFieldDefs& fields, TVEVSequenceDefs& sequences,
                            std::u16string_view tableName, TVEVObjectIdSequence& database) {
  const auto taken = [&](std::u16string_view name) {
    // Looks at the collection as it grows, so a name given to an earlier field in this loop counts
    // as taken for the next one.
    return sequences.GetDefNumberByName(name) >= 0;
  };
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TVEVFieldDef& field = *fields.GetDef(i);
    if (!field.IsAutoInc()) continue;
    auto sequence = std::make_unique<TVEVSequenceDef>();
    sequence->SetName(SequenceName(true, tableName, field.Name(), taken));
    sequence->SetObjectID(database.GetNewObjectId());
    sequence->FDataType = field.FBaseFieldType;
    sequence->FMinValue = field.FAutoincMinValue;
    sequence->FMaxValue = field.FAutoincMaxValue;
    sequence->FLastValue = field.FAutoincInitialValue;
    sequence->FIncrement = field.FAutoincIncrement;
    sequence->FCycled = field.FAutoincCycled;
    // Read before the move below, which leaves the unique_ptr empty.
    field.FSequenceDefObjectId = sequence->ObjectID();
    sequences.Add(std::move(sequence));
  }
}

int32_t MaxStoredObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                          const TVEVConstraintDefs& constraints) {
  // Starts from the identifiers the definitions own, then raises it by each one they refer to: a
  // field's sequence, a unique constraint's index and columns, a foreign key's referenced key and
  // columns, and a column constraint's column.
  int32_t result =
      std::max({fields.MaxObjectId(), indexes.MaxObjectId(), constraints.MaxObjectId()});
  for (int32_t i = 0; i < fields.Count(); ++i)
    result = std::max(result, fields.GetDef(i)->FSequenceDefObjectId);
  for (int32_t i = 0; i < constraints.Count(); ++i) {
    const TVEVConstraintDef* def = constraints.GetDef(i);
    if (const auto* unique = dynamic_cast<const TVEVConstraintDefUnique*>(def)) {
      result = std::max(result, unique->FIndexObjectID);
      for (const auto& column : unique->Columns) result = std::max(result, column.ColumnObjectID);
    } else if (const auto* fk = dynamic_cast<const TVEVConstraintDefForeignKeyAction*>(def)) {
      result = std::max(result, fk->FReferencedFKObjectID);
      for (const auto& column : fk->Columns) result = std::max(result, column.ColumnObjectID);
    } else if (const auto* column = dynamic_cast<const TVEVConstraintDefColumn*>(def)) {
      result = std::max(result, column->FColumnObjectID);
    }
  }
  return result;
}

}  // namespace vev
