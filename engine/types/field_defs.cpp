#include "engine/types/field_defs.h"

#include <algorithm>
#include <cstring>

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"

namespace vev {

// ---- TVEVFieldDef ----

void TVEVFieldDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  const auto& s = static_cast<const TVEVFieldDef&>(source);
  FBaseFieldType = s.FBaseFieldType;
  FAdvancedFieldType = s.FAdvancedFieldType;
  FFieldSize = s.FFieldSize;
  FDiskDataSize = s.FDiskDataSize;
  FMemoryDataSize = s.FMemoryDataSize;
  FDiskOffset = s.FDiskOffset;
  FMemoryOffset = s.FMemoryOffset;
  FSequenceDefObjectId = s.FSequenceDefObjectId;
  FDefaultValue.Assign(&s.FDefaultValue, true);
  FBLOBCompressionAlgorithm = s.FBLOBCompressionAlgorithm;
  FBLOBCompressionMode = s.FBLOBCompressionMode;
  FBLOBBlockSize = s.FBLOBBlockSize;
  FAutoincIncrement = s.FAutoincIncrement;
  FAutoincInitialValue = s.FAutoincInitialValue;
  FAutoincMinValue = s.FAutoincMinValue;
  FAutoincMaxValue = s.FAutoincMaxValue;
  FAutoincCycled = s.FAutoincCycled;
}

void TVEVFieldDef::RecalcDataSizes() {
  FMemoryDataSize = GetDataSize(FBaseFieldType, FFieldSize);
  FDiskDataSize = GetDiskDataSize(FBaseFieldType, FFieldSize);
}

void TVEVFieldDef::SetFieldDefDataType(TVEVAdvancedFieldType advancedFieldType, int32_t fieldSize) {
  const TVEVBaseFieldType base = AdvancedToBaseFieldType(advancedFieldType);
  if (base == bftUnknown) {
    throw EVEVException(30007, "Unsuported data type '%s'",
                        {AdvancedFieldTypeToSQLName(advancedFieldType)});
  }
  const int32_t memorySize = GetDataSize(base, fieldSize);  // validates before changing
  FAdvancedFieldType = advancedFieldType;
  FBaseFieldType = base;
  FFieldSize = fieldSize;
  FMemoryDataSize = memorySize;
  FDiskDataSize = GetDiskDataSize(base, fieldSize);
}

void TVEVFieldDef::SetFieldDefDataType(TVEVBaseFieldType baseFieldType, int32_t fieldSize) {
  const TVEVAdvancedFieldType advanced = BaseToAdvancedFieldType(baseFieldType);
  if (advanced == aftUnknown) {
    throw EVEVException(30008, "Unsuported data type '%s'",
                        {BaseFieldTypeToSQLName(baseFieldType)});
  }
  const int32_t memorySize = GetDataSize(baseFieldType, fieldSize);
  FAdvancedFieldType = advanced;
  FBaseFieldType = baseFieldType;
  FFieldSize = fieldSize;
  FMemoryDataSize = memorySize;
  FDiskDataSize = GetDiskDataSize(baseFieldType, fieldSize);
}

namespace {

bool HasCompressionFields(TVEVBaseFieldType base, double version) {
  return IsBLOBFieldType(base) ||
         (IsVarcharFieldType(base) && version >= kVarcharCompressionVersion);
}

}  // namespace

void TVEVFieldDef::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FBaseFieldType = static_cast<TVEVBaseFieldType>(reader.ReadByte(10187));
  FAdvancedFieldType = static_cast<TVEVAdvancedFieldType>(reader.ReadByte(10188));
  FFieldSize = reader.ReadInt32(10189);
  if (HasCompressionFields(FBaseFieldType, FEngineVersion)) {
    FBLOBCompressionAlgorithm = reader.ReadByte(10192);
    FBLOBCompressionMode = reader.ReadByte(10193);
    FBLOBBlockSize = reader.ReadInt32(10194);
  }
  FDefaultValue.Clear(FBaseFieldType);
  if (IsAutoInc()) {
    FSequenceDefObjectId = reader.ReadInt32(10195);
    FAutoincIncrement = reader.ReadInt64(10690);
    FAutoincInitialValue = reader.ReadInt64(10691);
    FAutoincMinValue = reader.ReadInt64(10692);
    FAutoincMaxValue = reader.ReadInt64(10693);
    FAutoincCycled = reader.ReadFlag(10694);
  } else {
    FDefaultValue.LoadFromStream(reader);
  }
  RecalcDataSizes();
}

void TVEVFieldDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteByte(FBaseFieldType, 10170);
  writer.WriteByte(FAdvancedFieldType, 10171);
  writer.WriteInt32(FFieldSize, 10172);
  if (HasCompressionFields(FBaseFieldType, FEngineVersion)) {
    writer.WriteByte(FBLOBCompressionAlgorithm, 10175);
    writer.WriteByte(FBLOBCompressionMode, 10176);
    writer.WriteInt32(FBLOBBlockSize, 10177);
  }
  if (IsAutoInc()) {
    writer.WriteInt32(FSequenceDefObjectId, 10178);
    writer.WriteInt64(FAutoincIncrement, 10685);
    writer.WriteInt64(FAutoincInitialValue, 10686);
    writer.WriteInt64(FAutoincMinValue, 10687);
    writer.WriteInt64(FAutoincMaxValue, 10688);
    writer.WriteFlag(FAutoincCycled, 10689);
  } else {
    FDefaultValue.SaveToStream(writer);
  }
}

// ---- TVEVFieldDefs ----

void TVEVFieldDefs::LoadMember(TVEVMetaReader& reader) {
  auto& def = AddCreated();
  def.FEngineVersion = FEngineVersion;
  def.LoadFromStream(reader);
}

void TVEVFieldDefs::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDefs::LoadFromStream(reader);
  RecalcFieldOffsets();
}

void TVEVFieldDefs::SaveToStream(TVEVMetaWriter& writer) const {
  writer.WriteInt32(Count(), kListCountWriteCode);
  for (int32_t i = 0; i < Count(); ++i) {
    TVEVFieldDef* def = GetDef(i);
    def->FEngineVersion = FEngineVersion;
    def->SaveToStream(writer);
  }
}

void TVEVFieldDefs::RecalcFieldOffsets() {
  FVarcharOrBLOBFieldsExists = false;
  FAutoIncFieldsExists = false;
  FDefaultValuesExists = false;
  int64_t memoryOffset = NullBitmapSize();
  int64_t diskOffset = memoryOffset;
  for (int32_t i = 0; i < Count(); ++i) {
    TVEVFieldDef& def = *GetDef(i);
    if (IsVarcharFieldType(def.FBaseFieldType) || IsBLOBFieldType(def.FBaseFieldType))
      FVarcharOrBLOBFieldsExists = true;
    if (def.IsAutoInc()) FAutoIncFieldsExists = true;
    if (!def.FDefaultValue.IsNull()) FDefaultValuesExists = true;
    def.FMemoryOffset = static_cast<int32_t>(memoryOffset);
    def.FDiskOffset = static_cast<int32_t>(diskOffset);
    memoryOffset += std::max(def.FMemoryDataSize, 0);
    diskOffset += std::max(def.FDiskDataSize, 0);
    if (memoryOffset > INT32_MAX || diskOffset > INT32_MAX) {
      throw EVEVException(30050, "Record size exceeds %d bytes", {INT32_MAX});
    }
  }
}

int32_t TVEVFieldDefs::GetMemoryRecordBufferSize() const {
  int64_t size = NullBitmapSize();
  for (int32_t i = 0; i < Count(); ++i) size += std::max(GetDef(i)->FMemoryDataSize, 0);
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

int32_t TVEVFieldDefs::GetDiskRecordBufferSize() const {
  int64_t size = NullBitmapSize();
  for (int32_t i = 0; i < Count(); ++i) size += std::max(GetDef(i)->FDiskDataSize, 0);
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

void TVEVFieldDefs::ApplyDefaultValuesToRecordBuffer(std::span<uint8_t> recordBuffer) const {
  if (!FDefaultValuesExists) return;
  if (recordBuffer.size() < static_cast<size_t>(GetMemoryRecordBufferSize())) {
    throw EVEVException(30054, "Record buffer of %d bytes is shorter than the record (%d bytes)",
                        {recordBuffer.size(), GetMemoryRecordBufferSize()});
  }
  for (int32_t i = 0; i < Count(); ++i) {
    const TVEVFieldDef& def = *GetDef(i);
    if (def.FDefaultValue.IsNull() || def.IsAutoInc() || def.FMemoryDataSize <= 0) continue;
    auto slot = recordBuffer.subspan(def.FMemoryOffset, def.FMemoryDataSize);
    const size_t size = std::min<size_t>(def.FDefaultValue.DataSize(), slot.size());
    std::memcpy(slot.data(), def.FDefaultValue.PData(), size);
    if (size < static_cast<size_t>(def.FDefaultValue.DataSize()) &&
        IsStringFieldType(def.FBaseFieldType) && !IsBLOBFieldType(def.FBaseFieldType)) {
      const size_t unit = IsWideStringFieldType(def.FBaseFieldType) ? 2 : 1;
      if (slot.size() >= unit) std::memset(slot.data() + slot.size() - unit, 0, unit);
    }
    SetFieldNull(recordBuffer, i, false);
  }
}

}  // namespace vev
