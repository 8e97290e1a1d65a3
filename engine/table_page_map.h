// TVEVTablePageMapsManager: the page map of one table.
//
// For every database page number below the table's page count the map says whether the page is
// one of the table's data pages, of which kind, and how full it is. It finds pages with room for
// new rows and items, walks the table's row pages in page order and converts between record
// numbers and pages. It is owned by the table's record manager.
//
// Page map page (PageType 13, ObjectID = TableID; items per page P = PageDataSize * 8 div 18):
//   DATA OFFSET | SIZE  | MEANING
//   0           | 2 * P | u16 value per covered page: FFFF not a data page of this table; row
//               |       | start page: its row count; value page: its free bytes; row
//               |       | continuation or chained value page: 0
//   2 * P       | P / 4 | 2-bit page kind per covered page, item k in bits 2(k mod 4) and
//               |       | 2(k mod 4)+1 of byte k div 4: row start 0, row continuation 1,
//               |       | varchar 2, BLOB 3 (meaningful only where the value is not FFFF)
// Map page i covers database pages i*P .. (i+1)*P-1.
//
// Header kept in the table's most-updated-data file after the sequences:
//   SIZE  | MEANING
//   4     | PageCount: one more than the highest data page of the table, 0 when empty
//   4     | MapPageCount
//   8 * n | per map page: PageNo (i32), PageRecordCount (i32, rows on its row start pages)
//
// Invariants:
//   * MapPageCount = ceil(PageCount / P); the entries stand in range order;
//   * an entry's PageRecordCount is the sum of its row start pages' values;
//   * a page with a value other than FFFF belongs to the table and has the kind recorded.
//
// Operations run inside the caller's change (TVEVTablePages); the header in memory follows every
// step, and the caller saves it with the change or reloads it when the change is dropped.
// Everything read from the file (the header and the map pages) is checked before use: a damaged
// map raises TableDamaged naming the page.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/shared_types.h"
#include "engine/table_pages.h"
#include "storage/page_guard.h"

namespace vev {

class TVEVMetaReader;
class TVEVMetaWriter;

struct TVEVTablePFSPageMapItem {
  int32_t PageNo = kNoPage;
  int32_t PageRecordCount = 0;
};

constexpr uint16_t kPageMapNoPage = 0xFFFF;

class TVEVTablePageMapsManager {
 public:
  // Retry count: how many map pages a search for room reads at most (1 to 100).
  TVEVTablePageMapsManager(TVEVTablePages& pages, uint32_t randomSearchRetryCount);

  int32_t ItemsPerPage() const { return FPFSItemsPerPage; }
  int32_t PageCount() const { return FPageCount; }
  int32_t MapPageCount() const { return static_cast<int32_t>(FItems.size()); }
  const std::vector<TVEVTablePFSPageMapItem>& Items() const { return FItems; }

  // A new data page of `kind` taken for update; its value stays FFFF until the caller sets it.
  TVEVPageGuard AddPage(int32_t sessionID, TVEVTablePageType kind);
  // Before a chain of `count` pages is added page by page: their numbers are taken from the
  // allocation maps in one operation (at most a few thousand at a time).
  void ReservePages(int32_t sessionID, TVEVTablePageType kind, int64_t count);
  // The page is no longer a data page of the table (value FFFF).
  void RemovePage(int32_t sessionID, int32_t pageNo, TVEVTablePageType kind);
  // A page of `kind` with room, taken for update: for row start pages a value below `size`
  // (records per page), for value pages a value of at least `size` (bytes needed); `value`
  // receives its value. None found: a new page, value FFFF.
  TVEVPageGuard GetPageForAddingNewData(int32_t sessionID, TVEVTablePageType kind, uint16_t& value,
                                        int32_t size);
  // Value and kind of a page (PageMapPageInvalid beyond the map).
  void GetPageTypeAndRecordCount(int32_t sessionID, int32_t pageNo, uint16_t& value,
                                 TVEVTablePageType& kind);
  uint16_t GetPageValue(int32_t sessionID, int32_t pageNo);
  // Stores a value (and kind); for a row start page the entry's row sum follows the change.
  void SetPageValue(int32_t sessionID, int32_t pageNo, uint16_t value, TVEVTablePageType kind);

  // Row start pages in page order; -1 when there is none.
  int32_t GetFirstRowBeginPageNo(int32_t sessionID);
  int32_t GetLastRowBeginPageNo(int32_t sessionID);
  int32_t GetNextRowBeginPageNo(int32_t sessionID, int32_t pageNo);
  int32_t GetPriorRowBeginPageNo(int32_t sessionID, int32_t pageNo);

  // Rows on the row start pages before pageNo.
  int64_t GetRecNoByRecordID(int32_t sessionID, int32_t pageNo);
  // The row start page holding the row of 0-based index `recordIndex` and the ordinal of the
  // row on it; page -1 beyond the table.
  int32_t GetRecordIDByRecNo(int32_t sessionID, int64_t recordIndex, int64_t& ordinal);
  int64_t GetRecordCount() const;

  // Releases every data page and map page of the table; both counts become 0.
  void Empty(int32_t sessionID);

  // The header (see the file comment); loading checks counts and page numbers against the file.
  void LoadFromStream(TVEVMetaReader& reader);
  void SaveToStream(TVEVMetaWriter& writer) const;

  // Every data page with its value and kind, in page order (checks and tests).
  struct TPageEntry {
    int32_t PageNo;
    uint16_t Value;
    TVEVTablePageType Kind;
  };
  std::vector<TPageEntry> AllDataPages(int32_t sessionID);

 private:
  TVEVPageGuard GetMapPage(int32_t sessionID, size_t entry, TVEVPageAccess access);
  // Entry and item of a page number; PageMapPageInvalid beyond the map.
  void Locate(int32_t pageNo, size_t& entry, int32_t& item) const;
  static uint16_t ValueAt(const uint8_t* data, int32_t item);
  TVEVTablePageType KindAt(const uint8_t* data, int32_t item) const;
  void SetKindAt(uint8_t* data, int32_t item, TVEVTablePageType kind) const;
  // Items of entry `entry` that cover pages below the page count.
  int32_t UsedItems(size_t entry) const;
  void AddMapPages(int32_t sessionID, int32_t count);
  TVEVPageGuard FindPageWithRoom(int32_t sessionID, size_t entry, TVEVTablePageType kind,
                                 int32_t size, uint16_t& value);
  // Scans the items of an entry from `from` in `step` direction for a row start page.
  int32_t ScanRowStart(int32_t sessionID, size_t entry, int32_t from, int step);
  [[noreturn]] void Damaged(int32_t pageNo, const char* what) const;

  TVEVTablePages& LPages;
  int32_t FPFSItemsPerPage;
  int32_t FPageTypeOffset;
  uint32_t FRandomSearchRetryCount;
  int32_t FPageCount = 0;
  std::vector<TVEVTablePFSPageMapItem> FItems;
  // Per page kind, the page the last search for room found (-1: none); only a hint, checked
  // against the map before it is used.
  std::array<int32_t, 4> FLastFound{-1, -1, -1, -1};
  // Per map entry and page kind, a bound on the room its pages have, so that a search for more
  // room than any of them has skips the entry: at most the fewest rows of its row start pages,
  // at least the most free bytes of its value pages (-1: not known, the entry is scanned). Set by
  // a scan that found nothing, kept a bound by SetPageValue, forgotten when the header is loaded.
  static constexpr std::array<int32_t, 4> kUnknownRoom{-1, -1, -1, -1};
  std::vector<std::array<int32_t, 4>> FRoomBounds;
};

}  // namespace vev
