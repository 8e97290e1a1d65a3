// TVEVDatabaseFreeSpaceManager: which pages of a database file are in use.
//
// The free-space header (TVEVFSMHeader, right after the database header) holds TotalPageCount,
// FreePageCount and a change counter State. Three kinds of allocation pages are spread through
// the file; each is an ordinary page (21-byte header, PageType 1) whose data area is a bitmap,
// bit b being bit (b mod 8) of data byte (b div 8):
//
//   KIND | STANDS AT                                  | ONE BIT PER | BIT SET MEANS
//   PFS  | every multiple of PagePerPFSPage           | page        | page in use (own pages too)
//   GAM  | k * PagePerExt + 1 for every interval k    | extent      | extent has a page in use
//   SGAM | k * PagePerExt + 2 for every interval k    | extent      | every page of extent in use
//
//   PagePerPFSPage = PageDataSize * 8     (pages per PFS page, extents per GAM/SGAM page)
//   PagePerExt     = PagePerPFSPage * ExtentPageCount   (pages per GAM interval)
//
// Extents are ExtentPageCount pages aligned from page 0. ExtentPageCount must divide
// PagePerPFSPage so that no extent straddles two PFS pages; a database where it does not is
// refused (creation: 10710, opening: 10483).
//
// Invariants between operations (what CheckMaps verifies):
//   * every allocation page below TotalPageCount has its PFS bit set;
//   * FreePageCount is the number of clear PFS bits below TotalPageCount;
//   * an extent below TotalPageCount has its GAM bit set iff one of its pages is in use, and its
//     SGAM bit set iff all of its pages lie below TotalPageCount and are in use;
//   * TotalPageCount - 1 is in use: a free tail is trimmed at once, and the file length is
//     OffsetToFirstPage + TotalPageCount * PageSize.
//
// Every public operation is one change of the page manager's database cache under session -3:
//   lock (reserved lock byte 0, then the "FreeSpaceManager" reader/writer lock; a shared
//   database re-reads the header) -> step -> State + 1 -> grow the file if pages were appended
//   -> apply the change (writes the touched allocation pages) -> write the header -> shrink the
//   file if the tail was trimmed -> unlock.
// A failure before the header is written cancels the change and restores the header in memory.
// A failed write latches the page manager (no further writes until the database is reopened),
// so pages that already-written pages point to are never handed out again.
//
// Operations inside a larger change: a caller whose own change allocates or releases pages (a
// table commit, a table-list save) takes the free-space lock itself before its first write
// (TVEVDiskPageManager::LockFreeSpaceForChange, which reads the header again) and runs the
// operations under it through the entry points that take the held lock as proof, since the
// reserved locks do not nest. A release can be split: PrepareFreePages reads and changes the maps
// in memory before the caller writes anything, CommitPrepared writes them after the caller's own
// writes; a release not committed is dropped (CancelPrepared).
//
// Threads: the free-space lock serialises the operations, which share the header and the held
// map pages of this object. CheckMaps and FirstPageInUse keep their header and map pages to
// themselves, so several readers holding the lock for reading may run them at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/shared_types.h"
#include "storage/db_header.h"
#include "storage/page_containers.h"
#include "storage/page_guard.h"

namespace vev {

class TVEVDiskPageManager;
class TVEVFreeSpaceLock;
class TVEVPage;

class TVEVDatabaseFreeSpaceManager {
 public:
  enum TMapKind { mkPFS = 0, mkGAM = 1, mkSGAM = 2 };

  // Computes the derived quantities from the page manager's open database header. An extent that
  // does not divide PagePerPFSPage raises 10483 (a header this engine cannot use).
  TVEVDatabaseFreeSpaceManager(TVEVDiskPageManager& pageManager, const TVEVLockParams& lockParams);
  // Puts back any allocation page still held.
  ~TVEVDatabaseFreeSpaceManager();
  TVEVDatabaseFreeSpaceManager(const TVEVDatabaseFreeSpaceManager&) = delete;
  TVEVDatabaseFreeSpaceManager& operator=(const TVEVDatabaseFreeSpaceManager&) = delete;

