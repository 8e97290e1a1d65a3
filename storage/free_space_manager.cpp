/*
 * Keeps the allocation maps of a database file: PFS bitmaps with one bit per page, GAM and SGAM
 * bitmaps with one bit per extent, and the free-space header with TotalPageCount, FreePageCount
 * and State. Every public operation follows the same path. RunOperation takes the write unit and
 * then the lock, or RunUnderHeldLock checks a lock the caller holds. StageChange reloads the
 * header and runs an allocation or release step on map pages fetched into the three FHeld slots.
 * PublishChange resizes the file and writes the maps and header as one unit. The slots and FHeader
 * are shared by all steps, so every step must leave the slots empty for the next StageChange to
 * accept it.
 */
#include "storage/free_space_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "storage/page.h"
#include "storage/write_unit.h"

namespace vev {

namespace {

// Indexed by TMapKind; it only names the map kind in the fetch-failure error.
constexpr const char* kKindNames[] = {"PFS", "GAM", "SGAM"};
// Upper bound on TotalPageCount; the grow step in AppendOnePage refuses to pass it.
constexpr int32_t kMaxPageCount = std::numeric_limits<int32_t>::max();

// Bit b is bit (b mod 8) of byte (b div 8): for example, bit 13 is bit 5 of byte 1.
bool TestBit(const uint8_t* data, int64_t bit) { return (data[bit >> 3] >> (bit & 7)) & 1; }
void SetBit(uint8_t* data, int64_t bit) { data[bit >> 3] |= uint8_t(1u << (bit & 7)); }
void ClearBit(uint8_t* data, int64_t bit) { data[bit >> 3] &= uint8_t(~(1u << (bit & 7))); }

// First clear bit from `from` on and below `count`, or -1. Whole bytes of set bits are skipped
// at once.
int32_t FindClearBit(const uint8_t* data, int32_t from, int32_t count) {
  // A byte is skipped only when the scan is byte-aligned and the whole byte lies below count. A
  // final partial byte is tested bit by bit, so no bit at or past count is ever returned. With
  // from = 3 and count = 20, bits 3..7 are tested singly, byte 1 may be skipped whole, and bits
  // 16..19 are tested singly.
  int32_t bit = from;
  while (bit < count) {
    if ((bit & 7) == 0 && bit + 8 <= count && data[bit >> 3] == 0xFF) {
      bit += 8;
      continue;
    }
    if (!TestBit(data, bit)) return bit;
    ++bit;
  }
  return -1;
}

}  // namespace

TVEVDatabaseFreeSpaceManager::TVEVDatabaseFreeSpaceManager(TVEVDiskPageManager& pageManager,
                                                           const TVEVLockParams& lockParams)
    : LPageManager(pageManager), FLockParams(lockParams) {
  const TVEVDBHeader& db = pageManager.DBHeader();
  // Validated before deriving anything, so FExtentPageCount and FPagePerExt are never zero when
  // used as divisors below.
  CheckExtentPageCount(db.PageSize, db.ExtentPageCount, err::DatabaseHeaderExtentPageCountInvalid);
  FExtentPageCount = db.ExtentPageCount;
  // For example, a 491-byte data area gives 3928 bits, so one PFS page covers 3928 pages and one
  // GAM page covers 3928 extents.
  FPagePerPFSPage = (int32_t{db.PageSize} - kPageHeaderSize) * 8;
  FPagePerExt = FPagePerPFSPage * FExtentPageCount;
  // Only a starting copy: StageChange reloads FHeader from the page manager at the start of every
  // operation.
  FHeader = pageManager.FSMHeader();
}

TVEVDatabaseFreeSpaceManager::~TVEVDatabaseFreeSpaceManager() = default;

void TVEVDatabaseFreeSpaceManager::CheckExtentPageCount(uint32_t pageSize, uint32_t extentPageCount,
                                                        const TVEVErrorDef& failure) {
  // Computed in 64 bits, so a page size smaller than the page header gives a negative count and
  // not a wrapped unsigned one.
  const int64_t bits = (int64_t{pageSize} - kPageHeaderSize) * 8;
  // The test extentPageCount < 4 comes first, so the modulo never divides by zero.
  if (extentPageCount < 4 || bits <= 0 || bits % extentPageCount != 0)
    throw EVEVException(failure, {extentPageCount, bits, pageSize});
}

void TVEVDatabaseFreeSpaceManager::Corrupted(int32_t pageNo, const std::string& detail) const {
  throw EVEVException(err::FreeSpaceMapCorrupted, {pageNo, detail});
}

void TVEVDatabaseFreeSpaceManager::CheckHeader() const {
  // Pages 0 to 2 are the first interval's maps, so any usable file has at least three pages.
  if (FHeader.TotalPageCount < 3 || FHeader.FreePageCount < 0 ||
      FHeader.FreePageCount > FHeader.TotalPageCount)
    Corrupted(0, Format("TotalPageCount = %d, FreePageCount = %d",
                        {FHeader.TotalPageCount, FHeader.FreePageCount}));
}

int32_t TVEVDatabaseFreeSpaceManager::GAMCount() const {
  // Rounds up, with TotalPageCount >= 3 assumed: a total of PagePerExt gives one GAM interval, and
  // PagePerExt + 1 gives two.
  return (FHeader.TotalPageCount - 1) / FPagePerExt + 1;
}

bool TVEVDatabaseFreeSpaceManager::IsFSMPage(int32_t pageNo) const {
  if (pageNo < 0) return false;
  const int32_t inInterval = pageNo % FPagePerExt;
  // PagePerExt is a multiple of PagePerPFSPage, so an interval's first page is also a PFS page.
  // GAM and SGAM sit at offsets 1 and 2 of each interval.
  return pageNo % FPagePerPFSPage == 0 || inInterval == 1 || inInterval == 2;
}

void TVEVDatabaseFreeSpaceManager::GetPFSPosition(int32_t pageNo, int32_t& pfsPageNo,
                                                  int32_t& bitNo) const {
  // With 3928 pages per PFS page, page 5000 gives PFS page 3928 and bit 1072.
  bitNo = pageNo % FPagePerPFSPage;
  pfsPageNo = pageNo - bitNo;
}

void TVEVDatabaseFreeSpaceManager::GetGAMPosition(int32_t pageNo, int32_t& gamPageNo,
                                                  int32_t& bitNo) const {
  const int32_t inInterval = pageNo % FPagePerExt;
  gamPageNo = pageNo - inInterval + 1;
  // With 3928 pages per PFS page and 4-page extents (PagePerExt 15712), page 20000 gives GAM page
  // 15713 and extent bit 1072.
  bitNo = inInterval / FExtentPageCount;
}

// ---------------------------------------------------------------------------------------------
// Allocation pages

namespace {

template <typename THeld>
void Forget(THeld& held) noexcept {
  // Empties the slot, so the next load of this kind fetches the page again.
  held.Page.Release();
  held.PageNo = kNoPage;
  held.Access = TVEVPageAccess::Read;
}

}  // namespace

uint8_t* TVEVDatabaseFreeSpaceManager::LoadMapPageInto(THeldPage& held, uint32_t state,
                                                       int32_t pageNo, TMapKind kind,
                                                       TVEVPageAccess access, TVEVPageRead read) {
  // A page held for update serves both reads and updates. A page held only for reading is fetched
  // again when an update is asked.
  if (held.Page && held.PageNo == pageNo &&
      (held.Access == TVEVPageAccess::Update || access == TVEVPageAccess::Read))
    return held.Page.PageData();
  // Fetching again for update moves the cached page into the change; the pointer held so far
  // may no longer be the page the change writes.
  Forget(held);
  // Any failure is reported as a fetch failure that names the page number and the map kind,
  // wrapping the original message.
  try {
    held.Page = LPageManager.GetPage({.SessionID = kFreeSpaceSessionID,
                                      .PageNo = pageNo,
                                      .Access = access,
                                      .Read = read,
                                      .State = state,
                                      .StateType = dbstFreeSpaceManager});
    held.PageNo = pageNo;
    held.Access = access;
    TVEVPage* page = held.Page.Get();
    uint8_t* buffer = page->PageBuffer();
    if (read == TVEVPageRead::NoRead) {
      // A page laid down afresh: an old cached image of this number (from before the tail was
      // trimmed) must not leak into it.
      TVEVDiskPageHeader::PutSignature(buffer);
      TVEVDiskPageHeader::PutNextPageNo(buffer, kNoPage);
      TVEVDiskPageHeader::PutObjectID(buffer, -1);
      TVEVDiskPageHeader::PutPageType(buffer, kPageTypeNew);
      std::memset(page->PageData(), 0, page->PageDataSize());
    } else if (!TVEVDiskPageHeader::HasSignature(buffer) ||
               TVEVDiskPageHeader::GetPageType(buffer) != kPageTypeNew) {
      throw EVEVException(err::FreeSpaceMapPageHeaderCorrupted,
                          {pageNo, TVEVDiskPageHeader::GetPageType(buffer)});
    }
    return page->PageData();
  } catch (const EVEVException& e) {
    // The slot is left empty, so a later load does not return a guard from the failed fetch.
    Forget(held);
    throw EVEVException(err::FreeSpaceMapPageFetchFailed, {pageNo, kKindNames[kind], e.Message()});
  }
}

void TVEVDatabaseFreeSpaceManager::ReleaseMapPage(TMapKind kind) noexcept { Forget(FHeld[kind]); }

void TVEVDatabaseFreeSpaceManager::ReleaseMapPages() noexcept {
  // Every step ends by emptying all three slots; StageChange refuses to start while any slot is
  // still held.
  ReleaseMapPage(mkPFS);
  ReleaseMapPage(mkGAM);
  ReleaseMapPage(mkSGAM);
}

int32_t TVEVDatabaseFreeSpaceManager::CountExtentBits(const uint8_t* pfs, int32_t startBit,
                                                      const TVEVErrorDef& outside) const {
  // Ensures the whole extent lies inside one PFS bitmap; the caller picks the error, naming the
  // side on which the range falls out.
  if (startBit < 0 || startBit + FExtentPageCount > FPagePerPFSPage)
    throw EVEVException(outside, {startBit, FPagePerPFSPage / 8});
  int32_t count = 0;
  for (int32_t i = 0; i < FExtentPageCount; ++i) count += TestBit(pfs, startBit + i);
  return count;
}

// ---------------------------------------------------------------------------------------------
// Steps

int32_t TVEVDatabaseFreeSpaceManager::AppendPage() {
  // Each pass raises TotalPageCount, so the loop ends either with a page that was clear in the map
  // or with the overflow error.
  for (;;) {
    bool markedInUse = false;
    const int32_t pageNo = AppendOnePage(markedInUse);
    if (!markedInUse) return pageNo;
  }
}

int32_t TVEVDatabaseFreeSpaceManager::AppendOnePage(bool& markedInUse) {
  const int32_t total = FHeader.TotalPageCount;
  // The overflow test is written as total > max - by, so the check itself cannot overflow.
  auto grow = [&](int32_t by) {
    if (total > kMaxPageCount - by)
      throw EVEVException(err::FreeSpacePageCountOverflow, {total, by});
    FHeader.TotalPageCount = total + by;
  };
  // Page total starts a new GAM interval. Pages total..total+2 become its maps and total+3 is
  // handed out, so PFS bits 0..3 are set and extent 0 is marked used. With 4-page extents that
  // extent is entirely in use, hence the SGAM bit.
  if (total % FPagePerExt == 0) {
    // A new GAM interval: its PFS, GAM and SGAM pages, then the page handed out.
    grow(4);
    uint8_t* pfs = NewMap(total, mkPFS);
    uint8_t* gam = NewMap(total + 1, mkGAM);
    uint8_t* sgam = NewMap(total + 2, mkSGAM);
    for (int bit = 0; bit < 4; ++bit) SetBit(pfs, bit);
    SetBit(gam, 0);
    if (FExtentPageCount == 4) SetBit(sgam, 0);
    return total + 3;
  }
  int32_t gamPageNo, extentBit;
  GetGAMPosition(total, gamPageNo, extentBit);
  // A new PFS page starts an extent, since PagePerPFSPage is a multiple of ExtentPageCount. Only 2
  // of its at least 4 pages are in use, so SGAM stays clear.
  if (total % FPagePerPFSPage == 0) {
    // A new PFS page inside a GAM interval; it starts an extent.
    grow(2);
    uint8_t* pfs = NewMap(total, mkPFS);
    SetBit(pfs, 0);
    SetBit(pfs, 1);
    SetBit(MapForUpdate(gamPageNo, mkGAM), extentBit);
    return total + 1;
  }
  grow(1);
  int32_t pfsPageNo, bitNo;
  GetPFSPosition(total, pfsPageNo, bitNo);
  uint8_t* pfs = MapForUpdate(pfsPageNo, mkPFS);
  // Left in use by an allocation whose header was never written, or behind a damaged count: the
  // page may be referenced, so it joins the count in use and the caller appends another.
  markedInUse = TestBit(pfs, bitNo);
  SetBit(pfs, bitNo);
  // The first page of an extent: the extent now has a page in use.
  if (total % FExtentPageCount == 0) SetBit(MapForUpdate(gamPageNo, mkGAM), extentBit);
  // The extent is full only if none of its earlier pages is free: consecutive appends may pass
  // free pages of the same extent.
  if (total % FExtentPageCount == FExtentPageCount - 1 &&
      CountExtentBits(pfs, bitNo - (FExtentPageCount - 1), err::FreeSpaceExtentBitBeforePage) ==
          FExtentPageCount)
    SetBit(MapForUpdate(gamPageNo + 1, mkSGAM), extentBit);
  return total;
}

int32_t TVEVDatabaseFreeSpaceManager::AllocatePage() {
  // A count of zero or less skips the search and appends.
  if (FHeader.FreePageCount <= 0) return AppendPage();
  const int32_t total = FHeader.TotalPageCount;
  const int32_t gamCount = GAMCount();
  for (int32_t k = 0; k < gamCount; ++k) {
    const int32_t base = k * FPagePerExt;
    const bool last = k == gamCount - 1;
    int32_t extents = FPagePerPFSPage;
    // The last interval searches only the extents that start at or below total. With total - base
    // = 10 and 4-page extents, three extents are searched (pages 0..11). With total - base = 8 the
    // third extent starts at total and is stopped by the check below.
    if (last) extents = std::min(FPagePerPFSPage, (total - base) / FExtentPageCount + 1);
    for (int32_t from = 0; from < extents;) {
      // Fetched again on every pass, because a MapForUpdate of the SGAM page below can replace the
      // slot's page. The old pointer may then no longer be the page the change writes.
      const uint8_t* sgam = MapToRead(base + 2, mkSGAM);
      const int32_t found = FindClearBit(sgam, from, extents);
      if (found < 0) break;
      const int32_t first = base + found * FExtentPageCount;
      if (first >= total) break;  // past the end: nothing free below it
      int32_t pfsPageNo, startBit;
      GetPFSPosition(first, pfsPageNo, startBit);
      const uint8_t* pfs = MapToRead(pfsPageNo, mkPFS);
      int32_t set = 0, candidate = kNoPage;
      // Counts the extent's used pages and remembers its lowest free page.
      for (int32_t i = 0; i < FExtentPageCount; ++i) {
        if (startBit + i >= FPagePerPFSPage)
          throw EVEVException(err::FreeSpaceSearchBitOutside, {startBit + i, FPagePerPFSPage / 8});
        if (TestBit(pfs, startBit + i)) {
          ++set;
        } else if (candidate == kNoPage) {
          candidate = first + i;
        }
      }
      // A clear bit at or past total belongs to the unfinished last extent and is not a page of
      // the file.
      if (candidate != kNoPage && candidate < total) {
        if (IsFSMPage(candidate)) Corrupted(candidate, "an allocation page is marked free");
        SetBit(MapForUpdate(pfsPageNo, mkPFS), startBit + (candidate - first));
        // An extent with no page in use before gains its GAM bit. One that had all but one page in
        // use is now full and gains its SGAM bit.
        if (set == 0) SetBit(MapForUpdate(base + 1, mkGAM), found);
        if (set >= FExtentPageCount - 1) SetBit(MapForUpdate(base + 2, mkSGAM), found);
        // Clamped, so a drifted count cannot go negative.
        FHeader.FreePageCount = std::max(0, FHeader.FreePageCount - 1);
        return candidate;
      }
      if (first + FExtentPageCount <= total) {
        // A full extent whose SGAM bit is clear (left so by an interrupted write): mark it full
        // and search on instead of giving up on the whole database.
        SetBit(MapForUpdate(base + 2, mkSGAM), found);
        from = found + 1;
        continue;
      }
      break;  // the extent at the end of the file: no free page below TotalPageCount
    }
  }
  // Nothing free below the end after all: the count has drifted (an interrupted write); it is
  // zero now.
  FHeader.FreePageCount = 0;
  return AppendPage();
}

void TVEVDatabaseFreeSpaceManager::AllocatePages(TVEVPageArray& list, int32_t count,
                                                 bool consecutive) {
  // Numbers are inserted as they are handed out; a failed GetPages cuts the list back to its
  // former size.
  for (int32_t i = 0; i < count; ++i) list.Insert(consecutive ? AppendPage() : AllocatePage());
  ReleaseMapPages();
}

void TVEVDatabaseFreeSpaceManager::ReleasePage(int32_t pageNo) {
  const int32_t total = FHeader.TotalPageCount;
  // Tested before the range, since IsFSMPage answers false for negative numbers.
  if (IsFSMPage(pageNo))
    throw EVEVException(err::FreeSpaceReleaseSystemPage,
                        {pageNo, total, FPagePerExt, FPagePerPFSPage});
  if (pageNo < 0 || pageNo >= total)
    throw EVEVException(err::FreeSpaceReleaseOutsideFile, {pageNo, total});
  int32_t pfsPageNo, bitNo;
  GetPFSPosition(pageNo, pfsPageNo, bitNo);
  uint8_t* pfs = MapForUpdate(pfsPageNo, mkPFS);
  // A page released twice is refused and nothing changes.
  if (!TestBit(pfs, bitNo)) throw EVEVException(err::FreeSpaceReleaseFreePage, {pageNo});
  ClearBit(pfs, bitNo);
  // Read after the page's own bit is cleared and only inside this PFS page and below total. It
  // decides, with the last-page test, whether TrimFreeTail runs.
  const bool nextIsFree =
      bitNo + 1 < FPagePerPFSPage && pageNo + 1 < total && !TestBit(pfs, bitNo + 1);
  // Extents are aligned from page 0 and PagePerPFSPage is a multiple of ExtentPageCount, so pageNo
  // mod ExtentPageCount equals bitNo mod ExtentPageCount. For consistent numbers this start bit is
  // never negative.
  const int32_t startBit = bitNo - pageNo % FExtentPageCount;
  const int32_t set = CountExtentBits(
      pfs, startBit,
      startBit < 0 ? err::FreeSpaceExtentBitBeforePage : err::FreeSpaceExtentBitAfterPage);
  int32_t gamPageNo, extentBit;
  GetGAMPosition(pageNo, gamPageNo, extentBit);
  if (extentBit >= FPagePerPFSPage)
    throw EVEVException(set == 0 ? err::FreeSpaceGAMBitOutside : err::FreeSpaceSGAMBitOutside,
                        {extentBit, FPagePerPFSPage / 8});
  // Counted after the clear: 0 means the extent just became empty, and ExtentPageCount - 1 means
  // it was full until now.
  if (set == 0) ClearBit(MapForUpdate(gamPageNo, mkGAM), extentBit);
  if (set == FExtentPageCount - 1) ClearBit(MapForUpdate(gamPageNo + 1, mkSGAM), extentBit);
  ReleaseMapPages();
  ++FHeader.FreePageCount;
  if (pageNo == total - 1 || nextIsFree) TrimFreeTail();
}

void TVEVDatabaseFreeSpaceManager::ReleasePages(TVEVPageArray& list, int32_t countFromEnd) {
  const int32_t n = list.ItemCount();
  // A countFromEnd of zero or less, or one covering the whole list, releases every entry. With 5
  // entries and countFromEnd = 2, entries 4 and then 3 are released.
  const int32_t first = countFromEnd <= 0 || countFromEnd >= n ? 0 : n - countFromEnd;
  for (int32_t i = n - 1; i >= first; --i) ReleasePage(list.Item(i));
  ReleaseMapPages();
}

void TVEVDatabaseFreeSpaceManager::TrimFreeTail() {
  const int32_t total = FHeader.TotalPageCount;
  // When the last page is itself a PFS page, nothing is trimmed.
  if ((total - 1) % FPagePerPFSPage == 0) return;
  int32_t freePassed = 0;
  int32_t lastUsed = 2;  // pages 0 to 2 never leave the file
  int32_t pfsPageNo = kNoPage;
  const uint8_t* pfs = nullptr;
  // Walks down from the last page. Free pages are counted; set allocation pages are passed without
  // counting. The walk stops at the first set page that is not a map. Pages 0..2 are never
  // examined.
  for (int32_t pageNo = total - 1; pageNo > 2; --pageNo) {
    // Going below the start of the current PFS page's range loads the PFS page that covers the new
    // page.
    if (pageNo < pfsPageNo || !pfs) {
      pfsPageNo = pageNo - pageNo % FPagePerPFSPage;
      pfs = MapToRead(pfsPageNo, mkPFS);
    }
    if (!TestBit(pfs, pageNo - pfsPageNo)) {
      ++freePassed;
    } else if (!IsFSMPage(pageNo)) {
      lastUsed = pageNo;
      break;
    }
  }
  // For example, with total 20, pages 19 and 18 free and 17 in use, total becomes 18 and
  // FreePageCount drops by 2. Map pages in the cut tail leave with it.
  if (lastUsed < total - 1) {
    FHeader.TotalPageCount = lastUsed + 1;
    FHeader.FreePageCount = std::max(0, FHeader.FreePageCount - freePassed);
  }
}

// ---------------------------------------------------------------------------------------------
// Public operations

void TVEVDatabaseFreeSpaceManager::DropChange() noexcept {
  ReleaseMapPages();
  // Errors from cancelling are swallowed, so the caller sees the failure that caused the undo.
  BestEffort("the change failed already; its own error is the one reported",
             [&] { LPageManager.CancelChanges(); });
}

void TVEVDatabaseFreeSpaceManager::UndoChange(const TVEVFSMHeader& before) noexcept {
  DropChange();
  // Memory and the page manager's header are both put back, so the next StageChange starts from
  // the header as it was before this change.
  FHeader = before;
  // The header written in a unit that could not reach the file.
  LPageManager.SetFSMHeader(before);
  // A write that failed below the page level (the header, the length) latches the page manager
  // as well: its pages may now disagree with the header.
  if (LPageManager.FileWriteFailed()) LPageManager.SetWriteFailed();
}

template <typename F>
auto TVEVDatabaseFreeSpaceManager::StageChange(const TOperationErrors& errors,
                                               TVEVFSMHeader& before, F&& step) {
  if (LPageManager.ReadOnly())
    throw EVEVException(err::FreeSpaceDatabaseReadOnly, {LPageManager.GetDatabaseFileName()});
  // A prepared release holds its pages in the cache change until it is committed.
  if (FPrepared) throw EVEVException(*errors.PageHeld[mkPFS]);
  for (int kind = mkPFS; kind <= mkSGAM; ++kind)
    if (FHeld[kind].Page) throw EVEVException(*errors.PageHeld[kind]);
  // Taken from the page manager as the lock left it, so a shared database's re-read header is the
  // one the step works on.
  FHeader = before = LPageManager.FSMHeader();
  // Until Commit, any exception from the step or from CheckHeader undoes the change.
  TVEVRollback undo([&] { UndoChange(before); });
  CheckHeader();
  auto result = step();
  ReleaseMapPages();
  ++FHeader.State;  // wraps to 0 after its maximum
  undo.Commit();
  return result;
}

void TVEVDatabaseFreeSpaceManager::PublishChange(const TVEVFSMHeader& before) {
  TVEVRollback undo([&] { UndoChange(before); });
  // One unit: the length, the maps and the header reach the file together (or with the unit of
  // the caller that holds the lock), before the lock goes.
  TVEVWriteUnit unit(LPageManager.WriteUnits());
  // The file grows before the change is applied, so the appended map and data pages lie inside the
  // file. It shrinks only after the header is written, so the header never counts pages past the
  // end of the file.
  if (FHeader.TotalPageCount > before.TotalPageCount)
    LPageManager.AdjustFileSizeTo(FHeader.TotalPageCount, TVEVGrowthCheck::Trust);
  LPageManager.ApplyChanges({.State = FHeader.State});
  LPageManager.WriteFSMHeader(FHeader);
  if (FHeader.TotalPageCount < before.TotalPageCount)
    LPageManager.AdjustFileSizeTo(FHeader.TotalPageCount);
  unit.Commit();
  undo.Commit();
}

template <typename F>
auto TVEVDatabaseFreeSpaceManager::RunUnderHeldLock(const TVEVFreeSpaceLock& held,
                                                    const TOperationErrors& errors, F&& step) {
  // The lock is checked before the header or any map is read.
  CheckHeld(held);
  TVEVFSMHeader before;
  auto result = StageChange(errors, before, std::forward<F>(step));
  PublishChange(before);
  return result;
}

template <typename F>
auto TVEVDatabaseFreeSpaceManager::RunOperation(const TOperationErrors& errors, F&& step) {
  if (LPageManager.ReadOnly())
    throw EVEVException(err::FreeSpaceDatabaseReadOnly, {LPageManager.GetDatabaseFileName()});
  // The unit first (the lock order of storage/reserved_locks.h): the lock is then kept until
  // the unit, or the caller's unit this one joins, is on the file.
  TVEVWriteUnit unit(LPageManager.WriteUnits());
  TVEVFreeSpaceLock lock = LPageManager.LockFreeSpaceForChange(errors.LockFailed);
  TVEVFSMHeader before;
  auto result = StageChange(errors, before, std::forward<F>(step));
  PublishChange(before);
  {
    // A unit that cannot reach the file leaves the header in memory as it was.
    TVEVRollback undo([&] { UndoChange(before); });
    unit.Commit();
    undo.Commit();
  }
  // A failed unlock is raised after the change has reached the file; the change is not undone.
  if (!lock.Unlock())
    throw EVEVException(errors.UnlockFailed, {LPageManager.GetDatabaseFileName()});
  return result;
}

void TVEVDatabaseFreeSpaceManager::CheckHeld(const TVEVFreeSpaceLock& held) const {
  if (!held || held.Owner() != &LPageManager)
    throw EVEVException(err::FreeSpaceLockNotHeld, {LPageManager.GetDatabaseFileName()});
}

void TVEVDatabaseFreeSpaceManager::CreateFreeSpaceManager() {
  if (FExtentPageCount < 4) throw EVEVException(err::FreeSpaceExtentTooSmall);
  // Three pages, none free, and a State of 0.
  FHeader = {3, 0, 0};
  // No earlier header exists to restore, so a failure only drops the pages and the change.
  TVEVRollback undo([&] { DropChange(); });
  uint8_t* gam = NewMap(1, mkGAM);
  NewMap(2, mkSGAM);
  uint8_t* pfs = NewMap(0, mkPFS);
  SetBit(pfs, 0);
  SetBit(pfs, 1);
  SetBit(pfs, 2);
  SetBit(gam, 0);
  // The file is sized to three pages before the maps are written into it.
  LPageManager.AdjustFileSizeTo(FHeader.TotalPageCount);
  ReleaseMapPages();
  LPageManager.ApplyChanges({.State = FHeader.State});
  LPageManager.WriteFSMHeader(FHeader);
  undo.Commit();
}

const TVEVDatabaseFreeSpaceManager::TOperationErrors TVEVDatabaseFreeSpaceManager::kGetPageErrors{
    err::FreeSpaceGetPageLockFailed,
    err::FreeSpaceGetPageUnlockFailed,
    {&err::FreeSpaceGetPagePFSHeld, &err::FreeSpaceGetPageGAMHeld, &err::FreeSpaceGetPageSGAMHeld}};
const TVEVDatabaseFreeSpaceManager::TOperationErrors TVEVDatabaseFreeSpaceManager::kGetPagesErrors{
    err::FreeSpaceGetPagesLockFailed,
    err::FreeSpaceGetPagesUnlockFailed,
    {&err::FreeSpaceGetPagesPFSHeld, &err::FreeSpaceGetPagesGAMHeld,
     &err::FreeSpaceGetPagesSGAMHeld}};
const TVEVDatabaseFreeSpaceManager::TOperationErrors TVEVDatabaseFreeSpaceManager::kFreePagesErrors{
    err::FreeSpaceFreePagesLockFailed,
    err::FreeSpaceFreePagesUnlockFailed,
    {&err::FreeSpaceFreePagesPFSHeld, &err::FreeSpaceFreePagesGAMHeld,
     &err::FreeSpaceFreePagesSGAMHeld}};

int32_t TVEVDatabaseFreeSpaceManager::AllocateCheckedPage() {
  const int32_t pageNo = AllocatePage();
  // Checked while the lock is held: the page count may change as soon as it goes.
  if (pageNo < 0 || pageNo >= FHeader.TotalPageCount)
    throw EVEVException(err::AllocatedPageNoInvalid, {pageNo});
  ReleaseMapPages();
  return pageNo;
}

int32_t TVEVDatabaseFreeSpaceManager::GetPage() {
  return RunOperation(kGetPageErrors, [&] { return AllocateCheckedPage(); });
}

int32_t TVEVDatabaseFreeSpaceManager::GetPage(const TVEVFreeSpaceLock& held) {
  return RunUnderHeldLock(held, kGetPageErrors, [&] { return AllocateCheckedPage(); });
}

void TVEVDatabaseFreeSpaceManager::GetPages(TVEVPageArray& list, int32_t count, bool consecutive) {
  // A count of zero or less returns before any lock is taken or any change is started.
  if (count <= 0) return;
  const int32_t before = list.ItemCount();
  // On failure the list is cut back, so the caller never sees numbers from an allocation that was
  // undone.
  TVEVRollback forget([&] { list.SetSize(before); });  // nothing was allocated
  RunOperation(kGetPagesErrors, [&] {
    AllocatePages(list, count, consecutive);
    return 0;
  });
  forget.Commit();
}

void TVEVDatabaseFreeSpaceManager::GetPages(const TVEVFreeSpaceLock& held, TVEVPageArray& list,
                                            int32_t count, bool consecutive) {
  if (count <= 0) return;
  const int32_t before = list.ItemCount();
  TVEVRollback forget([&] { list.SetSize(before); });  // nothing was allocated
  RunUnderHeldLock(held, kGetPagesErrors, [&] {
    AllocatePages(list, count, consecutive);
    return 0;
  });
  forget.Commit();
}

void TVEVDatabaseFreeSpaceManager::FreePage(int32_t pageNo) {
  static const TOperationErrors kErrors{
      err::FreeSpaceFreePageLockFailed,
      err::FreeSpaceFreePageUnlockFailed,
      {&err::FreeSpaceFreePagePFSHeld, &err::FreeSpaceFreePageGAMHeld,
       &err::FreeSpaceFreePageSGAMHeld}};
  RunOperation(kErrors, [&] {
    ReleasePage(pageNo);
    return 0;
  });
}

void TVEVDatabaseFreeSpaceManager::FreePages(TVEVPageArray* list, int32_t countFromEnd) {
  // An empty or null list returns before any lock is taken or any change is started.
  if (!list || list->ItemCount() == 0) return;
  RunOperation(kFreePagesErrors, [&] {
    ReleasePages(*list, countFromEnd);
    return 0;
  });
}

void TVEVDatabaseFreeSpaceManager::PrepareFreePages(const TVEVFreeSpaceLock& held,
                                                    const TVEVPageArray& list) {
  CheckHeld(held);
  // Uses StageChange without PublishChange: the maps change only in memory, and the header before
  // the release is kept in FPreparedBefore for CommitPrepared or CancelPrepared.
  StageChange(kFreePagesErrors, FPreparedBefore, [&] {
    TVEVPageArray pages;
    // A copy, since ReleasePages takes a non-const list and the caller's list must stay untouched.
    pages.Assign(list);
    ReleasePages(pages, 0);
    return 0;
  });
  // Set only once StageChange has succeeded. A failed release undoes itself and leaves nothing
  // prepared.
  FPrepared = true;
}

void TVEVDatabaseFreeSpaceManager::CommitPrepared(const TVEVFreeSpaceLock& held) {
  CheckHeld(held);
  // The flag is cleared before publishing, so a publish that fails, and undoes itself, does not
  // leave a stale prepared state behind.
  if (!std::exchange(FPrepared, false)) return;
  PublishChange(FPreparedBefore);
}

void TVEVDatabaseFreeSpaceManager::CancelPrepared() noexcept {
  if (!std::exchange(FPrepared, false)) return;
  UndoChange(FPreparedBefore);
}

// ---------------------------------------------------------------------------------------------
// Verification

std::vector<std::string> TVEVDatabaseFreeSpaceManager::CheckMaps(size_t limit) {
  // A shared lock, so several checkers may run together. Operations that change the maps are kept
  // out while it is held.
  TVEVReservedLock lock =
      LPageManager.LockFreeSpaceManager(TVEVLockMode::Shared, err::FreeSpaceSharedLockFailed);
  // Its own header and map pages: other readers may check at the same time.
  const TVEVFSMHeader header = LPageManager.FSMHeader();
  // Local slots, so a check never touches FHeld or FHeader, which belong to running operations.
  std::array<THeldPage, 3> held;
  const auto readMap = [&](int32_t pageNo, TMapKind kind) -> const uint8_t* {
    return LoadMapPageInto(held[kind], header.State, pageNo, kind, TVEVPageAccess::Read,
                           TVEVPageRead::FromFile);
  };
  std::vector<std::string> problems;
  auto report = [&](const std::string& text) {
    if (problems.size() < limit) problems.push_back(text);
  };
  const int32_t total = header.TotalPageCount;
  if (total < 3) {
    report(Format("TotalPageCount = %d is below 3", {total}));
    return problems;
  }
  int32_t freeCount = 0;
  // Every extent that has at least one page below total is checked, including the partial last
  // one.
  const int32_t extentCount = (total - 1) / FExtentPageCount + 1;
  const uint8_t* pfs = nullptr;
  for (int32_t extent = 0; extent < extentCount; ++extent) {
    const int32_t first = extent * FExtentPageCount;
    int32_t pfsPageNo, startBit;
    GetPFSPosition(first, pfsPageNo, startBit);
    // Extents never straddle PFS pages, so a new PFS page is loaded only where an extent starts a
    // PFS range.
    if (startBit == 0 || !pfs) pfs = readMap(pfsPageNo, mkPFS);
    int32_t used = 0, below = 0;
    // Stops at total; below counts how many pages of the extent lie in the file.
    for (int32_t i = 0; i < FExtentPageCount && first + i < total; ++i, ++below) {
      const int32_t pageNo = first + i;
      const bool set = TestBit(pfs, startBit + i);
      used += set;
      freeCount += !set;
      if (!set && IsFSMPage(pageNo)) report(Format("allocation page %d is marked free", {pageNo}));
    }
    int32_t gamPageNo, extentBit;
    GetGAMPosition(first, gamPageNo, extentBit);
    const bool gam = TestBit(readMap(gamPageNo, mkGAM), extentBit);
    const bool sgam = TestBit(readMap(gamPageNo + 1, mkSGAM), extentBit);
    if (gam != (used > 0))
      report(Format("GAM bit of extent %d (pages %d..) is %d, %d of its pages in use",
                    {extentBit, first, int(gam), used}));
    // An extent cut by the end of the file must not be marked full, even when all of its pages
    // below total are in use.
    const bool full = below == FExtentPageCount && used == FExtentPageCount;
    if (sgam != full)
      report(Format("SGAM bit of extent %d (pages %d..) is %d, %d of its pages in use",
                    {extentBit, first, int(sgam), used}));
  }
  if (freeCount != header.FreePageCount)
    report(Format("FreePageCount = %d, but %d pages below TotalPageCount = %d are free",
                  {header.FreePageCount, freeCount, total}));
  return problems;
}

int32_t TVEVDatabaseFreeSpaceManager::FirstPageInUse(int32_t from, int32_t to) {
  // No lock is taken here; the header is copied so the walk uses one consistent page count.
  const TVEVFSMHeader header = LPageManager.FSMHeader();
  THeldPage held;
  for (int32_t pageNo = std::max(from, 0); pageNo < to;) {
    int32_t pfsPageNo, bitNo;
    GetPFSPosition(pageNo, pfsPageNo, bitNo);
    // PFS pages at or past TotalPageCount are treated as free and end the search.
    if (pfsPageNo >= header.TotalPageCount) break;
    const uint8_t* pfs = LoadMapPageInto(held, header.State, pfsPageNo, mkPFS, TVEVPageAccess::Read,
                                         TVEVPageRead::FromFile);
    // Computed in 64 bits, so a PFS page near the int32 maximum cannot overflow. With 3928 pages
    // per PFS page and from = 5000, the first scan covers bits 1072 upward, up to the smaller of
    // to and 7856.
    const int32_t last = std::min<int64_t>(to, int64_t{pfsPageNo} + FPagePerPFSPage);
    for (; pageNo < last; ++pageNo, ++bitNo)
      if (TestBit(pfs, bitNo)) return pageNo;
  }
  return kNoPage;
}

}  // namespace vev
