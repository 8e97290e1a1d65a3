// Sequences: named 64-bit counters that feed auto-increment fields (and hand out the database
// object's identifiers).
//
// GetNextVal adds the increment (64-bit, wrapping) and tests only the upper bound: past
// FMaxValue a cycling sequence restarts at FMinValue, any other fails with "Sequence '%s'
// overflow" (SequenceOverflow) and keeps the value past the maximum. A negative increment is never
// tested against FMinValue.
#pragma once

#include <cstdint>

#include "engine/types/field_types.h"
#include "engine/types/meta_object_defs.h"

namespace vev {

class TVEVSequenceDef : public TVEVMetaObjectDef {
 public:
  void Assign(const TVEVMetaObjectDef& source) override;
  // Stored form after the header:
  //   DataType byte | MinValue Int64 | MaxValue Int64 | LastValue Int64 | Increment Int64 |
  //   Cycled byte
  void LoadFromStream(TVEVMetaReader& reader) override;
  void SaveToStream(TVEVMetaWriter& writer) const override;
  std::unique_ptr<TVEVMetaObjectDef> CreateEmpty() const override {
    return std::make_unique<TVEVSequenceDef>();
  }
  const char* ClassName() const override { return "TVEVSequenceDef"; }

  virtual int64_t GetNextVal();

  TVEVBaseFieldType FDataType = bftUnsignedInt32;
  int64_t FMinValue = 0;
  int64_t FMaxValue = 4294967295;
  int64_t FLastValue = 0;
  int64_t FIncrement = 1;
  bool FCycled = true;
};

class TVEVSequenceDefs : public TVEVTypedDefs<TVEVSequenceDef> {
 public:
  const char* ClassName() const override { return "TVEVSequenceDefs"; }
};

}  // namespace vev
