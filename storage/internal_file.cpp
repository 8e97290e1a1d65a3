/*
 * Keeps one internal file of the database as a chain of pages. Each page starts with a disk header
 * naming its type, object and next page, and the first page's data area opens with a file header
 * holding the signature, the stored size and the compression fields. The payload follows across
 * the data areas in chain order. For ordinary files the whole content lives in FDataStream:
 * ReadFile walks and checks the chain, gathers the payload and unpacks it, and WriteFile may pack
 * it, grows the chain, writes it and then frees surplus pages. Direct-access files keep only the
 * page list in memory; their bytes are read, written and byte-locked in place. OpenFile only
 * records the start page, so ReadFile (or CreateFile) must run before anything guarded by
 * CheckRead.
 */
#include "storage/internal_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "blob/packed_buffer.h"
#include "crypto/crypto.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"
#include "storage/cache.h"
#include "storage/page.h"
#include "storage/page_manager.h"
#include "storage/reserved_locks.h"

namespace vev {

namespace {

// Opens the first page's data area; TakeChainPage rejects a first page that lacks it.
constexpr uint8_t kFileSignature[4] = {0x56, 0x45, 0x53, 0x46};  // "VESF"
// Pages 0..2 always hold the free-space structures: no internal file starts or runs there.
constexpr int32_t kFirstFilePageNo = 3;

}  // namespace

// State carried from page to page during one ReadFile walk: the database limits, the pages seen so
// far, the values taken from the file header and the collected stream.
struct TVEVInternalDBFile::TChainScan {
  int64_t PageCount = 0;
  int32_t FirstValid = 0;
  uint32_t DataSize = 0;
  // A chain that comes back to a page already read would otherwise be walked forever.
  std::unordered_set<int32_t> Visited;
  // Known once the first page is read.
  int64_t ExpectedPages = -1;
  // End of the sequence made of file header plus stored payload; bytes past it on the last page
  // are ignored.
  uint64_t TotalSize = 0;
  uint32_t StoredSize = 0;
  uint8_t Algorithm = 0;
  uint8_t Mode = 0;
  std::vector<uint8_t> Stream;
  // The page whose link is being followed, kNoPage before the first; errors are reported against
  // it because it holds the bad link.
  int32_t Previous = kNoPage;
};

// Compression is turned on only for non-direct files, since direct-access data is rewritten in
// place piece by piece. The cache may be null, in which case pages go straight through the page
// manager.
TVEVInternalDBFile::TVEVInternalDBFile(TVEVPageManager* pageManager, TVEVCache* cache,
                                       const TVEVInternalFileKind& kind)
    : LPageManager(pageManager),
      LCache(cache),
      FPageTypeID(kind.PageTypeID),
      FObjectID(kind.ObjectID),
      FDirectAccess(kind.Access == TVEVFileAccess::Direct),
      FCompressed(kind.Compression == TVEVFileCompression::Compressible && !FDirectAccess) {
  if (!pageManager) throw EVEVException(err::FilePageManagerNil);
}

TVEVInternalDBFile::~TVEVInternalDBFile() = default;

// Rounds up the pages that the file header plus size bytes take. With header H and page data size
// D, a size of D - H fits one page exactly, while D - H + 1 needs two.
int64_t TVEVInternalDBFile::PagesFor(uint64_t size, uint32_t pageDataSize) {
  const uint64_t total = size + kFileHeaderSize;
  return static_cast<int64_t>((total + pageDataSize - 1) / pageDataSize);
}

// Always throws, so callers need no code after it.
void TVEVInternalDBFile::Corrupt(int32_t pageNo, const std::string& what) const {
  throw EVEVException(err::InternalFileCorrupted, {FPageTypeID, pageNo, what});
}

// Guards every operation that needs the page list and stream loaded by ReadFile or CreateFile;
// each caller passes its own error.
void TVEVInternalDBFile::CheckRead(const TVEVErrorDef& notRead) const {
  if (!FFileRead) throw EVEVException(notRead, {FPageTypeID});
}

// ---------------------------------------------------------------------------------------------
// Chain size

void TVEVInternalDBFile::Grow(uint32_t size, int32_t sessionID, TVEVDBStateType stateType,
                              uint32_t state, const TVEVChainAllocator* allocate) {
  // Only ever adds pages, appending them to FPages; a chain already long enough is left as it is.
  const int64_t needed = PagesFor(size, LPageManager->PageDataSize());
  const int64_t have = static_cast<int64_t>(FPages.size());
  if (needed <= have) return;
  const int32_t add = static_cast<int32_t>(needed - have);
  // Several pages are asked for in a row from the end of the file, so a file's chain is
  // sequential; a direct-access file takes whatever is free.
  const bool consecutive = !FDirectAccess;
  TVEVPageArray added;
  // Page source, in order: the cache (one unpinned page or a batch), then the caller's allocator
  // when it is set, then the page manager directly.
  if (LCache) {
    if (add == 1) {
      added.Insert(LCache->AddUnpinnedPage(
          {.SessionID = sessionID, .State = state, .StateType = stateType}));
    } else {
      LCache->AddPages(added, {.SessionID = sessionID,
                               .Count = add,
                               .Numbers = consecutive ? TVEVPageNumbers::Consecutive
                                                      : TVEVPageNumbers::ReuseReleasedFirst,
                               .State = state,
                               .StateType = stateType});
    }
  } else if (allocate && *allocate) {
    (*allocate)(added, add, consecutive);
  } else if (add == 1) {
    added.Insert(LPageManager->DirectAddPage());
  } else {
    LPageManager->AddPages(added, add, consecutive);
  }
  // Only complete allocations join the chain; a failure above leaves it as it was.
  for (int32_t pageNo : added.Items()) FPages.push_back(pageNo);
  // For a chain that was empty before, this sets the start page to the first page just added.
  FStartPageNo = FPages.front();
}

// Cuts the chain down to what size needs. With HandBack the surplus numbers are only dropped from
// FPages; otherwise they are first released through the cache or the page manager.
void TVEVInternalDBFile::Shrink(uint32_t size, int32_t sessionID, TVEVDBStateType stateType,
                                uint32_t state, TVEVChainSurplus handling) {
  const size_t needed = static_cast<size_t>(PagesFor(size, LPageManager->PageDataSize()));
  if (FPages.size() <= needed) return;
  if (handling == TVEVChainSurplus::HandBack) {
    FPages.resize(needed);
    return;
  }
  TVEVPageArray surplus;
  for (size_t i = needed; i < FPages.size(); ++i) surplus.Insert(FPages[i], true);
  if (LCache) {
    LCache->RemovePages(surplus, {.SessionID = sessionID, .State = state, .StateType = stateType});
  } else {
    LPageManager->RemovePages(surplus, 0);
  }
  FPages.resize(needed);
}

// ---------------------------------------------------------------------------------------------
// Writing pages

void TVEVInternalDBFile::FillPage(uint8_t* buffer, size_t index,
                                  const std::vector<uint8_t>* payload, uint32_t storedSize) const {
  // Builds the image of chain page index in buffer. Its next link is the following entry of
  // FPages, or -1 for the last page. Page 0 also carries the file header with storedSize and the
  // current compression fields.
  const uint32_t dataSize = LPageManager->PageDataSize();
  TVEVDiskPageHeader::PutSignature(buffer);
  TVEVDiskPageHeader::PutNextPageNo(buffer, index + 1 < FPages.size() ? FPages[index + 1] : -1);
  TVEVDiskPageHeader::PutObjectID(buffer, FObjectID);
  TVEVDiskPageHeader::PutPageType(buffer, FPageTypeID);
  uint8_t* data = buffer + kPageHeaderSize;
  // Without a payload, ordinary pages get zeroed data; a direct-access page keeps whatever the
  // buffer already holds.
  if (!payload && !FDirectAccess) std::memset(data, 0, dataSize);
  if (index == 0) {
    std::memcpy(data, kFileSignature, 4);
    PutLE32(data + 4, storedSize);
    data[8] = FCompressionAlgorithm;
    data[9] = FCompressionMode;
  }
  if (!payload) return;
  // The slice of the sequence (file header + payload) that falls into this page.
  const uint64_t pageStart = uint64_t{index} * dataSize;
  // Page 0 copies from payload offset 0 after the header, min(D, H + size) - H bytes; page 1
  // starts at sequence byte D, which is payload offset D - H.
  const uint64_t from = std::max<uint64_t>(pageStart, kFileHeaderSize);
  const uint64_t to = std::min<uint64_t>(pageStart + dataSize, kFileHeaderSize + payload->size());
  if (from < to)
    std::memcpy(data + (from - pageStart), payload->data() + (from - kFileHeaderSize), to - from);
}

void TVEVInternalDBFile::WriteChain(const std::vector<uint8_t>* payload, uint32_t storedSize,
                                    int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  // Through the cache each page is taken for update without reading it, since FillPage overwrites
  // the page image it works on.
  if (LCache) {
    for (size_t i = 0; i < FPages.size(); ++i) {
      TVEVPageGuard page = LCache->GetPage({.SessionID = sessionID,
                                            .PageNo = FPages[i],
                                            .Access = TVEVPageAccess::Update,
                                            .Read = TVEVPageRead::NoRead,
                                            .State = state,
                                            .StateType = stateType});
      FillPage(page.PageBuffer(), i, payload, storedSize);
    }
    return;
  }
  // Last page first: the stored first page (size and chain) changes last.
  for (size_t i = FPages.size(); i-- > 0;) {
    // A fresh page object for each page; InitPage may supply a buffer, and one is allocated only
    // when it does not.
    TVEVPage page(LPageManager, nullptr);
    LPageManager->InitPage(page);
    if (!page.PageBuffer()) page.AllocPageBuffer();
    page.SetPageNo(FPages[i]);
    page.SetStateType(stateType);
    FillPage(page.PageBuffer(), i, payload, storedSize);
    // Header-only writes go out unenciphered through WritePagePart; full pages go through
    // DirectWritePage.
    if (FDirectAccess && !payload) {
      // Only the header bytes: the data of a direct-access file is never rewritten here.
      const size_t count = kPageHeaderSize + (i == 0 ? kFileHeaderSize : 0);
      LPageManager->WritePagePart(std::span<const uint8_t>(page.PageBuffer(), count), FPages[i], 0,
                                  TVEVPageCipher::Plain);
    } else {
      LPageManager->DirectWritePage(&page);
    }
  }
}

// Builds a new chain for size zero bytes. FFileRead stays false until the chain is written, so a
// failure leaves the file unread. The stored size is size, without compression.
void TVEVInternalDBFile::CreateFile(uint32_t size, int32_t sessionID, uint32_t state,
                                    TVEVDBStateType stateType) {
  FDataStream.clear();
  FCompressionAlgorithm = 0;
  FCompressionMode = 0;
  FFileRead = false;
  Grow(size, sessionID, stateType, state);
  FSize = size;
  // Ordinary files get a zero-filled stream to match the zeroed pages; direct-access files keep no
  // stream.
  if (!FDirectAccess) FDataStream.assign(size, 0);
  WriteChain(nullptr, size, sessionID, stateType, state);
  FFileRead = true;
}

// Adds pages through the caller's allocator without writing them and without changing FSize, so
// CheckRange keeps using the old size. Not possible through a cache.
void TVEVInternalDBFile::ExtendChain(uint32_t size, const TVEVChainAllocator& allocate) {
  if (LCache) throw EVEVException(err::InternalFileWriteNotSupported);
  CheckRead(err::InternalFileNotReadOnWrite);
  Grow(size, -1, dbstData, 0, &allocate);
}

void TVEVInternalDBFile::OpenFile(int32_t firstPageNo) {
  // Checked before any state changes, so a rejected number leaves the file as it was.
  if (firstPageNo < kFirstFilePageNo)
    throw EVEVException(err::InternalFileFirstPageInvalid, {FPageTypeID, firstPageNo});
  FStartPageNo = firstPageNo;
  FSize = 0;
  FPages.clear();
  FDataStream.clear();
  FFileRead = false;
}

// Stores FDataStream. Grow runs first so every page of the new chain exists before writing. FSize
// becomes the stored size, which is the packed size when compression applied.
void TVEVInternalDBFile::WriteFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state,
                                   TVEVChainSurplus surplus) {
  if (FDirectAccess) throw EVEVException(err::InternalFileWriteNotSupported);
  CheckRead(err::InternalFileNotReadOnWrite);
  const std::vector<uint8_t>* payload = &FDataStream;
  std::vector<uint8_t> packed;
  uint8_t algorithm = 0, mode = 0;
  if (FCompressed && FDataStream.size() > kCompressThreshold) {
    // The copy is what gets packed, so FDataStream keeps the plain bytes.
    packed = FDataStream;
    // Data that does not compress is stored as it is.
    if (PackBuffer(TVEVCryptoInfo{}, acaZLIB, 1, packed)) {
      payload = &packed;
      algorithm = acaZLIB;
      mode = 1;
    }
  }
  // The stored size must fit in 32 bits with room left for the file header.
  if (payload->size() > UINT32_MAX - kFileHeaderSize)
    throw EVEVException(err::InternalFileWriteNotSupported);
  const uint32_t storedSize = static_cast<uint32_t>(payload->size());
  Grow(storedSize, sessionID, stateType, state);
  FCompressionAlgorithm = algorithm;
  FCompressionMode = mode;
  const size_t needed = static_cast<size_t>(PagesFor(storedSize, LPageManager->PageDataSize()));
  // The surplus pages stay out of the written chain but are released only afterwards.
  WriteShortenedChain(needed, payload, storedSize, sessionID, stateType, state);
  Shrink(storedSize, sessionID, stateType, state, surplus);
  FSize = storedSize;
}

