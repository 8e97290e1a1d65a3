// The abstract page manager.
//
// A page manager allocates, initialises, reads and writes whole pages of one database and owns
// the database's page cache (a TVEVDatabaseCache created with it). The disk, memory and
// temporary page managers derive from it. The virtual operations below form the page manager's
// virtual interface in a fixed order: new operations are added after the existing ones, never
// between them, and a derived class overrides them without adding virtual operations of its own
// in between.
//
// Write-failure latch: once a page write has failed, pages already written may point to pages
// whose own writes never happened. Handing those pages out again would cross-link the file, so
// after the first failed DirectWritePage the page manager refuses every further write
// (err::PageWriteDisabledAfterFailure),
// its caches refuse to begin changes and do not release the pages allocated by the interrupted
// change. The latch is only cleared by opening the database again (a new page manager).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/base/shared_types.h"
#include "storage/page.h"
#include "storage/page_containers.h"
#include "storage/page_guard.h"
#include "storage/page_io_types.h"

namespace vev {

class TVEVStream;
class TVEVDatabaseCache;
class TVEVPageRelease;
class TVEVWriteUnits;

class TVEVPageManager {
 public:
  // Creates the database cache. The page size is set by the derived class (SetPageSize) once
  // it is known; until then it is 4096.
  explicit TVEVPageManager(bool diskPageManager);
  virtual ~TVEVPageManager();
  TVEVPageManager(const TVEVPageManager&) = delete;
  TVEVPageManager& operator=(const TVEVPageManager&) = delete;

  // ---- virtual operations, in their fixed order (see above) ----
  // Number of pages of the database; the base answers FPageCount.
  virtual int32_t PageCount();
  // The base does nothing.
  virtual void LoadFromStream(TVEVStream& stream);
  virtual void SaveToStream(TVEVStream& stream);
  // Allocates one page and returns its number; the base answers -1.
  virtual int32_t DirectAddPage();
  // Prepares a new page object's buffer; the base does nothing.
  virtual void InitPage(TVEVPage& page);
  // Appends count newly allocated page numbers to list. The base allocates one at a time
  // through InternalAddPage.
  virtual void AddPages(TVEVPageArray& list, int32_t count, bool consecutive);
  // Releases the last count entries of list (all when count is 0); the entries stay in list.
  // The base releases them through InternalRemovePage.
  virtual void RemovePages(TVEVPageArray& list, int32_t countFromEnd);
  virtual void InternalAddPage(TVEVPage& page) = 0;
  virtual void InternalRemovePage(int32_t pageNo) = 0;
  virtual void InternalReadPage(TVEVPage& page) = 0;
  virtual void InternalWritePage(TVEVPage& page) = 0;
  // Pages that can never be index pages; the base answers false.
  virtual bool IsSystemPageNo(int32_t pageNo);
  // The units of change of a file-backed database (storage/write_unit.h); nullptr otherwise.
  virtual TVEVWriteUnits* WriteUnits() { return nullptr; }
  // Whether the file holds pages exactly as their buffers are (no cipher) and its units journal
  // before-images, which a cache can then give with its writes (TVEVPage::DiskImage). The base
  // answers false.
  virtual bool TakesDiskImages() { return false; }
  // The base does nothing.
  virtual void FlushFileBuffers();
  // No page: err::PageManagerReadNilPage; no buffer: err::PageManagerReadNilBuffer; then
  // InternalReadPage.
  virtual void DirectReadPage(TVEVPage* page);
  // No page: err::PageManagerWriteNilPage; no buffer: err::PageManagerWriteNilBuffer; after an
  // earlier failed write: err::PageWriteDisabledAfterFailure; then InternalWritePage. A failing
  // write sets the write-failure latch and propagates.
  virtual void DirectWritePage(TVEVPage* page);
  // InternalRemovePage.
  virtual void DirectRemovePage(int32_t pageNo);

