#include "engine/types/object_id_sequence.h"

#include <algorithm>

namespace vev {

TVEVObjectIdSequence::TVEVObjectIdSequence() {
  // Identifiers are Int32 wherever they are stored: stop at the largest one instead of wrapping
  // into negative numbers (-1 means "not assigned").
  FSequence.SetName(u"ObjectID");
  FSequence.FMaxValue = INT32_MAX;
  FSequence.FCycled = false;
}

int32_t TVEVObjectIdSequence::GetNewObjectId() {
  std::lock_guard lock(FSync);
  return static_cast<int32_t>(FSequence.GetNextVal());
}

void TVEVObjectIdSequence::RaiseObjectIdSequence(int32_t maxSeenId) {
  std::lock_guard lock(FSync);
  FSequence.FLastValue = std::max<int64_t>(FSequence.FLastValue, maxSeenId);
}

}  // namespace vev
