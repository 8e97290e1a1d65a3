#include "storage/free_space_manager.h"

#include <cstring>
#include <limits>

#include "engine/base/exception.h"
#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "storage/page.h"

namespace vev {

namespace {

constexpr const char* kKindNames[] = {"PFS", "GAM", "SGAM"};
constexpr int32_t kMaxPageCount = std::numeric_limits<int32_t>::max();

bool TestBit(const uint8_t* data, int64_t bit) { return (data[bit >> 3] >> (bit & 7)) & 1; }
void SetBit(uint8_t* data, int64_t bit) { data[bit >> 3] |= uint8_t(1u << (bit & 7)); }
void ClearBit(uint8_t* data, int64_t bit) { data[bit >> 3] &= uint8_t(~(1u << (bit & 7))); }

// First clear bit from `from` on and below `count`, or -1. Whole bytes of set bits are skipped
// at once.
int32_t FindClearBit(const uint8_t* data, int32_t from, int32_t count) {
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
  CheckExtentPageCount(db.PageSize, db.ExtentPageCount, kHeaderCorruptedError);
  FExtentPageCount = db.ExtentPageCount;
  FPagePerPFSPage = (int32_t{db.PageSize} - kPageHeaderSize) * 8;
  FPagePerExt = FPagePerPFSPage * FExtentPageCount;
  FHeader = pageManager.FSMHeader();
}

TVEVDatabaseFreeSpaceManager::~TVEVDatabaseFreeSpaceManager() {
  try {
    ReleaseMapPages();
  } catch (...) {
    // A destructor never throws.
  }
}

void TVEVDatabaseFreeSpaceManager::CheckExtentPageCount(uint32_t pageSize, uint32_t extentPageCount,
                                                        int code) {
  const int64_t bits = (int64_t{pageSize} - kPageHeaderSize) * 8;
  if (extentPageCount < 4 || bits <= 0 || bits % extentPageCount != 0)
    throw EVEVException(code,
                        "Invalid ExtentPageCount = %d. It must be at least 4 and divide the %d "
                        "pages of one allocation page (PageSize = %d)",
                        {extentPageCount, bits, pageSize});
}

void TVEVDatabaseFreeSpaceManager::Corrupted(int32_t pageNo, const std::string& detail) const {
  throw EVEVException(kFreeSpaceMapCorruptedError,
                      "Error in FreeSpaceManager - allocation map is corrupted. PageNo = %d, %s",
                      {pageNo, detail});
}

void TVEVDatabaseFreeSpaceManager::CheckHeader() const {
  if (FHeader.TotalPageCount < 3 || FHeader.FreePageCount < 0 ||
      FHeader.FreePageCount > FHeader.TotalPageCount)
    Corrupted(0, Format("TotalPageCount = %d, FreePageCount = %d",
                        {FHeader.TotalPageCount, FHeader.FreePageCount}));
}

int32_t TVEVDatabaseFreeSpaceManager::GAMCount() const {
  return (FHeader.TotalPageCount - 1) / FPagePerExt + 1;
}

bool TVEVDatabaseFreeSpaceManager::IsFSMPage(int32_t pageNo) const {
  if (pageNo < 0) return false;
  const int32_t inInterval = pageNo % FPagePerExt;
  return pageNo % FPagePerPFSPage == 0 || inInterval == 1 || inInterval == 2;
}

void TVEVDatabaseFreeSpaceManager::GetPFSPosition(int32_t pageNo, int32_t& pfsPageNo,
                                                  int32_t& bitNo) const {
  bitNo = pageNo % FPagePerPFSPage;
  pfsPageNo = pageNo - bitNo;
}

void TVEVDatabaseFreeSpaceManager::GetGAMPosition(int32_t pageNo, int32_t& gamPageNo,
                                                  int32_t& bitNo) const {
  const int32_t inInterval = pageNo % FPagePerExt;
  gamPageNo = pageNo - inInterval + 1;
  bitNo = inInterval / FExtentPageCount;
}

// ---------------------------------------------------------------------------------------------
// Allocation pages

uint8_t* TVEVDatabaseFreeSpaceManager::LoadMapPage(int32_t pageNo, TMapKind kind, bool update,
                                                   bool read) {
  THeldPage& held = FHeld[kind];
  if (held.Page && held.PageNo == pageNo && (held.ForUpdate || !update))
    return held.Page->PageData();
  // Fetching again for update moves the cached page into the change; the pointer held so far
  // may no longer be the page the change writes.
  ReleaseMapPage(kind);
  TVEVPage* page = nullptr;
  try {
    page = LPageManager.GetPage(kFreeSpaceSessionID, pageNo, false, update, read, FHeader.State,
                                dbstFreeSpaceManager);
    held = {page, pageNo, update};
    uint8_t* buffer = page->PageBuffer();
    if (!read) {
      // A page laid down afresh: an old cached image of this number (from before the tail was
      // trimmed) must not leak into it.
      TVEVDiskPageHeader::PutSignature(buffer);
      TVEVDiskPageHeader::PutNextPageNo(buffer, kNoPage);
      TVEVDiskPageHeader::PutObjectID(buffer, -1);
      TVEVDiskPageHeader::PutPageType(buffer, kPageTypeNew);
      std::memset(page->PageData(), 0, page->PageDataSize());
    } else if (!TVEVDiskPageHeader::HasSignature(buffer) ||
               TVEVDiskPageHeader::GetPageType(buffer) != kPageTypeNew) {
      throw EVEVException(kFreeSpaceMapCorruptedError,
                          "Error - allocation page header is corrupted. PageNo = %d, PageType = %d",
                          {pageNo, TVEVDiskPageHeader::GetPageType(buffer)});
    }
    return page->PageData();
  } catch (const EVEVException& e) {
    ReleaseMapPage(kind);
    throw EVEVException(
        11809,
        "Error in FreeSpaceManager - GetPage failed. PageNo = %d, PageType = %s.\r\n"
        "%s",
        {pageNo, kKindNames[kind], e.Message()});
  }
}

void TVEVDatabaseFreeSpaceManager::ReleaseMapPage(TMapKind kind) {
  THeldPage& held = FHeld[kind];
  TVEVPage* page = held.Page;
  held = {};
  if (page) LPageManager.PutPage(page);
}

void TVEVDatabaseFreeSpaceManager::ReleaseMapPages() {
  ReleaseMapPage(mkPFS);
  ReleaseMapPage(mkGAM);
  ReleaseMapPage(mkSGAM);
}

int32_t TVEVDatabaseFreeSpaceManager::CountExtentBits(const uint8_t* pfs, int32_t startBit,
                                                      int code) const {
  if (startBit < 0 || startBit + FExtentPageCount > FPagePerPFSPage)
    throw EVEVException(code, "Error - invalid BitNo = %d, PageDataSize = %d",
                        {startBit, FPagePerPFSPage / 8});
  int32_t count = 0;
  for (int32_t i = 0; i < FExtentPageCount; ++i) count += TestBit(pfs, startBit + i);
  return count;
}

// ---------------------------------------------------------------------------------------------
// Steps

int32_t TVEVDatabaseFreeSpaceManager::AppendPage() {
  const int32_t total = FHeader.TotalPageCount;
  auto grow = [&](int32_t by) {
    if (total > kMaxPageCount - by)
      throw EVEVException(kPageCountOverflowError,
                          "Error - integer overflow: TotalPageCount = %d cannot grow by %d pages",
                          {total, by});
    FHeader.TotalPageCount = total + by;
  };
  if (total % FPagePerExt == 0) {
    // A new GAM interval: its PFS, GAM and SGAM pages, then the page handed out.
    grow(4);
    uint8_t* pfs = LoadMapPage(total, mkPFS, true, false);
    uint8_t* gam = LoadMapPage(total + 1, mkGAM, true, false);
    uint8_t* sgam = LoadMapPage(total + 2, mkSGAM, true, false);
    for (int bit = 0; bit < 4; ++bit) SetBit(pfs, bit);
    SetBit(gam, 0);
    if (FExtentPageCount == 4) SetBit(sgam, 0);
    return total + 3;
  }
  int32_t gamPageNo, extentBit;
  GetGAMPosition(total, gamPageNo, extentBit);
  if (total % FPagePerPFSPage == 0) {
    // A new PFS page inside a GAM interval; it starts an extent.
    grow(2);
    uint8_t* pfs = LoadMapPage(total, mkPFS, true, false);
    SetBit(pfs, 0);
    SetBit(pfs, 1);
    SetBit(LoadMapPage(gamPageNo, mkGAM, true, true), extentBit);
    return total + 1;
  }
  grow(1);
  int32_t pfsPageNo, bitNo;
  GetPFSPosition(total, pfsPageNo, bitNo);
  uint8_t* pfs = LoadMapPage(pfsPageNo, mkPFS, true, true);
  SetBit(pfs, bitNo);
  if (total % FExtentPageCount == 0) SetBit(LoadMapPage(gamPageNo, mkGAM, true, true), extentBit);
  // The extent is full only if none of its earlier pages is free: consecutive appends may pass
  // free pages of the same extent.
  if (total % FExtentPageCount == FExtentPageCount - 1 &&
      CountExtentBits(pfs, bitNo - (FExtentPageCount - 1), 50006) == FExtentPageCount)
    SetBit(LoadMapPage(gamPageNo + 1, mkSGAM, true, true), extentBit);
  return total;
}

int32_t TVEVDatabaseFreeSpaceManager::AllocatePage() {
  if (FHeader.FreePageCount <= 0) return AppendPage();
  const int32_t total = FHeader.TotalPageCount;
  const int32_t gamCount = GAMCount();
  for (int32_t k = 0; k < gamCount; ++k) {
    const int32_t base = k * FPagePerExt;
    const bool last = k == gamCount - 1;
    int32_t extents = FPagePerPFSPage;
    if (last) extents = std::min(FPagePerPFSPage, (total - base) / FExtentPageCount + 1);
    for (int32_t from = 0; from < extents;) {
      const uint8_t* sgam = LoadMapPage(base + 2, mkSGAM, false, true);
      const int32_t found = FindClearBit(sgam, from, extents);
      if (found < 0) break;
      const int32_t first = base + found * FExtentPageCount;
      if (first >= total) break;  // past the end: nothing free below it
      int32_t pfsPageNo, startBit;
      GetPFSPosition(first, pfsPageNo, startBit);
      const uint8_t* pfs = LoadMapPage(pfsPageNo, mkPFS, false, true);
      int32_t set = 0, candidate = kNoPage;
      for (int32_t i = 0; i < FExtentPageCount; ++i) {
        if (startBit + i >= FPagePerPFSPage)
          throw EVEVException(50026, "Error - invalid BitNo = %d, PageDataSize = %d",
                              {startBit + i, FPagePerPFSPage / 8});
        if (TestBit(pfs, startBit + i)) {
          ++set;
        } else if (candidate == kNoPage) {
          candidate = first + i;
        }
      }
      if (candidate != kNoPage && candidate < total) {
        if (IsFSMPage(candidate)) Corrupted(candidate, "an allocation page is marked free");
        SetBit(LoadMapPage(pfsPageNo, mkPFS, true, true), startBit + (candidate - first));
        if (set == 0) SetBit(LoadMapPage(base + 1, mkGAM, true, true), found);
        if (set >= FExtentPageCount - 1) SetBit(LoadMapPage(base + 2, mkSGAM, true, true), found);
        FHeader.FreePageCount = std::max(0, FHeader.FreePageCount - 1);
        return candidate;
      }
      if (first + FExtentPageCount <= total) {
        // A full extent whose SGAM bit is clear (left so by an interrupted write): mark it full
        // and search on instead of giving up on the whole database.
        SetBit(LoadMapPage(base + 2, mkSGAM, true, true), found);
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
  for (int32_t i = 0; i < count; ++i) list.Insert(consecutive ? AppendPage() : AllocatePage());
  ReleaseMapPages();
}

void TVEVDatabaseFreeSpaceManager::ReleasePage(int32_t pageNo) {
  const int32_t total = FHeader.TotalPageCount;
  if (IsFSMPage(pageNo))
    throw EVEVException(11818,
                        "Invalid PageNo = %d - system page. TotalPageCount = %d, PagePerExt = %d, "
                        "PagePerPFSPage = %d",
                        {pageNo, total, FPagePerExt, FPagePerPFSPage});
  if (pageNo < 0 || pageNo >= total)
    throw EVEVException(11816, "Invalid PageNo = %d, TotalPageCount = %d", {pageNo, total});
  int32_t pfsPageNo, bitNo;
  GetPFSPosition(pageNo, pfsPageNo, bitNo);
  uint8_t* pfs = LoadMapPage(pfsPageNo, mkPFS, true, true);
  if (!TestBit(pfs, bitNo))
    throw EVEVException(11817, "Error - page is already deleted. PageNo = %d", {pageNo});
  ClearBit(pfs, bitNo);
  const bool nextIsFree =
      bitNo + 1 < FPagePerPFSPage && pageNo + 1 < total && !TestBit(pfs, bitNo + 1);
  const int32_t startBit = bitNo - pageNo % FExtentPageCount;
  const int32_t set = CountExtentBits(pfs, startBit, startBit < 0 ? 50006 : 50007);
  int32_t gamPageNo, extentBit;
  GetGAMPosition(pageNo, gamPageNo, extentBit);
  if (extentBit >= FPagePerPFSPage)
    throw EVEVException(set == 0 ? 11829 : 11830, "Error - invalid BitNo = %d, PageDataSize = %d",
                        {extentBit, FPagePerPFSPage / 8});
  if (set == 0) ClearBit(LoadMapPage(gamPageNo, mkGAM, true, true), extentBit);
  if (set == FExtentPageCount - 1)
    ClearBit(LoadMapPage(gamPageNo + 1, mkSGAM, true, true), extentBit);
  ReleaseMapPages();
  ++FHeader.FreePageCount;
  if (pageNo == total - 1 || nextIsFree) TrimFreeTail();
}

void TVEVDatabaseFreeSpaceManager::ReleasePages(TVEVPageArray& list, int32_t countFromEnd) {
  const int32_t n = list.ItemCount();
  const int32_t first = countFromEnd <= 0 || countFromEnd >= n ? 0 : n - countFromEnd;
  for (int32_t i = n - 1; i >= first; --i) ReleasePage(list.Item(i));
  ReleaseMapPages();
}

void TVEVDatabaseFreeSpaceManager::TrimFreeTail() {
  const int32_t total = FHeader.TotalPageCount;
  if ((total - 1) % FPagePerPFSPage == 0) return;
  int32_t freePassed = 0;
  int32_t lastUsed = 2;  // pages 0 to 2 never leave the file
  int32_t pfsPageNo = kNoPage;
  const uint8_t* pfs = nullptr;
  for (int32_t pageNo = total - 1; pageNo > 2; --pageNo) {
    if (pageNo < pfsPageNo || !pfs) {
      pfsPageNo = pageNo - pageNo % FPagePerPFSPage;
      pfs = LoadMapPage(pfsPageNo, mkPFS, false, true);
    }
    if (!TestBit(pfs, pageNo - pfsPageNo)) {
      ++freePassed;
    } else if (!IsFSMPage(pageNo)) {
      lastUsed = pageNo;
      break;
    }
  }
  if (lastUsed < total - 1) {
    FHeader.TotalPageCount = lastUsed + 1;
    FHeader.FreePageCount = std::max(0, FHeader.FreePageCount - freePassed);
  }
}

// ---------------------------------------------------------------------------------------------
// Public operations

template <typename F>
auto TVEVDatabaseFreeSpaceManager::RunOperation(int lockCode, int unlockCode, int heldCode,
                                                F&& step) {
  if (LPageManager.ReadOnly())
    throw EVEVException(kFreeSpaceReadOnlyError,
                        "Error - database '%s' is opened read-only; its pages cannot change",
                        {LPageManager.GetDatabaseFileName()});
  if (!LPageManager.LockFreeSpaceManager(true))
    throw EVEVException(lockCode, "Error locking FreeSpaceManager in database '%s'",
                        {LPageManager.GetDatabaseFileName()});
  using TResult = decltype(step());
  auto run = [&]() -> TResult {
    for (int kind = mkPFS; kind <= mkSGAM; ++kind)
      if (FHeld[kind].Page)
        throw EVEVException(heldCode + kind, "Error in FreeSpaceManager - page is not free");
    const TVEVFSMHeader before = LPageManager.FSMHeader();
    FHeader = before;
    TResult result{};
    try {
      CheckHeader();
      result = step();
      ReleaseMapPages();
      ++FHeader.State;  // wraps to 0 after its maximum
      if (FHeader.TotalPageCount > before.TotalPageCount)
        LPageManager.AdjustFileSizeTo(FHeader.TotalPageCount, false);
      LPageManager.ApplyChanges(FHeader.State, dbstNone, 0);
      LPageManager.WriteFSMHeader(FHeader);
    } catch (...) {
      try {
        ReleaseMapPages();
      } catch (...) {
      }
      try {
        LPageManager.CancelChanges();
      } catch (...) {
      }
      FHeader = before;
      // A write that failed below the page level (the header, the length) latches the page
      // manager as well: its pages may now disagree with the header.
      if (LPageManager.DatabaseFile().WriteFailed()) LPageManager.SetWriteFailed();
      throw;
    }
    if (FHeader.TotalPageCount < before.TotalPageCount) {
      // The operation is complete; a file left too long is cut at the next adjustment.
      try {
        LPageManager.AdjustFileSizeTo(FHeader.TotalPageCount);
      } catch (const EVEVException&) {
      }
    }
    return result;
  };
  auto unlock = [&] {
    if (!LPageManager.UnlockFreeSpaceManager(true))
      throw EVEVException(unlockCode, "Error unlocking FreeSpaceManager in database '%s'",
                          {LPageManager.GetDatabaseFileName()});
  };
  try {
    TResult result = run();
    unlock();
    return result;
  } catch (...) {
    try {
      LPageManager.UnlockFreeSpaceManager(true);
    } catch (...) {
    }
    throw;
  }
}

void TVEVDatabaseFreeSpaceManager::CreateFreeSpaceManager() {
  if (FExtentPageCount < 4) throw EVEVException(50028, "Error - Too small ExtentPageCount: < 4");
  FHeader = {3, 0, 0};
  try {
    uint8_t* gam = LoadMapPage(1, mkGAM, true, false);
    LoadMapPage(2, mkSGAM, true, false);
    uint8_t* pfs = LoadMapPage(0, mkPFS, true, false);
    SetBit(pfs, 0);
    SetBit(pfs, 1);
    SetBit(pfs, 2);
    SetBit(gam, 0);
    LPageManager.AdjustFileSizeTo(FHeader.TotalPageCount);
    ReleaseMapPages();
    LPageManager.ApplyChanges(FHeader.State, dbstNone, 0);
    LPageManager.WriteFSMHeader(FHeader);
  } catch (...) {
    try {
      ReleaseMapPages();
    } catch (...) {
    }
    try {
      LPageManager.CancelChanges();
    } catch (...) {
    }
    throw;
  }
}

int32_t TVEVDatabaseFreeSpaceManager::GetPage() {
  return RunOperation(11808, 11707, 11813, [&] {
    const int32_t pageNo = AllocatePage();
    ReleaseMapPages();
    return pageNo;
  });
}

void TVEVDatabaseFreeSpaceManager::GetPages(TVEVPageArray& list, int32_t count, bool consecutive) {
  if (count <= 0) return;
  const int32_t before = list.ItemCount();
  try {
    RunOperation(11839, 11840, 11836, [&] {
      AllocatePages(list, count, consecutive);
      return 0;
    });
  } catch (...) {
    list.SetSize(before);  // nothing was allocated
    throw;
  }
}

void TVEVDatabaseFreeSpaceManager::FreePage(int32_t pageNo) {
  RunOperation(11708, 11709, 11819, [&] {
    ReleasePage(pageNo);
    return 0;
  });
}

void TVEVDatabaseFreeSpaceManager::FreePages(TVEVPageArray* list, int32_t countFromEnd) {
  if (!list || list->ItemCount() == 0) return;
  RunOperation(11844, 11845, 11841, [&] {
    ReleasePages(*list, countFromEnd);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Verification

std::vector<std::string> TVEVDatabaseFreeSpaceManager::CheckMaps(size_t limit) {
  if (!LPageManager.LockFreeSpaceManager(false))
    throw EVEVException(12299, "Error locking FreeSpaceManager in database '%s'",
                        {LPageManager.GetDatabaseFileName()});
  std::vector<std::string> problems;
  auto report = [&](const std::string& text) {
    if (problems.size() < limit) problems.push_back(text);
  };
  try {
    FHeader = LPageManager.FSMHeader();
    const int32_t total = FHeader.TotalPageCount;
    if (total < 3) {
      report(Format("TotalPageCount = %d is below 3", {total}));
    } else {
      int32_t freeCount = 0;
      const int32_t extentCount = (total - 1) / FExtentPageCount + 1;
      const uint8_t* pfs = nullptr;
      for (int32_t extent = 0; extent < extentCount; ++extent) {
        const int32_t first = extent * FExtentPageCount;
        int32_t pfsPageNo, startBit;
        GetPFSPosition(first, pfsPageNo, startBit);
        if (startBit == 0 || !pfs) pfs = LoadMapPage(pfsPageNo, mkPFS, false, true);
        int32_t used = 0, below = 0;
        for (int32_t i = 0; i < FExtentPageCount && first + i < total; ++i, ++below) {
          const int32_t pageNo = first + i;
          const bool set = TestBit(pfs, startBit + i);
          used += set;
          freeCount += !set;
          if (!set && IsFSMPage(pageNo))
            report(Format("allocation page %d is marked free", {pageNo}));
        }
        int32_t gamPageNo, extentBit;
        GetGAMPosition(first, gamPageNo, extentBit);
        const bool gam = TestBit(LoadMapPage(gamPageNo, mkGAM, false, true), extentBit);
        const bool sgam = TestBit(LoadMapPage(gamPageNo + 1, mkSGAM, false, true), extentBit);
        if (gam != (used > 0))
          report(Format("GAM bit of extent %d (pages %d..) is %d, %d of its pages in use",
                        {extentBit, first, int(gam), used}));
        const bool full = below == FExtentPageCount && used == FExtentPageCount;
        if (sgam != full)
          report(Format("SGAM bit of extent %d (pages %d..) is %d, %d of its pages in use",
                        {extentBit, first, int(sgam), used}));
      }
      if (freeCount != FHeader.FreePageCount)
        report(Format("FreePageCount = %d, but %d pages below TotalPageCount = %d are free",
                      {FHeader.FreePageCount, freeCount, total}));
    }
    ReleaseMapPages();
  } catch (...) {
    try {
      ReleaseMapPages();
    } catch (...) {
    }
    LPageManager.UnlockFreeSpaceManager(false);
    throw;
  }
  LPageManager.UnlockFreeSpaceManager(false);
  return problems;
}

}  // namespace vev
