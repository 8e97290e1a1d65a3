/*
 * Gives a sequence definition its copy, its stored form and its next-value step. After the base
 * object part, loading and saving use the same field order: type byte, minimum, maximum, last
 * value, increment, then the cycled flag. Any change to one side must be made to the other.
 */
#include "engine/types/sequence_defs.h"

#include "engine/base/exception.h"
#include "engine/types/metadata_stream.h"
#include "platform/text.h"

namespace vev {

void TVEVSequenceDef::Assign(const TVEVMetaObjectDef& source) {
  TVEVMetaObjectDef::Assign(source);
  // The source must really be a TVEVSequenceDef; the cast is not checked.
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
  FDataType = static_cast<TVEVBaseFieldType>(reader.ReadByte(err::SequenceDefTypeReadFailed));
  FMinValue = reader.ReadInt64(err::SequenceDefMinReadFailed);
  FMaxValue = reader.ReadInt64(err::SequenceDefMaxReadFailed);
  FLastValue = reader.ReadInt64(err::SequenceDefLastReadFailed);
  FIncrement = reader.ReadInt64(err::SequenceDefIncrementReadFailed);
  // Any nonzero byte reads as cycled, while saving writes 0x00 or 0xFF.
  FCycled = reader.ReadByte(err::SequenceDefCycledReadFailed) != 0;
}

void TVEVSequenceDef::SaveToStream(TVEVMetaWriter& writer) const {
  TVEVMetaObjectDef::SaveToStream(writer);
  writer.WriteByte(FDataType, err::SequenceDefTypeWriteFailed);
  writer.WriteInt64(FMinValue, err::SequenceDefMinWriteFailed);
  writer.WriteInt64(FMaxValue, err::SequenceDefMaxWriteFailed);
  writer.WriteInt64(FLastValue, err::SequenceDefLastWriteFailed);
  writer.WriteInt64(FIncrement, err::SequenceDefIncrementWriteFailed);
  writer.WriteFlag(FCycled, err::SequenceDefCycledWriteFailed);
}

int64_t TVEVSequenceDef::GetNextVal() {
  FLastValue =
      static_cast<int64_t>(static_cast<uint64_t>(FLastValue) + static_cast<uint64_t>(FIncrement));
  // With last 9, increment 1 and maximum 10, this returns 10. The next call gives 11, which either
  // raises the overflow error or, when cycled, restarts at the minimum.
  if (FLastValue > FMaxValue) {
    if (!FCycled) throw EVEVException(err::SequenceOverflow, {Utf16ToUtf8(Name())});
    FLastValue = FMinValue;
  }
  return FLastValue;
}

}  // namespace vev
