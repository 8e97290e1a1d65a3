/*
 * Creates and opens the session-slot file through the inherited internal-file calls: creation
 * sizes it at one byte per slot and reports its first page, and opening reads the chain at once.
 */
#include "storage/active_sessions.h"

#include "storage/page.h"

namespace vev {

TVEVActiveSessionFile::TVEVActiveSessionFile(TVEVPageManager* pageManager)
    : TVEVInternalDBFile(
          pageManager, nullptr,
          {.PageTypeID = kPageTypeActiveSessions, .Access = TVEVFileAccess::Direct}) {}

int32_t TVEVActiveSessionFile::CreateActiveSessionFile(uint32_t maxSessionCount) {
  CreateFile(maxSessionCount, -1, 0, dbstData);
  return StartPageNo();
}

void TVEVActiveSessionFile::OpenActiveSessionFile(int32_t firstPageNo) {
  OpenFile(firstPageNo);
  ReadFile(-1, dbstData, 0);
}

}  // namespace vev
