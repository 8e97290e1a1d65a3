// Following a table's data straight from its pages: for `adbtool check`, for the repair of the
// allocation maps, and for the tests.
//
// CollectTableDataPages reads the table's definitions and most-updated data from its files, then
// walks everything its page map lists and checks it against the rows:
//   * every map page, row page and value page is added to the reached pages (a page reached twice
//     or outside the file is a problem there);
//   * each page carries the table's ID and the page type of its kind;
//   * a small-row page holds as many used slots as its map value says, a large row's chain holds
//     exactly its pages, and each map entry's row count is the sum of its pages' values;
//   * every row reads (its text values decompress, its BLOB streams decode);
//   * every item a row refers to exists and is referred to by exactly one row; every item and
//     every chained value page belongs to some row; a shared value page's map value is its free
//     space.
// Each contradiction is a problem of the reached pages, naming the table and the page; the walk
// of a table stops at the first damage that hides pages.
#pragma once

#include <string>

#include "storage/allocation_repair.h"

namespace vev {

class TVEVDiskPageManager;
struct TVEVTableListItem;

void CollectTableDataPages(TVEVDiskPageManager& pageManager, const TVEVTableListItem& item,
                           const std::string& tableName, TVEVReachablePages& pages);

}  // namespace vev
