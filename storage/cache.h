// The page cache and the engine's unit of atomic change.
//
// A cache keeps two sets of page objects, each sorted by page number:
//   * shared pages: committed content, visible to every session;
//   * updated pages: private pages of the one session whose change is in progress.
// A page object lives in exactly one of them. A session begins a change with its first
// modifying call (GetPage for update, UpdatePage, AddPage(s), RemovePage(s)); until
// ApplyChanges or CancelChanges no other session may begin one (err::CacheChangeInProgress).
// Other sessions keep
// reading the shared pages, i.e. the committed content, meanwhile.
//
// State machine of a change:  idle --BeginChange(s)--> active(s) --ApplyChanges--> idle
//                                                       active(s) --CancelChanges--> idle
// ApplyChanges writes every updated page, publishes it among the shared pages, releases the
// pages freed during the change and restamps the shared pages that are still current. It either
// takes effect or raises having changed nothing: what the release needs is prepared before the
// first write (TVEVPageManager::PreparePageRelease), and only a failed page write, which latches
// the page manager, interrupts it half-way.
//
// Pinning: GetPage raises a page's use count before it lets go of the lock under which it found
// the page; the guard it returns lowers it again (PutPage). Nothing frees a page whose use count is
// above zero: trimming skips it, and a pinned page that must leave the shared set (replaced by a
// commit, dropped or replaced as stale, taken for update by another session) is parked among the
// cache's detached pages until its last PutPage, and freed by a later trim. A pinned page's
// content never changes under its holders: a stale page is replaced by a fresh read, not read
// again in place, and a page that other holders pin enters a change as a copy. Pins taken on a
// page while it is in a change survive ApplyChanges.
//
// State stamps: a page carries the state of its table under which it was read or committed; a
// reader asking for another state finds it stale and reads it again. A commit makes the pages
// stamped with the change's state current under the commit's stamp. Visiting every shared page
// for that would cost each commit time in proportion to the cache, so a run of commits, each
// begun with the state the previous one left, only records that the older states now stand for
// the newest (FForwarded); every kMaxForwarded-th commit, and every commit that does not continue
// the run (another writer committed in between, or metadata got a stamp of its own), visits the
// pages, restamps the current ones and drops the stale ones.
//
// Before-images: a page entering a change from the shared set or the file carries the file's
// content; while the page manager can use it (TakesDiskImages: no cipher, a journal) the cache
// keeps a copy and gives it with the page's write, so that the unit's journal takes the
// before-image from memory instead of reading it back.
//
// Lock order: FActiveSync, then FSharedSync (a table cache's locks before its database cache's);
// a page's own critical section comes last. ApplyChanges prepares the release of freed pages, and
// with it takes the free-space lock of a database file, while it holds FActiveSync: a cache's
// locks come before the free-space lock, under which the free-space manager takes only the
// database cache's locks. Lookups take the locks for reading, changes for writing. The
// process-wide TVEVCacheManagerThread trims every cache in the background.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/shared_types.h"
#include "storage/page.h"
#include "storage/page_containers.h"
#include "storage/page_guard.h"
#include "storage/rw_lock.h"

namespace vev {

class TVEVPageManager;

// Pages a change frees, released once the change is written (TVEVPageManager::PreparePageRelease).
// Everything the release needs was taken when it was prepared, before the change wrote anything,
// and is held until Commit or until the object goes, which drops a release not committed.
class TVEVPageRelease {
 public:
  virtual ~TVEVPageRelease() = default;
  virtual void Commit() = 0;
};

// Session ID under which the free-space manager changes its own pages.
constexpr int32_t kFreeSpaceSessionID = -3;
// Unused shared pages older than this are trimmed.
constexpr uint32_t kCachePageLifetimeMs = 3600000;
// At or above this many bytes held by the engine allocator, every unused shared page is trimmed.
constexpr int64_t kCacheMemoryLimit = 20971520;

class TVEVCache {
 public:
  // Commits in a run that only forward their state before one visits every shared page
  // (RestampSharedPages).
  static constexpr size_t kMaxForwarded = 1024;
  // A commit that frees at most this many pages looks each up in the shared set rather than
  // passing over all of it (ReleaseDeletedPages).
  static constexpr int32_t kFewReleasedPages = 16;

