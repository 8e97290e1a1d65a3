/*
 * Implements index definitions: checked column access, field look-up by checksum and then a
 * case-insensitive comparison, building columns from parallel string lists, and the stored form.
 * TVEVIndexDefs saves only non-temporary definitions. It also searches for an index whose leading
 * columns satisfy a request. FNameCRC must always move together with FFieldName through
 * SetFieldName, because FindField uses the checksum to reject columns before comparing names.
 */
#include "engine/types/index_defs.h"

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"

namespace vev {
namespace {

constexpr const char* kListLengthError = "Error - different lists length. L1 = %d, L2 = %d";

}  // namespace

// Recomputing the checksum here keeps FindField valid; writing FFieldName directly would leave a
// stale FNameCRC.
void TVEVIndexColumn::SetFieldName(std::u16string_view name) {
  FFieldName.assign(name);
  FNameCRC = NameChecksum(FFieldName);
}

// The cast requires source to be a TVEVIndexDef. Columns are copied together with their checksums,
// so no recomputation is needed.
void TVEVIndexDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  const auto& s = static_cast<const TVEVIndexDef&>(source);
  FIndexType = s.FIndexType;
  FIndexColumns = s.FIndexColumns;
  FUnique = s.FUnique;
  FPrimary = s.FPrimary;
  FRootPageNo = s.FRootPageNo;
  FTemporary = s.FTemporary;
}

void TVEVIndexDef::SetColumnCount(int32_t count) {
  // A negative count clamps to zero.
  FIndexColumns.resize(static_cast<size_t>(std::max(count, 0)));
}

TVEVIndexColumn& TVEVIndexDef::GetIndexColumn(int32_t index) {
  if (index < 0 || index >= ColumnCount())
    throw EVEVException(err::MetaListIndexOutOfBounds, {index});
  return FIndexColumns[index];
}

const TVEVIndexColumn& TVEVIndexDef::GetIndexColumn(int32_t index) const {
  // Reuses the bounds check of the non-const overload; that overload does not modify the object.
  return const_cast<TVEVIndexDef*>(this)->GetIndexColumn(index);
}

int32_t TVEVIndexDef::FindField(std::u16string_view fieldName) const {
  // Comparing checksums first rejects most columns cheaply. SameName still confirms a hit, since
  // different names can share a checksum.
  const uint32_t crc = NameChecksum(fieldName);
  for (size_t i = 0; i < FIndexColumns.size(); ++i) {
    const auto& column = FIndexColumns[i];
    if (column.FNameCRC == crc && SameName(column.FFieldName, fieldName))
      return static_cast<int32_t>(i);
  }
  return -1;
}

void TVEVIndexDef::AssignByNames(const TVEVStringList& fieldNames,
                                 const TVEVStringList& ascDescList,
                                 const TVEVStringList& caseSensitivityList) {
  // Both lengths are checked before the columns are cleared, so a mismatch leaves the existing
  // columns untouched.
  if (ascDescList.size() != fieldNames.size())
    throw EVEVException(err::IndexColumnsAscDescLengthDiffers,
                        {fieldNames.size(), ascDescList.size()});
  if (caseSensitivityList.size() != fieldNames.size())
    throw EVEVException(err::IndexColumnsCaseLengthDiffers,
                        {fieldNames.size(), caseSensitivityList.size()});
  FIndexColumns.clear();
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    // The comparisons are exact: "ASC", "desc" or an empty entry all give an ascending column, and
    // likewise anything but "NO_CASE" gives a case-sensitive one.
    FIndexColumns.emplace_back(fieldNames[i], ascDescList[i] == u"DESC",
                               caseSensitivityList[i] == u"NO_CASE");
  }
}

void TVEVIndexDef::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FIndexType = static_cast<TVEVIndexType>(reader.ReadByte(err::IndexDefTypeReadFailed));
  FUnique = reader.ReadFlag(err::IndexDefUniqueReadFailed);
  FPrimary = reader.ReadFlag(err::IndexDefPrimaryReadFailed);
  // The position is taken before the count is read so that the error can report where the bad
  // count sits. The check runs only after RootPageNo has been consumed.
  const int64_t countPos = reader.Position();
  const int32_t count = reader.ReadInt32(err::IndexDefColumnCountReadFailed);
  FRootPageNo = reader.ReadInt32(err::IndexDefRootPageNoReadFailed);
  // Temporary is never stored, so every loaded definition is persistent.
  FTemporary = false;
  if (count < 0) {
    throw EVEVException(err::IndexDefColumnCountReadFailed, {countPos, reader.Size(), count, 4});
  }
  FIndexColumns.clear();
  for (int32_t i = 0; i < count; ++i) {
    TVEVIndexColumn column;
    // Going through SetFieldName rebuilds the checksum from the name just read; the checksum
    // itself is not stored.
    column.SetFieldName(reader.ReadWideString(err::IndexDefColumnNameReadFailed));
    column.FDescending = reader.ReadFlag(err::IndexDefDescendingReadFailed);
    column.FCaseInsensitive = reader.ReadFlag(err::IndexDefCaseInsensitiveReadFailed);
    FIndexColumns.push_back(std::move(column));
  }
}

void TVEVIndexDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteByte(FIndexType, err::IndexDefTypeWriteFailed);
  writer.WriteFlag(FUnique, err::IndexDefUniqueWriteFailed);
  writer.WriteFlag(FPrimary, err::IndexDefPrimaryWriteFailed);
  // The write order must mirror LoadFromStream field for field.
  writer.WriteInt32(ColumnCount(), err::IndexDefColumnCountWriteFailed);
  writer.WriteInt32(FRootPageNo, err::IndexDefRootPageNoWriteFailed);
  for (const auto& column : FIndexColumns) {
    writer.WriteWideString(column.FFieldName, err::IndexDefColumnNameWriteFailed);
    writer.WriteFlag(column.FDescending, err::IndexDefDescendingWriteFailed);
    writer.WriteFlag(column.FCaseInsensitive, err::IndexDefCaseInsensitiveWriteFailed);
  }
}

void TVEVIndexDefs::SaveToStream(TVEVMetaWriter& writer) const {
  int32_t stored = 0;
  // The count written first must equal the number of definitions that follow, so it uses the same
  // FTemporary test as the write loop.
  for (int32_t i = 0; i < Count(); ++i) stored += GetDef(i)->FTemporary ? 0 : 1;
  writer.WriteInt32(stored, err::IndexDefsCountWriteFailed);
  for (int32_t i = 0; i < Count(); ++i) {
    if (!GetDef(i)->FTemporary) GetDef(i)->SaveToStream(writer);
  }
}

int32_t TVEVIndexDefs::FindIndex(const TVEVStringList* fieldNames,
                                 const TVEVStringList* ascDescList,
                                 const TVEVStringList* caseSensitivityList) const {
  if (!fieldNames) throw EVEVException(err::IndexFieldNamesNil);
  if (!ascDescList) throw EVEVException(err::IndexAscDescListNil);
  if (!caseSensitivityList) throw EVEVException(err::IndexCaseListNil);
  if (ascDescList->size() != fieldNames->size())
    throw EVEVException(err::IndexSetColumnsAscDescLengthDiffers,
                        {fieldNames->size(), ascDescList->size()});
  if (caseSensitivityList->size() != fieldNames->size()) {
    throw EVEVException(err::IndexSetColumnsCaseLengthDiffers,
                        {fieldNames->size(), caseSensitivityList->size()});
  }
  // Definitions are tried in list order, and the first whose leading columns satisfy the request
  // wins. A request for (A) therefore matches an index on (A, B).
  for (int32_t i = 0; i < Count(); ++i) {
    const TVEVIndexDef& def = *GetDef(i);
    // An index with fewer columns than requested cannot cover them.
    if (def.FIndexColumns.size() < fieldNames->size()) continue;
    bool match = true;
    for (size_t k = 0; match && k < fieldNames->size(); ++k) {
      const auto& column = def.FIndexColumns[k];
      const auto& direction = (*ascDescList)[k];
      const auto& caseEntry = (*caseSensitivityList)[k];
      match = SameName((*fieldNames)[k], column.FFieldName) &&
              !(direction == u"ASC" && column.FDescending) &&
              !(direction == u"DESC" && !column.FDescending) &&
              !(caseEntry == u"CASE" && column.FCaseInsensitive) &&
              !(caseEntry == u"NO_CASE" && !column.FCaseInsensitive);
    }
    // Returns the definition's ObjectID, not its position in the list.
    if (match) return def.ObjectID();
  }
  return -1;
}

TVEVIndexDef* TVEVIndexDefs::FindPrimaryIndex() const {
  for (int32_t i = 0; i < Count(); ++i) {
    // The first definition flagged primary; nullptr when there is none.
    if (GetDef(i)->FPrimary) return GetDef(i);
  }
  return nullptr;
}

}  // namespace vev