  // Raises `failure` unless extentPageCount is at least 4 and divides the bits of one allocation
  // page of a database with this page size.
  static void CheckExtentPageCount(uint32_t pageSize, uint32_t extentPageCount,
                                   const TVEVErrorDef& failure);

  // Lays out a new file: header {3, 0, 0}; pages 0 (PFS, bits 0..2), 1 (GAM, bit 0), 2 (SGAM).
  // Needs the database open exclusively; 50028 for an extent below 4.
  void CreateFreeSpaceManager();

  // One page: the lowest free page below TotalPageCount, else a new page at the end.
  int32_t GetPage();
  // count pages appended to list; with consecutive every page is appended at the end of the file.
  void GetPages(TVEVPageArray& list, int32_t count, bool consecutive);
  // 11818 for an allocation page, 11816 outside the file, 11817 for a free page.
  void FreePage(int32_t pageNo);
  // Frees the last countFromEnd entries of list (all when 0), last first. A null or empty list
  // does nothing.
  void FreePages(TVEVPageArray* list, int32_t countFromEnd);

  // ---- under the free-space lock the caller holds (see the file comment) ----
  // A guard that is empty or belongs to another page manager raises 12301 before anything is
  // read. The lock is left to the caller.
  int32_t GetPage(const TVEVFreeSpaceLock& held);
  void GetPages(const TVEVFreeSpaceLock& held, TVEVPageArray& list, int32_t count,
                bool consecutive);
  // Reads the maps and releases every entry of list in memory (last first), raising as FreePages
  // does with nothing changed; nothing is written until CommitPrepared. Until then no other
  // operation may run (the held-page errors of the operation tried).
  void PrepareFreePages(const TVEVFreeSpaceLock& held, const TVEVPageArray& list);
  // Writes the prepared release: the allocation pages, then the header. A failure before the
  // header is written drops it as CancelPrepared does.
  void CommitPrepared(const TVEVFreeSpaceLock& held);
  // Drops a prepared release (nothing when none is prepared).
  void CancelPrepared() noexcept;
  bool Prepared() const { return FPrepared; }

  // Verifies the invariants above against the stored maps (through the cache, under the
  // free-space lock) and describes every contradiction found, at most `limit` of them. An empty
  // result means the maps are consistent. Unreadable pages raise as usual.
  std::vector<std::string> CheckMaps(size_t limit = 20);

  // The first page of [from, to) that the maps mark in use, or kNoPage. Pages whose PFS page lies
  // at or past the header's TotalPageCount count as free: an allocation that extended the file
  // but never published its count left them. The caller holds the free-space lock.
  int32_t FirstPageInUse(int32_t from, int32_t to);

  bool IsFSMPage(int32_t pageNo) const;
  // PFS page of pageNo and the page's bit in it.
  void GetPFSPosition(int32_t pageNo, int32_t& pfsPageNo, int32_t& bitNo) const;
  // GAM page of pageNo (its SGAM page is the next one) and the bit of the page's extent.
  void GetGAMPosition(int32_t pageNo, int32_t& gamPageNo, int32_t& bitNo) const;

  int32_t PagePerPFSPage() const { return FPagePerPFSPage; }
  int32_t PagePerExt() const { return FPagePerExt; }
  int32_t ExtentPageCount() const { return FExtentPageCount; }
  // The header as the last operation left it.
  const TVEVFSMHeader& Header() const { return FHeader; }

 private:
  struct THeldPage {
    TVEVPageGuard Page;
    int32_t PageNo = kNoPage;
    TVEVPageAccess Access = TVEVPageAccess::Read;
  };
  // The errors one public operation raises.
  struct TOperationErrors {
    const TVEVErrorDef& LockFailed;
    const TVEVErrorDef& UnlockFailed;
    // An allocation page of each kind still held when the operation starts.
    std::array<const TVEVErrorDef*, 3> PageHeld;
  };

  static const TOperationErrors kGetPageErrors;
  static const TOperationErrors kGetPagesErrors;
  static const TOperationErrors kFreePagesErrors;