  TVEVCache(TVEVPageManager* pageManager, TVEVCache* parentCache, bool tableCache);
  virtual ~TVEVCache();
  TVEVCache(const TVEVCache&) = delete;
  TVEVCache& operator=(const TVEVCache&) = delete;

  // The requested page, pinned by the guard (see storage/page_guard.h). A request for update
  // begins a change for the session and hands out its private page.
  // Raises err::CacheGetPageInvalidParameters for session -1, err::CacheChangeInProgress when
  // another session's change is in progress (for update), and whatever the read raises (no
  // entry is left).
  TVEVPageGuard GetPage(const TVEVPageRequest& request);
  // A newly allocated page in the session's change, pinned by the guard. A page number released
  // earlier in the same change is reused first.
  TVEVPageGuard AddPage(const TVEVNewPageRequest& request);
  // A newly allocated page in the session's change that nobody pins; its number.
  int32_t AddUnpinnedPage(const TVEVNewPageRequest& request);
  // Makes a fetched page part of the session's change (err::CacheChangeInProgress as GetPage):
  // the guard's page object becomes the change's page and the guard keeps its pin. With
  // UpdateCopy a copy of it stays shared as the committed page. A page object this cache does not
  // hold (one parked after being replaced) is copied into the change instead.
  void UpdatePage(const TVEVPageGuard& page, const TVEVUpdatePageRequest& request);
  // request.Count new pages, their numbers appended to pages.
  void AddPages(TVEVPageArray& pages, const TVEVAddPagesRequest& request);
  // Makes sure the session's change holds request.Count page numbers in reserve for the new pages
  // it is about to add one by one (a chain of pages of one value), taking what is missing from
  // the allocation maps in one operation instead of in growing batches. Unused ones go back when
  // the change ends, as the reserve always does.
  void ReservePages(const TVEVAddPagesRequest& request);
  // Releases a page in the session's change (err::CachePageAlreadyReleased if it is already).
  // The page stays allocated in the file until the change is applied.
  void RemovePage(const TVEVRemovePageRequest& request);
  // Releases entries of pages (see the request); err::CachePagesAlreadyReleased if one is
  // released already or listed twice, before anything is released.
  void RemovePages(const TVEVPageArray& pages, const TVEVRemovePagesRequest& request);
  // Writes and publishes the change (see the file comment) under the given stamps. A release
  // that cannot be prepared raises before anything is written, the change still open (apply it
  // again or cancel it). A failing write propagates with the unwritten part of the change still
  // open; cancel it afterwards.
  void ApplyChanges(const TVEVCommitStamps& stamps);
  // Drops the change: the pages allocated in it go back to the page manager (not after a failed
  // write, see TVEVPageManager), the private pages are freed.
  void CancelChanges();

  // ---- marks: undoing one operation inside a longer change (a transaction's) ----
  // Remembers the session's change as it stands, so that RollbackToMark can undo what follows
  // without touching what came before. The first time a page is taken for update, released or
  // replaced after the mark, its content at the mark is kept (or that it was not in the change).
  // Marks nest: a mark set while another is held is undone or dropped first (last in, first
  // out); dropping one hands what it kept to the one below, so the outer mark can still undo
  // everything since it was set. ApplyChanges and CancelChanges end every mark.
  void SetMark(int32_t sessionID);
  // Puts the change back as it was at the mark: pages that entered it since leave it (their
  // committed content is read again when wanted), pages changed or released since get their
  // content at the mark back, pages allocated since go back to the page manager. A mark set with
  // no change in progress cancels the change. Nothing when no mark is set.
  void RollbackToMark();
  // Forgets the innermost mark (the operation succeeded); the mark below keeps what it needs.
  void DropMark();
  bool MarkSet() const { return !FMarks.empty(); }
  // Frees unused shared pages idle for more than kCachePageLifetimeMs, or all unused ones while
  // the engine allocator holds kCacheMemoryLimit bytes or more. `now` is a tick count.
  void ClearSharedCache();
  void ClearSharedCacheAt(uint32_t now);
  // Drops every shared page (pinned ones are parked until released).
  void ClearAllSharedPages();