  // ---- page parts and page-byte locks, past the cache ----
  // Internal files read and write parts of their pages in place and lock single bytes of them.
  // The base serves a page manager of one process: parts travel through whole pages
  // (InternalReadPage, then DirectWritePage), the cipher does nothing and byte locks always
  // succeed, since no other process shares the pages.
  //
  // buffer.size() bytes at `offset` inside page pageNo.
  virtual void ReadPagePart(std::span<uint8_t> buffer, int32_t pageNo, int32_t offset,
                            TVEVPageCipher cipher);
  virtual void WritePagePart(std::span<const uint8_t> buffer, int32_t pageNo, int32_t offset,
                             TVEVPageCipher cipher);
  // Enciphers / deciphers one block in place with the database cipher; no cipher: unchanged.
  virtual void EncipherBlock(std::span<uint8_t> block);
  virtual void DecipherBlock(std::span<uint8_t> block);
  // One attempt, without waiting, on byte `offset` of page pageNo; true when the lock is held.
  virtual bool TryLockPageByte(int32_t pageNo, int32_t offset, TVEVLockMode mode);
  // False when no such lock was held.
  virtual bool UnlockPageByte(int32_t pageNo, int32_t offset, TVEVLockMode mode);
  // True when another holder keeps any of `count` bytes at `offset` of page pageNo locked.
  virtual bool IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count);
  // How long lock attempts of this database's users retry.
  virtual TVEVLockParams LockParams() const;

  // Name of the most derived class, for messages.
  virtual const char* ClassName() const { return "TVEVPageManager"; }
  // Prepares releasing the entries of list once a change is written (TVEVCache::ApplyChanges):
  // whatever the release needs is taken now, before the change writes anything, so that a
  // failure here raises with nothing changed. The base needs nothing and releases the pages
  // through RemovePages when the release is committed.
  virtual std::unique_ptr<TVEVPageRelease> PreparePageRelease(const TVEVPageArray& list);

  // ---- the cache, forwarded (see TVEVCache) ----
  TVEVPageGuard GetPage(const TVEVPageRequest& request);
  void UpdatePage(const TVEVPageGuard& page, const TVEVUpdatePageRequest& request);
  void ApplyChanges(const TVEVCommitStamps& stamps);
  void CancelChanges();
  // Drops every shared page of the database cache.
  void ClearCache();
  TVEVDatabaseCache* Cache() const { return FCache.get(); }

  bool DiskPageManager() const { return FDiskPageManager; }
  uint16_t PageSize() const { return FPageSize; }
  uint16_t PageHeaderSize() const { return FPageHeaderSize; }
  uint16_t PageDataSize() const { return FPageDataSize; }
  bool Exclusive() const { return FExclusive; }
  bool ReadOnly() const { return FReadOnly; }

  bool WriteFailed() const { return FWriteFailed.load(std::memory_order_acquire); }
  // Sets the write-failure latch (also for write paths of derived classes that bypass
  // DirectWritePage, such as writing part of a page).
  void SetWriteFailed() { FWriteFailed.store(true, std::memory_order_release); }
  // Raises err::PageWriteDisabledAfterFailure when the latch is set.
  void CheckWritable(int32_t pageNo) const;

  // The page manager's identity as 8 hexadecimal digits, for messages.
  std::string Identity() const;

 protected:
  // Sets page size and page data size (header size 21).
  void SetPageSize(uint16_t pageSize);
  void SetPageCount(int32_t pageCount) { FPageCount = pageCount; }
  void SetExclusive(bool exclusive) { FExclusive = exclusive; }
  void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }

  std::unique_ptr<TVEVDatabaseCache> FCache;
  bool FDiskPageManager;
  uint16_t FPageSize = 4096;
  uint16_t FPageHeaderSize = kPageHeaderSize;
  uint16_t FPageDataSize = 4096 - kPageHeaderSize;
  int32_t FPageCount = 0;
  bool FExclusive = false;
  bool FReadOnly = false;

 private:
  std::atomic<bool> FWriteFailed{false};
};

// Identity of an object as 8 hexadecimal digits (the low 32 bits of its address).
std::string ObjectIdentity(const void* object);

}  // namespace vev
