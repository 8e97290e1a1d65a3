// TVEVTableLockFile: the per-table lock file.
//
// An internal file (page type 9, object = the table's ID, through the table's cache, never
// compressed) of 14 + 10 x N data bytes, N being the database's MaxSessionCount when the table is
// created, all zero at creation:
//
//   DATA OFFSET | SIZE | MEANING
//   0           | 1    | table-exclusive lock byte
//   1           | 1    | intent-read-write lock byte
//   2           | 1    | read-write lock byte
//   3           | 11   | MinSessionID u32, MaxSessionID u32, IRWMaxWaitLevel, RWMaxWaitLevel,
//               |      | SMaxWaitLevel (u8 each)
//   14          | N    | intent-shared lock byte per session slot
//   14 + N      | N    | shared lock byte per session slot
//   14 + 2N     | N    | record-update lock byte per session slot
//   14 + 3N     | N    | record-update wait level per session slot
//   14 + 4N     | 6N   | the record held for update per session slot (TVEVRecordID)
//
// Table locks live in memory (the table lock manager); the file is created with its table, kept,
// and released with it. Its pages are stored plain also in an encrypted database.
#pragma once

#include <cstdint>

#include "storage/internal_file.h"

namespace vev {

class TVEVTableLockFile : public TVEVInternalDBFile {
 public:
  static constexpr uint32_t kFixedSize = 14;
  static constexpr uint32_t kBytesPerSession = 10;

  TVEVTableLockFile(TVEVPageManager* pageManager, TVEVCache* tableCache, int32_t tableID);

  // Creates the file inside the session's change of the table cache; returns its first page.
  // maxSessionCount 0: 11889.
  int32_t CreateLockFile(uint32_t maxSessionCount, int32_t sessionID, uint32_t state);
  // Opens and reads; N = (Size - 14) div 10, and N = 0 raises 11890.
  void OpenLockFile(int32_t firstPageNo, int32_t sessionID, uint32_t state);
  uint32_t SessionCount() const { return FSessionCount; }

 private:
  uint32_t FSessionCount = 0;
};

}  // namespace vev