  int32_t ActiveSessionID() const { return FActiveSessionID.load(std::memory_order_acquire); }
  TVEVPageManager* PageManager() const { return LPageManager; }
  TVEVCache* ParentCache() const { return LParentCache; }
  virtual int32_t TableID() const { return -1; }
  virtual const char* ClassName() const { return "TVEVCache"; }

  // Diagnostics and tests.
  int32_t SharedPageCount();
  int32_t UpdatedPageCount();
  int32_t DetachedPageCount();
  bool IsShared(int32_t pageNo);
  TVEVPageArray AddedPages();
  TVEVPageArray DeletedPages();

 private:
  // ---- positional forms: the implementation of the requests above and of the page guard ----
  friend class TVEVPageGuard;
  friend class TVEVPageManager;
  // The page with the given number, its use count raised by one (match with PutPage).
  //   forUpdate: begins a change for the session and hands out its private page.
  //   makeCopy (only with forUpdate): the committed page stays shared; the session gets a copy.
  //   readPage: read the content from the file when the page is not cached, and again when the
  //     cached page carries another state or state type than requested.
  // Raises err::CacheGetPageInvalidParameters also for makeCopy without forUpdate.
  TVEVPage* GetPage(int32_t sessionID, int32_t pageNo, bool makeCopy, bool forUpdate, bool readPage,
                    uint32_t state, TVEVDBStateType stateType);
  // Lowers the use count; frees a page released during the change once it is no longer used.
  void PutPage(TVEVPage* page);
  // A newly allocated page in the session's change, use count 1 (0 with doNotUse).
  TVEVPage* AddPage(int32_t sessionID, TVEVDBStateType stateType, bool doNotUse, uint32_t state);
  void UpdatePage(int32_t sessionID, TVEVPage* page, bool makeCopy, uint32_t state,
                  TVEVDBStateType stateType);
  // `count` new pages in the session's change, pinned by nobody (use count 0).
  void AddPages(TVEVPageArray& pages, int32_t count, uint32_t state, TVEVDBStateType stateType,
                int32_t sessionID, bool consecutive);
  void RemovePage(int32_t sessionID, int32_t pageNo, uint32_t state, TVEVDBStateType stateType);
  void RemovePages(TVEVPageArray& pages, int32_t sessionID, int32_t countFromEnd, uint32_t state,
                   TVEVDBStateType stateType);
  void ApplyChanges(uint32_t state, TVEVDBStateType secondStateType, uint32_t secondState);

 protected:
  // What a reader asked for: with Check, a cached page of another state or state type is stale
  // and is read again.
  struct TVEVWantedStamp {
    bool Check;
    uint32_t State;
    TVEVDBStateType StateType;
  };
  // With wanted.Check, a page of another state type, or whose state (forwarded, see
  // RestampSharedPages) is not the one asked for, is stale. Needs FSharedSync.
  bool Stale(const TVEVPage& page, const TVEVWantedStamp& wanted) const {
    if (!wanted.Check) return false;
    if (page.StateType() != wanted.StateType) return true;
    return page.State() != wanted.State && Forwarded(page) != wanted.State;
  }
  // The stamp the page carries now. Needs FSharedSync.
  uint32_t Forwarded(const TVEVPage& page) const {
    if (FForwarded.empty() || (FForwardExcept != dbstNone && page.StateType() == FForwardExcept))
      return page.State();
    return FForwarded.contains(page.State()) ? FForwardTo : page.State();
  }