// Writes a one-page chain with stored size 0 and no compression, then frees the rest. The payload
// is an empty stream, not null, so even a direct-access page is written whole.
void TVEVInternalDBFile::EmptyFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state,
                                   TVEVChainSurplus surplus) {
  CheckRead(err::InternalFileNotReadOnEmpty);
  FDataStream.clear();
  FCompressionAlgorithm = 0;
  FCompressionMode = 0;
  WriteShortenedChain(1, &FDataStream, 0, sessionID, stateType, state);
  Shrink(0, sessionID, stateType, state, surplus);
  FSize = 0;
}

// Frees every page of the chain. FStartPageNo becomes kNoPage and FFileRead false, so CheckRead
// guards throw until the file is created or opened and read again.
void TVEVInternalDBFile::DeleteFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  CheckRead(err::InternalFileNotReadOnDelete);
  TVEVPageArray all;
  for (int32_t pageNo : FPages) all.Insert(pageNo, true);
  if (LCache) {
    LCache->RemovePages(all, {.SessionID = sessionID, .State = state, .StateType = stateType});
  } else {
    LPageManager->RemovePages(all, 0);
  }
  FPages.clear();
  FDataStream.clear();
  FStartPageNo = kNoPage;
  FSize = 0;
  FFileRead = false;
}

