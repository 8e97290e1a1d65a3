/*
 * Keeps a page map of the table: for each page number a 16-bit value and a 2-bit kind, packed into
 * map pages that FItems lists in page order, each with the summed row count of its row start
 * pages. For row start pages the value is the page's row count, so record numbers and pages can be
 * converted using only map pages and those cached sums. For other kinds the value is compared with
 * a requested size as room left. GetPageForAddingNewData tries the page found last, then map
 * entries newest first or at random, skipping entries whose FRoomBounds rule them out, and calls
 * AddPage when nothing fits; AddPage grows FPageCount and adds map pages to cover it. SaveToStream
 * and LoadFromStream carry FPageCount and the map page list; loading checks everything before it
 * replaces any state.
 */
#include "engine/table_page_map.h"

#include <algorithm>
#include <unordered_set>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/types/metadata_stream.h"
#include "platform/os.h"
#include "storage/page.h"

namespace vev {

namespace {

// Any kind other than varchar and BLOB, row start pages included, is accounted as row pages.
TVEVDBStateType StateTypeOf(TVEVTablePageType kind) {
  switch (kind) {
    case tptVarchar:
      return dbstVarchar;
    case tptBLOB:
      return dbstBLOB;
    default:
      return dbstRow;
  }
}

}  // namespace

// Each item takes 18 bits: a 16-bit value in the first part of the page data, then its 2-bit kind,
// four kinds a byte. For example, 4096 data bytes give 1820 items: 3640 bytes of values and 455
// bytes of kinds. The random search retry count is clamped to 1..100.
TVEVTablePageMapsManager::TVEVTablePageMapsManager(TVEVTablePages& pages,
                                                   uint32_t randomSearchRetryCount)
    : LPages(pages),
      FPFSItemsPerPage(static_cast<int32_t>(pages.PageDataSize()) * 8 / 18),
      FPageTypeOffset(2 * FPFSItemsPerPage),
      FRandomSearchRetryCount(std::clamp<uint32_t>(randomSearchRetryCount, 1, 100)) {}

void TVEVTablePageMapsManager::Damaged(int32_t pageNo, const char* what) const {
  throw EVEVException(err::TableDamaged, {LPages.TableNameForMessages(), pageNo, what});
}

uint16_t TVEVTablePageMapsManager::ValueAt(const uint8_t* data, int32_t item) {
  return GetLE16(data + 2 * item);
}

TVEVTablePageType TVEVTablePageMapsManager::KindAt(const uint8_t* data, int32_t item) const {
  // Item 6 reads the second kind byte at shift 4.
  const uint8_t byte = data[FPageTypeOffset + item / 4];
  return static_cast<TVEVTablePageType>((byte >> (2 * (item % 4))) & 3);
}

void TVEVTablePageMapsManager::SetKindAt(uint8_t* data, int32_t item,
                                         TVEVTablePageType kind) const {
  uint8_t& byte = data[FPageTypeOffset + item / 4];
  const int shift = 2 * (item % 4);
  // Only the item's two bits change; the other three kinds in the byte are kept.
  byte = static_cast<uint8_t>((byte & ~(3 << shift)) | ((kind & 3) << shift));
}

// Only the last entry can be partly used. For example, with 1820 items an entry and FPageCount
// 1821, the last entry uses (1820 % 1820) + 1 = 1 item.
int32_t TVEVTablePageMapsManager::UsedItems(size_t entry) const {
  if (entry + 1 < FItems.size()) return FPFSItemsPerPage;
  return (FPageCount - 1) % FPFSItemsPerPage + 1;
}

// Throws PageMapPageInvalid for page numbers outside 0..FPageCount-1, and also when the entry has
// no map page.
void TVEVTablePageMapsManager::Locate(int32_t pageNo, size_t& entry, int32_t& item) const {
  if (pageNo < 0 || pageNo >= FPageCount) {
    throw EVEVException(err::PageMapPageInvalid, {pageNo, FPageCount});
  }
  entry = static_cast<size_t>(pageNo / FPFSItemsPerPage);
  item = pageNo % FPFSItemsPerPage;
  if (entry >= FItems.size()) throw EVEVException(err::PageMapPageInvalid, {pageNo, FPageCount});
}

// Every read of a map page checks that its header marks it as a page map page of this table, so a
// wrong page number in FItems is reported as damage.
TVEVPageGuard TVEVTablePageMapsManager::GetMapPage(int32_t sessionID, size_t entry,
                                                   TVEVPageAccess access) {
  const int32_t pageNo = FItems[entry].PageNo;
  TVEVPageGuard page = LPages.GetTablePage(sessionID, pageNo, access, dbstTablePFS);
  const uint8_t* header = page.PageBuffer();
  if (TVEVDiskPageHeader::GetPageType(header) != kPageTypeTablePageMap ||
      TVEVDiskPageHeader::GetObjectID(header) != LPages.TableID()) {
    Damaged(pageNo, "not a page map page of the table");
  }
  return page;
}

// New map pages are checked against the map pages already listed; a duplicate throws
// PageMapAddMapPageFailed before that page is initialized or appended.
void TVEVTablePageMapsManager::AddMapPages(int32_t sessionID, int32_t count) {
  if (count <= 0) return;
  TVEVPageArray pages;
  if (count == 1) {
    TVEVPageGuard page = LPages.AddTablePage(sessionID, dbstTablePFS);
    pages.Insert(page.PageNo());
  } else {
    LPages.AddTablePages(sessionID, pages, count, dbstTablePFS);
  }
  for (int32_t i = 0; i < pages.ItemCount(); ++i) {
    const int32_t pageNo = pages.Item(i);
    for (const auto& item : FItems) {
      if (item.PageNo == pageNo) {
        throw EVEVException(err::PageMapAddMapPageFailed,
                            {FPageCount, static_cast<int64_t>(FItems.size()), item.PageNo, pageNo});
      }
    }
    TVEVPageGuard page =
        LPages.GetTablePage(sessionID, pageNo, TVEVPageAccess::Update, dbstTablePFS);
    uint8_t* header = page.PageBuffer();
    TVEVDiskPageHeader::PutNextPageNo(header, kNoPage);
    TVEVDiskPageHeader::PutObjectID(header, LPages.TableID());
    TVEVDiskPageHeader::PutPageType(header, kPageTypeTablePageMap);
    uint8_t* data = page.PageData();
    // The whole data area is zeroed, so every kind starts at zero. Then the value area is filled
    // with 0xFF bytes.
    std::fill(data, data + LPages.PageDataSize(), uint8_t{0});
    std::fill(data, data + 2 * FPFSItemsPerPage, uint8_t{0xFF});
    FItems.push_back({pageNo, 0});
  }
}

void TVEVTablePageMapsManager::ReservePages(int32_t sessionID, TVEVTablePageType kind,
                                            int64_t count) {
  // A single page is not reserved, and at most 4096 pages are reserved at a time.
  if (count > 1) {
    LPages.ReserveTablePages(sessionID, static_cast<int32_t>(std::min<int64_t>(count, 4096)),
                             StateTypeOf(kind));
  }
}

TVEVPageGuard TVEVTablePageMapsManager::AddPage(int32_t sessionID, TVEVTablePageType kind) {
  TVEVPageGuard page = LPages.AddTablePage(sessionID, StateTypeOf(kind));
  const int32_t pageNo = page.PageNo();
  // A page past the end raises FPageCount to pageNo + 1 and adds map pages up to ceil(FPageCount /
  // items per map page). For example, with 1820 items an entry, page 1820 needs 2 map pages. If
  // adding them throws, FPageCount is restored, so Locate keeps rejecting the page.
  if (pageNo >= FPageCount) {
    const int32_t oldCount = FPageCount;
    FPageCount = pageNo + 1;
    const int64_t needed =
        (static_cast<int64_t>(FPageCount) + FPFSItemsPerPage - 1) / FPFSItemsPerPage;
    try {
      AddMapPages(sessionID, static_cast<int32_t>(needed - static_cast<int64_t>(FItems.size())));
    } catch (...) {
      FPageCount = oldCount;
      throw;
    }
  }
  size_t entry = 0;
  int32_t item = 0;
  Locate(pageNo, entry, item);
  TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Update);
  SetKindAt(map.PageData(), item, kind);
  // The new page starts with the no-page value. GetPageForAddingNewData also reports that value
  // for it.
  PutLE16(map.PageData() + 2 * item, kPageMapNoPage);
  return page;
}