  // Makes sessionID the active one (err::CacheChangeInProgress if another is,
  // err::PageWriteDisabledAfterFailure after a failed write) and records the state. Takes
  // FActiveSync for writing.
  void BeginChange(int32_t sessionID, uint32_t state, TVEVDBStateType stateType);
  std::unique_ptr<TVEVPage> NewPage(uint32_t state, TVEVDBStateType stateType);
  std::unique_ptr<TVEVPage> CopyPage(TVEVPage& source);
  // A new page object for pageNo, its content read from the file when wanted.Check.
  std::unique_ptr<TVEVPage> LoadPage(int32_t pageNo, const TVEVWantedStamp& wanted);
  // Frees a page object or, while it is pinned, parks it among the detached pages.
  // Needs FSharedSync for writing.
  void Discard(std::unique_ptr<TVEVPage> page);
  // Puts page into the shared set, discarding the entry it replaces. Needs FSharedSync for writing.
  void PublishShared(std::unique_ptr<TVEVPage> page);
  // The shared page of pageNo, nullptr when not cached. A stale one is replaced by a page read
  // afresh (its holders keep the old object); when that read fails it leaves the shared set
  // before the error propagates. Needs FSharedSync for writing.
  TVEVPage* CurrentShared(int32_t pageNo, const TVEVWantedStamp& wanted);
  // Frees detached pages no longer in use. Needs FSharedSync for writing.
  void ReclaimDetached();

  friend class TVEVPageGuard;
  // PutPage of a page.
  void Unpin(TVEVPage* page);
  // GetPage: the requested page, pinned once more (err::CacheGetPageInvalidParameters for
  // session -1). Its steps below return the page pinned as well.
  TVEVPage* Pin(int32_t sessionID, int32_t pageNo, TVEVPageAccess access,
                const TVEVWantedStamp& wanted);
  // The session's own page in its change, or nullptr.
  TVEVPage* PinOwnPage(int32_t sessionID, int32_t pageNo);
  // The committed page: cached, or read from the file and cached (a stale one is replaced).
  TVEVPage* PinSharedPage(int32_t pageNo, const TVEVWantedStamp& wanted);
  // The committed page when the read-locked look-up did not serve it: read outside the locks into
  // a new page object that replaces a stale one; a stale page whose read fails is dropped.
  TVEVPage* PinMissingOrStale(int32_t pageNo, const TVEVWantedStamp& wanted);
  // The page taken into the session's change: moved out of the shared set, or copied with
  // makeCopy or while other holders pin it; read from the file when not cached.
  TVEVPage* TakeForUpdate(int32_t sessionID, int32_t pageNo, bool makeCopy,
                          const TVEVWantedStamp& wanted);

  // Puts page into the session's change as one of its updated pages. Needs FActiveSync for
  // writing; the change must hold no page of that number.
  TVEVPage* EnterChange(int32_t sessionID, std::unique_ptr<TVEVPage> page);
  // A new page object for pageNo entering the session's change with the given use count.
  TVEVPage* AddNewPageToChange(int32_t sessionID, int32_t pageNo, int32_t useCount, uint32_t state,
                               TVEVDBStateType stateType);
  // Releases pageNo in the change: its private page is freed when unused, else marked deleted
  // and freed by its last PutPage. Does not touch the added and deleted lists. Needs FActiveSync
  // for writing.
  void ReleaseUpdatedPage(int32_t pageNo);
  // With a mark set: keeps what pageNo is in the change before its first change since the mark.
  // Needs FActiveSync for writing.
  void MarkBeforeChange(int32_t pageNo);
  // Writes and publishes the updated pages in ascending page order. A failing write leaves the
  // pages from the failing one on in the change (and latches the page manager).
  void PublishUpdatedPages(const TVEVCommitStamps& stamps);
  // Commits the prepared release of the pages freed in the change and drops their cached
  // content; a release that fails now leaves the pages allocated (see ApplyChanges).
  void ReleaseDeletedPages(TVEVPageRelease* release);
  // Restamps the shared pages that are current (stamped with the change's state) with the
  // commit's stamp. A commit begun with the state the last one left, that leaves the pages of
  // its second stamp type (if any) stamped as they are, only forwards: the change's state joins
  // FForwarded, whose pages read as stamped FForwardTo, and no page is visited. Any other
  // commit, and every kMaxForwarded-th, visits every shared page: it restamps the current ones
  // and drops the others, which are stale. Use counts of shared pages belong to their readers:
  // untouched.
  void RestampSharedPages(const TVEVCommitStamps& stamps);