void TVEVInternalDBFile::WriteShortenedChain(size_t pageCount, const std::vector<uint8_t>* payload,
                                             uint32_t storedSize, int32_t sessionID,
                                             TVEVDBStateType stateType, uint32_t state) {
  // The surplus pages stay out of the written chain but stay in FPages, to be released only
  // once the new chain is written.
  std::vector<int32_t> chain = FPages;
  // The guard puts the full list back even when WriteChain throws, so a later Shrink still finds
  // the surplus pages.
  TVEVScopeExit restore([&] { FPages = std::move(chain); });
  // Cutting the list makes FillPage end the chain, with -1, at the last needed page.
  FPages.resize(pageCount);
  WriteChain(payload, storedSize, sessionID, stateType, state);
}

// ---------------------------------------------------------------------------------------------
// Reading

void TVEVInternalDBFile::ReadFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  // A negative start page means no file is open.
  if (FStartPageNo < 0) throw EVEVException(err::InternalFileNotOpened, {FPageTypeID});
  FFileRead = false;
  FPages.clear();
  FDataStream.clear();
  // Results go into the scan and are moved into the members only after every check passes; a
  // failure leaves FFileRead false.
  TChainScan scan;
  scan.DataSize = LPageManager->PageDataSize();
  scan.PageCount = LPageManager->PageCount();
  // With a disk page manager the free-space pages are out of bounds; otherwise any page from 0 on
  // is accepted.
  scan.FirstValid = LPageManager->DiskPageManager() ? kFirstFilePageNo : 0;
  // One buffer for all pages; direct-access reads fill only its front, and the rest is not looked
  // at.
  std::vector<uint8_t> bytes(LPageManager->PageSize());
  for (int32_t pageNo = FStartPageNo; pageNo != kNoPage;) {
    CheckChainLink(pageNo, scan);
    ReadChainPage(pageNo, FPages.size(), bytes, sessionID, stateType, state);
    TakeChainPage(pageNo, bytes.data(), scan);
    FPages.push_back(pageNo);
    scan.Previous = pageNo;
    pageNo = TVEVDiskPageHeader::GetNextPageNo(bytes.data());
  }
  // A chain shorter than its size needs is caught here; a longer one is caught earlier, in
  // CheckChainLink.
  if (static_cast<int64_t>(FPages.size()) != scan.ExpectedPages)
    Corrupt(scan.Previous, Format("chain of %d pages where its size needs %d",
                                  {static_cast<int64_t>(FPages.size()), scan.ExpectedPages}));
  UnpackPayload(scan);
  FDataStream = std::move(scan.Stream);
  FSize = scan.StoredSize;
  FCompressionAlgorithm = scan.Algorithm;
  FCompressionMode = scan.Mode;
  FFileRead = true;
}

