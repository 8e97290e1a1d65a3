#include "storage/cache.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"
#include "storage/page_manager.h"
#include "storage/write_unit.h"

namespace vev {

// ---- TVEVCache ----

TVEVCache::TVEVCache(TVEVPageManager* pageManager, TVEVCache* parentCache, bool tableCache)
    : LPageManager(pageManager), LParentCache(parentCache), FTableCache(tableCache) {
  if (!pageManager) throw EVEVException(err::NilPointer);
  TVEVCacheManagerThread::RegisterCache(this, tableCache);
}

TVEVCache::~TVEVCache() {
  TVEVCacheManagerThread::UnregisterCache(this);
  // Page objects go with the arrays; nothing here may call back into the page manager, which
  // may already be half destroyed when it frees its database cache.
}

std::unique_ptr<TVEVPage> TVEVCache::NewPage(uint32_t state, TVEVDBStateType stateType) {
  auto page = std::make_unique<TVEVPage>(LPageManager, this);
  LPageManager->InitPage(*page);
  page->SetState(state);
  page->SetStateType(stateType);
  page->SetTableID(TableID());
  page->Touch();
  return page;
}

std::unique_ptr<TVEVPage> TVEVCache::CopyPage(TVEVPage& source) {
  auto copy = std::make_unique<TVEVPage>(LPageManager, this);
  {
    std::lock_guard lock(source.ThreadSync());
    copy->CopyContentFrom(source);
  }
  copy->SetPageNo(source.PageNo());
  copy->SetTableID(source.TableID());
  copy->Touch();
  return copy;
}

std::unique_ptr<TVEVPage> TVEVCache::LoadPage(int32_t pageNo, const TVEVWantedStamp& wanted) {
  auto page = NewPage(wanted.State, wanted.StateType);
  page->SetPageNo(pageNo);
  if (wanted.Check) LPageManager->DirectReadPage(page.get());
  return page;
}

void TVEVCache::Discard(std::unique_ptr<TVEVPage> page) {
  if (!page) return;
  page->SetParent(nullptr);
  if (page->UseCount() > 0) FDetachedPages.push_back(std::move(page));
}

void TVEVCache::PublishShared(std::unique_ptr<TVEVPage> page) {
  const int32_t pageNo = page->PageNo();
  page->SetParent(&FSharedPages);
  page->SetCache(this);
  const int32_t index = FSharedPages.Find(pageNo);
  if (index >= 0) {
    Discard(FSharedPages.SetValue(index, std::move(page)));
  } else {
    FSharedPages.Insert(pageNo, std::move(page));
  }
}

void TVEVCache::ReclaimDetached() {
  std::erase_if(FDetachedPages,
                [](const std::unique_ptr<TVEVPage>& p) { return p->UseCount() == 0; });
}

TVEVPage* TVEVCache::CurrentShared(int32_t pageNo, const TVEVWantedStamp& wanted) {
  TVEVPage* page = FSharedPages.FindPage(pageNo);
  if (!page || !Stale(*page, wanted)) return page;
  TVEVRollback drop([&] { Discard(FSharedPages.Delete(pageNo, true)); });
  auto fresh = LoadPage(pageNo, wanted);
  drop.Commit();
  page = fresh.get();
  PublishShared(std::move(fresh));
  return page;
}

void TVEVCache::BeginChange(int32_t sessionID, uint32_t state, TVEVDBStateType stateType) {
  TVEVWriteGuard active(FActiveSync);
  const int32_t activeID = FActiveSessionID.load(std::memory_order_acquire);
  if (activeID != -1 && activeID != sessionID) {
    throw EVEVException(err::CacheChangeInProgress,
                        {sessionID, activeID, static_cast<int>(stateType), state, ClassName(),
                         ObjectIdentity(this)});
  }
  if (activeID == -1) {
    LPageManager->CheckWritable(kNoPage);
    FActiveSessionID.store(sessionID, std::memory_order_release);
  }
  if (stateType == dbstTableMetaData) {
    FState2 = state;
    FState2Set = true;
  } else {
    FState1 = state;
    FState1Set = true;
  }
}

TVEVPage* TVEVCache::EnterChange(int32_t sessionID, std::unique_ptr<TVEVPage> page) {
  page->SetUpdated(true);
  page->SetSessionID(sessionID);
  page->SetParent(&FUpdatedPages);
  TVEVPage* entered = page.get();
  const int32_t pageNo = page->PageNo();
  FUpdatedPages.Insert(pageNo, std::move(page));
  return entered;
}

TVEVPage* TVEVCache::AddNewPageToChange(int32_t sessionID, int32_t pageNo, int32_t useCount,
                                        uint32_t state, TVEVDBStateType stateType) {
  auto page = NewPage(state, stateType);
  page->SetPageNo(pageNo);
  page->SetUseCount(useCount);
  return EnterChange(sessionID, std::move(page));
}

void TVEVCache::ReleaseUpdatedPage(int32_t pageNo) {
  const int32_t index = FUpdatedPages.Find(pageNo);
  if (index < 0) return;
  TVEVPage* page = FUpdatedPages.GetValue(index);
  if (page->UseCount() == 0) {
    FUpdatedPages.DeleteByIndex(index);
  } else {
    page->SetDeleted(true);
  }
}

[[gnu::always_inline]] inline TVEVPage* TVEVCache::PinOwnPage(int32_t sessionID, int32_t pageNo) {
  if (sessionID != ActiveSessionID()) return nullptr;
  TVEVReadGuard active(FActiveSync);
  TVEVPage* page = FUpdatedPages.FindPage(pageNo);
  if (page) {
    page->IncUseCount();
    page->Touch();
  }
  return page;
}

[[gnu::always_inline]] inline TVEVPage* TVEVCache::PinSharedPage(int32_t pageNo,
                                                                 const TVEVWantedStamp& wanted) {
  {
    TVEVReadGuard shared(FSharedSync);
    if (TVEVPage* page = FSharedPages.FindPage(pageNo); page && !Stale(*page, wanted)) {
      // Pinned before the lock goes, so that trimming cannot free it under the caller.
      page->IncUseCount();
      page->Touch();
      return page;
    }
  }
  return PinMissingOrStale(pageNo, wanted);
}

TVEVPage* TVEVCache::PinMissingOrStale(int32_t pageNo, const TVEVWantedStamp& wanted) {
  // Read outside the locks into a page object of its own: a stale page's holders keep reading its
  // buffer, so it is replaced rather than read again in place.
  std::unique_ptr<TVEVPage> fresh;
  {
    TVEVRollback dropStale([&] {
      TVEVWriteGuard shared(FSharedSync);
      if (TVEVPage* page = FSharedPages.FindPage(pageNo); page && Stale(*page, wanted))
        Discard(FSharedPages.Delete(pageNo, true));
    });
    fresh = LoadPage(pageNo, wanted);
    dropStale.Commit();
  }
  TVEVWriteGuard shared(FSharedSync);
  TVEVPage* page = FSharedPages.FindPage(pageNo);
  if (!page || Stale(*page, wanted)) {
    // Not cached, or still stale: this read is published. A page another thread published
    // meanwhile with the wanted stamp is served instead.
    page = fresh.get();
    PublishShared(std::move(fresh));
    // Replaced pages wait among the detached ones for their last holder: the ones let go since
    // are freed now rather than piling up until the next trim.
    ReclaimDetached();
  }
  page->IncUseCount();
  page->Touch();
  return page;
}

// Inlined, with the read path of its steps above, into both forms of GetPage: a cached read is
// the engine's most frequent call.
[[gnu::always_inline]] inline TVEVPage* TVEVCache::Pin(int32_t sessionID, int32_t pageNo,
                                                       TVEVPageAccess access,
                                                       const TVEVWantedStamp& wanted) {
  if (sessionID == -1) {
    throw EVEVException(err::CacheGetPageInvalidParameters, {pageNo, sessionID});
  }
  const bool forUpdate = access != TVEVPageAccess::Read;
  if (forUpdate) {
    BeginChange(sessionID, wanted.State, wanted.StateType);
    if (!FMarks.empty()) {
      TVEVWriteGuard active(FActiveSync);
      MarkBeforeChange(pageNo);
    }
  }
  if (TVEVPage* own = PinOwnPage(sessionID, pageNo)) return own;
  if (!forUpdate) return PinSharedPage(pageNo, wanted);
  return TakeForUpdate(sessionID, pageNo, access == TVEVPageAccess::UpdateCopy, wanted);
}

TVEVPage* TVEVCache::TakeForUpdate(int32_t sessionID, int32_t pageNo, bool makeCopy,
                                   const TVEVWantedStamp& wanted) {
  // The session is the active one and the only one that touches the updated pages.
  TVEVWriteGuard active(FActiveSync);
  TVEVWriteGuard shared(FSharedSync);
  std::unique_ptr<TVEVPage> mine;
  if (TVEVPage* page = CurrentShared(pageNo, wanted)) {
    if (makeCopy) {
      mine = CopyPage(*page);
    } else if (page->UseCount() > 0) {
      // Other holders read the committed page: it leaves the shared set but stays theirs (parked
      // until their last PutPage), and the change works on a copy.
      mine = CopyPage(*page);
      Discard(FSharedPages.Delete(pageNo, true));
    } else {
      mine = FSharedPages.Delete(pageNo, true);
    }
  } else {
    mine = LoadPage(pageNo, wanted);
    if (makeCopy) {
      auto committed = CopyPage(*mine);
      committed->SetParent(&FSharedPages);
      FSharedPages.Insert(pageNo, std::move(committed));
    }
  }
  // Only content checked against the table's state, or read just now, is the file's: a page asked
  // for without reading may be stale, or new and never read.
  if (wanted.Check) KeepDiskImage(*mine);
  TVEVPage* result = EnterChange(sessionID, std::move(mine));
  result->IncUseCount();
  result->Touch();
  return result;
}

void TVEVCache::KeepDiskImage(const TVEVPage& page) {
  if (FDiskImages.size() >= kMaxDiskImages || !page.PageBuffer() ||
      !LPageManager->TakesDiskImages())
    return;
  auto [it, added] = FDiskImages.try_emplace(page.PageNo());
  if (!added) return;
  it->second = std::make_unique_for_overwrite<uint8_t[]>(page.PageSize());
  std::memcpy(it->second.get(), page.PageBuffer(), page.PageSize());
}

TVEVPageGuard TVEVCache::GetPage(const TVEVPageRequest& r) {
  return TVEVPageGuard(
      this,
      Pin(r.SessionID, r.PageNo, r.Access,
          {.Check = r.Read == TVEVPageRead::FromFile, .State = r.State, .StateType = r.StateType}));
}

TVEVPageGuard TVEVCache::AddPage(const TVEVNewPageRequest& r) {
  return TVEVPageGuard(this, AddPage(r.SessionID, r.StateType, false, r.State));
}

int32_t TVEVCache::AddUnpinnedPage(const TVEVNewPageRequest& r) {
  return AddPage(r.SessionID, r.StateType, true, r.State)->PageNo();
}

void TVEVCache::UpdatePage(const TVEVPageGuard& page, const TVEVUpdatePageRequest& r) {
  UpdatePage(r.SessionID, page.Get(), r.Access == TVEVUpdateAccess::UpdateCopy, r.State,
             r.StateType);
}

void TVEVCache::AddPages(TVEVPageArray& pages, const TVEVAddPagesRequest& r) {
  AddPages(pages, r.Count, r.State, r.StateType, r.SessionID,
           r.Numbers == TVEVPageNumbers::Consecutive);
}

void TVEVCache::ReservePages(const TVEVAddPagesRequest& r) {
  BeginChange(r.SessionID, r.State, r.StateType);
  TVEVWriteGuard active(FActiveSync);
  const int32_t missing = r.Count - static_cast<int32_t>(FReserve.size());
  if (missing <= 0) return;
  TVEVPageArray batch;
  LPageManager->AddPages(batch, missing, false);
  // The reserve is taken from its back: what it held comes first, then the batch in order.
  std::vector<int32_t> reserve;
  reserve.reserve(FReserve.size() + static_cast<size_t>(batch.ItemCount()));
  for (int32_t i = batch.ItemCount() - 1; i >= 0; --i) {
    if (batch.Item(i) < 0) {
      // The numbers taken so far go back to the maps with the reserve.
      FReserve.insert(FReserve.begin(), reserve.begin(), reserve.end());
      throw EVEVException(err::AllocatedPageNoInvalid, {batch.Item(i)});
    }
    reserve.push_back(batch.Item(i));
  }
  FReserve.insert(FReserve.begin(), reserve.begin(), reserve.end());
}

void TVEVCache::RemovePage(const TVEVRemovePageRequest& r) {
  RemovePage(r.SessionID, r.PageNo, r.State, r.StateType);
}

void TVEVCache::RemovePages(const TVEVPageArray& pages, const TVEVRemovePagesRequest& r) {
  const int32_t total = pages.ItemCount();
  const int32_t first = r.CountFromEnd <= 0 || r.CountFromEnd >= total ? 0 : total - r.CountFromEnd;
  if (first == total) return;
  BeginChange(r.SessionID, r.State, r.StateType);
  TVEVWriteGuard active(FActiveSync);
  std::unordered_set<int32_t> released;
  released.reserve(static_cast<size_t>(total - first));
  for (int32_t i = first; i < total; ++i) {
    const int32_t pageNo = pages.Item(i);
    if (FDeletedPages.Contains(pageNo) || !released.insert(pageNo).second) {
      throw EVEVException(err::CachePagesAlreadyReleased, {pageNo, FDeletedPages.Find(pageNo)});
    }
  }
  for (int32_t i = first; i < total; ++i) {
    MarkBeforeChange(pages.Item(i));
    ReleaseUpdatedPage(pages.Item(i));
  }
  for (int32_t i = first; i < total; ++i) {
    ChangeList(FAddedPages, pages.Item(i), false);
    ChangeList(FDeletedPages, pages.Item(i), true);
  }
}

void TVEVCache::ApplyChanges(const TVEVCommitStamps& stamps) {
  TVEVWriteGuard active(FActiveSync);
  if (ActiveSessionID() == -1) return;
  LPageManager->CheckWritable(kNoPage);
  // Whatever releasing the freed pages needs (the free-space lock of a database file) is taken
  // before the first write: a change that could not release them raises with nothing written and
  // stays open.
  // Pages taken for the change and not used go back with it, in the same unit.
  TVEVPageArray released;
  released.Assign(FDeletedPages);
  for (int32_t pageNo : FReserve) released.Insert(pageNo);
  std::unique_ptr<TVEVPageRelease> release;
  if (released.ItemCount() > 0) release = LPageManager->PreparePageRelease(released);
  // One unit: the pages and the release in the maps reach the file together, before the
  // free-space lock goes.
  TVEVWriteUnit unit(LPageManager->WriteUnits());
  {
    TVEVWriteGuard shared(FSharedSync);
    PublishUpdatedPages(stamps);
    ReleaseDeletedPages(release.get());
    RestampSharedPages(stamps);
    ReclaimDetached();
  }
  unit.Commit();
  // Only a change applied in full ends: after a failed write the session cancels it.
  FDiskImages.clear();
  FMarks.clear();
  FAllocated.clear();
  FReserve.clear();
  FReserveBatch = 1;
  FState1Set = FState2Set = false;
  FActiveSessionID.store(-1, std::memory_order_release);
}

// ---- the page guard's implementation and the positional forms ----

TVEVPage* TVEVCache::GetPage(int32_t sessionID, int32_t pageNo, bool makeCopy, bool forUpdate,
                             bool readPage, uint32_t state, TVEVDBStateType stateType) {
  if (makeCopy && !forUpdate) {
    throw EVEVException(err::CacheGetPageInvalidParameters, {pageNo, sessionID});
  }
  const TVEVPageAccess access = !forUpdate ? TVEVPageAccess::Read
                                : makeCopy ? TVEVPageAccess::UpdateCopy
                                           : TVEVPageAccess::Update;
  return Pin(sessionID, pageNo, access,
             {.Check = readPage, .State = state, .StateType = stateType});
}

// Inlined into PutPage and into the guard's release, for the same reason as Pin.
[[gnu::always_inline]] inline void TVEVCache::Unpin(TVEVPage* page) {
  // Everything about the page is read before the pin goes: an unpinned shared page may be freed
  // by the trimming thread at once.
  page->Touch();
  const bool deleted = page->Deleted();
  const int32_t count = page->DecUseCount();
  if (count > 0 || !deleted) return;
  TVEVWriteGuard active(FActiveSync);
  const int32_t index = FUpdatedPages.Find(page->PageNo());
  if (index >= 0 && FUpdatedPages.GetValue(index) == page && page->UseCount() == 0) {
    FUpdatedPages.DeleteByIndex(index);
  }
}

void TVEVPageGuard::Release() noexcept {
  if (TVEVPage* page = std::exchange(LPage, nullptr)) LCache->Unpin(page);
  LCache = nullptr;
}

void TVEVCache::PutPage(TVEVPage* page) {
  if (page) Unpin(page);
}

void TVEVCache::UpdatePage(int32_t sessionID, TVEVPage* page, bool makeCopy, uint32_t state,
                           TVEVDBStateType stateType) {
  if (!page) throw EVEVException(err::NilPointer);
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  const int32_t pageNo = page->PageNo();
  MarkBeforeChange(pageNo);
  if (FUpdatedPages.FindPage(pageNo) == page) return;
  TVEVWriteGuard shared(FSharedSync);
  std::unique_ptr<TVEVPage> mine;
  const int32_t index = FSharedPages.Find(pageNo);
  if (index >= 0 && FSharedPages.GetValue(index) == page) {
    if (makeCopy) {
      // The pins stay with the page object their holders point to, which joins the change; the
      // copy left shared is pinned by nobody yet.
      auto copy = CopyPage(*page);
      copy->SetParent(&FSharedPages);
      mine = FSharedPages.SetValue(index, std::move(copy));
    } else {
      mine = FSharedPages.DeleteByIndex(index);
    }
  } else {
    // A page object that is in no set of this cache (detached, or from elsewhere) cannot be
    // adopted: the caller's pointer stays valid, the change gets a copy.
    mine = CopyPage(*page);
  }
  Discard(FUpdatedPages.Delete(pageNo, true));
  EnterChange(sessionID, std::move(mine));
}

TVEVPage* TVEVCache::AddPage(int32_t sessionID, TVEVDBStateType stateType, bool doNotUse,
                             uint32_t state) {
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  int32_t pageNo = kNoPage;
  bool reused = false;
  for (int32_t i = FDeletedPages.ItemCount() - 1; i >= 0; --i) {
    const int32_t candidate = FDeletedPages.Item(i);
    if (FUpdatedPages.Find(candidate) < 0) {
      pageNo = candidate;
      ChangeList(FDeletedPages, candidate, false);
      reused = true;
      break;
    }
  }
  if (!reused) {
    pageNo = TakeNewPageNo();
    ChangeList(FAddedPages, pageNo, true);
  }
  MarkBeforeChange(pageNo);
  // A reused number goes back among the released ones when its page cannot be made.
  TVEVRollback releaseAgain([&] {
    if (reused) ChangeList(FDeletedPages, pageNo, true);
  });
  TVEVPage* page = AddNewPageToChange(sessionID, pageNo, doNotUse ? 0 : 1, state, stateType);
  releaseAgain.Commit();
  return page;
}

void TVEVCache::AddPages(TVEVPageArray& pages, int32_t count, uint32_t state,
                         TVEVDBStateType stateType, int32_t sessionID, bool consecutive) {
  if (count <= 0) return;
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  std::vector<int32_t> reused;
  std::vector<int32_t> created;
  const int32_t firstNew = pages.ItemCount();
  // On failure the list and the change are as before, except that numbers allocated from the
  // page manager stay recorded as added: cancelling the change returns them.
  TVEVRollback undo([&] {
    for (int32_t pageNo : reused) {
      ChangeList(FDeletedPages, pageNo, true);
      FUpdatedPages.Delete(pageNo, true);
    }
    for (int32_t pageNo : created) FUpdatedPages.Delete(pageNo, true);
    pages.SetSize(firstNew);
  });
  if (!consecutive) {
    for (int32_t i = FDeletedPages.ItemCount() - 1;
         i >= 0 && static_cast<int32_t>(reused.size()) < count; --i) {
      const int32_t candidate = FDeletedPages.Item(i);
      if (FUpdatedPages.Find(candidate) >= 0) continue;  // still in use: stays released
      ChangeList(FDeletedPages, candidate, false);
      reused.push_back(candidate);
      pages.Insert(candidate);
    }
  }
  const int32_t remainder = count - static_cast<int32_t>(reused.size());
  if (remainder > 0) {
    const int32_t before = pages.ItemCount();
    LPageManager->AddPages(pages, remainder, consecutive);
    FAllocated.insert(FAllocated.end(), pages.Items().begin() + before, pages.Items().end());
    for (int32_t i = before; i < pages.ItemCount(); ++i) {
      created.push_back(pages.Item(i));
      ChangeList(FAddedPages, pages.Item(i), true);
    }
  }
  for (int32_t i = firstNew; i < pages.ItemCount(); ++i) {
    MarkBeforeChange(pages.Item(i));
    AddNewPageToChange(sessionID, pages.Item(i), 0, state, stateType);
  }
  undo.Commit();
}

void TVEVCache::RemovePage(int32_t sessionID, int32_t pageNo, uint32_t state,
                           TVEVDBStateType stateType) {
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  if (FDeletedPages.Contains(pageNo)) {
    throw EVEVException(err::CachePageAlreadyReleased, {pageNo, FDeletedPages.Find(pageNo)});
  }
  MarkBeforeChange(pageNo);
  ReleaseUpdatedPage(pageNo);
  ChangeList(FAddedPages, pageNo, false);
  ChangeList(FDeletedPages, pageNo, true);
}

void TVEVCache::RemovePages(TVEVPageArray& pages, int32_t sessionID, int32_t countFromEnd,
                            uint32_t state, TVEVDBStateType stateType) {
  RemovePages(pages, {.SessionID = sessionID,
                      .CountFromEnd = countFromEnd,
                      .State = state,
                      .StateType = stateType});
}

void TVEVCache::ApplyChanges(uint32_t state, TVEVDBStateType secondStateType,
                             uint32_t secondState) {
  ApplyChanges({.State = state, .SecondStateType = secondStateType, .SecondState = secondState});
}

// ---- the steps of a commit ----

void TVEVCache::PublishUpdatedPages(const TVEVCommitStamps& stamps) {
  const int32_t count = FUpdatedPages.ItemCount();
  // Entries before `done` have left their slots: they go in one step, whether the loop ends or
  // a write fails.
  int32_t done = 0;
  TVEVScopeExit dropDone([&] { FUpdatedPages.DeleteFront(done); });
  while (done < count) {
    TVEVPage* page = FUpdatedPages.GetValue(done);
    if (!page->Deleted()) {
      const auto image = FDiskImages.find(page->PageNo());
      page->SetDiskImage(image != FDiskImages.end() ? image->second.get() : nullptr);
      TVEVScopeExit forget([&] { page->SetDiskImage(nullptr); });
      LPageManager->DirectWritePage(page);
    }
    std::unique_ptr<TVEVPage> owned = FUpdatedPages.SetValue(done++, nullptr);
    if (owned->Deleted()) {
      Discard(std::move(owned));
      continue;
    }
    const bool second =
        stamps.SecondStateType != dbstNone && owned->StateType() == stamps.SecondStateType;
    owned->SetState(second ? stamps.SecondState : stamps.State);
    // The use count stays: pins taken on the page while it was in the change (the writer's own
    // guards, a reader's pin on a page moved in through UpdatePage) are still held.
    owned->SetUpdated(false);
    owned->SetSessionID(-1);
    PublishShared(std::move(owned));
  }
}

void TVEVCache::ReleaseDeletedPages(TVEVPageRelease* release) {
  TVEVPageArray released;
  released.Assign(FDeletedPages);
  FDeletedPages.Clear();
  FAddedPages.Clear();
  if (!release) return;
  // The change is written and published: it has taken effect, and so does the release. What can
  // still fail here is a write of the allocation maps, which latches the page manager (reported
  // by the next write); the pages then stay allocated, a leak and never a cross-link.
  BestEffort("the change is applied; an unreleased page stays allocated, never handed out twice",
             [&] { release->Commit(); });
  // A few pages are looked up; many are taken out in one pass over the shared set.
  if (released.ItemCount() <= kFewReleasedPages) {
    for (int32_t pageNo : released.Items()) Discard(FSharedPages.Delete(pageNo, true));
    return;
  }
  const std::unordered_set<int32_t> gone(released.Items().begin(), released.Items().end());
  for (auto& page : FSharedPages.ExtractIf([&](TVEVPage& p) { return gone.contains(p.PageNo()); }))
    Discard(std::move(page));
}

void TVEVCache::RestampSharedPages(const TVEVCommitStamps& stamps) {
  const uint32_t changeState = FState1;
  const bool secondStays =
      stamps.SecondStateType == dbstNone || !FState2Set || FState2 == stamps.SecondState;
  if (FState1Set && secondStays && FForwarded.size() < kMaxForwarded) {
    // The pages that read as FForwardTo were current when the change began only if that was
    // the change's state; otherwise another writer has changed the table since, and they are
    // stale.
    if (changeState != FForwardTo || FForwardExcept != stamps.SecondStateType) FForwarded.clear();
    FForwardExcept = stamps.SecondStateType;
    if (changeState != stamps.State) FForwarded.insert(changeState);
    FForwarded.erase(stamps.State);
    FForwardTo = stamps.State;
    return;
  }
  for (int32_t i = 0, count = FSharedPages.ItemCount(); i < count; ++i) {
    TVEVPage& page = *FSharedPages.GetValue(i);
    page.SetState(Forwarded(page));
  }
  FForwarded.clear();
  FForwardTo = stamps.State;
  // True for a page to keep, which is restamped on the way; restamping is idempotent, so the
  // pages kept answer true again when the stale ones are taken out. Without a state of the
  // change's own (it touched metadata only), only pages already stamped as the commit are kept.
  const auto current = [&](TVEVPage& page) {
    uint32_t stamp = stamps.State;
    std::optional<uint32_t> began;
    if (FState1Set) began = changeState;
    if (stamps.SecondStateType != dbstNone && page.StateType() == stamps.SecondStateType) {
      stamp = stamps.SecondState;
      began.reset();
      if (FState2Set) began = FState2;
    }
    if (page.State() != stamp && page.State() != began) return false;
    page.SetState(stamp);
    return true;
  };
  bool anyStale = false;
  for (int32_t i = 0, count = FSharedPages.ItemCount(); i < count; ++i) {
    if (!current(*FSharedPages.GetValue(i))) anyStale = true;
  }
  if (!anyStale) return;
  for (auto& page : FSharedPages.ExtractIf([&](TVEVPage& p) { return !current(p); }))
    Discard(std::move(page));
}

void TVEVCache::CancelChanges() {
  TVEVWriteGuard active(FActiveSync);
  FDiskImages.clear();
  FMarks.clear();
  if (ActiveSessionID() == -1) return;
  // Every page this change took from the page manager goes back, also those it took and released
  // again (no longer among the added ones), and the reserve.
  TVEVPageArray added;
  for (int32_t pageNo : FAllocated) added.Insert(pageNo);
  for (int32_t pageNo : FReserve) added.Insert(pageNo);
  FAllocated.clear();
  FReserve.clear();
  FReserveBatch = 1;
  FAddedPages.Clear();
  FDeletedPages.Clear();
  FState1Set = FState2Set = false;
  {
    TVEVWriteGuard shared(FSharedSync);
    for (auto& page : FUpdatedPages.TakeAll()) Discard(std::move(page));
  }
  FActiveSessionID.store(-1, std::memory_order_release);
  // After a failed write, pages already written may point to the pages of this change; they
  // are left allocated rather than handed out again.
  if (added.ItemCount() > 0 && !LPageManager->WriteFailed()) LPageManager->RemovePages(added, 0);
}

void TVEVCache::ChangeList(TVEVPageArray& list, int32_t pageNo, bool insert) {
  if (insert) {
    list.Insert(pageNo, true);
  } else {
    if (!list.Contains(pageNo)) return;
    list.Delete(pageNo);
  }
  if (!FMarks.empty() && FMarks.back().HadChange) {
    FMarks.back().ListLog.push_back({pageNo, &list == &FAddedPages, insert});
  }
}

int32_t TVEVCache::TakeNewPageNo() {
  if (FReserve.empty()) {
    // Taken in growing batches: a change that needs many pages asks the allocation maps a few
    // times, not once per page.
    TVEVPageArray batch;
    if (FReserveBatch == 1) {
      batch.Insert(LPageManager->DirectAddPage());
    } else {
      LPageManager->AddPages(batch, FReserveBatch, false);
    }
    FReserveBatch = std::min(FReserveBatch * 2, kMaxReserveBatch);
    for (int32_t i = batch.ItemCount() - 1; i >= 0; --i) {
      if (batch.Item(i) < 0) throw EVEVException(err::AllocatedPageNoInvalid, {batch.Item(i)});
      FReserve.push_back(batch.Item(i));
    }
  }
  const int32_t pageNo = FReserve.back();
  FReserve.pop_back();
  FAllocated.push_back(pageNo);
  return pageNo;
}

// ---- marks ----

void TVEVCache::SetMark(int32_t sessionID) {
  TVEVWriteGuard active(FActiveSync);
  const int32_t activeID = ActiveSessionID();
  if (activeID != -1 && activeID != sessionID) {
    throw EVEVException(err::CacheChangeInProgress,
                        {sessionID, activeID, 0, 0, ClassName(), ObjectIdentity(this)});
  }
  TVEVChangeMark& mark = FMarks.emplace_back();
  mark.HadChange = activeID != -1;
  mark.AllocatedBefore = FAllocated.size();
  mark.Reserve = FReserve;
  mark.State1 = FState1;
  mark.State2 = FState2;
  mark.State1Set = FState1Set;
  mark.State2Set = FState2Set;
}

void TVEVCache::DropMark() {
  TVEVWriteGuard active(FActiveSync);
  if (FMarks.empty()) return;
  TVEVChangeMark inner = std::move(FMarks.back());
  FMarks.pop_back();
  if (FMarks.empty()) return;
  // A page the outer mark has not kept yet was, at the inner mark, as it was at the outer one.
  TVEVChangeMark& outer = FMarks.back();
  for (auto& [pageNo, image] : inner.Saved) outer.Saved.try_emplace(pageNo, std::move(image));
  outer.ListLog.insert(outer.ListLog.end(), inner.ListLog.begin(), inner.ListLog.end());
}

void TVEVCache::MarkBeforeChange(int32_t pageNo) {
  if (FMarks.empty()) return;
  TVEVChangeMark& mark = FMarks.back();
  // A mark set before the change began is undone by cancelling the whole change: nothing to keep.
  if (!mark.HadChange || mark.Saved.contains(pageNo)) return;
  TVEVPage* page = FUpdatedPages.FindPage(pageNo);
  std::unique_ptr<TVEVPage> image;
  if (page && !page->Deleted()) {
    image = CopyPage(*page);
    image->SetState(page->State());
    image->SetStateType(page->StateType());
  }
  mark.Saved.emplace(pageNo, std::move(image));
}

void TVEVCache::RollbackToMark() {
  std::vector<TVEVChangeMark> outer;
  {
    TVEVWriteGuard active(FActiveSync);
    if (FMarks.empty()) return;
    TVEVChangeMark mark = std::move(FMarks.back());
    FMarks.pop_back();
    if (!mark.HadChange || ActiveSessionID() == -1) {
      // No change was in progress at the mark, so none was at the marks below it either: the
      // whole change goes, and those marks stay set over an empty change.
      outer = std::move(FMarks);
    } else {
      const int32_t sessionID = ActiveSessionID();
      {
        TVEVWriteGuard shared(FSharedSync);
        for (auto& [pageNo, image] : mark.Saved) {
          if (auto current = FUpdatedPages.Delete(pageNo, true)) {
            current->SetDeleted(true);
            Discard(std::move(current));
          }
          if (image) EnterChange(sessionID, std::move(image));
        }
      }
      // The lists' changes since the mark, undone last first.
      for (auto it = mark.ListLog.rbegin(); it != mark.ListLog.rend(); ++it) {
        TVEVPageArray& list = it->Added ? FAddedPages : FDeletedPages;
        if (it->Inserted) {
          list.Delete(it->PageNo);
        } else {
          list.Insert(it->PageNo, true);
        }
      }
      FState1 = mark.State1;
      FState2 = mark.State2;
      FState1Set = mark.State1Set;
      FState2Set = mark.State2Set;
      // The reserve is put back as it was; pages the page manager gave since the mark go back
      // to it: a failed operation leaves the allocation maps as they were.
      std::vector<int32_t> since(FAllocated.begin() + static_cast<ptrdiff_t>(mark.AllocatedBefore),
                                 FAllocated.end());
      since.insert(since.end(), FReserve.begin(), FReserve.end());
      FAllocated.resize(mark.AllocatedBefore);
      FReserve = mark.Reserve;
      TVEVPageArray fresh;
      for (int32_t pageNo : since) {
        if (std::find(FReserve.begin(), FReserve.end(), pageNo) == FReserve.end()) {
          fresh.Insert(pageNo);
        }
      }
      if (fresh.ItemCount() > 0 && !LPageManager->WriteFailed()) {
        LPageManager->RemovePages(fresh, 0);
      }
      return;
    }
  }
  CancelChanges();
  TVEVWriteGuard active(FActiveSync);
  for (TVEVChangeMark& mark : outer) {
    mark = TVEVChangeMark();
    mark.State1 = FState1;
    mark.State2 = FState2;
    mark.State1Set = FState1Set;
    mark.State2Set = FState2Set;
  }
  FMarks = std::move(outer);
}

void TVEVCache::ClearSharedCache() { ClearSharedCacheAt(GetTickCount()); }

void TVEVCache::ClearSharedCacheAt(uint32_t now) {
  const bool memoryPressure = TVEVMemoryManager::Instance().BytesInUse() >= kCacheMemoryLimit;
  TVEVWriteGuard shared(FSharedSync);
  FSharedPages.ExtractIf([&](TVEVPage& page) {
    return page.UseCount() == 0 &&
           (memoryPressure || now - page.LastAccessTime() > kCachePageLifetimeMs);
  });
  ReclaimDetached();
}

void TVEVCache::ClearAllSharedPages() {
  TVEVWriteGuard shared(FSharedSync);
  for (auto& page : FSharedPages.TakeAll()) Discard(std::move(page));
  ReclaimDetached();
}

int32_t TVEVCache::SharedPageCount() {
  TVEVReadGuard shared(FSharedSync);
  return FSharedPages.ItemCount();
}

int32_t TVEVCache::UpdatedPageCount() {
  TVEVReadGuard active(FActiveSync);
  return FUpdatedPages.ItemCount();
}

int32_t TVEVCache::DetachedPageCount() {
  TVEVReadGuard shared(FSharedSync);
  return static_cast<int32_t>(FDetachedPages.size());
}

bool TVEVCache::IsShared(int32_t pageNo) {
  TVEVReadGuard shared(FSharedSync);
  return FSharedPages.Find(pageNo) >= 0;
}

TVEVPageArray TVEVCache::AddedPages() {
  TVEVReadGuard active(FActiveSync);
  TVEVPageArray result;
  result.Assign(FAddedPages);
  return result;
}

TVEVPageArray TVEVCache::DeletedPages() {
  TVEVReadGuard active(FActiveSync);
  TVEVPageArray result;
  result.Assign(FDeletedPages);
  return result;
}

// ---- TVEVDatabaseCache ----

TVEVDatabaseCache::TVEVDatabaseCache(TVEVPageManager* pageManager)
    : TVEVCache(pageManager, nullptr, false) {}

TVEVDatabaseCache::~TVEVDatabaseCache() {
  TVEVCacheManagerThread::UnregisterCache(this);
  TVEVWriteGuard children(FChildrenSync);
  FChildren.clear();
}

void TVEVDatabaseCache::AddChild(TVEVTableCache* child) {
  TVEVWriteGuard children(FChildrenSync);
  if (std::find(FChildren.begin(), FChildren.end(), child) == FChildren.end()) {
    FChildren.push_back(child);
  }
}

void TVEVDatabaseCache::RemoveChild(TVEVTableCache* child) {
  TVEVWriteGuard children(FChildrenSync);
  std::erase(FChildren, child);
}

int32_t TVEVDatabaseCache::ChildCount() {
  TVEVReadGuard children(FChildrenSync);
  return static_cast<int32_t>(FChildren.size());
}

// ---- TVEVTableCache ----

TVEVTableCache::TVEVTableCache(TVEVDatabaseCache* parentCache, int32_t tableID)
    : TVEVCache(parentCache ? parentCache->PageManager() : nullptr, parentCache, true),
      LDatabaseCache(parentCache),
      FTableID(tableID) {}

TVEVTableCache::~TVEVTableCache() {
  TVEVCacheManagerThread::UnregisterCache(this);
  BestEffort("a destructor cannot report; an unfinished change is dropped either way",
             [&] { CancelChanges(); });
  BestEffort("a destructor cannot report; pages not handed back are freed with this cache",
             [&] { ExportPagesToParent(); });
}

void TVEVTableCache::ImportPagesFromParent() {
  if (FTableID == -1) throw EVEVException(err::TableCacheInvalidTableID, {FTableID});
  LDatabaseCache->AddChild(this);
  FAddedToParentCache = true;
  TVEVWriteGuard own(FSharedSync);
  TVEVWriteGuard parent(LDatabaseCache->FSharedSync);
  auto& parentPages = LDatabaseCache->FSharedPages;
  for (auto& page : parentPages.ExtractIf([&](TVEVPage& p) { return p.TableID() == FTableID; }))
    PublishShared(std::move(page));
}

void TVEVTableCache::ExportPagesToParent() {
  LDatabaseCache->RemoveChild(this);
  FAddedToParentCache = false;
  TVEVWriteGuard own(FSharedSync);
  TVEVWriteGuard parent(LDatabaseCache->FSharedSync);
  // The states this cache forwards mean nothing to the database cache: the pages go stamped
  // with the state they carry now.
  for (auto& page : FSharedPages.TakeAll()) {
    page->SetState(Forwarded(*page));
    LDatabaseCache->PublishShared(std::move(page));
  }
  for (auto& page : FDetachedPages) {
    page->SetCache(LDatabaseCache);
    LDatabaseCache->FDetachedPages.push_back(std::move(page));
  }
  FDetachedPages.clear();
}

// ---- TVEVCacheManagerThread ----

namespace {

std::mutex gManagerLock;  // the process-wide lock that creates and stops the thread
std::unique_ptr<TVEVCacheManagerThread> gManager;
std::atomic<uint32_t> gStepMs{TVEVCacheManagerThread::kDefaultStepMs};
std::atomic<uint32_t> gSweepMs{TVEVCacheManagerThread::kDefaultSweepMs};

}  // namespace

TVEVCacheManagerThread::TVEVCacheManagerThread() : FThread([this] { Execute(); }) {}

TVEVCacheManagerThread::~TVEVCacheManagerThread() {
  {
    std::lock_guard lock(FWakeMutex);
    FTerminated = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TVEVCacheManagerThread::Execute() {
  uint32_t lastSweep = GetTickCount();
  std::unique_lock lock(FWakeMutex);
  while (!FTerminated) {
    FWake.wait_for(lock, std::chrono::milliseconds(gStepMs.load()), [this] { return FTerminated; });
    if (FTerminated) break;
    if (GetTickCount() - lastSweep > gSweepMs.load()) {
      lock.unlock();
      Sweep();
      lastSweep = GetTickCount();
      lock.lock();
    }
  }
}

// Trimming only gives memory back early; a cache that fails to trim is tried again next sweep.
constexpr std::string_view kSweepMayFail = "trimming is retried at the next sweep";

void TVEVCacheManagerThread::Sweep() {
  {
    TVEVReadGuard tables(FTableSync);
    for (TVEVCache* cache : FTableCacheList)
      BestEffort(kSweepMayFail, [&] { cache->ClearSharedCache(); });
  }
  {
    TVEVReadGuard databases(FDatabaseSync);
    for (TVEVCache* cache : FDatabaseCacheList)
      BestEffort(kSweepMayFail, [&] { cache->ClearSharedCache(); });
  }
  FSweepCount.fetch_add(1);
}

void TVEVCacheManagerThread::RegisterCache(TVEVCache* cache, bool tableCache) {
  std::lock_guard lock(gManagerLock);
  if (!gManager) gManager = std::make_unique<TVEVCacheManagerThread>();
  TVEVCacheManagerThread& m = *gManager;
  if (tableCache) {
    TVEVWriteGuard tables(m.FTableSync);
    m.FTableCacheList.push_back(cache);
  } else {
    TVEVWriteGuard databases(m.FDatabaseSync);
    m.FDatabaseCacheList.push_back(cache);
  }
}

void TVEVCacheManagerThread::UnregisterCache(TVEVCache* cache) {
  std::lock_guard lock(gManagerLock);
  if (!gManager) return;
  TVEVCacheManagerThread& m = *gManager;
  {
    TVEVWriteGuard tables(m.FTableSync);
    std::erase(m.FTableCacheList, cache);
  }
  {
    TVEVWriteGuard databases(m.FDatabaseSync);
    std::erase(m.FDatabaseCacheList, cache);
  }
}

void TVEVCacheManagerThread::Shutdown() {
  // Joined under the process lock: a cache that unregisters meanwhile waits, so a sweep still
  // running never meets a destroyed cache. The sweep itself never takes this lock.
  std::lock_guard lock(gManagerLock);
  gManager.reset();
}

bool TVEVCacheManagerThread::IsRunning() {
  std::lock_guard lock(gManagerLock);
  return gManager != nullptr;
}

void TVEVCacheManagerThread::SetIntervals(uint32_t stepMs, uint32_t sweepMs) {
  gStepMs.store(stepMs == 0 ? 1 : stepMs);
  gSweepMs.store(sweepMs);
}

uint64_t TVEVCacheManagerThread::SweepCount() {
  std::lock_guard lock(gManagerLock);
  return gManager ? gManager->FSweepCount.load() : 0;
}

}  // namespace vev
