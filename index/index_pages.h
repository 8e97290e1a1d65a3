// TVEVIndexPages: how a B-tree reaches the pages of its index.
//
// One object serves one operation of one session; the engine implements it over the table's page
// cache (every page in the session's change, under the table's state stamp for index pages). The
// tree never writes the file: the change is applied or cancelled by its owner.
//
// Rules the tree keeps:
//   * a page is read through a guard fetched with forUpdate false, and fetched again with
//     forUpdate true before any of its bytes change (never written through a read guard);
//   * guards are released as soon as the page is done with; an operation holds only a few;
//   * an index page has no disk page header: the tree's page header starts at byte 0 of
//     PageBuffer(), and the page is PageSize() bytes long.
#pragma once

#include <cstdint>

#include "storage/page_guard.h"

namespace vev {

class TVEVIndexPages {
 public:
  virtual ~TVEVIndexPages() = default;
  // The whole page, in bytes.
  virtual uint16_t PageSize() const = 0;
  // The page as the session sees it. forUpdate: the page becomes part of the session's change and
  // its bytes may be changed through this guard. A page number outside the file raises.
  virtual TVEVPageGuard GetIndexPage(int32_t pageNo, bool forUpdate) = 0;
  // A new page in the change; the tree initialises its content.
  virtual TVEVPageGuard AddIndexPage() = 0;
  // The page leaves the index and returns to free space with the change.
  virtual void RemoveIndexPage(int32_t pageNo) = 0;
};

}  // namespace vev
