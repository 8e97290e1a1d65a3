// The identifier sequence of a database: fields, indexes, constraints and sequences receive
// their object identifiers from it, 1, 2, 3, ...
//
// Identifiers are never stored as a sequence: each database starts again at 1. Stored
// definitions do carry identifiers, so whoever loads them reports the largest one seen
// (RaiseObjectIdSequence) and later identifiers never collide with stored ones.
//
// Thread-safe: one lock guards the sequence alone and is never held with another.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/types/sequence_defs.h"

namespace vev {

class TVEVObjectIdSequence {
 public:
  TVEVObjectIdSequence();
  TVEVObjectIdSequence(const TVEVObjectIdSequence&) = delete;
  TVEVObjectIdSequence& operator=(const TVEVObjectIdSequence&) = delete;

  // The next identifier. Raises "Sequence '%s' overflow" rather than hand out an identifier
  // beyond 2147483647.
  int32_t GetNewObjectId();
  // Makes every later identifier larger than `maxSeenId`.
  void RaiseObjectIdSequence(int32_t maxSeenId);

 private:
  std::mutex FSync;  // guards FSequence
  TVEVSequenceDef FSequence;
};

}  // namespace vev