  // Runs one public operation (see the file comment).
  template <typename F>
  auto RunOperation(const TOperationErrors& errors, F&& step);
  // The same under a lock the caller holds.
  template <typename F>
  auto RunUnderHeldLock(const TVEVFreeSpaceLock& held, const TOperationErrors& errors, F&& step);
  // The two halves of an operation under the lock. StageChange takes the header as the lock left
  // it into `before` (refusing a read-only database, held pages and a prepared release), runs the
  // step on the maps in memory and advances State; a failure undoes it. PublishChange applies the
  // cache change, writes the header (undoing the change when that fails) and cuts the file after
  // a trimmed tail.
  template <typename F>
  auto StageChange(const TOperationErrors& errors, TVEVFSMHeader& before, F&& step);
  void PublishChange(const TVEVFSMHeader& before);
  // Raises 12301 unless `held` is this page manager's free-space lock.
  void CheckHeld(const TVEVFreeSpaceLock& held) const;
  // Undoes a change that failed before its header was written: drops the held pages, cancels
  // the cache change and restores `before` in memory.
  void UndoChange(const TVEVFSMHeader& before) noexcept;
  // Drops the held pages and cancels the cache change.
  void DropChange() noexcept;
  // The data area of allocation page pageNo, held as `kind`. Update: part of the change. NoRead:
  // the page is laid down afresh (zeroed, with a fresh header). A failure raises 11809.
  uint8_t* LoadMapPage(int32_t pageNo, TMapKind kind, TVEVPageAccess access, TVEVPageRead read) {
    return LoadMapPageInto(FHeld[kind], FHeader.State, pageNo, kind, access, read);
  }
  // The same into a slot of the caller's, read under the given state.
  uint8_t* LoadMapPageInto(THeldPage& held, uint32_t state, int32_t pageNo, TMapKind kind,
                           TVEVPageAccess access, TVEVPageRead read);
  const uint8_t* MapToRead(int32_t pageNo, TMapKind kind) {
    return LoadMapPage(pageNo, kind, TVEVPageAccess::Read, TVEVPageRead::FromFile);
  }
  uint8_t* MapForUpdate(int32_t pageNo, TMapKind kind) {
    return LoadMapPage(pageNo, kind, TVEVPageAccess::Update, TVEVPageRead::FromFile);
  }
  uint8_t* NewMap(int32_t pageNo, TMapKind kind) {
    return LoadMapPage(pageNo, kind, TVEVPageAccess::Update, TVEVPageRead::NoRead);
  }
  void ReleaseMapPage(TMapKind kind) noexcept;
  void ReleaseMapPages() noexcept;
  // The page at the end of the file, the file growing by it (and by the allocation pages a new
  // interval or PFS page needs). A page past the count that the maps already mark in use is
  // counted in use and passed over.
  int32_t AppendPage();
  // One step of AppendPage; markedInUse tells that the page appended was marked in use already.
  int32_t AppendOnePage(bool& markedInUse);
  // AllocatePage, its number checked against the page count while the lock is held.
  int32_t AllocateCheckedPage();
  int32_t AllocatePage();
  void AllocatePages(TVEVPageArray& list, int32_t count, bool consecutive);
  void ReleasePage(int32_t pageNo);
  void ReleasePages(TVEVPageArray& list, int32_t countFromEnd);
  void TrimFreeTail();
  // Bits set among the extent's bits starting at startBit of a PFS bitmap.
  int32_t CountExtentBits(const uint8_t* pfs, int32_t startBit, const TVEVErrorDef& outside) const;
  // Refuses a header the maps cannot be used with (fewer than 3 pages).
  void CheckHeader() const;
  int32_t GAMCount() const;
  [[noreturn]] void Corrupted(int32_t pageNo, const std::string& detail) const;

  TVEVDiskPageManager& LPageManager;
  TVEVLockParams FLockParams;
  TVEVFSMHeader FHeader;
  std::array<THeldPage, 3> FHeld;
  // A release prepared and not yet committed, and the header from before it.
  bool FPrepared = false;
  TVEVFSMHeader FPreparedBefore;
  int32_t FPagePerPFSPage = 0;
  int32_t FPagePerExt = 0;
  int32_t FExtentPageCount = 0;
};

}  // namespace vev