// Three checks run before a page is read: within the database, not visited before, not past the
// page count that the size needs. In chain 5, 7, 5 the second visit to 5 fails and is reported
// against 7.
void TVEVInternalDBFile::CheckChainLink(int32_t pageNo, TChainScan& scan) const {
  if (pageNo < scan.FirstValid || pageNo >= scan.PageCount)
    Corrupt(
        scan.Previous == kNoPage ? pageNo : scan.Previous,
        Format("chain link to page %d outside the database (%d pages)", {pageNo, scan.PageCount}));
  if (!scan.Visited.insert(pageNo).second)
    Corrupt(scan.Previous, Format("chain returns to page %d", {pageNo}));
  // ExpectedPages is -1 until page 0 is taken, which keeps this check off for the first link.
  if (scan.ExpectedPages >= 0 && static_cast<int64_t>(FPages.size()) >= scan.ExpectedPages)
    Corrupt(scan.Previous,
            Format("chain longer than the %d pages of its size", {scan.ExpectedPages}));
}

// Copies page pageNo into bytes by one of three routes: the cache, a partial read of only the
// headers for direct-access files, or a full direct read into a fresh page.
void TVEVInternalDBFile::ReadChainPage(int32_t pageNo, size_t index, std::vector<uint8_t>& bytes,
                                       int32_t sessionID, TVEVDBStateType stateType,
                                       uint32_t state) {
  if (LCache) {
    TVEVPageGuard page = LCache->GetPage({.SessionID = sessionID,
                                          .PageNo = pageNo,
                                          .Access = TVEVPageAccess::Read,
                                          .Read = TVEVPageRead::FromFile,
                                          .State = state,
                                          .StateType = stateType});
    std::memcpy(bytes.data(), page.PageBuffer(), bytes.size());
  } else if (FDirectAccess) {
    // The data of a direct-access file is read in place later; only the headers matter here.
    const size_t wanted = kPageHeaderSize + (index == 0 ? kFileHeaderSize : 0);
    LPageManager->ReadPagePart(std::span(bytes.data(), wanted), pageNo, 0, TVEVPageCipher::Plain);
  } else {
    TVEVPage page(LPageManager, nullptr);
    page.AllocPageBuffer();
    page.SetPageNo(pageNo);
    page.SetStateType(stateType);
    LPageManager->DirectReadPage(&page);
    std::memcpy(bytes.data(), page.PageBuffer(), bytes.size());
  }
}

