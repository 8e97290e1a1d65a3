/*
 * Gives the abstract page manager its default behaviour. Most virtual operations are no-ops or
 * fixed answers suited to one process, while adding, removing, reading and writing pages route to
 * the derived class's pure Internal operations. DirectWritePage wraps InternalWritePage in the
 * write-failure latch: it refuses writes once the latch is set and sets it when the write throws.
 * Page parts are served by reading a whole page into a fresh buffer and copying bytes out, or
 * copying them in and writing the page back through DirectWritePage so the latch applies. Cache
 * operations are forwarded to the database cache built in the constructor.
 */
#include "storage/page_manager.h"

#include <cstdio>
#include <cstring>

#include "engine/base/error_codes.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "storage/cache.h"

namespace vev {

// Sixteen bytes hold the 8 digits and the terminator; the 32-bit mask keeps the text at 8 digits.
// Example: an address ending in 12345678 in hexadecimal gives "12345678".
std::string ObjectIdentity(const void* object) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(object) & 0xFFFFFFFFu));
  return text;
}

TVEVPageManager::TVEVPageManager(bool diskPageManager) : FDiskPageManager(diskPageManager) {
  // The cache receives this while the derived part is not yet constructed; by the language rules,
  // virtual calls made during this constructor reach only this class's versions.
  FCache = std::make_unique<TVEVDatabaseCache>(this);
}

TVEVPageManager::~TVEVPageManager() = default;

int32_t TVEVPageManager::PageCount() { return FPageCount; }

void TVEVPageManager::LoadFromStream(TVEVStream&) {}

void TVEVPageManager::SaveToStream(TVEVStream&) {}

int32_t TVEVPageManager::DirectAddPage() { return kNoPage; }

void TVEVPageManager::InitPage(TVEVPage&) {}

// The consecutive flag is ignored. Pages are taken one at a time, so if InternalAddPage throws
// midway, the numbers already added stay in list.
void TVEVPageManager::AddPages(TVEVPageArray& list, int32_t count, bool /*consecutive*/) {
  for (int32_t i = 0; i < count; ++i) {
    TVEVPage page(this, nullptr);
    InternalAddPage(page);
    list.Insert(page.PageNo());
  }
}

void TVEVPageManager::RemovePages(TVEVPageArray& list, int32_t countFromEnd) {
  const int32_t total = list.ItemCount();
  // Example: 5 entries with countFromEnd 2 gives first = 3, releasing entries 3 and 4. A count of
  // 0, a negative count or one of at least the entry count releases all of them.
  const int32_t first = countFromEnd <= 0 || countFromEnd >= total ? 0 : total - countFromEnd;
  for (int32_t i = first; i < total; ++i) InternalRemovePage(list.Item(i));
}

bool TVEVPageManager::IsSystemPageNo(int32_t) { return false; }

void TVEVPageManager::FlushFileBuffers() {}

// Reads do not consult the write-failure latch, so pages can still be read after a failed write.
void TVEVPageManager::DirectReadPage(TVEVPage* page) {
  if (!page) throw EVEVException(err::PageManagerReadNilPage);
  if (!page->PageBuffer()) throw EVEVException(err::PageManagerReadNilBuffer);
  InternalReadPage(*page);
}

void TVEVPageManager::DirectWritePage(TVEVPage* page) {
  // The argument checks and CheckWritable run before the latch guard is armed, so a refusal never
  // sets the latch; only an exception from InternalWritePage does.
  if (!page) throw EVEVException(err::PageManagerWriteNilPage);
  if (!page->PageBuffer()) throw EVEVException(err::PageManagerWriteNilBuffer);
  CheckWritable(page->PageNo());
  TVEVScopeExit latchOnFailure([&] { SetWriteFailed(); });
  InternalWritePage(*page);
  latchOnFailure.Dismiss();
}

void TVEVPageManager::DirectRemovePage(int32_t pageNo) { InternalRemovePage(pageNo); }

