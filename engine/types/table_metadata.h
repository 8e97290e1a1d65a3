// The stored forms of a table's definitions, and the work done on them when a table is created.
//
// Table metadata stream: the field list, the index list and the constraint list back to back,
// nothing else. The field list is written and read with the database file's format version.
//
// Sequence stream (the leading part of the table's most recently updated data): Int32 count,
// then each sequence used by an auto-increment field once, in the order of the first field
// that uses it. What follows belongs to the caller.
//
// Loading reports the largest object identifier it saw to the database object, so that
// identifiers handed out afterwards never collide with stored ones.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"
#include "engine/types/index_defs.h"
#include "engine/types/sequence_defs.h"

namespace vev {

class TVEVObjectIdSequence;
class TVEVMetaReader;
class TVEVMetaWriter;

// Builds the metadata stream from empty.
std::vector<uint8_t> SaveTableMetadata(TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                                       const TVEVConstraintDefs& constraints, double formatVersion);
// Reads a metadata stream and recalculates the field layout. Returns whether some field has a
// BLOB base type. With `database`, raises its identifier sequence above every stored
// identifier. Definitions read before a failure stay in the collections.
bool LoadTableMetadata(std::span<const uint8_t> stream, double formatVersion, TVEVFieldDefs& fields,
                       TVEVIndexDefs& indexes, TVEVConstraintDefs& constraints,
                       TVEVObjectIdSequence* database);

// Writes the count and each distinct sequence of the auto-increment fields. The count is the
// number of sequences written, so that fields sharing a sequence still give a readable stream.
void SaveSequences(TVEVMetaWriter& writer, const TVEVFieldDefs& fields,
                   const TVEVSequenceDefs& sequences);
// Clears `sequences` and reads the stored ones; the reader is left after them.
void LoadSequences(TVEVMetaReader& reader, TVEVSequenceDefs& sequences,
                   TVEVObjectIdSequence* database);

// Table creation: every field, index and constraint receives a fresh identifier.
void AssignNewObjectIds(TVEVFieldDefs& fields, TVEVIndexDefs& indexes,
                        TVEVConstraintDefs& constraints, TVEVObjectIdSequence& database);
// Table creation: one sequence per auto-increment field, named "$S_Autoinc$table$column",
// with the field's auto-increment settings and a fresh identifier, linked from the field.
void CreateAutoIncSequences(TVEVFieldDefs& fields, TVEVSequenceDefs& sequences,
                            std::u16string_view tableName, TVEVObjectIdSequence& database);

// Largest identifier that the definitions carry or refer to, -1 when none.
int32_t MaxStoredObjectId(const TVEVFieldDefs& fields, const TVEVIndexDefs& indexes,
                          const TVEVConstraintDefs& constraints);

}  // namespace vev