// Checks that the page belongs to this file, reads the file header on page 0, then appends this
// page's slice of the payload. index is the page's position in the chain, since it is not yet
// appended.
void TVEVInternalDBFile::TakeChainPage(int32_t pageNo, const uint8_t* header,
                                       TChainScan& scan) const {
  if (!TVEVDiskPageHeader::HasSignature(header) ||
      TVEVDiskPageHeader::GetPageType(header) != FPageTypeID ||
      TVEVDiskPageHeader::GetObjectID(header) != FObjectID)
    Corrupt(pageNo, Format("page type %d, object %d where type %d, object %d belong",
                           {TVEVDiskPageHeader::GetPageType(header),
                            TVEVDiskPageHeader::GetObjectID(header), FPageTypeID, FObjectID}));
  const uint8_t* data = header + kPageHeaderSize;
  const size_t index = FPages.size();
  if (index == 0) {
    if (std::memcmp(data, kFileSignature, 4) != 0)
      throw EVEVException(err::InternalFileSignatureInvalid,
                          {std::string(reinterpret_cast<const char*>(data), 4), "VESF"});
    scan.StoredSize = GetLE32(data + 4);
    scan.Algorithm = data[8];
    scan.Mode = data[9];
    // Algorithms above acaPPM and modes above 9 are taken as corruption.
    if (scan.Algorithm > acaPPM || scan.Mode > 9)
      Corrupt(pageNo, Format("compression %d, mode %d", {scan.Algorithm, scan.Mode}));
    scan.TotalSize = uint64_t{scan.StoredSize} + kFileHeaderSize;
    scan.ExpectedPages = PagesFor(scan.StoredSize, scan.DataSize);
    // A size needing more pages than the whole database is rejected before the walk or the reserve
    // below.
    if (scan.ExpectedPages > scan.PageCount)
      Corrupt(pageNo, Format("size %u needs more pages than the database has", {scan.StoredSize}));
    if (!FDirectAccess) scan.Stream.reserve(scan.StoredSize);
  }
  if (FDirectAccess) return;
  // The slice of the sequence (file header + payload) that falls into this page.
  const uint64_t pageStart = uint64_t{index} * scan.DataSize;
  const uint64_t from = std::max<uint64_t>(pageStart, kFileHeaderSize);
  const uint64_t to = std::min<uint64_t>(pageStart + scan.DataSize, scan.TotalSize);
  if (from < to)
    scan.Stream.insert(scan.Stream.end(), data + (from - pageStart), data + (to - pageStart));
}

