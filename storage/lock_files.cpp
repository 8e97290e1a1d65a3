/*
 * Creates and opens the per-table lock file through the internal-file base. The file's size is
 * derived from a session count on creation, and the count is recovered from the stored size on
 * open. Either call leaves the count in FSessionCount.
 */
#include "storage/lock_files.h"

#include "engine/base/exception.h"
#include "storage/page.h"

namespace vev {

TVEVTableLockFile::TVEVTableLockFile(TVEVPageManager* pageManager, TVEVCache* tableCache,
                                     int32_t tableID)
    : TVEVInternalDBFile(pageManager, tableCache,
                         {.PageTypeID = kPageTypeTableLockFile, .ObjectID = tableID}) {}

int32_t TVEVTableLockFile::CreateLockFile(uint32_t maxSessionCount, int32_t sessionID,
                                          uint32_t state) {
  if (maxSessionCount == 0)
    throw EVEVException(err::TableLockFileSessionCountInvalid, {maxSessionCount});
  // With maxSessionCount 8 the file holds 14 + 10 × 8 = 94 data bytes.
  CreateFile(kFixedSize + kBytesPerSession * maxSessionCount, sessionID, state, dbstTableLockFile);
  FSessionCount = maxSessionCount;
  return StartPageNo();
}

void TVEVTableLockFile::OpenLockFile(int32_t firstPageNo, int32_t sessionID, uint32_t state) {
  OpenFile(firstPageNo);
  ReadFile(sessionID, dbstTableLockFile, state);
  // Comparing with kFixedSize first keeps the subtraction from going below zero. A size of 94
  // gives (94 − 14) / 10 = 8, while a size of 20 gives 0 and is refused.
  const uint32_t count = Size() < kFixedSize ? 0 : (Size() - kFixedSize) / kBytesPerSession;
  if (count == 0) throw EVEVException(err::TableLockFileStoredSessionCountInvalid, {count});
  FSessionCount = count;
}

}  // namespace vev
