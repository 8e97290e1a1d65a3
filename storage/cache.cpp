#include "storage/cache.h"

#include <algorithm>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "platform/os.h"
#include "storage/page_manager.h"

namespace vev {

namespace {

// Runs the wrapped cleanup and swallows what it throws: freeing errors during commit, cancel and
// trimming must not leave the lists half emptied.
template <typename F>
void Swallow(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// ---- TVEVCache ----

TVEVCache::TVEVCache(TVEVPageManager* pageManager, TVEVCache* parentCache, bool tableCache)
    : LPageManager(pageManager), LParentCache(parentCache), FTableCache(tableCache) {
  if (!pageManager) throw EVEVException(11867, "Nil pointer occured");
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

void TVEVCache::Discard(std::unique_ptr<TVEVPage> page) {
  if (!page) return;
  page->SetParent(nullptr);
  if (page->UseCount() > 0) {
    FDetachedPages.push_back(std::move(page));
  } else {
    Swallow([&] { page.reset(); });
  }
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

void TVEVCache::RereadPage(TVEVPage& page) {
  std::lock_guard lock(page.ThreadSync());
  LPageManager->DirectReadPage(&page);
}

void TVEVCache::BeginChange(int32_t sessionID, uint32_t state, TVEVDBStateType stateType) {
  TVEVWriteGuard active(FActiveSync);
  const int32_t activeID = FActiveSessionID.load(std::memory_order_acquire);
  if (activeID != -1 && activeID != sessionID) {
    throw EVEVException(11828,
                        "Error in TVEVCache - data modification already started. SessionID = %d, "
                        "FActiveSessionID = %d, StateType = %d, State = %d, ClassName = %s, "
                        "Self = %s",
                        {sessionID, activeID, static_cast<int>(stateType), state, ClassName(),
                         ObjectIdentity(this)});
  }
  if (activeID == -1) {
    LPageManager->CheckWritable(kNoPage);
    FActiveSessionID.store(sessionID, std::memory_order_release);
  }
  if (stateType == dbstTableMetaData) {
    FState2 = state;
  } else {
    FState1 = state;
  }
}

TVEVPage* TVEVCache::GetPage(int32_t sessionID, int32_t pageNo, bool makeCopy, bool forUpdate,
                             bool readPage, uint32_t state, TVEVDBStateType stateType) {
  if ((makeCopy && !forUpdate) || sessionID == -1) {
    throw EVEVException(11801,
                        "Error in TVEVCache.GetPage - invalid parameters. PageNo = %d, "
                        "SessionID = %d",
                        {pageNo, sessionID});
  }
  if (forUpdate) BeginChange(sessionID, state, stateType);

  // The session's own change first.
  if (sessionID == ActiveSessionID()) {
    TVEVReadGuard active(FActiveSync);
    if (TVEVPage* page = FUpdatedPages.FindPage(pageNo)) {
      page->IncUseCount();
      page->Touch();
      return page;
    }
  }

  const auto stale = [&](const TVEVPage& page) {
    return readPage && (page.State() != state || page.StateType() != stateType);
  };

  if (!forUpdate) {
    {
      TVEVReadGuard shared(FSharedSync);
      if (TVEVPage* page = FSharedPages.FindPage(pageNo)) {
        // Pinned before the lock goes, so that trimming cannot free it under the caller.
        page->IncUseCount();
        page->Touch();
        if (!stale(*page)) return page;
        try {
          RereadPage(*page);
          return page;
        } catch (...) {
          page->DecUseCount();
        }
      }
    }
    // Only a failed re-read gets here with a cached page: drop it and re-raise.
    {
      TVEVWriteGuard shared(FSharedSync);
      if (TVEVPage* page = FSharedPages.FindPage(pageNo); page && stale(*page)) {
        try {
          RereadPage(*page);
        } catch (...) {
          Discard(FSharedPages.Delete(pageNo, true));
          throw;
        }
        page->IncUseCount();
        page->Touch();
        return page;
      }
    }
    // Not cached: read it outside the locks, then publish unless another thread was quicker.
    auto fresh = NewPage(state, stateType);
    fresh->SetPageNo(pageNo);
    if (readPage) LPageManager->DirectReadPage(fresh.get());
    TVEVWriteGuard shared(FSharedSync);
    if (TVEVPage* page = FSharedPages.FindPage(pageNo)) {
      page->IncUseCount();
      page->Touch();
      return page;
    }
    TVEVPage* page = fresh.get();
    page->SetParent(&FSharedPages);
    page->IncUseCount();
    FSharedPages.Insert(pageNo, std::move(fresh));
    return page;
  }

  // For update: the session is the active one and the only one that touches the updated pages.
  TVEVWriteGuard active(FActiveSync);
  TVEVWriteGuard shared(FSharedSync);
  TVEVPage* result = nullptr;
  if (TVEVPage* page = FSharedPages.FindPage(pageNo)) {
    if (stale(*page)) {
      try {
        RereadPage(*page);
      } catch (...) {
        Discard(FSharedPages.Delete(pageNo, true));
        throw;
      }
    }
    page->SetUpdated(true);
    std::unique_ptr<TVEVPage> mine;
    if (makeCopy) {
      mine = CopyPage(*page);
    } else {
      mine = FSharedPages.Delete(pageNo);
    }
    mine->SetUpdated(true);
    mine->SetSessionID(sessionID);
    mine->SetParent(&FUpdatedPages);
    result = mine.get();
    FUpdatedPages.Insert(pageNo, std::move(mine));
  } else {
    auto fresh = NewPage(state, stateType);
    fresh->SetPageNo(pageNo);
    if (readPage) LPageManager->DirectReadPage(fresh.get());
    if (makeCopy) {
      auto copy = CopyPage(*fresh);
      copy->SetParent(&FSharedPages);
      FSharedPages.Insert(pageNo, std::move(copy));
    }
    fresh->SetUpdated(true);
    fresh->SetSessionID(sessionID);
    fresh->SetParent(&FUpdatedPages);
    result = fresh.get();
    FUpdatedPages.Insert(pageNo, std::move(fresh));
  }
  result->IncUseCount();
  result->Touch();
  return result;
}

TVEVPageGuard TVEVCache::GetPage(const TVEVPageRequest& r) {
  const bool forUpdate = r.Access != TVEVPageAccess::Read;
  const bool makeCopy = r.Access == TVEVPageAccess::UpdateCopy;
  return TVEVPageGuard(this, GetPage(r.SessionID, r.PageNo, makeCopy, forUpdate,
                                     r.Read == TVEVPageRead::FromFile, r.State, r.StateType));
}

TVEVPageGuard TVEVCache::AddPage(const TVEVNewPageRequest& r) {
  return TVEVPageGuard(this, AddPage(r.SessionID, r.StateType, false, r.State));
}

int32_t TVEVCache::AddUnpinnedPage(const TVEVNewPageRequest& r) {
  return AddPage(r.SessionID, r.StateType, true, r.State)->PageNo();
}

void TVEVPageGuard::Release() noexcept {
  if (TVEVPage* page = std::exchange(LPage, nullptr)) LCache->PutPage(page);
  LCache = nullptr;
}

void TVEVCache::PutPage(TVEVPage* page) {
  if (!page) return;
  // Everything about the page is read before the pin goes: an unpinned shared page may be freed
  // by the trimming thread at once.
  page->Touch();
  const bool deleted = page->Deleted();
  const int32_t count = page->DecUseCount();
  if (count > 0 || !deleted) return;
  TVEVWriteGuard active(FActiveSync);
  int32_t index = FUpdatedPages.Find(page->PageNo());
  if (index >= 0 && FUpdatedPages.GetValue(index) == page && page->UseCount() == 0) {
    auto owned = FUpdatedPages.DeleteByIndex(index);
    Swallow([&] { owned.reset(); });
  }
}

void TVEVCache::UpdatePage(int32_t sessionID, TVEVPage* page, bool makeCopy, uint32_t state,
                           TVEVDBStateType stateType) {
  if (!page) throw EVEVException(11867, "Nil pointer occured");
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  const int32_t pageNo = page->PageNo();
  if (FUpdatedPages.FindPage(pageNo) == page) return;
  TVEVWriteGuard shared(FSharedSync);
  std::unique_ptr<TVEVPage> mine;
  const int32_t index = FSharedPages.Find(pageNo);
  if (index >= 0 && FSharedPages.GetValue(index) == page) {
    if (makeCopy) {
      auto copy = CopyPage(*page);
      copy->SetParent(&FSharedPages);
      copy->SetUseCount(std::max(page->UseCount() - 1, 0));
      mine = FSharedPages.SetValue(index, std::move(copy));
    } else {
      mine = FSharedPages.DeleteByIndex(index);
    }
  } else {
    // A page object that is in no set of this cache (detached, or from elsewhere) cannot be
    // adopted: the caller's pointer stays valid, the change gets a copy.
    mine = CopyPage(*page);
    mine->SetUseCount(page->UseCount());
  }
  mine->SetUpdated(true);
  mine->SetSessionID(sessionID);
  mine->SetParent(&FUpdatedPages);
  if (auto old = FUpdatedPages.Delete(pageNo, true)) Discard(std::move(old));
  FUpdatedPages.Insert(pageNo, std::move(mine));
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
      FDeletedPages.DeleteByPosition(i);
      reused = true;
      break;
    }
  }
  if (!reused) {
    pageNo = LPageManager->DirectAddPage();
    if (pageNo < 0) throw EVEVException(10707, "Invalid PageNo = %d", {pageNo});
    FAddedPages.Insert(pageNo, true);
  }
  try {
    auto page = NewPage(state, stateType);
    page->SetPageNo(pageNo);
    page->SetUpdated(true);
    page->SetSessionID(sessionID);
    page->SetUseCount(doNotUse ? 0 : 1);
    page->SetParent(&FUpdatedPages);
    TVEVPage* result = page.get();
    FUpdatedPages.Insert(pageNo, std::move(page));
    return result;
  } catch (...) {
    if (reused) FDeletedPages.Insert(pageNo, true);
    throw;
  }
}

void TVEVCache::AddPages(TVEVPageArray& pages, int32_t count, bool doNotUse, uint32_t state,
                         TVEVDBStateType stateType, int32_t sessionID, bool consecutive) {
  if (count <= 0) return;
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  std::vector<int32_t> reused;
  std::vector<int32_t> created;
  const int32_t firstNew = pages.ItemCount();
  try {
    if (!consecutive) {
      for (int32_t i = FDeletedPages.ItemCount() - 1;
           i >= 0 && static_cast<int32_t>(reused.size()) < count; --i) {
        const int32_t candidate = FDeletedPages.Item(i);
        if (FUpdatedPages.Find(candidate) >= 0) continue;  // still in use: stays released
        FDeletedPages.DeleteByPosition(i);
        reused.push_back(candidate);
        pages.Insert(candidate);
      }
    }
    const int32_t remainder = count - static_cast<int32_t>(reused.size());
    if (remainder > 0) {
      const int32_t before = pages.ItemCount();
      LPageManager->AddPages(pages, remainder, consecutive);
      for (int32_t i = before; i < pages.ItemCount(); ++i) {
        created.push_back(pages.Item(i));
        FAddedPages.Insert(pages.Item(i), true);
      }
    }
    for (int32_t i = firstNew; i < pages.ItemCount(); ++i) {
      auto page = NewPage(state, stateType);
      page->SetPageNo(pages.Item(i));
      page->SetUpdated(true);
      page->SetSessionID(sessionID);
      page->SetUseCount(doNotUse ? 0 : 1);
      page->SetParent(&FUpdatedPages);
      FUpdatedPages.Insert(pages.Item(i), std::move(page));
    }
  } catch (...) {
    for (int32_t pageNo : reused) {
      FDeletedPages.Insert(pageNo, true);
      pages.Delete(pageNo);
      Swallow([&] { FUpdatedPages.Delete(pageNo, true); });
    }
    // Numbers allocated from the page manager stay recorded as added: cancelling the change
    // returns them.
    for (int32_t pageNo : created) Swallow([&] { FUpdatedPages.Delete(pageNo, true); });
    pages.SetSize(firstNew);
    throw;
  }
}

void TVEVCache::RemovePage(int32_t sessionID, int32_t pageNo, uint32_t state,
                           TVEVDBStateType stateType) {
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  if (const int32_t index = FDeletedPages.Find(pageNo); index >= 0) {
    throw EVEVException(11807, "Error - page already exists. PageNo = %d, index = %d",
                        {pageNo, index});
  }
  if (const int32_t index = FUpdatedPages.Find(pageNo); index >= 0) {
    TVEVPage* page = FUpdatedPages.GetValue(index);
    if (page->UseCount() == 0) {
      auto owned = FUpdatedPages.DeleteByIndex(index);
      Swallow([&] { owned.reset(); });
    } else {
      page->SetDeleted(true);
    }
  }
  FAddedPages.Delete(pageNo);
  FDeletedPages.Insert(pageNo);
}

void TVEVCache::RemovePages(TVEVPageArray& pages, int32_t sessionID, int32_t countFromEnd,
                            uint32_t state, TVEVDBStateType stateType) {
  const int32_t total = pages.ItemCount();
  const int32_t first = countFromEnd <= 0 || countFromEnd >= total ? 0 : total - countFromEnd;
  if (first == total) return;
  BeginChange(sessionID, state, stateType);
  TVEVWriteGuard active(FActiveSync);
  for (int32_t i = first; i < total; ++i) {
    const int32_t pageNo = pages.Item(i);
    const int32_t index = FDeletedPages.Find(pageNo);
    bool twice = false;
    for (int32_t j = first; j < i; ++j) twice = twice || pages.Item(j) == pageNo;
    if (index >= 0 || twice) {
      throw EVEVException(11846, "Error - page already exists. PageNo = %d, index = %d",
                          {pageNo, index});
    }
  }
  for (int32_t i = first; i < total; ++i) {
    const int32_t pageNo = pages.Item(i);
    if (const int32_t index = FUpdatedPages.Find(pageNo); index >= 0) {
      TVEVPage* page = FUpdatedPages.GetValue(index);
      if (page->UseCount() == 0) {
        auto owned = FUpdatedPages.DeleteByIndex(index);
        Swallow([&] { owned.reset(); });
      } else {
        page->SetDeleted(true);
      }
    }
    FAddedPages.Delete(pageNo);
    FDeletedPages.Insert(pageNo);
  }
}

void TVEVCache::ApplyChanges(uint32_t state, TVEVDBStateType secondStateType,
                             uint32_t secondState) {
  TVEVWriteGuard active(FActiveSync);
  if (ActiveSessionID() == -1) return;
  LPageManager->CheckWritable(kNoPage);
  TVEVWriteGuard shared(FSharedSync);
  const auto secondKind = [&](const TVEVPage& page) {
    return secondStateType != dbstNone && page.StateType() == secondStateType;
  };

  // 1. Write and publish the session's pages in ascending page order. A failing write leaves
  //    the rest of the change in place (and latches the page manager).
  while (FUpdatedPages.ItemCount() > 0) {
    TVEVPage* page = FUpdatedPages.GetValue(0);
    if (page->Deleted()) {
      Discard(FUpdatedPages.DeleteByIndex(0));
      continue;
    }
    LPageManager->DirectWritePage(page);
    auto owned = FUpdatedPages.DeleteByIndex(0);
    owned->SetState(secondKind(*owned) ? secondState : state);
    owned->SetUseCount(0);
    owned->SetUpdated(false);
    owned->SetSessionID(-1);
    PublishShared(std::move(owned));
  }

  // 2. + 3. Release the pages freed in the change; their cached content is gone with them.
  TVEVPageArray released;
  released.Assign(FDeletedPages);
  FDeletedPages.Clear();
  FAddedPages.Clear();
  if (released.ItemCount() > 0) {
    LPageManager->RemovePages(released, 0);
    for (int32_t pageNo : released.Items()) Discard(FSharedPages.Delete(pageNo, true));
  }

  // 4. Restamp what is current and drop what is stale. The use count of a shared page belongs
  //    to the readers that pinned it and is left alone.
  for (int32_t i = FSharedPages.ItemCount() - 1; i >= 0; --i) {
    TVEVPage* page = FSharedPages.GetValue(i);
    bool keep;
    if (secondKind(*page)) {
      keep = page->Updated() || page->State() == secondState || page->State() == FState2;
      if (keep) page->SetState(secondState);
    } else {
      keep = page->Updated() || page->State() == state || page->State() == FState1;
      if (keep) page->SetState(state);
    }
    if (keep) {
      page->SetUpdated(false);
    } else {
      Discard(FSharedPages.DeleteByIndex(i));
    }
  }
  ReclaimDetached();

  // 5.
  FActiveSessionID.store(-1, std::memory_order_release);
}

void TVEVCache::CancelChanges() {
  TVEVWriteGuard active(FActiveSync);
  if (ActiveSessionID() == -1) return;
  TVEVPageArray added;
  added.Assign(FAddedPages);
  FAddedPages.Clear();
  FDeletedPages.Clear();
  {
    TVEVWriteGuard shared(FSharedSync);
    for (auto& page : FUpdatedPages.TakeAll()) Discard(std::move(page));
  }
  FActiveSessionID.store(-1, std::memory_order_release);
  // After a failed write, pages already written may point to the pages of this change; they
  // are left allocated rather than handed out again.
  if (added.ItemCount() > 0 && !LPageManager->WriteFailed()) LPageManager->RemovePages(added, 0);
}

void TVEVCache::ClearSharedCache() { ClearSharedCacheAt(GetTickCount()); }

void TVEVCache::ClearSharedCacheAt(uint32_t now) {
  const bool memoryPressure = TVEVMemoryManager::Instance().BytesInUse() >= kCacheMemoryLimit;
  TVEVWriteGuard shared(FSharedSync);
  for (int32_t i = FSharedPages.ItemCount() - 1; i >= 0; --i) {
    TVEVPage* page = FSharedPages.GetValue(i);
    if (page->UseCount() != 0) continue;
    if (memoryPressure || now - page->LastAccessTime() > kCachePageLifetimeMs) {
      auto owned = FSharedPages.DeleteByIndex(i);
      Swallow([&] { owned.reset(); });
    }
  }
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
  Swallow([&] { CancelChanges(); });
  Swallow([&] { ExportPagesToParent(); });
}

void TVEVTableCache::ImportPagesFromParent() {
  if (FTableID == -1) throw EVEVException(11865, "Error - invalid TableID = %d", {FTableID});
  LDatabaseCache->AddChild(this);
  FAddedToParentCache = true;
  TVEVWriteGuard own(FSharedSync);
  TVEVWriteGuard parent(LDatabaseCache->FSharedSync);
  auto& parentPages = LDatabaseCache->FSharedPages;
  for (int32_t i = parentPages.ItemCount() - 1; i >= 0; --i) {
    if (parentPages.GetValue(i)->TableID() != FTableID) continue;
    PublishShared(parentPages.DeleteByIndex(i));
  }
}

void TVEVTableCache::ExportPagesToParent() {
  LDatabaseCache->RemoveChild(this);
  FAddedToParentCache = false;
  TVEVWriteGuard own(FSharedSync);
  TVEVWriteGuard parent(LDatabaseCache->FSharedSync);
  for (auto& page : FSharedPages.TakeAll()) LDatabaseCache->PublishShared(std::move(page));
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

void TVEVCacheManagerThread::Sweep() {
  {
    TVEVReadGuard tables(FTableSync);
    for (TVEVCache* cache : FTableCacheList) Swallow([&] { cache->ClearSharedCache(); });
  }
  {
    TVEVReadGuard databases(FDatabaseSync);
    for (TVEVCache* cache : FDatabaseCacheList) Swallow([&] { cache->ClearSharedCache(); });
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
