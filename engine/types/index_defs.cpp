#include "engine/types/index_defs.h"

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"

namespace vev {
namespace {

constexpr const char* kListLengthError = "Error - different lists length. L1 = %d, L2 = %d";

}  // namespace

void TVEVIndexColumn::SetFieldName(std::u16string_view name) {
  FFieldName.assign(name);
  FNameCRC = NameChecksum(FFieldName);
}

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
  FIndexColumns.resize(static_cast<size_t>(std::max(count, 0)));
}

TVEVIndexColumn& TVEVIndexDef::GetIndexColumn(int32_t index) {
  if (index < 0 || index >= ColumnCount())
    throw EVEVException(30339, "List index out of bounds (%d)", {index});
  return FIndexColumns[index];
}

const TVEVIndexColumn& TVEVIndexDef::GetIndexColumn(int32_t index) const {
  return const_cast<TVEVIndexDef*>(this)->GetIndexColumn(index);
}

int32_t TVEVIndexDef::FindField(std::u16string_view fieldName) const {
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
  if (ascDescList.size() != fieldNames.size())
    throw EVEVException(10278, kListLengthError, {fieldNames.size(), ascDescList.size()});
  if (caseSensitivityList.size() != fieldNames.size())
    throw EVEVException(10279, kListLengthError, {fieldNames.size(), caseSensitivityList.size()});
  FIndexColumns.clear();
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    FIndexColumns.emplace_back(fieldNames[i], ascDescList[i] == u"DESC",
                               caseSensitivityList[i] == u"NO_CASE");
  }
}

void TVEVIndexDef::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FIndexType = static_cast<TVEVIndexType>(reader.ReadByte(10349));
  FUnique = reader.ReadFlag(10350);
  FPrimary = reader.ReadFlag(10351);
  const int64_t countPos = reader.Position();
  const int32_t count = reader.ReadInt32(10352);
  FRootPageNo = reader.ReadInt32(10353);
  FTemporary = false;
  if (count < 0) {
    throw EVEVException(
        10352,
        "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = "
        "%d",
        {countPos, reader.Size(), count, 4});
  }
  FIndexColumns.clear();
  for (int32_t i = 0; i < count; ++i) {
    TVEVIndexColumn column;
    column.SetFieldName(reader.ReadWideString(10358));
    column.FDescending = reader.ReadFlag(10360);
    column.FCaseInsensitive = reader.ReadFlag(10361);
    FIndexColumns.push_back(std::move(column));
  }
}

void TVEVIndexDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteByte(FIndexType, 10344);
  writer.WriteFlag(FUnique, 10345);
  writer.WriteFlag(FPrimary, 10346);
  writer.WriteInt32(ColumnCount(), 10347);
  writer.WriteInt32(FRootPageNo, 10348);
  for (const auto& column : FIndexColumns) {
    writer.WriteWideString(column.FFieldName, 10354);
    writer.WriteFlag(column.FDescending, 10356);
    writer.WriteFlag(column.FCaseInsensitive, 10357);
  }
}

void TVEVIndexDefs::SaveToStream(TVEVMetaWriter& writer) const {
  int32_t stored = 0;
  for (int32_t i = 0; i < Count(); ++i) stored += GetDef(i)->FTemporary ? 0 : 1;
  writer.WriteInt32(stored, 10343);
  for (int32_t i = 0; i < Count(); ++i) {
    if (!GetDef(i)->FTemporary) GetDef(i)->SaveToStream(writer);
  }
}

int32_t TVEVIndexDefs::FindIndex(const TVEVStringList* fieldNames,
                                 const TVEVStringList* ascDescList,
                                 const TVEVStringList* caseSensitivityList) const {
  if (!fieldNames) throw EVEVException(10389, "Nil pointer occured");
  if (!ascDescList) throw EVEVException(10390, "Nil pointer occured");
  if (!caseSensitivityList) throw EVEVException(10391, "Nil pointer occured");
  if (ascDescList->size() != fieldNames->size())
    throw EVEVException(10276, kListLengthError, {fieldNames->size(), ascDescList->size()});
  if (caseSensitivityList->size() != fieldNames->size()) {
    throw EVEVException(10277, kListLengthError, {fieldNames->size(), caseSensitivityList->size()});
  }
  for (int32_t i = 0; i < Count(); ++i) {
    const TVEVIndexDef& def = *GetDef(i);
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
    if (match) return def.ObjectID();
  }
  return -1;
}

TVEVIndexDef* TVEVIndexDefs::FindPrimaryIndex() const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetDef(i)->FPrimary) return GetDef(i);
  }
  return nullptr;
}

}  // namespace vev
