/*
 * Checks and rebuilds the free-space maps of a disk database. CollectReachablePages walks the
 * system directory, the table list and each table's files into a TVEVReachablePages, which records
 * the owner of every page and each contradiction it meets. TVEVStoredMaps reads the PFS, GAM and
 * SGAM pages as stored, and Verify reports where they disagree with each other and with the
 * header. RepairAllocationMaps takes a complete walk and the stored maps, recomputes every map
 * page and the header from the reachable pages, cuts the free tail and writes the changed pages as
 * one change of the cache.
 */
#include "storage/allocation_repair.h"

#include <algorithm>
#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/scope_exit.h"
#include "engine/types/metadata_stream.h"
#include "platform/text.h"
#include "storage/cache.h"
#include "storage/disk_database_data.h"
#include "storage/disk_page_manager.h"
#include "storage/free_space_manager.h"
#include "storage/page.h"

namespace vev {

namespace {

// Bits run from the least significant bit of each byte: bit 10 is bit 2 of byte 1.
bool TestBit(const uint8_t* data, int64_t bit) { return (data[bit >> 3] >> (bit & 7)) & 1; }
void SetBit(uint8_t* data, int64_t bit) { data[bit >> 3] |= uint8_t(1u << (bit & 7)); }

// Contradictions of one kind beyond this many are counted, not listed: a map page full of
// garbage would otherwise print thousands of lines that say the same.
constexpr size_t kLinesPerKind = 8;

// Collects finding lines, listing at most kLinesPerKind of each kind while keeping a count and the
// first text per kind.
class TFindings {
 public:
  void Add(int kind, const std::string& text) {
    auto& [count, first] = FKinds[kind];
    if (count++ == 0) first = text;
    if (count <= kLinesPerKind) FLines.push_back(text);
  }
  std::vector<std::string> Take() {
    // Each kind that overflowed adds one summary line: 20 findings of one kind give 8 lines plus
    // "12 more contradictions like: " followed by the first one. The lines are then moved out.
    for (const auto& [kind, seen] : FKinds)
      if (seen.first > kLinesPerKind)
        FLines.push_back(
            Format("%d more contradictions like: %s", {seen.first - kLinesPerKind, seen.second}));
    return std::move(FLines);
  }

