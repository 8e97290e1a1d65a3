// TVEVActiveSessionFile: one byte per session slot, MaxSessionCount data bytes.
//
// A direct-access internal file (page type 6, object -1, no cache, never compressed) created
// with the database and opened with it. Its data bytes are never written; other processes see
// which session slots are taken through byte locks on them. Its pages travel in plain form also
// in an encrypted database.
#pragma once

#include <cstdint>

#include "storage/internal_file.h"

namespace vev {

class TVEVActiveSessionFile : public TVEVInternalDBFile {
 public:
  explicit TVEVActiveSessionFile(TVEVPageManager* pageManager);

  // Creates the file with one byte per session slot; returns its first page.
  int32_t CreateActiveSessionFile(uint32_t maxSessionCount);
  // Opens and reads the chain starting at firstPageNo.
  void OpenActiveSessionFile(int32_t firstPageNo);
  uint32_t SlotCount() const { return Size(); }
};

}  // namespace vev
