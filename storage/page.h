// Pages: the on-disk page header and the in-memory page object.
//
// Everything in a database file after the fixed headers is a sequence of equal-sized pages. All
// pages except index pages and table state pages start with a 21-byte header:
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | Signature "VESP" (56 45 53 50)
//   4      | 4    | NextPageNo, signed: next page of the same chain, -1 for none
//   8      | 4    | ObjectID, signed: owning table's TableID, -1 for database-level pages
//   12     | 4    | CRC32, unsigned: not computed or checked
//   16     | 2    | PageType, unsigned (kPageType* below)
//   18     | 1    | CRCType: not interpreted
//   19     | 1    | CipherType: not interpreted
//   20     | 1    | Reserved: not interpreted
//
// The header is read and written through the helpers of TVEVDiskPageHeader at these offsets;
// it is never cast onto a struct. All helpers need at least kPageHeaderSize bytes.
//
// A TVEVPage holds one page's bytes (header included) in a buffer from the engine allocator and
// the bookkeeping of the cache that holds it. Its use count is the number of pins held on it (page
// guards, see storage/page_guard.h); the cache never frees a page whose use count is above zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/base/shared_types.h"

namespace vev {

class TVEVPageManager;
class TVEVCache;
class TVEVSortedPageArray;

constexpr uint16_t kPageHeaderSize = 21;

// PageType values of the disk page header.
constexpr uint16_t kPageTypeUntyped = 0;
constexpr uint16_t kPageTypeNew = 1;  // set by InitPage; free-space pages keep it
constexpr uint16_t kPageTypeSystemDirectory = 5;
constexpr uint16_t kPageTypeActiveSessions = 6;
constexpr uint16_t kPageTypeTableList = 7;
constexpr uint16_t kPageTypeTableLockFile = 9;
constexpr uint16_t kPageTypeTableRecordFirst = 10;  // table record pages are 10, 11 and 12
constexpr uint16_t kPageTypeTableRecordLast = 12;
constexpr uint16_t kPageTypeTablePageMap = 13;
constexpr uint16_t kPageTypeTableMetaData = 14;
constexpr uint16_t kPageTypeTableMostUpdatedData = 15;
constexpr uint16_t kPageTypeStoredFunctions = 17;

struct TVEVDiskPageHeader {
  static constexpr int kSignatureOffset = 0;
  static constexpr int kNextPageNoOffset = 4;
  static constexpr int kObjectIDOffset = 8;
  static constexpr int kCRC32Offset = 12;
  static constexpr int kPageTypeOffset = 16;
  static constexpr int kCRCTypeOffset = 18;
  static constexpr int kCipherTypeOffset = 19;
  static constexpr int kReservedOffset = 20;
  static constexpr int kSize = kPageHeaderSize;
  static constexpr uint8_t kSignature[4] = {0x56, 0x45, 0x53, 0x50};  // "VESP"

  static bool HasSignature(const uint8_t* page);
  static void PutSignature(uint8_t* page);
  static int32_t GetNextPageNo(const uint8_t* page);
  static void PutNextPageNo(uint8_t* page, int32_t value);
  static int32_t GetObjectID(const uint8_t* page);
  static void PutObjectID(uint8_t* page, int32_t value);
  static uint32_t GetCRC32(const uint8_t* page);
  static void PutCRC32(uint8_t* page, uint32_t value);
  static uint16_t GetPageType(const uint8_t* page);
  static void PutPageType(uint8_t* page, uint16_t value);
  static uint8_t GetCRCType(const uint8_t* page) { return page[kCRCTypeOffset]; }
  static void PutCRCType(uint8_t* page, uint8_t value) { page[kCRCTypeOffset] = value; }
  static uint8_t GetCipherType(const uint8_t* page) { return page[kCipherTypeOffset]; }
  static void PutCipherType(uint8_t* page, uint8_t value) { page[kCipherTypeOffset] = value; }
  static uint8_t GetReserved(const uint8_t* page) { return page[kReservedOffset]; }

  // The header of a fresh page buffer: "VESP", NextPageNo -1, ObjectID -1, CRC32 0, PageType 0,
  // CRCType 0, CipherType 0 (Reserved is left as it is).
  static void InitFresh(uint8_t* page);
};

class TVEVPage {
 public:
  // Raises err::NilPointer without a page manager. The page takes the page manager's page and
  // header size; it has no buffer until AllocPageBuffer (or the page manager's InitPage or a read)
  // gives it one.
  TVEVPage(TVEVPageManager* pageManager, TVEVCache* cache);
  ~TVEVPage();
  TVEVPage(const TVEVPage&) = delete;
  TVEVPage& operator=(const TVEVPage&) = delete;

  uint8_t* PageHeader() { return FPageBuffer; }
  const uint8_t* PageHeader() const { return FPageBuffer; }
  uint8_t* PageData() { return FPageBuffer ? FPageBuffer + FPageHeaderSize : nullptr; }
  const uint8_t* PageData() const { return FPageBuffer ? FPageBuffer + FPageHeaderSize : nullptr; }
  uint32_t PageDataSize() const { return FPageSize - FPageHeaderSize; }
  uint8_t* PageBuffer() { return FPageBuffer; }
  const uint8_t* PageBuffer() const { return FPageBuffer; }
  // Size of the buffer: the page size, or more after EnlargePageBuffer.
  uint32_t BufferSize() const { return FBufferSize; }
  bool OwnBuffer() const { return FOwnBuffer; }

