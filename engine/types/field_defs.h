// Field definitions and the record layout they define.
//
// The field definitions, in order, lay out one record twice: the in-memory record buffer and
// the stored record. Both begin with a null bitmap of ceil(N / 8) bytes for N fields (bit
// i mod 8 of byte i div 8, least significant bit first, set when field i is NULL); the fields
// follow back to back in definition order with no alignment. A field takes GetDataSize of its
// base type and size in memory, and the same on disk except for varchar and BLOB types, which
// are stored as a 6-byte reference to out-of-row data.
//
//   memory:  | bitmap | f0 (MemoryDataSize) | f1 | ...     MemoryOffset(f0) = bitmap size
//   disk:    | bitmap | f0 (DiskDataSize)   | f1 | ...     DiskOffset(f0)   = bitmap size
#pragma once

#include <cstdint>
#include <span>

#include "engine/types/field_types.h"
#include "engine/types/meta_object_defs.h"
#include "engine/types/variant.h"

namespace vev {

// The file format version the engine writes.
inline constexpr double kVEVEngineVersion = 6.0;
// Versions from this one on store the compression fields of varchar fields too.
inline constexpr double kVarcharCompressionVersion = 2.099;

class TVEVFieldDef : public TVEVMetaObjectDef {
 public:
  // Copies both types, the size, the four sizes and offsets, the sequence identifier, a copy of
  // the default value, the compression and auto-increment settings.
  void Assign(const TVEVMetaObjectDef& source) override;
  // Stored form after the header (the conditional parts depend on types and version):
  //   BaseFieldType byte | AdvancedFieldType byte | FieldSize Int32 |
  //   [BLOB, or varchar from version 2.099: CompressionAlgorithm byte | CompressionMode byte |
  //    BLOBBlockSize Int32] |
  //   [auto-increment: SequenceDefObjectId Int32 | Increment Int64 | InitialValue Int64 |
  //    MinValue Int64 | MaxValue Int64 | Cycled flag]
  //   [otherwise: DefaultValue as a serialised value]
  // Uses FEngineVersion; the sizes are recomputed after loading (DataTypeUnknown for types without
  // one).
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVFieldDef>();
  }
  const char* ClassName() const override { return "TVEVFieldDef"; }

  // Sets both types, the size and the two data sizes. Raises "Unsuported data type '%s'" when
  // the type has no counterpart (AdvancedTypeUnsupported from an advanced type, BaseTypeUnsupported
  // from a base type).
  void SetFieldDefDataType(TVEVAdvancedFieldType advancedFieldType, int32_t fieldSize);
  void SetFieldDefDataType(TVEVBaseFieldType baseFieldType, int32_t fieldSize);
  // Recomputes FMemoryDataSize and FDiskDataSize from the base type and size.
  void RecalcDataSizes();

  bool IsAutoInc() const { return IsAutoIncFieldType(FAdvancedFieldType); }

  TVEVBaseFieldType FBaseFieldType = bftUnknown;
  TVEVAdvancedFieldType FAdvancedFieldType = aftUnknown;
  int32_t FFieldSize = 0;
  int32_t FDiskDataSize = 0;
  int32_t FMemoryDataSize = 0;
  int32_t FDiskOffset = 0;
  int32_t FMemoryOffset = 0;
  int32_t FFieldNoReference = 0;  // not stored
  int32_t FSequenceDefObjectId = -1;
  // Applied to new records when not NULL; already of the field's base type.
  TVEVVariant FDefaultValue{bftUnknown};
  uint8_t FBLOBCompressionAlgorithm = 0;  // compression algorithm number, 0 = none
  uint8_t FBLOBCompressionMode = 0;
  int32_t FBLOBBlockSize = 102400;
  int64_t FAutoincIncrement = 1;
  int64_t FAutoincInitialValue = 0;
  int64_t FAutoincMinValue = 0;
  int64_t FAutoincMaxValue = INT64_MAX;
  bool FAutoincCycled = false;
  double FEngineVersion = kVEVEngineVersion;  // not stored
};

class TVEVFieldDefs : public TVEVTypedDefs<TVEVFieldDef> {
 public:
  const char* ClassName() const override { return "TVEVFieldDefs"; }
  // Both load and save every member with FEngineVersion; loading also recomputes the layout.
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;

  TVEVFieldDef* GetFieldDefByName(std::u16string_view name) const { return GetDefByName(name); }

  // Recomputes both layouts and the three flags. Raises "Record size exceeds %d bytes"
  // (RecordSizeTooLarge) when a layout would not fit in 32 bits.
  void RecalcFieldOffsets();
  int32_t NullBitmapSize() const { return (Count() + 7) / 8; }
  // Bitmap size + sum of the memory sizes (valid after RecalcFieldOffsets).
  int32_t GetMemoryRecordBufferSize() const;
  // Bitmap size + sum of the disk sizes (valid after RecalcFieldOffsets).
  int32_t GetDiskRecordBufferSize() const;
  // Writes each non-NULL default (auto-increment fields have none) into a fresh record buffer
  // and clears the field's null bit.
  // The default's bytes are copied as they are, but never past the field's slot: a longer
  // value is cut (text keeps a terminator). Raises when the buffer is shorter than a record.
  void ApplyDefaultValuesToRecordBuffer(std::span<uint8_t> recordBuffer) const;

  bool FVarcharOrBLOBFieldsExists = false;
  bool FAutoIncFieldsExists = false;
  bool FDefaultValuesExists = false;
  double FEngineVersion = kVEVEngineVersion;

 protected:
  void LoadMember(TVEVMetaReader& reader) override;
};

// Null bitmap of a record buffer (and of a stored row, which starts with the same bitmap).
inline bool IsFieldNull(const uint8_t* record, int32_t fieldNo) {
  return (record[fieldNo / 8] >> (fieldNo % 8)) & 1;
}
inline void SetFieldNull(uint8_t* record, int32_t fieldNo, bool isNull) {
  const uint8_t bit = static_cast<uint8_t>(1u << (fieldNo % 8));
  record[fieldNo / 8] = isNull ? (record[fieldNo / 8] | bit) : (record[fieldNo / 8] & ~bit);
}
inline bool IsFieldNull(std::span<const uint8_t> record, int32_t fieldNo) {
  return IsFieldNull(record.data(), fieldNo);
}
inline void SetFieldNull(std::span<uint8_t> record, int32_t fieldNo, bool isNull) {
  SetFieldNull(record.data(), fieldNo, isNull);
}

}  // namespace vev