void TVEVTablePageMapsManager::SetPageValue(int32_t sessionID, int32_t pageNo, uint16_t value,
                                            TVEVTablePageType kind) {
  size_t entry = 0;
  int32_t item = 0;
  Locate(pageNo, entry, item);
  TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Update);
  uint8_t* data = map.PageData();
  const uint16_t old = ValueAt(data, item);
  const bool oldRow = old != kPageMapNoPage && KindAt(data, item) == tptRowStart;
  const bool newRow = value != kPageMapNoPage && kind == tptRowStart;
  // Only row start items with a value count toward the entry's rows. The old value is subtracted
  // if it counted, and the new one is added if it counts. A sum below zero or above INT32_MAX is
  // reported as damage before anything is written.
  int64_t sum = FItems[entry].PageRecordCount;
  if (oldRow) sum -= old;
  if (newRow) sum += value;
  if (sum < 0 || sum > INT32_MAX) Damaged(FItems[entry].PageNo, "row count out of range");
  PutLE16(data + 2 * item, value);
  SetKindAt(data, item, kind);
  FItems[entry].PageRecordCount = static_cast<int32_t>(sum);
  // The cached bound only moves toward having room: the minimum row count for row start pages, the
  // maximum room for other kinds. A page that loses room leaves the bound unchanged. The bound can
  // then promise room that is gone, which costs one scan but never skips an entry that has room. A
  // negative bound means the entry has not been scanned, and it stays that way.
  if (value != kPageMapNoPage && entry < FRoomBounds.size()) {
    int32_t& bound = FRoomBounds[entry][kind & 3];
    if (bound >= 0)
      bound =
          kind == tptRowStart ? std::min<int32_t>(bound, value) : std::max<int32_t>(bound, value);
  }
}