namespace {

// Page pageNo read whole, for a part of `count` bytes at `offset`; a part outside the page raises
// `outside`.
std::unique_ptr<TVEVPage> ReadWholePage(TVEVPageManager& pageManager, int32_t pageNo,
                                        int32_t offset, size_t count, const TVEVErrorDef& outside) {
  // Same bounds rule as the page I/O part check, measured against this manager's page size.
  if (offset < 0 || int64_t{offset} + int64_t(count) > pageManager.PageSize())
    throw EVEVException(outside, {offset, pageManager.PageSize()});
  auto page = std::make_unique<TVEVPage>(&pageManager, nullptr);
  page->AllocPageBuffer();
  page->SetPageNo(pageNo);
  // The page number is set before reading because InternalReadPage locates the page by it.
  pageManager.InternalReadPage(*page);
  return page;
}

}  // namespace

// The cipher argument is ignored: the base keeps pages plain.
void TVEVPageManager::ReadPagePart(std::span<uint8_t> buffer, int32_t pageNo, int32_t offset,
                                   TVEVPageCipher /*cipher*/) {
  const auto page =
      ReadWholePage(*this, pageNo, offset, buffer.size(), err::PagePartReadOutsidePage);
  std::memcpy(buffer.data(), page->PageBuffer() + offset, buffer.size());
}

// A read-modify-write of the whole page; the write goes through DirectWritePage, so the latch
// refuses it after an earlier failure and sets it if this write fails.
void TVEVPageManager::WritePagePart(std::span<const uint8_t> buffer, int32_t pageNo, int32_t offset,
                                    TVEVPageCipher /*cipher*/) {
  const auto page =
      ReadWholePage(*this, pageNo, offset, buffer.size(), err::PagePartWriteOutsidePage);
  std::memcpy(page->PageBuffer() + offset, buffer.data(), buffer.size());
  DirectWritePage(page.get());
}

void TVEVPageManager::EncipherBlock(std::span<uint8_t>) {}

void TVEVPageManager::DecipherBlock(std::span<uint8_t>) {}

// Locks always succeed and unlocking always reports a held lock, since one process owns the pages.
bool TVEVPageManager::TryLockPageByte(int32_t, int32_t, TVEVLockMode) { return true; }

bool TVEVPageManager::UnlockPageByte(int32_t, int32_t, TVEVLockMode) { return true; }

bool TVEVPageManager::IsPageRegionLocked(int32_t, int32_t, int32_t) { return false; }

TVEVLockParams TVEVPageManager::LockParams() const { return {}; }

void TVEVPageManager::CheckWritable(int32_t pageNo) const {
  if (WriteFailed()) {
    throw EVEVException(err::PageWriteDisabledAfterFailure, {pageNo});
  }
}

std::string TVEVPageManager::Identity() const { return ObjectIdentity(this); }

namespace {

// A release that takes nothing beforehand: the pages go through RemovePages when it commits.
class TPlainPageRelease final : public TVEVPageRelease {
 public:
  TPlainPageRelease(TVEVPageManager& pageManager, const TVEVPageArray& list)
      : LPageManager(pageManager) {
    // The list is copied, so later changes to the caller's list do not change which pages are
    // released.
    FPages.Assign(list);
  }
  // A count of 0 makes RemovePages release every copied entry.
  void Commit() override { LPageManager.RemovePages(FPages, 0); }

 private:
  TVEVPageManager& LPageManager;
  TVEVPageArray FPages;
};

}  // namespace

std::unique_ptr<TVEVPageRelease> TVEVPageManager::PreparePageRelease(const TVEVPageArray& list) {
  return std::make_unique<TPlainPageRelease>(*this, list);
}

TVEVPageGuard TVEVPageManager::GetPage(const TVEVPageRequest& request) {
  return FCache->GetPage(request);
}

void TVEVPageManager::UpdatePage(const TVEVPageGuard& page, const TVEVUpdatePageRequest& request) {
  FCache->UpdatePage(page, request);
}

void TVEVPageManager::ApplyChanges(const TVEVCommitStamps& stamps) { FCache->ApplyChanges(stamps); }

void TVEVPageManager::CancelChanges() { FCache->CancelChanges(); }

void TVEVPageManager::ClearCache() { FCache->ClearAllSharedPages(); }

// The header size is fixed and the data size falls to 0 when the page is no larger than the
// header. Example: 512-byte pages give 512 - 21 = 491 data bytes.
void TVEVPageManager::SetPageSize(uint16_t pageSize) {
  FPageSize = pageSize;
  FPageHeaderSize = kPageHeaderSize;
  FPageDataSize =
      static_cast<uint16_t>(pageSize > kPageHeaderSize ? pageSize - kPageHeaderSize : 0);
}

}  // namespace vev