  // A zero-filled own buffer of PageSize bytes with a fresh header (replaces any buffer).
  void AllocPageBuffer();
  // Zeroes the whole buffer (no-op without one).
  void ClearPageBuffer();
  // Frees an own buffer (wiped first while the wipe flag is set) or lets go of a borrowed one.
  void FreeAndNilPageBuffer();
  // Grows the buffer to newSize bytes keeping its content. No buffer: err::PageBufferMissing;
  // newSize below the page size: err::PageModificationInvalid. A borrowed buffer is copied into
  // a new own buffer.
  void EnlargePageBuffer(uint32_t newSize);
  // Uses a buffer of at least PageSize bytes that the caller provides. With ownBuffer the page
  // frees it (it must come from the engine allocator); otherwise it must outlive the page.
  void SetPageBuffer(uint8_t* buffer, uint32_t bufferSize, bool ownBuffer);
  // Copies content (page size bytes), state and state type of another page of the same size.
  void CopyContentFrom(const TVEVPage& source);

  // The page's critical section, taken with a lock guard while its content is re-read or copied.
  std::recursive_mutex& ThreadSync() { return FThreadSync; }

  // True without a buffer; false when the page starts with "VESP", or when it is an index page
  // (which carries no header) outside the system page numbers; true otherwise.
  bool IsHeaderCorrupted() const;

  TVEVPageManager* PageManager() const { return LPageManager; }
  TVEVCache* Cache() const { return LCache; }
  void SetCache(TVEVCache* cache) { LCache = cache; }
  TVEVSortedPageArray* Parent() const { return LParent; }
  void SetParent(TVEVSortedPageArray* parent) { LParent = parent; }
  int32_t PageNo() const { return FPageNo; }
  void SetPageNo(int32_t pageNo) { FPageNo = pageNo; }
  uint16_t PageSize() const { return FPageSize; }
  uint16_t PageHeaderSize() const { return FPageHeaderSize; }
  bool Updated() const { return FUpdated; }
  void SetUpdated(bool updated) { FUpdated = updated; }
  // While the page is written: its content as the file holds it, when its cache knows it (not
  // owned; see TVEVCache), else nullptr.
  const uint8_t* DiskImage() const { return FDiskImage; }
  void SetDiskImage(const uint8_t* image) { FDiskImage = image; }
  bool Deleted() const { return FDeleted; }
  void SetDeleted(bool deleted) { FDeleted = deleted; }
  int32_t UseCount() const { return FUseCount.load(std::memory_order_acquire); }
  void SetUseCount(int32_t count) { FUseCount.store(count, std::memory_order_release); }
  void IncUseCount() { FUseCount.fetch_add(1, std::memory_order_acq_rel); }
  // Lowers the use count unless it is already zero; returns the new count.
  int32_t DecUseCount();
  int32_t SessionID() const { return FSessionID; }
  void SetSessionID(int32_t sessionID) { FSessionID = sessionID; }
  uint32_t State() const { return FState; }
  void SetState(uint32_t state) { FState = state; }
  TVEVDBStateType StateType() const { return FStateType; }
  void SetStateType(TVEVDBStateType stateType) { FStateType = stateType; }
  uint32_t LastAccessTime() const { return FLastAccessTime.load(std::memory_order_relaxed); }
  void SetLastAccessTime(uint32_t tick) { FLastAccessTime.store(tick, std::memory_order_relaxed); }
  // Sets the access time to the current tick.
  void Touch();
  int32_t TableID() const { return FTableID; }
  void SetTableID(int32_t tableID) { FTableID = tableID; }

 private:
  TVEVPageManager* LPageManager;
  TVEVCache* LCache;
  TVEVSortedPageArray* LParent = nullptr;
  int32_t FPageNo = kNoPage;
  uint8_t* FPageBuffer = nullptr;
  uint32_t FBufferSize = 0;
  bool FOwnBuffer = false;
  bool FUpdated = false;
  const uint8_t* FDiskImage = nullptr;
  bool FDeleted = false;
  std::atomic<int32_t> FUseCount{0};
  int32_t FSessionID = -1;
  uint32_t FState = 0;
  uint16_t FPageHeaderSize;
  uint16_t FPageSize;
  TVEVDBStateType FStateType = dbstData;
  std::recursive_mutex FThreadSync;
  std::atomic<uint32_t> FLastAccessTime{0};
  int32_t FTableID = -1;
};

// Base of the objects that interpret one page's bytes (the B-tree page).
class TVEVPageController {
 public:
  explicit TVEVPageController(TVEVPage* page) : LPage(page) {}
  virtual ~TVEVPageController() = default;

  TVEVPage* Page() const { return LPage; }
  void SetPage(TVEVPage* page) { LPage = page; }
  int32_t PageNo() const { return LPage->PageNo(); }
  uint16_t PageSize() const { return LPage->PageSize(); }
  uint8_t* PageBuffer() const { return LPage->PageBuffer(); }
  bool OwnBuffer() const { return LPage->OwnBuffer(); }
  int32_t UseCount() const { return LPage->UseCount(); }
  TVEVPageManager* PageManager() const { return LPage->PageManager(); }
  void EnlargePageBuffer(uint32_t newSize) { LPage->EnlargePageBuffer(newSize); }

 protected:
  TVEVPage* LPage;
};

}  // namespace vev
