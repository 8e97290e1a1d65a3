/*
 * Keeps each page as a byte vector in a map keyed by page number. Freed numbers are reused before
 * new ones are issued, and reads and writes are counted. Every method that touches FPages,
 * FFreePages, the counters or the fault settings holds FSync. FailWriteAfter counts down
 * successful writes until one fails, and FailReadOf makes reads of one page number fail.
 */
#include "storage/memory_page_manager.h"

#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "storage/cache.h"

namespace vev {

TVEVMemoryPageManager::TVEVMemoryPageManager(uint16_t pageSize) : TVEVPageManager(false) {
  SetPageSize(pageSize);
}

TVEVMemoryPageManager::~TVEVMemoryPageManager() {
  // The cache may still call back into this object while it cancels; let it go first.
  BestEffort("a destructor cannot report; the pages of an unfinished change go with this object",
             [&] { FCache->CancelChanges(); });
  FCache.reset();
}

// This is the highest number ever issued plus one, so freed numbers still count; AllocatedCount
// gives the pages actually held.
int32_t TVEVMemoryPageManager::PageCount() {
  std::lock_guard lock(FSync);
  return FNextPageNo;
}

int32_t TVEVMemoryPageManager::DirectAddPage() {
  std::lock_guard lock(FSync);
  int32_t pageNo;
  // The set is ordered, so the lowest free number is reused first: after removing pages 3 and 1,
  // the next add gets 1.
  if (!FFreePages.empty()) {
    pageNo = *FFreePages.begin();
    FFreePages.erase(FFreePages.begin());
  } else {
    pageNo = FNextPageNo++;
  }
  // Assigning zeroes also clears whatever a recycled number's earlier page held.
  FPages[pageNo].assign(FPageSize, 0);
  return pageNo;
}

void TVEVMemoryPageManager::InitPage(TVEVPage& page) {
  page.AllocPageBuffer();
  TVEVDiskPageHeader::PutPageType(page.PageBuffer(), kPageTypeNew);
  TVEVDiskPageHeader::PutNextPageNo(page.PageBuffer(), kNoPage);
  TVEVDiskPageHeader::PutObjectID(page.PageBuffer(), -1);
}

void TVEVMemoryPageManager::InternalAddPage(TVEVPage& page) {
  // DirectAddPage takes the lock itself; InitPage touches only the page object and runs outside
  // it.
  page.SetPageNo(DirectAddPage());
  InitPage(page);
}

void TVEVMemoryPageManager::InternalRemovePage(int32_t pageNo) {
  std::lock_guard lock(FSync);
  // A number that holds no page is not added to the free set, so numbers never issued cannot be
  // handed out later.
  if (FPages.erase(pageNo) == 0) return;
  FFreePages.insert(pageNo);
}

void TVEVMemoryPageManager::InternalReadPage(TVEVPage& page) {
  std::lock_guard lock(FSync);
  const int32_t pageNo = page.PageNo();
  auto it = FPages.find(pageNo);
  if (it == FPages.end() || pageNo == FFailReadPageNo) {
    throw EVEVException(err::MemoryPageReadFailed, {pageNo});
  }
  // An existing buffer is reused as it is and receives FPageSize bytes.
  if (!page.PageBuffer()) page.AllocPageBuffer();
  std::memcpy(page.PageBuffer(), it->second.data(), FPageSize);
  ++FReadCount;
}

void TVEVMemoryPageManager::InternalWritePage(TVEVPage& page) {
  // The header is checked before the lock is taken, since it reads only the page object.
  if (page.IsHeaderCorrupted()) {
    throw EVEVException(
        err::PageHeaderCorruptedOnWrite,
        {page.PageNo(), static_cast<int>(page.StateType()), ClassName(), Identity()});
  }
  std::lock_guard lock(FSync);
  const int32_t pageNo = page.PageNo();
  auto it = FPages.find(pageNo);
  // With FailWriteAfter(2), the first two writes take the count 2 → 1 → 0, and the third and every
  // later write fail until the count is reset. The value −1 never reaches zero.
  if (it == FPages.end() || FWritesUntilFailure == 0) {
    throw EVEVException(err::MemoryPageWriteFailed, {pageNo});
  }
  if (FWritesUntilFailure > 0) --FWritesUntilFailure;
  std::memcpy(it->second.data(), page.PageBuffer(), FPageSize);
  ++FWriteCount;
}

bool TVEVMemoryPageManager::IsSystemPageNo(int32_t pageNo) {
  return pageNo >= 0 && pageNo < FSystemPageCount;
}

void TVEVMemoryPageManager::FailWriteAfter(int64_t n) {
  std::lock_guard lock(FSync);
  FWritesUntilFailure = n;
}

void TVEVMemoryPageManager::FailReadOf(int32_t pageNo) {
  std::lock_guard lock(FSync);
  FFailReadPageNo = pageNo;
}

bool TVEVMemoryPageManager::IsAllocated(int32_t pageNo) {
  std::lock_guard lock(FSync);
  return FPages.count(pageNo) != 0;
}

int32_t TVEVMemoryPageManager::AllocatedCount() {
  std::lock_guard lock(FSync);
  return static_cast<int32_t>(FPages.size());
}

std::vector<uint8_t> TVEVMemoryPageManager::StoredPage(int32_t pageNo) {
  std::lock_guard lock(FSync);
  auto it = FPages.find(pageNo);
  return it == FPages.end() ? std::vector<uint8_t>() : it->second;
}

void TVEVMemoryPageManager::StorePage(int32_t pageNo, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(FSync);
  auto it = FPages.find(pageNo);
  if (it == FPages.end()) return;
  // A shorter vector overwrites only its own length and leaves the rest of the page as stored; a
  // longer one is cut at the page size.
  std::memcpy(it->second.data(), bytes.data(), std::min<size_t>(bytes.size(), FPageSize));
}

uint64_t TVEVMemoryPageManager::ReadCount() {
  std::lock_guard lock(FSync);
  return FReadCount;
}

uint64_t TVEVMemoryPageManager::WriteCount() {
  std::lock_guard lock(FSync);
  return FWriteCount;
}

}  // namespace vev
