// TVEVTablePages: how the record manager, the page map and the indexes of a table reach its
// pages.
//
// Every page of a table's rows, values and page map is fetched, added and released through the
// table's own page cache, inside the session's current change and under the table's current
// state stamp; the table data object implements this interface over its table cache. Nothing
// here writes the file: the change is applied or cancelled by the table data.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/shared_types.h"
#include "storage/page_containers.h"
#include "storage/page_guard.h"

namespace vev {

class TVEVTablePages {
 public:
  virtual ~TVEVTablePages() = default;

  // The page, read from the file when not cached or cached under another stamp.
  virtual TVEVPageGuard GetTablePage(int32_t sessionID, int32_t pageNo, TVEVPageAccess access,
                                     TVEVDBStateType stateType) = 0;
  // A new page in the session's change, its content zeroed behind a fresh header.
  virtual TVEVPageGuard AddTablePage(int32_t sessionID, TVEVDBStateType stateType) = 0;
  // `count` new pages, appended to `pages` (not consecutive).
  virtual void AddTablePages(int32_t sessionID, TVEVPageArray& pages, int32_t count,
                             TVEVDBStateType stateType) = 0;
  // Keeps `count` page numbers ready for pages about to be added one by one (AddTablePage).
  virtual void ReserveTablePages(int32_t sessionID, int32_t count, TVEVDBStateType stateType) = 0;
  // Releases a page in the session's change.
  virtual void RemoveTablePage(int32_t sessionID, int32_t pageNo, TVEVDBStateType stateType) = 0;
  virtual void RemoveTablePages(int32_t sessionID, const TVEVPageArray& pages,
                                TVEVDBStateType stateType) = 0;

  virtual int32_t TableID() const = 0;
  virtual uint16_t PageDataSize() const = 0;
  // The whole page, header included (index pages use every byte).
  virtual uint16_t PageSize() const = 0;
  // Pages in the database file: every page number a table refers to lies below it.
  virtual int32_t DatabasePageCount() = 0;
  // True when pageNo names a page of the file past the fixed system pages (cheap: the count is
  // read again only for a page beyond the one last known).
  virtual bool PageInFile(int32_t pageNo) = 0;
  // The table's name, for messages.
  virtual std::string TableNameForMessages() const = 0;
};

}  // namespace vev
