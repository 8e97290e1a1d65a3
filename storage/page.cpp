/*
 * Reads and writes the disk page header fields at fixed offsets in a raw buffer through
 * little-endian helpers. It also manages a page's buffer, which is either owned (taken from the
 * engine memory manager, wiped when the flag is set and freed on release) or borrowed (only
 * dropped). AllocPageBuffer, EnlargePageBuffer, SetPageBuffer and CopyContentFrom each leave
 * FPageBuffer, FBufferSize and FOwnBuffer agreeing with one another. DecUseCount lowers the pin
 * count without a lock and never takes it below zero.
 */
#include "storage/page.h"

#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"
#include "storage/page_manager.h"

namespace vev {

bool TVEVDiskPageHeader::HasSignature(const uint8_t* page) {
  return std::memcmp(page + kSignatureOffset, kSignature, sizeof kSignature) == 0;
}

void TVEVDiskPageHeader::PutSignature(uint8_t* page) {
  std::memcpy(page + kSignatureOffset, kSignature, sizeof kSignature);
}

int32_t TVEVDiskPageHeader::GetNextPageNo(const uint8_t* page) {
  // Signed fields are stored as their unsigned bit pattern, so −1 is written as 0xFFFFFFFF and
  // read back as −1.
  return static_cast<int32_t>(GetLE32(page + kNextPageNoOffset));
}

void TVEVDiskPageHeader::PutNextPageNo(uint8_t* page, int32_t value) {
  PutLE32(page + kNextPageNoOffset, static_cast<uint32_t>(value));
}

int32_t TVEVDiskPageHeader::GetObjectID(const uint8_t* page) {
  return static_cast<int32_t>(GetLE32(page + kObjectIDOffset));
}

void TVEVDiskPageHeader::PutObjectID(uint8_t* page, int32_t value) {
  PutLE32(page + kObjectIDOffset, static_cast<uint32_t>(value));
}

uint32_t TVEVDiskPageHeader::GetCRC32(const uint8_t* page) { return GetLE32(page + kCRC32Offset); }

void TVEVDiskPageHeader::PutCRC32(uint8_t* page, uint32_t value) {
  PutLE32(page + kCRC32Offset, value);
}

uint16_t TVEVDiskPageHeader::GetPageType(const uint8_t* page) {
  return GetLE16(page + kPageTypeOffset);
}

void TVEVDiskPageHeader::PutPageType(uint8_t* page, uint16_t value) {
  PutLE16(page + kPageTypeOffset, value);
}

void TVEVDiskPageHeader::InitFresh(uint8_t* page) {
  PutSignature(page);
  PutNextPageNo(page, kNoPage);
  PutObjectID(page, -1);
  PutCRC32(page, 0);
  PutPageType(page, kPageTypeUntyped);
  PutCRCType(page, 0);
  PutCipherType(page, 0);
}

TVEVPage::TVEVPage(TVEVPageManager* pageManager, TVEVCache* cache)
    : LPageManager(pageManager), LCache(cache) {
  // The initializers only store the pointer; this check must come before the two calls below that
  // go through it.
  if (!pageManager) throw EVEVException(err::NilPointer);
  FPageHeaderSize = pageManager->PageHeaderSize();
  FPageSize = pageManager->PageSize();
}

TVEVPage::~TVEVPage() { FreeAndNilPageBuffer(); }

void TVEVPage::AllocPageBuffer() {
  // The new buffer is taken before the old one is released, so if the allocation throws, the page
  // keeps its old buffer.
  auto* buffer = static_cast<uint8_t*>(TVEVMemoryManager::Instance().AllocMem(FPageSize));
  FreeAndNilPageBuffer();
  FPageBuffer = buffer;
  FBufferSize = FPageSize;
  FOwnBuffer = true;
  TVEVDiskPageHeader::InitFresh(FPageBuffer);
}

void TVEVPage::ClearPageBuffer() {
  if (FPageBuffer) std::memset(FPageBuffer, 0, FBufferSize);
}

void TVEVPage::FreeAndNilPageBuffer() {
  if (!FPageBuffer) return;
  if (FOwnBuffer) {
    // The bytes are wiped before freeing while the flag is set; a borrowed buffer is never wiped
    // or freed here.
    if (IsWipeFlagSet()) SecureZero(FPageBuffer, FBufferSize);
    BestEffort("only a buffer the allocator does not know fails to free; nothing can be done",
               [&] { TVEVMemoryManager::Instance().FreeMem(FPageBuffer); });
  }
  FPageBuffer = nullptr;
  FBufferSize = 0;
  FOwnBuffer = false;
}

void TVEVPage::EnlargePageBuffer(uint32_t newSize) {
  if (!FPageBuffer) throw EVEVException(err::PageBufferMissing);
  if (newSize < FPageSize) throw EVEVException(err::PageModificationInvalid);
  auto& mm = TVEVMemoryManager::Instance();
  if (FOwnBuffer) {
    // An own buffer is resized in place. A borrowed one is copied into new memory and left
    // untouched for its owner.
    FPageBuffer = static_cast<uint8_t*>(mm.ReallocMem(FPageBuffer, newSize));
  } else {
    auto* buffer = static_cast<uint8_t*>(mm.GetMem(newSize));
    std::memcpy(buffer, FPageBuffer, std::min(FBufferSize, newSize));
    FPageBuffer = buffer;
    FOwnBuffer = true;
  }
  // Only bytes past the old size are zeroed. Growing a 4096-byte buffer to 8192 zeroes bytes 4096
  // to 8191; a newSize below an earlier enlarged size zeroes nothing.
  if (newSize > FBufferSize) std::memset(FPageBuffer + FBufferSize, 0, newSize - FBufferSize);
  FBufferSize = newSize;
}

void TVEVPage::SetPageBuffer(uint8_t* buffer, uint32_t bufferSize, bool ownBuffer) {
  if (!buffer || bufferSize < FPageSize) throw EVEVException(err::PageModificationInvalid);
  // Passing the current buffer back only updates its size and ownership; freeing it first would
  // leave the page pointing at released memory.
  if (buffer == FPageBuffer) {
    FBufferSize = bufferSize;
    FOwnBuffer = ownBuffer;
    return;
  }
  FreeAndNilPageBuffer();
  FPageBuffer = buffer;
  FBufferSize = bufferSize;
  FOwnBuffer = ownBuffer;
}

void TVEVPage::CopyContentFrom(const TVEVPage& source) {
  if (!FPageBuffer && source.FPageBuffer && source.FPageSize >= FPageSize) {
    // Every byte is copied over: the buffer needs no clearing first.
    FPageBuffer = static_cast<uint8_t*>(TVEVMemoryManager::Instance().GetMem(FPageSize));
    FBufferSize = FPageSize;
    FOwnBuffer = true;
  } else if (!FPageBuffer) {
    // When the source is smaller or has no buffer, AllocPageBuffer gives defined bytes, with a
    // fresh header, where nothing is copied.
    AllocPageBuffer();
  }
  if (source.FPageBuffer) {
    std::memcpy(FPageBuffer, source.FPageBuffer, std::min<uint32_t>(FPageSize, source.FPageSize));
  }
  // State and state type are copied even when the source has no buffer.
  FState = source.FState;
  FStateType = source.FStateType;
}

bool TVEVPage::IsHeaderCorrupted() const {
  if (!FPageBuffer) return true;
  if (TVEVDiskPageHeader::HasSignature(FPageBuffer)) return false;
  // A page without a signature passes only as an index page outside the system page numbers; a
  // system page of index type still counts as corrupted.
  return !(FStateType == dbstIndex && !LPageManager->IsSystemPageNo(FPageNo));
}

int32_t TVEVPage::DecUseCount() {
  int32_t count = FUseCount.load(std::memory_order_acquire);
  // On failure, compare_exchange_weak reloads count with the current value and the loop retries.
  // The loop stops at zero, so a count of 0 stays 0 and a count of 1 becomes 0.
  while (count > 0 &&
         !FUseCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  return count > 0 ? count - 1 : 0;
}

void TVEVPage::Touch() { SetLastAccessTime(GetCoarseTickCount()); }

}  // namespace vev