// Removing writes the no-page value under the given kind, which also takes the page's rows out of
// its entry's count.
void TVEVTablePageMapsManager::RemovePage(int32_t sessionID, int32_t pageNo,
                                          TVEVTablePageType kind) {
  SetPageValue(sessionID, pageNo, kPageMapNoPage, kind);
}

void TVEVTablePageMapsManager::GetPageTypeAndRecordCount(int32_t sessionID, int32_t pageNo,
                                                         uint16_t& value, TVEVTablePageType& kind) {
  size_t entry = 0;
  int32_t item = 0;
  Locate(pageNo, entry, item);
  TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
  value = ValueAt(map.PageData(), item);
  kind = KindAt(map.PageData(), item);
}

uint16_t TVEVTablePageMapsManager::GetPageValue(int32_t sessionID, int32_t pageNo) {
  uint16_t value = 0;
  TVEVTablePageType kind = tptRowStart;
  GetPageTypeAndRecordCount(sessionID, pageNo, value, kind);
  return value;
}

// A page fits when it holds fewer rows than `size` (row start pages) or has at least `size` room
// (other kinds). The first fitting item wins. If nothing fits, the fewest rows or the most room
// seen becomes the entry's bound, so later requests that cannot fit skip this map page without
// reading it. An entry with no page of the kind stores INT32_MAX or 0, and both rule it out.
TVEVPageGuard TVEVTablePageMapsManager::FindPageWithRoom(int32_t sessionID, size_t entry,
                                                         TVEVTablePageType kind, int32_t size,
                                                         uint16_t& value) {
  const bool rows = kind == tptRowStart;
  // Bounds are added lazily for entries created since the last resize, starting as unknown.
  if (FRoomBounds.size() < FItems.size()) FRoomBounds.resize(FItems.size(), kUnknownRoom);
  int32_t& bound = FRoomBounds[entry][kind & 3];
  if (bound >= 0 && (rows ? bound >= size : bound < size)) return {};
  int32_t found = -1;
  // Fewest rows (row start pages) or most free bytes (value pages) of the entry's pages of the
  // kind, once the whole entry has been looked at.
  int32_t extreme = rows ? INT32_MAX : 0;
  {
    TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
    const uint8_t* data = map.PageData();
    const int32_t used = UsedItems(entry);
    for (int32_t item = 0; item < used; ++item) {
      const uint16_t v = ValueAt(data, item);
      if (v == kPageMapNoPage || KindAt(data, item) != kind) continue;
      if (rows ? v < size : v >= size) {
        found = item;
        value = v;
        break;
      }
      extreme = rows ? std::min<int32_t>(extreme, v) : std::max<int32_t>(extreme, v);
    }
  }
  if (found < 0) {
    bound = extreme;
    return {};
  }
  const int32_t pageNo = static_cast<int32_t>(entry) * FPFSItemsPerPage + found;
  return LPages.GetTablePage(sessionID, pageNo, TVEVPageAccess::Update, StateTypeOf(kind));
}