  TVEVPageManager* LPageManager;
  TVEVCache* LParentCache;
  bool FTableCache;

  // Lock order 1: guards the change: FUpdatedPages, FAddedPages, FDeletedPages, FState1/2.
  TVEVReadWriteLock FActiveSync{"ActiveSync"};
  // Lock order 2: guards FSharedPages and FDetachedPages.
  TVEVReadWriteLock FSharedSync{"SharedSync"};

  TVEVSortedPageArray FSharedPages{10, 1000};
  std::vector<std::unique_ptr<TVEVPage>> FDetachedPages;
  std::atomic<int32_t> FActiveSessionID{-1};
  TVEVPageArray FAddedPages{1, 100};
  TVEVPageArray FDeletedPages{1, 100};
  TVEVSortedPageArray FUpdatedPages{10, 1000};
  uint32_t FState1 = 0;
  uint32_t FState2 = 0;
  // The change has set FState1 (it touched a page of a state type other than the metadata's),
  // FState2 (a page of the metadata's).
  bool FState1Set = false;
  bool FState2Set = false;
  // States whose shared pages read as stamped FForwardTo (RestampSharedPages), at most
  // kMaxForwarded; FForwardTo is never among them. Pages of the state type FForwardExcept (when
  // not dbstNone: the commits' second stamp type) are not forwarded. Guarded by FSharedSync.
  std::unordered_set<uint32_t> FForwarded;
  uint32_t FForwardTo = 0;
  TVEVDBStateType FForwardExcept = dbstNone;

  // The marks (see SetMark), innermost last, guarded by FActiveSync; only the active session sets
  // or uses them.
  struct TVEVChangeMark {
    bool HadChange = false;
    // Content at the mark of each page changed since; nullptr: the page was not in the change.
    std::unordered_map<int32_t, std::unique_ptr<TVEVPage>> Saved;
    // Entries inserted into or removed from FAddedPages / FDeletedPages since the mark.
    struct TListChange {
      int32_t PageNo;
      bool Added;     // FAddedPages, else FDeletedPages
      bool Inserted;  // else removed
    };
    std::vector<TListChange> ListLog;
    size_t AllocatedBefore = 0;    // FAllocated's size at the mark
    std::vector<int32_t> Reserve;  // FReserve at the mark
    uint32_t State1 = 0;
    uint32_t State2 = 0;
    bool State1Set = false;
    bool State2Set = false;
  };
  std::vector<TVEVChangeMark> FMarks;

  // Page numbers taken from the page manager for the change (released again or not) and those
  // taken in advance and not used yet; guarded by FActiveSync. CancelChanges gives both back,
  // ApplyChanges releases the reserve with the change.
  // Content of pages as the file held it when they entered the change, taken while the page
  // manager can use it (TakesDiskImages) and up to kMaxDiskImages pages; given to each page's
  // write so that the journal need not read it back. Guarded by FActiveSync; emptied when the
  // change ends.
  static constexpr size_t kMaxDiskImages = 1024;