// Algorithm 0 means the payload was stored as it is. Direct-access files gather no stream, so
// there is nothing to unpack.
void TVEVInternalDBFile::UnpackPayload(TChainScan& scan) const {
  if (scan.Algorithm == 0 || FDirectAccess) return;
  if (scan.Stream.empty())
    throw EVEVException(err::InternalFilePackedStreamEmpty, {0, scan.StoredSize});
  // Kept for the error message, since unpacking replaces the stream.
  const size_t inSize = scan.Stream.size();
  if (!UnpackBuffer(TVEVCryptoInfo{}, scan.Algorithm, scan.Mode, scan.Stream))
    throw EVEVException(err::InternalFileUnpackFailed,
                        {scan.Algorithm, inSize, scan.Stream.size()});
}

// ---------------------------------------------------------------------------------------------
// Direct access and byte locks

void TVEVInternalDBFile::Locate(uint64_t position, int32_t& pageNo, uint32_t& offset) const {
  // No bounds check; callers check the range first. Position D - H lands on chain index 1 at
  // offset kPageHeaderSize.
  const uint32_t dataSize = LPageManager->PageDataSize();
  const uint64_t p = position + kFileHeaderSize;
  pageNo = FPages[static_cast<size_t>(p / dataSize)];
  offset = static_cast<uint32_t>(kPageHeaderSize + p % dataSize);
}

template <typename F>
bool TVEVInternalDBFile::ForEachPagePiece(uint64_t position, uint64_t count, F&& part) const {
  const uint32_t dataSize = LPageManager->PageDataSize();
  uint64_t done = 0;
  while (done < count) {
    int32_t pageNo;
    uint32_t offset;
    Locate(position + done, pageNo, offset);
    // Bytes left in this page's data area. A start 3 bytes before its end with count 10 gives
    // pieces of 3 and then 7.
    const uint64_t n = std::min<uint64_t>(count - done, kPageHeaderSize + dataSize - offset);
    if (part(pageNo, static_cast<int32_t>(offset), static_cast<size_t>(done),
             static_cast<size_t>(n)))
      return true;
    done += n;
  }
  return false;
}

void TVEVInternalDBFile::CheckRange(uint64_t position, uint64_t count,
                                    const TVEVErrorDef& outside) const {
  const uint64_t end = position + count;
  const int64_t pages = static_cast<int64_t>(FPages.size());
  // Both hold: the range ends within FSize and within the pages the chain has.
  if (end > FSize || PagesFor(end, LPageManager->PageDataSize()) > pages)
    throw EVEVException(outside, {position, count, pages, FSize});
}