TVEVPageGuard TVEVTablePageMapsManager::GetPageForAddingNewData(int32_t sessionID,
                                                                TVEVTablePageType kind,
                                                                uint16_t& value, int32_t size) {
  const size_t n = FItems.size();
  // The page found last time for this kind usually still has room: asked first, it spares the
  // scan of a whole map page for most new rows and items.
  const int32_t hint = FLastFound[kind & 3];
  // The hint is trusted only after its item is read again, since the page may have been filled,
  // removed or given another kind since.
  if (hint >= 0 && hint < FPageCount) {
    size_t entry = 0;
    int32_t item = 0;
    Locate(hint, entry, item);
    uint16_t v = 0;
    TVEVTablePageType k = tptRowStart;
    {
      TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
      v = ValueAt(map.PageData(), item);
      k = KindAt(map.PageData(), item);
    }
    if (v != kPageMapNoPage && k == kind && (kind == tptRowStart ? v < size : v >= size)) {
      value = v;
      return LPages.GetTablePage(sessionID, hint, TVEVPageAccess::Update, StateTypeOf(kind));
    }
  }
  if (n > 0) {
    // When the retry count covers every entry, entries are tried from newest to oldest, and each
    // is tried once. For example, with 3 entries and 8 retries, entries 2, 1 and 0 are tried. With
    // 500 entries and 8 retries, entry 499 comes first and then up to 7 random picks. A repeated
    // pick still uses up an attempt.
    const bool sequential = FRandomSearchRetryCount >= n;
    std::unordered_set<size_t> examined;
    for (uint32_t attempt = 0; attempt < FRandomSearchRetryCount; ++attempt) {
      size_t entry = 0;
      if (attempt == 0) {
        entry = n - 1;
      } else if (sequential) {
        if (attempt >= n) break;
        entry = n - 1 - attempt;
      } else {
        entry = RandomBelow(0x7FFFFFFF) % n;
        if (examined.contains(entry)) continue;
      }
      examined.insert(entry);
      if (TVEVPageGuard page = FindPageWithRoom(sessionID, entry, kind, size, value)) {
        FLastFound[kind & 3] = page.PageNo();
        return page;
      }
    }
  }
  // Nothing fits, so a fresh page is added and becomes the hint.
  value = kPageMapNoPage;
  TVEVPageGuard page = AddPage(sessionID, kind);
  FLastFound[kind & 3] = page.PageNo();
  return page;
}

int32_t TVEVTablePageMapsManager::ScanRowStart(int32_t sessionID, size_t entry, int32_t from,
                                               int step) {
  // An entry whose row count is zero is passed over without reading its map page. Going backwards,
  // `from` is clamped to the entry's last used item.
  if (FItems[entry].PageRecordCount == 0) return -1;
  const int32_t used = UsedItems(entry);
  TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
  const uint8_t* data = map.PageData();
  const int32_t start = step > 0 ? from : std::min(from, used - 1);
  for (int32_t item = start; item >= 0 && item < used; item += step) {
    if (ValueAt(data, item) != kPageMapNoPage && KindAt(data, item) == tptRowStart) {
      return static_cast<int32_t>(entry) * FPFSItemsPerPage + item;
    }
  }
  return -1;
}

int32_t TVEVTablePageMapsManager::GetFirstRowBeginPageNo(int32_t sessionID) {
  for (size_t entry = 0; entry < FItems.size(); ++entry) {
    const int32_t pageNo = ScanRowStart(sessionID, entry, 0, 1);
    if (pageNo >= 0) return pageNo;
  }
  return -1;
}