 private:
  std::map<int, std::pair<size_t, std::string>> FKinds;
  std::vector<std::string> FLines;
};

// The names and items of a stored table list, read as the list reads them (storage/table_list.h)
// but without its checks of the items against the rest of the file. Raises when they cannot be
// read.
void ReadStoredTables(const std::vector<uint8_t>& data, std::vector<std::u16string>& names,
                      std::vector<TVEVTableListItem>& items) {
  // An empty list reads as no tables.
  if (data.empty()) return;
  TVEVMetaReader reader(data);
  TVEVObjectNameArray nameArray, commentArray;
  nameArray.LoadFromStream(reader, err::NameListSizeReadFailed, err::NameListBodyReadFailed);
  commentArray.LoadFromStream(reader, err::NameListSizeReadFailed, err::NameListBodyReadFailed);
  names = nameArray.Names();
  // One fixed-size item follows the two name arrays for each name, so names and items end up the
  // same length.
  for (size_t i = 0; i < names.size(); ++i) {
    std::span<const uint8_t> bytes =
        reader.Take(TVEVTableListItem::kStoredSize, err::TablesListItemReadFailed);
    items.push_back(TVEVTableListItem::Load(bytes.data()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reachable pages

void TVEVReachablePages::Add(int32_t pageNo, const std::string& owner) {
  // Pages outside [0, FTotal) and pages claimed twice become problems instead of entries; on a
  // clash the first owner stays recorded.
  if (pageNo < 0 || pageNo >= FTotal) {
    Problem(Format("page %d of %s lies outside the file (%d pages)", {pageNo, owner, FTotal}));
    return;
  }
  auto [it, added] = FOwners.emplace(pageNo, owner);
  if (!added) Problem(Format("page %d is used by %s and by %s", {pageNo, it->second, owner}));
}

void TVEVReachablePages::Add(const std::vector<int32_t>& pages, const std::string& owner) {
  for (int32_t pageNo : pages) Add(pageNo, owner);
}

void TVEVReachablePages::AddFile(TVEVDiskPageManager& pageManager, int32_t firstPageNo,
                                 const TVEVInternalFileKind& kind, const std::string& owner) {
  // A file that does not exist has no pages to add. One that cannot be opened or read becomes a
  // single problem and adds no pages, which marks the walk incomplete.
  if (firstPageNo == kNoPage) return;
  TVEVInternalDBFile file(&pageManager, nullptr, kind);
  try {
    file.OpenFile(firstPageNo);
    file.ReadFile(-1, dbstData, 0);
  } catch (const EVEVException& e) {
    Problem(owner + ": " + e.Message());
    return;
  }
  Add(file.Pages(), owner);
}

void CollectTablePages(TVEVDiskPageManager& pageManager, const TVEVTableListItem& item,
                       const std::string& tableName, TVEVReachablePages& pages,
                       const TVEVTableDataWalker& tableData) {
  // Each table owns three internal files tagged with its TableID; a file's pages are added only
  // once its whole chain reads, and the walker, when given, adds the pages of the table's data.
  pages.AddFile(pageManager, item.MetaDataFilePageNo,
                {.PageTypeID = kPageTypeTableMetaData, .ObjectID = item.TableID},
                "metadata of " + tableName);
  pages.AddFile(pageManager, item.MostUpdatedDataFilePageNo,
                {.PageTypeID = kPageTypeTableMostUpdatedData, .ObjectID = item.TableID},
                "most-updated data of " + tableName);
  pages.AddFile(pageManager, item.LockFilePageNo,
                {.PageTypeID = kPageTypeTableLockFile, .ObjectID = item.TableID},
                "lock file of " + tableName);
  if (tableData) tableData(pageManager, item, tableName, pages);
}

void CollectReachablePages(TVEVDiskDatabaseStorage& database, TVEVReachablePages& pages,
                           const TVEVTableDataWalker& tableData) {
  TVEVDiskPageManager* pageManager = database.PageManager();
  if (!pageManager) throw EVEVException(err::CatalogueClosed);
  TVEVDiskPageManager& pm = *pageManager;
  TVEVDatabaseFreeSpaceManager& maps = pm.FreeSpaceManager();
  const int64_t total = pages.TotalPageCount();
  // PFS pages sit at every multiple of PagePerPFSPage, and each interval of PagePerExt pages has
  // its GAM page at offset 1 and its SGAM page at offset 2; all of them belong to the allocation
  // map.
  for (int64_t pfs = 0; pfs < total; pfs += maps.PagePerPFSPage())
    pages.Add(static_cast<int32_t>(pfs), "allocation map");
  for (int64_t base = 0; base < total; base += maps.PagePerExt()) {
    // Page 1 of an interval is also a PFS page only when a PFS page holds a single bit, which no
    // page size allows.
    for (int64_t p = base + 1; p <= base + 2 && p < total; ++p)
      pages.Add(static_cast<int32_t>(p), "allocation map");
  }

  pages.Add(database.SystemDirectory()->File().Pages(), "system directory");
  // The table list is read under a shared lock; without it the walk ends with a problem, and
  // RepairAllocationMaps then refuses to act on it.
  TVEVReservedLock tablesList = database.InternalLockTableList(TVEVLockMode::Shared);
  if (!tablesList) {
    pages.Problem("the table list is locked by another user of the file");
    return;
  }
  TVEVTableListFile& list = *database.TableListFile();
  std::vector<std::u16string> names;
  std::vector<TVEVTableListItem> items;
  std::vector<int32_t> statePages;
  try {
    list.Load();
    names = list.Names();
    items = list.Items();
    statePages = list.StatePages();
  } catch (const EVEVException& e) {
    // When the list's own checks fail, its raw data may still parse: the names and items are then
    // kept and the failure is only a note, so the walk stays complete.
    bool readable = list.File().FileRead();
    if (readable) {
      try {
        ReadStoredTables(list.File().Data(), names, items);
      } catch (const EVEVException&) {
        readable = false;
      }
    }
    if (!readable) {
      pages.Problem("table list: " + e.Message());
      names.clear();
      items.clear();
    } else {
      pages.Note("table list: " + e.Message());
      // The state pages are rebuilt from the items, each page once, since several tables may name
      // the same page and adding it twice would report it as claimed twice.
      for (const TVEVTableListItem& item : items) {
        const int32_t pageNo = item.TableStateAddress.PageNo;
        if (std::find(statePages.begin(), statePages.end(), pageNo) == statePages.end())
          statePages.push_back(pageNo);
      }
    }
  }
  // The engine follows the first entry of each type. A second one is damage the walk cannot
  // settle: the entry the damage hit may be either, and the pages of the other would be freed.
  std::map<uint8_t, int32_t> firstOfType;
  for (const TVEVSystemDirectoryListItem& item : database.SystemDirectory()->Items()) {
    auto [seen, first] = firstOfType.emplace(item.FileID, item.FirstPageNo);
    if (!first) {
      pages.Problem(Format("the system directory names files of type %d at pages %d and %d",
                           {int(item.FileID), seen->second, item.FirstPageNo}));
      continue;
    }
    switch (item.FileID) {
      // The pages of the table list and of the active-sessions file come from the objects the
      // database already holds, not from item.FirstPageNo; only the stored-function file is read
      // from the page its entry names.
      case dbftTablesList:
        pages.Add(list.File().Pages(), "table list");
        break;
      case dbftActiveSessionsList:
        pages.Add(database.ActiveSessionsFile()->Pages(), "active-sessions file");
        break;
      case dbftStoredFunctionManager:
        pages.AddFile(pm, item.FirstPageNo, {.PageTypeID = kPageTypeStoredFunctions},
                      "stored-function file");
        break;
      default:
        pages.Problem(Format("the system directory names a file of unknown type %d at page %d",
                             {int(item.FileID), item.FirstPageNo}));
    }
  }
  pages.Add(statePages, "table states");
  for (size_t i = 0; i < items.size(); ++i)
    CollectTablePages(pm, items[i], "table " + Utf16ToUtf8(names[i]), pages, tableData);
}

// ---------------------------------------------------------------------------------------------
// Stored maps

TVEVStoredMaps::TVEVStoredMaps(TVEVDiskPageManager& pageManager)
    : FHeader(pageManager.FSMHeader()),
      FPagePerPFSPage(int32_t{pageManager.PageDataSize()} * 8),
      FPagePerExt(FPagePerPFSPage * pageManager.DBHeader().ExtentPageCount),
      FExtentPageCount(pageManager.DBHeader().ExtentPageCount) {
  // Reads every PFS, GAM and SGAM page below TotalPageCount in full, header included and in plain
  // form, keyed by page number. With a 4000-byte data area and 8-page extents, one PFS page covers
  // 32000 pages and one GAM or SGAM page covers 256000.
  const int64_t total = FHeader.TotalPageCount;
  auto read = [&](int64_t pageNo) {
    std::vector<uint8_t> bytes(pageManager.PageSize());
    pageManager.ReadPagePart(bytes, static_cast<int32_t>(pageNo), 0, TVEVPageCipher::Plain);
    FPages.emplace(static_cast<int32_t>(pageNo), std::move(bytes));
  };
  for (int64_t base = 0; base < total; base += FPagePerExt) {
    for (int64_t p = base + 1; p <= base + 2 && p < total; ++p) read(p);
    for (int64_t pfs = base; pfs < std::min(total, base + FPagePerExt); pfs += FPagePerPFSPage)
      read(pfs);
  }
}

bool TVEVStoredMaps::IsMapPage(int32_t pageNo) const {
  if (pageNo < 0) return false;
  // Offset 0 of each interval is already a PFS page, so the interval test needs only offsets 1 and
  // 2.
  const int32_t inInterval = pageNo % FPagePerExt;
  return pageNo % FPagePerPFSPage == 0 || inInterval == 1 || inInterval == 2;
}

bool TVEVStoredMaps::InUse(int32_t pageNo) const {
  // A page's bit lives on the PFS page at the multiple of PagePerPFSPage at or below it; a PFS
  // page that was not read, such as one past the end, reads as free.
  const int32_t bit = pageNo % FPagePerPFSPage;
  auto it = FPages.find(pageNo - bit);
  return it != FPages.end() && TestBit(it->second.data() + kPageHeaderSize, bit);
}

bool TVEVStoredMaps::ExtentBit(int32_t extent, int32_t mapOffset) const {
  // The extent's first page locates its interval; the map page lies mapOffset past the interval's
  // start and the bit is the extent's index inside the interval. With 8-page extents and
  // 256000-page intervals, extent 40000 starts at page 320000 and is bit 8000 of page 256000 plus
  // mapOffset.
  const int64_t first = int64_t{extent} * FExtentPageCount;
  const int64_t inInterval = first % FPagePerExt;
  auto it = FPages.find(static_cast<int32_t>(first - inInterval + mapOffset));
  return it != FPages.end() &&
         TestBit(it->second.data() + kPageHeaderSize, inInterval / FExtentPageCount);
}

std::vector<std::string> TVEVStoredMaps::Verify() const {
  enum { kHeader = 1, kMapFree, kGAM, kSGAM, kPastEnd, kGAMPastEnd, kCount };
  TFindings findings;
  const int32_t total = FHeader.TotalPageCount;
  // Pages 0 to 2 never leave the file, so a smaller count ends the check here.
  if (total < 3) {
    findings.Add(kHeader, Format("TotalPageCount = %d is below 3", {total}));
    return findings.Take();
  }
  for (const auto& [pageNo, bytes] : FPages) {
    const uint8_t* page = bytes.data();
    const char* kind = pageNo % FPagePerPFSPage == 0 ? "PFS"
                       : pageNo % FPagePerExt == 1   ? "GAM"
                                                     : "SGAM";
    if (!TVEVDiskPageHeader::HasSignature(page))
      findings.Add(kHeader,
                   Format("allocation page %d (%s) has no page signature", {pageNo, kind}));
    if (TVEVDiskPageHeader::GetPageType(page) != kPageTypeNew)
      findings.Add(kHeader,
                   Format("allocation page %d (%s) has page type %d instead of %d",
                          {pageNo, kind, TVEVDiskPageHeader::GetPageType(page), kPageTypeNew}));
    if (TVEVDiskPageHeader::GetNextPageNo(page) != kNoPage)
      findings.Add(kHeader, Format("allocation page %d (%s) links to page %d",
                                   {pageNo, kind, TVEVDiskPageHeader::GetNextPageNo(page)}));
    if (TVEVDiskPageHeader::GetObjectID(page) != -1)
      findings.Add(kHeader, Format("allocation page %d (%s) belongs to object %d",
                                   {pageNo, kind, TVEVDiskPageHeader::GetObjectID(page)}));
  }

  int32_t freeCount = 0;
  // The count rounds up so that a last extent cut by the end is checked: 20 pages in 8-page
  // extents give 19 / 8 + 1 = 3 extents.
  const int32_t extentCount = (total - 1) / FExtentPageCount + 1;
  for (int32_t extent = 0; extent < extentCount; ++extent) {
    const int32_t first = extent * FExtentPageCount;
    int32_t used = 0, below = 0;
    for (int32_t pageNo = first; pageNo < first + FExtentPageCount && pageNo < total;
         ++pageNo, ++below) {
      const bool set = InUse(pageNo);
      used += set;
      freeCount += !set;
      // Map pages are reachable pages, so any of them marked free is a contradiction.
      if (!set && IsMapPage(pageNo))
        findings.Add(kMapFree, Format("allocation page %d is marked free", {pageNo}));
    }
    const bool gam = GAMBit(extent);
    const bool sgam = SGAMBit(extent);
    if (gam != (used > 0))
      findings.Add(kGAM,
                   Format("GAM bit of the extent of pages %d..%d is %d, %d of its pages in use",
                          {first, first + FExtentPageCount - 1, int(gam), used}));
    // below counts only the extent's pages under TotalPageCount, so a last extent cut by the end
    // is never full and its SGAM bit must be clear.
    const bool full = below == FExtentPageCount && used == FExtentPageCount;
    if (sgam != full)
      findings.Add(kSGAM,
                   Format("SGAM bit of the extent of pages %d..%d is %d, %d of its pages in use",
                          {first, first + FExtentPageCount - 1, int(sgam), used}));
  }

  // Bits of pages and extents past the end, on map pages below it.
  for (const auto& [mapPageNo, bytes] : FPages) {
    const uint8_t* data = bytes.data() + kPageHeaderSize;
    if (mapPageNo % FPagePerPFSPage == 0) {
      // Bits from the later of TotalPageCount and the PFS page itself up to the end of its
      // coverage must all be clear.
      for (int64_t p = std::max<int64_t>(total, mapPageNo);
           p < int64_t{mapPageNo} + FPagePerPFSPage; ++p)
        if (TestBit(data, p - mapPageNo))
          findings.Add(
              kPastEnd,
              Format("page %d past the end (TotalPageCount = %d) is marked in use", {p, total}));
      continue;
    }
    const bool isGAM = mapPageNo % FPagePerExt == 1;
    const int64_t base = mapPageNo - (isGAM ? 1 : 2);
    for (int64_t bit = 0; bit < FPagePerPFSPage; ++bit) {
      const int64_t first = base + bit * FExtentPageCount;
      // Extents that start below TotalPageCount were already checked in the extent loop.
      if (first < total || !TestBit(data, bit)) continue;
      // A PFS page keeps its own bit when the free tail is cut below it, and with it the GAM bit
      // of its extent: that one bit is what the free-space manager leaves, not damage.
      if (isGAM && first % FPagePerPFSPage == 0) continue;
      findings.Add(
          kGAMPastEnd,
          Format("%s bit of the extent of pages %d.. past the end (TotalPageCount = %d) is "
                 "set",
                 {isGAM ? "GAM" : "SGAM", first, total}));
    }
  }

  if (freeCount != FHeader.FreePageCount)
    findings.Add(kCount,
                 Format("FreePageCount = %d, but %d pages below TotalPageCount = %d are free",
                        {FHeader.FreePageCount, freeCount, total}));
  return findings.Take();
}

// ---------------------------------------------------------------------------------------------
// Repair

bool TVEVAllocationRepair::Changed() const {
  // State is not compared: it is raised only after a change has been found.
  return !PagesFreed.empty() || !PagesMarkedInUse.empty() || !BitsPastEndCleared.empty() ||
         GAMBitsFixed != 0 || SGAMBitsFixed != 0 || !MapHeadersRewritten.empty() ||
         Before.TotalPageCount != After.TotalPageCount ||
         Before.FreePageCount != After.FreePageCount;
}

TVEVAllocationRepair RepairAllocationMaps(TVEVDiskPageManager& pageManager,
                                          const TVEVReachablePages& reachable) {
  TVEVDiskPageManager& pm = pageManager;
  // The repair needs the file to itself and writable; the free-space manager's lock is then held
  // exclusively until the report returns.
  if (!pm.Exclusive() || pm.ReadOnly())
    throw EVEVException(err::AllocationRepairNotExclusive, {pm.GetDatabaseFileName()});
  TVEVReservedLock lock =
      pm.LockFreeSpaceManager(TVEVLockMode::Exclusive, err::AllocationRepairLockFailed);
  const TVEVStoredMaps stored(pm);
  TVEVAllocationRepair report;
  report.Before = report.After = stored.Header();
  const int32_t oldTotal = stored.Header().TotalPageCount;
  // A walk with any problem may miss pages, and freeing them would lose data, so it is refused, as
  // is a walk made against a different page count.
  if (!reachable.Problems().empty())
    throw EVEVException(err::AllocationRepairWalkIncomplete,
                        {pm.GetDatabaseFileName(), int64_t(reachable.Problems().size()),
                         reachable.Problems().front()});
  if (reachable.TotalPageCount() != oldTotal)
    throw EVEVException(err::AllocationRepairWalkIncomplete,
                        {pm.GetDatabaseFileName(), 1,
                         Format("the walk covered %d pages, the file has %d",
                                {reachable.TotalPageCount(), oldTotal})});
  if (oldTotal < 3)
    throw EVEVException(err::FreeSpaceMapCorrupted, {0, Format("TotalPageCount = %d", {oldTotal})});

  const int32_t perPFS = stored.PagePerPFSPage();
  const int32_t perExt = stored.PagePerExt();
  const int32_t extentPages = stored.ExtentPageCount();
  // The free tail goes as the free-space manager cuts it after a release: down to the last page
  // in use that is not an allocation page, unless the last page is a PFS page.
  int32_t newTotal = oldTotal;
  // When the last page is not a PFS page, the new end follows the highest reachable page that is
  // not a map page; Owners is ordered, so the reverse scan meets it first. With 100 pages and page
  // 57 the highest such page, the file keeps 58; with none, it keeps 3.
  if ((oldTotal - 1) % perPFS != 0) {
    int32_t lastUsed = 2;  // pages 0 to 2 never leave the file
    for (auto it = reachable.Owners().rbegin(); it != reachable.Owners().rend(); ++it) {
      if (!stored.IsMapPage(it->first)) {
        lastUsed = std::max(lastUsed, it->first);
        break;
      }
    }
    newTotal = lastUsed + 1;
  }
  // Pages at or past the new end count as free, so their bits come out clear.
  auto used = [&](int64_t pageNo) {
    return pageNo < newTotal && reachable.Contains(static_cast<int32_t>(pageNo));
  };

  // The map pages as they should be, and what differs from the stored ones.
  const size_t dataSize = pm.PageDataSize();
  std::map<int32_t, std::vector<uint8_t>> rewritten;
  int32_t freeCount = 0;
  for (int64_t base = 0; base < newTotal; base += perExt) {
    std::vector<int64_t> mapPages;
    // newTotal never exceeds oldTotal, so each map page listed here was read by TVEVStoredMaps.
    for (int64_t pfs = base; pfs < std::min<int64_t>(newTotal, base + perExt); pfs += perPFS)
      mapPages.push_back(pfs);
    for (int64_t p = base + 1; p <= base + 2 && p < newTotal; ++p) mapPages.push_back(p);
    for (int64_t mapPageNo : mapPages) {
      const int32_t m = static_cast<int32_t>(mapPageNo);
      std::vector<uint8_t> data(dataSize, 0);
      const uint8_t* old = stored.Page(m).data() + kPageHeaderSize;
      if (m % perPFS == 0) {
        for (int64_t p = m; p < int64_t{m} + perPFS; ++p) {
          const bool now = used(p);
          if (now) SetBit(data.data(), p - m);
          if (p < newTotal) freeCount += !now;
          const bool before = TestBit(old, p - m);
          if (before == now) continue;
          // A differing bit is reported as cleared past the old end, as a page now in use, or as a
          // page freed; map pages going free are not listed among the freed pages.
          if (p >= oldTotal) {
            report.BitsPastEndCleared.push_back(static_cast<int32_t>(p));
          } else if (now) {
            report.PagesMarkedInUse.push_back(static_cast<int32_t>(p));
          } else if (!stored.IsMapPage(static_cast<int32_t>(p))) {
            report.PagesFreed.push_back(static_cast<int32_t>(p));
          }
        }
      } else {
        const bool isGAM = m % perExt == 1;
        for (int64_t bit = 0; bit < perPFS; ++bit) {
          const int64_t first = base + bit * extentPages;
          int32_t inUse = 0;
          for (int64_t p = first; p < first + extentPages; ++p) inUse += used(p);
          // The SGAM bit needs the whole extent below the new end and every one of its pages in
          // use.
          bool now = isGAM ? inUse > 0 : first + extentPages <= newTotal && inUse == extentPages;
          // The GAM bit of a PFS page's extent past the end is what the free-space manager
          // leaves when it cuts the tail below that page (see TVEVStoredMaps::Verify); it means
          // nothing, and a sound file keeps it.
          if (isGAM && first >= newTotal && first % perPFS == 0) now = TestBit(old, bit);
          if (now) SetBit(data.data(), bit);
          if (now != TestBit(old, bit)) ++(isGAM ? report.GAMBitsFixed : report.SGAMBitsFixed);
        }
      }
      const uint8_t* header = stored.Page(m).data();
      const bool headerSound = TVEVDiskPageHeader::HasSignature(header) &&
                               TVEVDiskPageHeader::GetPageType(header) == kPageTypeNew &&
                               TVEVDiskPageHeader::GetNextPageNo(header) == kNoPage &&
                               TVEVDiskPageHeader::GetObjectID(header) == -1;
      if (!headerSound) report.MapHeadersRewritten.push_back(m);
      // A page is rewritten when its header is unsound or its bits differ; every other map page
      // stays untouched.
      if (!headerSound || std::memcmp(data.data(), old, dataSize) != 0)
        rewritten.emplace(m, std::move(data));
    }
  }
  std::sort(report.PagesFreed.begin(), report.PagesFreed.end());
  std::sort(report.PagesMarkedInUse.begin(), report.PagesMarkedInUse.end());
  std::sort(report.BitsPastEndCleared.begin(), report.BitsPastEndCleared.end());
  report.After.TotalPageCount = newTotal;
  report.After.FreePageCount = freeCount;
  // Nothing differs, so no page or header is written and State stays as stored.
  if (!report.Changed()) return report;
  report.After.State = report.Before.State + 1;  // wraps to 0 after its maximum

  // One change of the cache, as the free-space manager makes it: the map pages, then the header,
  // then the length.
  TVEVRollback cancel([&] { pm.CancelChanges(); });
  // Until Commit, any exception cancels the pending cache changes through the rollback guard. Each
  // page is taken for update without reading, since its header is built fresh and its whole data
  // area overwritten.
  for (const auto& [m, data] : rewritten) {
    TVEVPageGuard page = pm.GetPage({.SessionID = kFreeSpaceSessionID,
                                     .PageNo = m,
                                     .Access = TVEVPageAccess::Update,
                                     .Read = TVEVPageRead::NoRead,
                                     .State = report.Before.State,
                                     .StateType = dbstFreeSpaceManager});
    uint8_t* buffer = page.Get()->PageBuffer();
    TVEVDiskPageHeader::InitFresh(buffer);
    TVEVDiskPageHeader::PutPageType(buffer, kPageTypeNew);
    std::memcpy(page.PageData(), data.data(), dataSize);
  }
  pm.ApplyChanges({.State = report.After.State});
  pm.WriteFSMHeader(report.After);
  cancel.Commit();
  // The file is shortened only after the commit, so a failure in any earlier step leaves its
  // length as it was.
  if (newTotal < oldTotal) pm.AdjustFileSizeTo(newTotal);
  return report;
}

}  // namespace vev