  std::unordered_map<int32_t, std::unique_ptr<uint8_t[]>> FDiskImages;
  // Keeps the disk image of `page`, which enters the change with the file's content.
  void KeepDiskImage(const TVEVPage& page);
  static constexpr int32_t kMaxReserveBatch = 32;
  std::vector<int32_t> FAllocated;
  std::vector<int32_t> FReserve;
  int32_t FReserveBatch = 1;
  // Inserts pageNo into, or removes it from, FAddedPages or FDeletedPages, noted for a mark.
  void ChangeList(TVEVPageArray& list, int32_t pageNo, bool insert);
  // A page number for the change: from the reserve, refilled in growing batches.
  int32_t TakeNewPageNo();
};

class TVEVTableCache;

class TVEVDatabaseCache : public TVEVCache {
 public:
  explicit TVEVDatabaseCache(TVEVPageManager* pageManager);
  ~TVEVDatabaseCache() override;
  const char* ClassName() const override { return "TVEVDatabaseCache"; }

  void AddChild(TVEVTableCache* child);
  void RemoveChild(TVEVTableCache* child);
  int32_t ChildCount();

 private:
  friend class TVEVTableCache;
  TVEVReadWriteLock FChildrenSync{"ChildrenSync"};  // guards FChildren; taken alone
  std::vector<TVEVTableCache*> FChildren;
};

class TVEVTableCache : public TVEVCache {
 public:
  TVEVTableCache(TVEVDatabaseCache* parentCache, int32_t tableID);
  // Cancels an unfinished change and hands the pages back to the database cache.
  ~TVEVTableCache() override;
  const char* ClassName() const override { return "TVEVTableCache"; }
  int32_t TableID() const override { return FTableID; }

  // Table opened: registers with the database cache and takes over its pages of this table.
  // Raises err::TableCacheInvalidTableID for table ID -1.
  void ImportPagesFromParent();
  // Table closed: unregisters and moves every shared page into the database cache.
  void ExportPagesToParent();
  bool AddedToParentCache() const { return FAddedToParentCache; }

 private:
  TVEVDatabaseCache* LDatabaseCache;
  int32_t FTableID;
  bool FAddedToParentCache = false;
};

// The single background thread that trims every cache of the process. The first cache created
// starts it; it sleeps in steps (100 ms) and sweeps (ClearSharedCache on every table cache, then
// every database cache) when more than the sweep interval (10,000 ms) has passed since the last
// sweep. It is stopped and joined at process end (or by Shutdown), never detached.
class TVEVCacheManagerThread {
 public:
  static constexpr uint32_t kDefaultStepMs = 100;
  static constexpr uint32_t kDefaultSweepMs = 10000;

  static void RegisterCache(TVEVCache* cache, bool tableCache);
  static void UnregisterCache(TVEVCache* cache);
  // Stops and joins the thread (process end, tests). Caches registered so far are no longer
  // trimmed; a later registration starts a new thread.
  static void Shutdown();
  static bool IsRunning();
  // Changes the step and sweep intervals (for tests); applies from the next step.
  static void SetIntervals(uint32_t stepMs, uint32_t sweepMs);
  // Number of sweeps done by the running thread.
  static uint64_t SweepCount();

  TVEVCacheManagerThread();
  ~TVEVCacheManagerThread();
  TVEVCacheManagerThread(const TVEVCacheManagerThread&) = delete;
  TVEVCacheManagerThread& operator=(const TVEVCacheManagerThread&) = delete;

 private:
  void Execute();
  void Sweep();

  TVEVReadWriteLock FDatabaseSync{"DatabaseSync"};  // guards FDatabaseCacheList
  TVEVReadWriteLock FTableSync{"TableSync"};        // guards FTableCacheList
  std::vector<TVEVCache*> FDatabaseCacheList;
  std::vector<TVEVCache*> FTableCacheList;
  std::mutex FWakeMutex;  // guards FTerminated for the condition variable
  std::condition_variable FWake;
  bool FTerminated = false;
  std::atomic<uint64_t> FSweepCount{0};
  std::thread FThread;  // last: started once everything above exists
};

}  // namespace vev