// Reads each piece unenciphered, then deciphers the whole buffer in one block, so enciphering
// covers the caller's block rather than each page.
void TVEVInternalDBFile::DirectReadBuffer(std::span<uint8_t> buffer, TVEVPageCipher cipher,
                                          uint32_t position) {
  CheckRead(err::InternalFileNotReadOnDirectRead);
  CheckRange(position, buffer.size(), err::InternalFileDirectReadOutside);
  ForEachPagePiece(
      position, buffer.size(), [&](int32_t pageNo, int32_t offset, size_t done, size_t n) {
        LPageManager->ReadPagePart(buffer.subspan(done, n), pageNo, offset, TVEVPageCipher::Plain);
        return false;
      });
  if (cipher == TVEVPageCipher::Enciphered) LPageManager->DecipherBlock(buffer);
}

void TVEVInternalDBFile::DirectWriteBuffer(std::span<const uint8_t> buffer, TVEVPageCipher cipher,
                                           uint32_t position) {
  CheckRead(err::InternalFileNotReadOnDirectWrite);
  CheckRange(position, buffer.size(), err::InternalFileDirectWriteOutside);
  // The caller's buffer stays untouched; the copy is enciphered as one block before it is split,
  // matching DirectReadBuffer.
  std::vector<uint8_t> bytes(buffer.begin(), buffer.end());
  if (cipher == TVEVPageCipher::Enciphered) LPageManager->EncipherBlock(bytes);
  ForEachPagePiece(position, bytes.size(),
                   [&](int32_t pageNo, int32_t offset, size_t done, size_t n) {
                     LPageManager->WritePagePart(std::span<const uint8_t>(bytes).subspan(done, n),
                                                 pageNo, offset, TVEVPageCipher::Plain);
                     return false;
                   });
}

void TVEVInternalDBFile::LocateByte(uint32_t byteNo, const TVEVErrorDef& outside, int32_t& pageNo,
                                    int32_t& offset) const {
  // The byte must lie below FSize in a non-empty chain. The offset returned counts from the start
  // of the page, header included.
  if (byteNo >= FSize || FPages.empty())
    throw EVEVException(outside, {byteNo, 1, FPages.size(), FSize});
  uint32_t inPage;
  Locate(byteNo, pageNo, inPage);
  offset = static_cast<int32_t>(inPage);
}

TVEVPageByteLock TVEVInternalDBFile::LockByte(uint32_t byteNo) {
  int32_t pageNo, offset;
  LocateByte(byteNo, err::InternalFileLockByteOutside, pageNo, offset);
  // A single exclusive try; an empty lock means the byte is held elsewhere.
  return TryLockPageByte(*LPageManager, pageNo, offset, TVEVLockMode::Exclusive);
}

bool TVEVInternalDBFile::IsByteLocked(uint32_t byteNo) {
  int32_t pageNo, offset;
  LocateByte(byteNo, err::InternalFileTestByteOutside, pageNo, offset);
  return LPageManager->IsPageRegionLocked(pageNo, offset, 1);
}

bool TVEVInternalDBFile::IsRegionLocked(int64_t position, int64_t count) {
  // Signed arguments are checked before any conversion: count must be positive and the range must
  // lie within FSize.
  if (count <= 0) throw EVEVException(err::InternalFileRegionCountInvalid, {count});
  if (position < 0 || position + count > int64_t{FSize} || FPages.empty())
    throw EVEVException(err::InternalFileRegionOutside, {position, count, FPages.size(), FSize});
  // True when the page manager reports any piece of the range locked.
  return ForEachPagePiece(static_cast<uint64_t>(position), static_cast<uint64_t>(count),
                          [&](int32_t pageNo, int32_t offset, size_t, size_t n) {
                            return LPageManager->IsPageRegionLocked(pageNo, offset,
                                                                    static_cast<int32_t>(n));
                          });
}

// Locks offset 0 of the start page, a header byte, so it never meets LockByte, whose offsets start
// at kPageHeaderSize. Attempts repeat under the page manager's lock parameters, and a time-out
// throws.
TVEVPageByteLock TVEVInternalDBFile::LockFile(TVEVLockMode mode) {
  TVEVPageByteLock lock;
  const bool locked = RetryLock(LPageManager->LockParams(), 1, [&] {
    lock = TryLockPageByte(*LPageManager, FStartPageNo, 0, mode);
    return static_cast<bool>(lock);
  });
  if (!locked) throw EVEVException(err::InternalFileLockTimedOut, {FPageTypeID, FStartPageNo});
  return lock;
}

}  // namespace vev