int32_t TVEVTablePageMapsManager::GetLastRowBeginPageNo(int32_t sessionID) {
  for (size_t entry = FItems.size(); entry-- > 0;) {
    const int32_t pageNo = ScanRowStart(sessionID, entry, FPFSItemsPerPage - 1, -1);
    if (pageNo >= 0) return pageNo;
  }
  return -1;
}

int32_t TVEVTablePageMapsManager::GetNextRowBeginPageNo(int32_t sessionID, int32_t pageNo) {
  if (pageNo < 0 || pageNo >= FPageCount) return -1;
  size_t entry = static_cast<size_t>(pageNo / FPFSItemsPerPage);
  // Scanning starts just after the page. At the end of an entry it moves to item 0 of the next
  // entry.
  int32_t from = pageNo % FPFSItemsPerPage + 1;
  for (; entry < FItems.size(); ++entry, from = 0) {
    if (from >= FPFSItemsPerPage) continue;
    const int32_t found = ScanRowStart(sessionID, entry, from, 1);
    if (found >= 0) return found;
  }
  return -1;
}

int32_t TVEVTablePageMapsManager::GetPriorRowBeginPageNo(int32_t sessionID, int32_t pageNo) {
  if (pageNo <= 0) return -1;
  // A page number past the end is clamped to the page count. If that falls in an entry without a
  // map page, the search starts at the last item of the last entry.
  if (pageNo > FPageCount) pageNo = FPageCount;
  size_t entry = static_cast<size_t>(pageNo / FPFSItemsPerPage);
  int32_t from = pageNo % FPFSItemsPerPage - 1;
  if (entry >= FItems.size()) {
    entry = FItems.size() - 1;
    from = FPFSItemsPerPage - 1;
  }
  for (;; from = FPFSItemsPerPage - 1) {
    if (from >= 0) {
      const int32_t found = ScanRowStart(sessionID, entry, from, -1);
      if (found >= 0) return found;
    }
    if (entry == 0) return -1;
    --entry;
  }
}

// Returns the zero-based number of the first row on the page: the rows of all earlier entries plus
// the rows of the row start pages before it in its entry.
int64_t TVEVTablePageMapsManager::GetRecNoByRecordID(int32_t sessionID, int32_t pageNo) {
  size_t entry = 0;
  int32_t item = 0;
  Locate(pageNo, entry, item);
  int64_t before = 0;
  for (size_t i = 0; i < entry; ++i) before += FItems[i].PageRecordCount;
  if (FItems[entry].PageRecordCount == 0) return before;
  TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
  const uint8_t* data = map.PageData();
  for (int32_t i = 0; i < item; ++i) {
    const uint16_t v = ValueAt(data, i);
    if (v != kPageMapNoPage && KindAt(data, i) == tptRowStart) before += v;
  }
  return before;
}

// Entries are skipped by their cached counts, and only the entry holding the row is read. For
// example, with entry counts 10 and 5 and row start values 3 and 2 in the second entry, index 12
// skips the first entry (sum 10) and stops at the value 3 (10 + 3 > 12), with ordinal 2. Indexes
// past the last row return -1.
int32_t TVEVTablePageMapsManager::GetRecordIDByRecNo(int32_t sessionID, int64_t recordIndex,
                                                     int64_t& ordinal) {
  ordinal = 0;
  if (recordIndex < 0) return -1;
  int64_t sum = 0;
  for (size_t entry = 0; entry < FItems.size(); ++entry) {
    const int64_t count = FItems[entry].PageRecordCount;
    if (sum + count <= recordIndex) {
      sum += count;
      continue;
    }
    TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
    const uint8_t* data = map.PageData();
    const int32_t used = UsedItems(entry);
    for (int32_t item = 0; item < used; ++item) {
      const uint16_t v = ValueAt(data, item);
      if (v == kPageMapNoPage || KindAt(data, item) != tptRowStart) continue;
      if (sum + v > recordIndex) {
        ordinal = recordIndex - sum;
        return static_cast<int32_t>(entry) * FPFSItemsPerPage + item;
      }
      sum += v;
    }
    // The entry's cached count promised the row, but its pages do not hold it.
    Damaged(FItems[entry].PageNo, "row count of the entry exceeds its pages");
  }
  return -1;
}

