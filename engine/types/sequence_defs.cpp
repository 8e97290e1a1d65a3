#include "engine/types/sequence_defs.h"

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"
#include "platform/text.h"

namespace vev {

void TVEVSequenceDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  const auto& s = static_cast<const TVEVSequenceDef&>(source);
  FDataType = s.FDataType;
  FMinValue = s.FMinValue;
  FMaxValue = s.FMaxValue;
  FLastValue = s.FLastValue;
  FIncrement = s.FIncrement;
  FCycled = s.FCycled;
}

void TVEVSequenceDef::LoadFromStream(TVEVMetaReader& reader) {
  TVEVMetaObjectDef::LoadFromStream(reader);
  FDataType = static_cast<TVEVBaseFieldType>(reader.ReadByte(10212));
  FMinValue = reader.ReadInt64(10213);
  FMaxValue = reader.ReadInt64(10214);
  FLastValue = reader.ReadInt64(10215);
  FIncrement = reader.ReadInt64(10216);
  FCycled = reader.ReadByte(10217) != 0;
}

void TVEVSequenceDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteByte(FDataType, 10206);
  writer.WriteInt64(FMinValue, 10207);
  writer.WriteInt64(FMaxValue, 10208);
  writer.WriteInt64(FLastValue, 10209);
  writer.WriteInt64(FIncrement, 10210);
  writer.WriteFlag(FCycled, 10211);
}

int64_t TVEVSequenceDef::GetNextVal() {
  FLastValue =
      static_cast<int64_t>(static_cast<uint64_t>(FLastValue) + static_cast<uint64_t>(FIncrement));
  if (FLastValue > FMaxValue) {
    if (!FCycled) throw EVEVException(30009, "Sequence '%s' overflow", {Utf16ToUtf8(Name())});
    FLastValue = FMinValue;
  }
  return FLastValue;
}

}  // namespace vev
