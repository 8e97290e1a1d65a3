/*
 * Implements field definitions and the record layout built from them. Setting a field's type keeps
 * the base type, advanced type, size and both derived data sizes consistent. Load and save write a
 * field's parts in one fixed order, and which optional parts appear depends on the base type, the
 * engine version and whether the field is auto-increment. The collection pushes its engine version
 * into each member before loading or saving it. After loading, it computes every field's memory
 * and disk offset and three flags, which the buffer-size and default-value methods depend on.
 */
#include "engine/types/field_defs.h"

#include <algorithm>
#include <cstring>

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"

namespace vev {

// ---- TVEVFieldDef ----

void TVEVFieldDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  // The cast is unchecked, so source must really be a TVEVFieldDef.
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
  // Both calls take the same arguments, so if the memory size succeeds the disk size cannot throw.
  FMemoryDataSize = GetDataSize(FBaseFieldType, FFieldSize);
  FDiskDataSize = GetDiskDataSize(FBaseFieldType, FFieldSize);
}

void TVEVFieldDef::SetFieldDefDataType(TVEVAdvancedFieldType advancedFieldType, int32_t fieldSize) {
  const TVEVBaseFieldType base = AdvancedToBaseFieldType(advancedFieldType);
  if (base == bftUnknown) {
    throw EVEVException(err::AdvancedTypeUnsupported,
                        {AdvancedFieldTypeToSQLName(advancedFieldType)});
  }
  // Computed before any member changes, so a rejected size (for example bftChar with length -1)
  // throws and leaves the definition untouched.
  const int32_t memorySize = GetDataSize(base, fieldSize);  // validates before changing
  FAdvancedFieldType = advancedFieldType;
  FBaseFieldType = base;
  FFieldSize = fieldSize;
  FMemoryDataSize = memorySize;
  // For example, a varchar of size 20 takes 21 bytes in memory but only 6 on disk.
  FDiskDataSize = GetDiskDataSize(base, fieldSize);
}

void TVEVFieldDef::SetFieldDefDataType(TVEVBaseFieldType baseFieldType, int32_t fieldSize) {
  // The first table row with this base type wins, so bftSignedInt32 gives aftInteger and never an
  // auto-increment type.
  const TVEVAdvancedFieldType advanced = BaseToAdvancedFieldType(baseFieldType);
  if (advanced == aftUnknown) {
    throw EVEVException(err::BaseTypeUnsupported, {BaseFieldTypeToSQLName(baseFieldType)});
  }
  const int32_t memorySize = GetDataSize(baseFieldType, fieldSize);
  FAdvancedFieldType = advanced;
  FBaseFieldType = baseFieldType;
  FFieldSize = fieldSize;
  FMemoryDataSize = memorySize;
  FDiskDataSize = GetDiskDataSize(baseFieldType, fieldSize);
}

namespace {

// For example, a varchar field in a version 2.0 stream has no compression parts, while one in a
// version 6.0 stream does.
bool HasCompressionFields(TVEVBaseFieldType base, double version) {
  return IsBLOBFieldType(base) ||
         (IsVarcharFieldType(base) && version >= kVarcharCompressionVersion);
}

}  // namespace

void TVEVFieldDef::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  // The read order here must match SaveToStream exactly, because the stream has no field tags.
  FBaseFieldType = static_cast<TVEVBaseFieldType>(reader.ReadByte(err::FieldDefBaseTypeReadFailed));
  FAdvancedFieldType =
      static_cast<TVEVAdvancedFieldType>(reader.ReadByte(err::FieldDefAdvancedTypeReadFailed));
  FFieldSize = reader.ReadInt32(err::FieldDefSizeReadFailed);
  // FEngineVersion must already be set, which TVEVFieldDefs::LoadMember does, or varchar fields
  // read the wrong layout.
  if (HasCompressionFields(FBaseFieldType, FEngineVersion)) {
    FBLOBCompressionAlgorithm = reader.ReadByte(err::FieldDefBlobAlgorithmReadFailed);
    FBLOBCompressionMode = reader.ReadByte(err::FieldDefBlobModeReadFailed);
    FBLOBBlockSize = reader.ReadInt32(err::FieldDefBlobBlockSizeReadFailed);
  }
  // The default is cleared first, so an auto-increment field, which stores no default, ends with a
  // NULL default of its base type.
  FDefaultValue.Clear(FBaseFieldType);
  // This depends on FAdvancedFieldType, which was read just above.
  if (IsAutoInc()) {
    FSequenceDefObjectId = reader.ReadInt32(err::FieldDefSequenceIdReadFailed);
    FAutoincIncrement = reader.ReadInt64(err::FieldDefAutoincIncrementReadFailed);
    FAutoincInitialValue = reader.ReadInt64(err::FieldDefAutoincInitialReadFailed);
    FAutoincMinValue = reader.ReadInt64(err::FieldDefAutoincMinReadFailed);
    FAutoincMaxValue = reader.ReadInt64(err::FieldDefAutoincMaxReadFailed);
    FAutoincCycled = reader.ReadFlag(err::FieldDefAutoincCycledReadFailed);
  } else {
    FDefaultValue.LoadFromStream(reader);
  }
  // Offsets are not set here; TVEVFieldDefs::RecalcFieldOffsets assigns them once every member is
  // known.
  RecalcDataSizes();
}

void TVEVFieldDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteByte(FBaseFieldType, err::FieldDefBaseTypeWriteFailed);
  writer.WriteByte(FAdvancedFieldType, err::FieldDefAdvancedTypeWriteFailed);
  writer.WriteInt32(FFieldSize, err::FieldDefSizeWriteFailed);
  if (HasCompressionFields(FBaseFieldType, FEngineVersion)) {
    writer.WriteByte(FBLOBCompressionAlgorithm, err::FieldDefBlobAlgorithmWriteFailed);
    writer.WriteByte(FBLOBCompressionMode, err::FieldDefBlobModeWriteFailed);
    writer.WriteInt32(FBLOBBlockSize, err::FieldDefBlobBlockSizeWriteFailed);
  }
  if (IsAutoInc()) {
    writer.WriteInt32(FSequenceDefObjectId, err::FieldDefSequenceIdWriteFailed);
    writer.WriteInt64(FAutoincIncrement, err::FieldDefAutoincIncrementWriteFailed);
    writer.WriteInt64(FAutoincInitialValue, err::FieldDefAutoincInitialWriteFailed);
    writer.WriteInt64(FAutoincMinValue, err::FieldDefAutoincMinWriteFailed);
    writer.WriteInt64(FAutoincMaxValue, err::FieldDefAutoincMaxWriteFailed);
    writer.WriteFlag(FAutoincCycled, err::FieldDefAutoincCycledWriteFailed);
  } else {
    FDefaultValue.SaveToStream(writer);
  }
}

// ---- TVEVFieldDefs ----

void TVEVFieldDefs::LoadMember(TVEVMetaReader& reader) {
  auto& def = AddCreated();
  // The member's version is set before it reads, because its stream layout depends on the version.
  def.FEngineVersion = FEngineVersion;
  def.LoadFromStream(reader);
}

void TVEVFieldDefs::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDefs::LoadFromStream(reader);
  // Offsets can only be derived after all members are read, since each offset adds up the sizes of
  // earlier fields.
  RecalcFieldOffsets();
}

void TVEVFieldDefs::SaveToStream(TVEVMetaWriter& writer) const {
  writer.WriteInt32(Count(), err::MetaListCountWriteFailed);
  for (int32_t i = 0; i < Count(); ++i) {
    TVEVFieldDef* def = GetDef(i);
    // The collection's version overrides the member's, so the member is written in the layout that
    // a later load with that version expects.
    def->FEngineVersion = FEngineVersion;
    def->SaveToStream(writer);
  }
}

void TVEVFieldDefs::RecalcFieldOffsets() {
  FVarcharOrBLOBFieldsExists = false;
  FAutoIncFieldsExists = false;
  FDefaultValuesExists = false;
  // For example, with 10 fields the bitmap takes 2 bytes, so the first field starts at offset 2 in
  // both layouts.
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
    // Negative sizes count as zero. For example, Integer then Varchar(20) with a 1-byte bitmap
    // gives memory offsets 1 and 5 (end 26) and disk offsets 1 and 5 (end 11).
    memoryOffset += std::max(def.FMemoryDataSize, 0);
    diskOffset += std::max(def.FDiskDataSize, 0);
    // The sums are kept in 64 bits so an overflow is caught before the 32-bit offsets are
    // truncated; offsets and flags set before the throw remain.
    if (memoryOffset > INT32_MAX || diskOffset > INT32_MAX) {
      throw EVEVException(err::RecordSizeTooLarge, {INT32_MAX});
    }
  }
}

int32_t TVEVFieldDefs::GetMemoryRecordBufferSize() const {
  int64_t size = NullBitmapSize();
  for (int32_t i = 0; i < Count(); ++i) size += std::max(GetDef(i)->FMemoryDataSize, 0);
  // The sum is clamped to INT32_MAX rather than raising an error.
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

int32_t TVEVFieldDefs::GetDiskRecordBufferSize() const {
  int64_t size = NullBitmapSize();
  for (int32_t i = 0; i < Count(); ++i) size += std::max(GetDef(i)->FDiskDataSize, 0);
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

void TVEVFieldDefs::ApplyDefaultValuesToRecordBuffer(std::span<uint8_t> recordBuffer) const {
  // This relies on the flag set by RecalcFieldOffsets, so it returns without writing anything if
  // the offsets were never computed.
  if (!FDefaultValuesExists) return;
  if (recordBuffer.size() < static_cast<size_t>(GetMemoryRecordBufferSize())) {
    throw EVEVException(err::RecordBufferTooShort,
                        {recordBuffer.size(), GetMemoryRecordBufferSize()});
  }
  for (int32_t i = 0; i < Count(); ++i) {
    const TVEVFieldDef& def = *GetDef(i);
    // Fields with a NULL default, auto-increment fields and zero-size fields are skipped, and
    // their null bits are not changed.
    if (def.FDefaultValue.IsNull() || def.IsAutoInc() || def.FMemoryDataSize <= 0) continue;
    // The slot stays within bounds because the buffer was checked to be at least one record long.
    auto slot = recordBuffer.subspan(def.FMemoryOffset, def.FMemoryDataSize);
    const size_t size = std::min<size_t>(def.FDefaultValue.DataSize(), slot.size());
    std::memcpy(slot.data(), def.FDefaultValue.PData(), size);
    // For example, a 6-byte default written into a 4-byte char slot copies 4 bytes and then zeroes
    // the last byte; a wide string zeroes the last 2 bytes.
    if (size < static_cast<size_t>(def.FDefaultValue.DataSize()) &&
        IsStringFieldType(def.FBaseFieldType) && !IsBLOBFieldType(def.FBaseFieldType)) {
      const size_t unit = IsWideStringFieldType(def.FBaseFieldType) ? 2 : 1;
      if (slot.size() >= unit) std::memset(slot.data() + slot.size() - unit, 0, unit);
    }
    // Only this field's bit is cleared, so the caller's bitmap decides which of the other fields
    // are NULL.
    SetFieldNull(recordBuffer, i, false);
  }
}

}  // namespace vev