// Comes from the cached counts alone; no page is read.
int64_t TVEVTablePageMapsManager::GetRecordCount() const {
  int64_t total = 0;
  for (const auto& item : FItems) total += item.PageRecordCount;
  return total;
}

std::vector<TVEVTablePageMapsManager::TPageEntry> TVEVTablePageMapsManager::AllDataPages(
    int32_t sessionID) {
  std::vector<TPageEntry> result;
  for (size_t entry = 0; entry < FItems.size(); ++entry) {
    TVEVPageGuard map = GetMapPage(sessionID, entry, TVEVPageAccess::Read);
    const uint8_t* data = map.PageData();
    const int32_t used = UsedItems(entry);
    for (int32_t item = 0; item < used; ++item) {
      const uint16_t v = ValueAt(data, item);
      if (v == kPageMapNoPage) continue;
      result.push_back(
          {static_cast<int32_t>(entry) * FPFSItemsPerPage + item, v, KindAt(data, item)});
    }
  }
  return result;
}

// Data pages of every kind and the map pages themselves go in a single removal. Afterwards the
// hints and bounds are reset, since they name pages that are gone.
void TVEVTablePageMapsManager::Empty(int32_t sessionID) {
  TVEVPageArray doomed;
  for (const auto& page : AllDataPages(sessionID)) doomed.Insert(page.PageNo);
  for (const auto& item : FItems) doomed.Insert(item.PageNo);
  if (doomed.ItemCount() > 0) LPages.RemoveTablePages(sessionID, doomed, dbstRow);
  FItems.clear();
  FPageCount = 0;
  FLastFound.fill(-1);
  FRoomBounds.clear();
}

void TVEVTablePageMapsManager::LoadFromStream(TVEVMetaReader& reader) {
  const int32_t pageCount = reader.ReadInt32(err::PageMapHeaderReadFailed);
  const int32_t mapPages = reader.ReadInt32(err::PageMapCountReadFailed);
  // The page count may lie past the end of the file (its last pages were released and the
  // file's free tail trimmed); the map pages themselves must be pages of the file.
  const int32_t databasePages = LPages.DatabasePageCount();
  if (pageCount < 0) Damaged(-1, "negative page count of the page map");
  const int64_t needed =
      (static_cast<int64_t>(pageCount) + FPFSItemsPerPage - 1) / FPFSItemsPerPage;
  // The number of map pages must be exactly ceil(pageCount / items per map page), the same count
  // that AddPage keeps.
  if (mapPages != needed) Damaged(-1, "page map page count does not match the page count");
  std::vector<TVEVTablePFSPageMapItem> items;
  items.reserve(static_cast<size_t>(mapPages));
  std::unordered_set<int32_t> seen;
  for (int32_t i = 0; i < mapPages; ++i) {
    TVEVTablePFSPageMapItem item;
    item.PageNo = reader.ReadInt32(err::PageMapItemReadFailed);
    item.PageRecordCount = reader.ReadInt32(err::PageMapItemReadFailed);
    // Map pages must be numbered from 3 up to below the file's page count, and no map page may be
    // listed twice.
    if (item.PageNo < 3 || item.PageNo >= databasePages || !seen.insert(item.PageNo).second) {
      Damaged(item.PageNo, "page map page outside the file or listed twice");
    }
    if (item.PageRecordCount < 0) Damaged(item.PageNo, "negative row count");
    items.push_back(item);
  }
  // State is replaced only after every item has passed its checks, so a damaged stream leaves the
  // previous map as it was. Hints and bounds are cleared because they describe the old map.
  FPageCount = pageCount;
  FItems = std::move(items);
  FLastFound.fill(-1);
  FRoomBounds.clear();
}

// Writes in the order that LoadFromStream reads: page count, map page count, then page number and
// row count for each map page.
void TVEVTablePageMapsManager::SaveToStream(TVEVMetaWriter& writer) const {
  writer.WriteInt32(FPageCount, err::PageMapHeaderWriteFailed);
  writer.WriteInt32(static_cast<int32_t>(FItems.size()), err::PageMapCountWriteFailed);
  for (const auto& item : FItems) {
    writer.WriteInt32(item.PageNo, err::PageMapItemWriteFailed);
    writer.WriteInt32(item.PageRecordCount, err::PageMapItemWriteFailed);
  }
}

}  // namespace vev
