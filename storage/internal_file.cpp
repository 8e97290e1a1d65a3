#include "storage/internal_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "blob/packed_buffer.h"
#include "crypto/crypto.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/memory_manager.h"
#include "platform/os.h"
#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "storage/page.h"
#include "storage/page_manager.h"

namespace vev {

namespace {

constexpr uint8_t kFileSignature[4] = {0x56, 0x45, 0x53, 0x46};  // "VESF"
// Pages 0..2 always hold the free-space structures: no internal file starts or runs there.
constexpr int32_t kFirstFilePageNo = 3;

// Hands a cached page back on scope exit.
struct TPagePin {
  TVEVCache* Cache;
  TVEVPage* Page;
  ~TPagePin() {
    if (Page) Cache->PutPage(Page);
  }
};

}  // namespace

TVEVInternalDBFile::TVEVInternalDBFile(TVEVPageManager* pageManager, TVEVCache* cache,
                                       bool compressed, bool directAccess, int32_t objectID,
                                       uint16_t pageTypeID)
    : LPageManager(pageManager),
      LDiskPageManager(dynamic_cast<TVEVDiskPageManager*>(pageManager)),
      LCache(cache),
      FPageTypeID(pageTypeID),
      FObjectID(objectID),
      FDirectAccess(directAccess),
      FCompressed(compressed && !directAccess) {
  if (!pageManager) throw EVEVException(11857, "Nil pointer occured");
}

TVEVInternalDBFile::~TVEVInternalDBFile() = default;

int64_t TVEVInternalDBFile::PagesFor(uint64_t size, uint32_t pageDataSize) {
  const uint64_t total = size + kFileHeaderSize;
  return static_cast<int64_t>((total + pageDataSize - 1) / pageDataSize);
}

void TVEVInternalDBFile::Corrupt(int32_t pageNo, const std::string& what) const {
  throw EVEVException(kInternalFileCorruptedError,
                      "Error - internal file is corrupted, type = %d, pageNo = %d: %s",
                      {FPageTypeID, pageNo, what});
}

void TVEVInternalDBFile::CheckRead(int code) const {
  if (!FFileRead)
    throw EVEVException(code, "Error - internal file is not read, type = %d", {FPageTypeID});
}

TVEVDiskPageManager& TVEVInternalDBFile::Disk(int code) const {
  if (!LDiskPageManager) throw EVEVException(code, "Error - operation is not supported");
  return *LDiskPageManager;
}

// ---------------------------------------------------------------------------------------------
// Chain size

void TVEVInternalDBFile::Grow(uint32_t size, int32_t sessionID, TVEVDBStateType stateType,
                              uint32_t state) {
  const int64_t needed = PagesFor(size, LPageManager->PageDataSize());
  const int64_t have = static_cast<int64_t>(FPages.size());
  if (needed <= have) return;
  const int32_t add = static_cast<int32_t>(needed - have);
  // Several pages are asked for in a row from the end of the file, so a file's chain is
  // sequential; a direct-access file takes whatever is free.
  const bool consecutive = !FDirectAccess;
  TVEVPageArray added;
  if (LCache) {
    if (add == 1) {
      added.Insert(LCache->AddPage(sessionID, stateType, true, state)->PageNo());
    } else {
      LCache->AddPages(added, add, true, state, stateType, sessionID, consecutive);
    }
  } else if (add == 1) {
    added.Insert(LPageManager->DirectAddPage());
  } else {
    LPageManager->AddPages(added, add, consecutive);
  }
  // Only complete allocations join the chain; a failure above leaves it as it was.
  for (int32_t pageNo : added.Items()) FPages.push_back(pageNo);
  FStartPageNo = FPages.front();
}

void TVEVInternalDBFile::Shrink(uint32_t size, int32_t sessionID, TVEVDBStateType stateType,
                                uint32_t state) {
  const size_t needed = static_cast<size_t>(PagesFor(size, LPageManager->PageDataSize()));
  if (FPages.size() <= needed) return;
  TVEVPageArray surplus;
  for (size_t i = needed; i < FPages.size(); ++i) surplus.Insert(FPages[i], true);
  if (LCache) {
    LCache->RemovePages(surplus, sessionID, 0, state, stateType);
  } else {
    LPageManager->RemovePages(surplus, 0);
  }
  FPages.resize(needed);
}

// ---------------------------------------------------------------------------------------------
// Writing pages

void TVEVInternalDBFile::FillPage(uint8_t* buffer, size_t index,
                                  const std::vector<uint8_t>* payload, uint32_t storedSize) const {
  const uint32_t dataSize = LPageManager->PageDataSize();
  TVEVDiskPageHeader::PutSignature(buffer);
  TVEVDiskPageHeader::PutNextPageNo(buffer, index + 1 < FPages.size() ? FPages[index + 1] : -1);
  TVEVDiskPageHeader::PutObjectID(buffer, FObjectID);
  TVEVDiskPageHeader::PutPageType(buffer, FPageTypeID);
  uint8_t* data = buffer + kPageHeaderSize;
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
  const uint64_t from = std::max<uint64_t>(pageStart, kFileHeaderSize);
  const uint64_t to = std::min<uint64_t>(pageStart + dataSize, kFileHeaderSize + payload->size());
  if (from < to)
    std::memcpy(data + (from - pageStart), payload->data() + (from - kFileHeaderSize), to - from);
}

void TVEVInternalDBFile::WriteChain(const std::vector<uint8_t>* payload, uint32_t storedSize,
                                    int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  if (LCache) {
    for (size_t i = 0; i < FPages.size(); ++i) {
      TVEVPage* page = LCache->GetPage(sessionID, FPages[i], false, true, false, state, stateType);
      TPagePin pin{LCache, page};
      FillPage(page->PageBuffer(), i, payload, storedSize);
    }
    return;
  }
  // Last page first: the stored first page (size and chain) changes last.
  for (size_t i = FPages.size(); i-- > 0;) {
    TVEVPage page(LPageManager, nullptr);
    LPageManager->InitPage(page);
    if (!page.PageBuffer()) page.AllocPageBuffer();
    page.SetPageNo(FPages[i]);
    page.SetStateType(stateType);
    FillPage(page.PageBuffer(), i, payload, storedSize);
    if (FDirectAccess && !payload) {
      // Only the header bytes: the data of a direct-access file is never rewritten here.
      const size_t count = kPageHeaderSize + (i == 0 ? kFileHeaderSize : 0);
      Disk(11851).WritePagePart(std::span<const uint8_t>(page.PageBuffer(), count), FPages[i], true,
                                0);
    } else {
      LPageManager->DirectWritePage(&page);
    }
  }
}

void TVEVInternalDBFile::CreateFile(uint32_t size, int32_t sessionID, uint32_t state,
                                    TVEVDBStateType stateType) {
  FDataStream.clear();
  FCompressionAlgorithm = 0;
  FCompressionMode = 0;
  FFileRead = false;
  Grow(size, sessionID, stateType, state);
  FSize = size;
  if (!FDirectAccess) FDataStream.assign(size, 0);
  WriteChain(nullptr, size, sessionID, stateType, state);
  FFileRead = true;
}

void TVEVInternalDBFile::OpenFile(int32_t firstPageNo) {
  if (firstPageNo < kFirstFilePageNo)
    throw EVEVException(10698, "Error - cannot open internal file, type = %d, pageNo = %d",
                        {FPageTypeID, firstPageNo});
  FStartPageNo = firstPageNo;
  FSize = 0;
  FPages.clear();
  FDataStream.clear();
  FFileRead = false;
}

void TVEVInternalDBFile::WriteFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  if (FDirectAccess) throw EVEVException(11851, "Error - operation is not supported");
  CheckRead(11850);
  const std::vector<uint8_t>* payload = &FDataStream;
  std::vector<uint8_t> packed;
  uint8_t algorithm = 0, mode = 0;
  if (FCompressed && FDataStream.size() > kCompressThreshold) {
    packed = FDataStream;
    // Data that does not compress is stored as it is.
    if (PackBuffer(TVEVCryptoInfo{}, acaZLIB, 1, packed)) {
      payload = &packed;
      algorithm = acaZLIB;
      mode = 1;
    }
  }
  if (payload->size() > UINT32_MAX - kFileHeaderSize)
    throw EVEVException(11851, "Error - operation is not supported");
  const uint32_t storedSize = static_cast<uint32_t>(payload->size());
  Grow(storedSize, sessionID, stateType, state);
  FCompressionAlgorithm = algorithm;
  FCompressionMode = mode;
  const size_t needed = static_cast<size_t>(PagesFor(storedSize, LPageManager->PageDataSize()));
  // The surplus pages stay out of the written chain but are released only afterwards.
  std::vector<int32_t> chain = FPages;
  FPages.resize(needed);
  try {
    WriteChain(payload, storedSize, sessionID, stateType, state);
  } catch (...) {
    FPages = std::move(chain);
    throw;
  }
  FPages = std::move(chain);
  Shrink(storedSize, sessionID, stateType, state);
  FSize = storedSize;
}

void TVEVInternalDBFile::EmptyFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  CheckRead(11852);
  FDataStream.clear();
  FCompressionAlgorithm = 0;
  FCompressionMode = 0;
  std::vector<int32_t> chain = FPages;
  FPages.resize(1);
  try {
    WriteChain(&FDataStream, 0, sessionID, stateType, state);
  } catch (...) {
    FPages = std::move(chain);
    throw;
  }
  FPages = std::move(chain);
  Shrink(0, sessionID, stateType, state);
  FSize = 0;
}

void TVEVInternalDBFile::DeleteFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  CheckRead(11835);
  TVEVPageArray all;
  for (int32_t pageNo : FPages) all.Insert(pageNo, true);
  if (LCache) {
    LCache->RemovePages(all, sessionID, 0, state, stateType);
  } else {
    LPageManager->RemovePages(all, 0);
  }
  FPages.clear();
  FDataStream.clear();
  FStartPageNo = kNoPage;
  FSize = 0;
  FFileRead = false;
}

// ---------------------------------------------------------------------------------------------
// Reading

void TVEVInternalDBFile::ReadFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state) {
  if (FStartPageNo < 0)
    throw EVEVException(11849, "Error - internal file is not opened, type = %d", {FPageTypeID});
  FFileRead = false;
  FPages.clear();
  FDataStream.clear();
  const uint32_t dataSize = LPageManager->PageDataSize();
  const int64_t pageCount = LPageManager->PageCount();
  const int32_t firstValid = LDiskPageManager ? kFirstFilePageNo : 0;
  std::vector<uint8_t> bytes(LPageManager->PageSize());
  std::unordered_set<int32_t> visited;
  int64_t expectedPages = -1;
  uint64_t totalSize = 0;
  uint32_t storedSize = 0;
  uint8_t algorithm = 0, mode = 0;
  std::vector<uint8_t> stream;
  int32_t previous = kNoPage;
  for (int32_t pageNo = FStartPageNo; pageNo != kNoPage;) {
    if (pageNo < firstValid || pageNo >= pageCount)
      Corrupt(previous == kNoPage ? pageNo : previous,
              Format("chain link to page %d outside the database (%d pages)", {pageNo, pageCount}));
    if (!visited.insert(pageNo).second)
      Corrupt(previous, Format("chain returns to page %d", {pageNo}));
    const size_t index = FPages.size();
    if (expectedPages >= 0 && static_cast<int64_t>(index) >= expectedPages)
      Corrupt(previous, Format("chain longer than the %d pages of its size", {expectedPages}));
    // Fetch the page: through the cache, whole from the file, or only its header bytes.
    const size_t wanted =
        FDirectAccess ? kPageHeaderSize + (index == 0 ? kFileHeaderSize : 0) : bytes.size();
    if (LCache) {
      TVEVPage* page = LCache->GetPage(sessionID, pageNo, false, false, true, state, stateType);
      TPagePin pin{LCache, page};
      std::memcpy(bytes.data(), page->PageBuffer(), bytes.size());
    } else if (FDirectAccess) {
      Disk(11851).ReadPagePart(std::span(bytes.data(), wanted), pageNo, true, 0);
    } else {
      TVEVPage page(LPageManager, nullptr);
      page.AllocPageBuffer();
      page.SetPageNo(pageNo);
      page.SetStateType(stateType);
      LPageManager->DirectReadPage(&page);
      std::memcpy(bytes.data(), page.PageBuffer(), bytes.size());
    }
    const uint8_t* header = bytes.data();
    if (!TVEVDiskPageHeader::HasSignature(header) ||
        TVEVDiskPageHeader::GetPageType(header) != FPageTypeID ||
        TVEVDiskPageHeader::GetObjectID(header) != FObjectID)
      Corrupt(pageNo, Format("page type %d, object %d where type %d, object %d belong",
                             {TVEVDiskPageHeader::GetPageType(header),
                              TVEVDiskPageHeader::GetObjectID(header), FPageTypeID, FObjectID}));
    const uint8_t* data = header + kPageHeaderSize;
    if (index == 0) {
      if (std::memcmp(data, kFileSignature, 4) != 0)
        throw EVEVException(11847, "Invalid signature = %s. Should be %s",
                            {std::string(reinterpret_cast<const char*>(data), 4), "VESF"});
      storedSize = GetLE32(data + 4);
      algorithm = data[8];
      mode = data[9];
      if (algorithm > acaPPM || mode > 9)
        Corrupt(pageNo, Format("compression %d, mode %d", {algorithm, mode}));
      totalSize = uint64_t{storedSize} + kFileHeaderSize;
      expectedPages = PagesFor(storedSize, dataSize);
      if (expectedPages > pageCount)
        Corrupt(pageNo, Format("size %u needs more pages than the database has", {storedSize}));
      if (!FDirectAccess) stream.reserve(storedSize);
    }
    if (!FDirectAccess) {
      const uint64_t pageStart = uint64_t{index} * dataSize;
      const uint64_t from = std::max<uint64_t>(pageStart, kFileHeaderSize);
      const uint64_t to = std::min<uint64_t>(pageStart + dataSize, totalSize);
      if (from < to)
        stream.insert(stream.end(), data + (from - pageStart), data + (to - pageStart));
    }
    FPages.push_back(pageNo);
    previous = pageNo;
    pageNo = TVEVDiskPageHeader::GetNextPageNo(header);
  }
  if (static_cast<int64_t>(FPages.size()) != expectedPages)
    Corrupt(previous, Format("chain of %d pages where its size needs %d",
                             {static_cast<int64_t>(FPages.size()), expectedPages}));
  if (algorithm != 0 && !FDirectAccess) {
    if (stream.empty())
      throw EVEVException(11872, "Invalid stream size = %d. Should be = %d", {0, storedSize});
    const size_t inSize = stream.size();
    if (!UnpackBuffer(TVEVCryptoInfo{}, algorithm, mode, stream))
      throw EVEVException(11873,
                          "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d",
                          {algorithm, inSize, stream.size()});
  }
  FDataStream = std::move(stream);
  FSize = storedSize;
  FCompressionAlgorithm = algorithm;
  FCompressionMode = mode;
  FFileRead = true;
}

// ---------------------------------------------------------------------------------------------
// Direct access and byte locks

void TVEVInternalDBFile::Locate(uint64_t position, int32_t& pageNo, uint32_t& offset) const {
  const uint32_t dataSize = LPageManager->PageDataSize();
  const uint64_t p = position + kFileHeaderSize;
  pageNo = FPages[static_cast<size_t>(p / dataSize)];
  offset = static_cast<uint32_t>(kPageHeaderSize + p % dataSize);
}

void TVEVInternalDBFile::DirectReadBuffer(std::span<uint8_t> buffer, bool plain,
                                          uint32_t position) {
  CheckRead(11853);
  const uint64_t end = uint64_t{position} + buffer.size();
  const int64_t pages = static_cast<int64_t>(FPages.size());
  if (end > FSize || PagesFor(end, LPageManager->PageDataSize()) > pages)
    throw EVEVException(10647,
                        "Cannot read from file. Position = %d, Count = %d, PageCount = %d, "
                        "FSize = %d",
                        {position, buffer.size(), pages, FSize});
  TVEVDiskPageManager& disk = Disk(10648);
  const uint32_t dataSize = LPageManager->PageDataSize();
  size_t done = 0;
  while (done < buffer.size()) {
    int32_t pageNo;
    uint32_t offset;
    Locate(position + done, pageNo, offset);
    const size_t n = std::min<size_t>(buffer.size() - done, kPageHeaderSize + dataSize - offset);
    disk.ReadPagePart(buffer.subspan(done, n), pageNo, true, static_cast<int32_t>(offset));
    done += n;
  }
  if (!plain && disk.IsEncrypted() && !buffer.empty()) DecryptBuffer(disk.CryptoInfo(), buffer);
}

void TVEVInternalDBFile::DirectWriteBuffer(std::span<const uint8_t> buffer, bool plain,
                                           uint32_t position) {
  CheckRead(11854);
  const uint64_t end = uint64_t{position} + buffer.size();
  const int64_t pages = static_cast<int64_t>(FPages.size());
  if (end > FSize || PagesFor(end, LPageManager->PageDataSize()) > pages)
    throw EVEVException(10651,
                        "Cannot read from file. Position = %d, Count = %d, PageCount = %d, "
                        "FSize = %d",
                        {position, buffer.size(), pages, FSize});
  TVEVDiskPageManager& disk = Disk(10652);
  std::vector<uint8_t> bytes(buffer.begin(), buffer.end());
  if (!plain && disk.IsEncrypted() && !bytes.empty()) EncryptBuffer(disk.CryptoInfo(), bytes);
  const uint32_t dataSize = LPageManager->PageDataSize();
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t pageNo;
    uint32_t offset;
    Locate(position + done, pageNo, offset);
    const size_t n = std::min<size_t>(bytes.size() - done, kPageHeaderSize + dataSize - offset);
    disk.WritePagePart(std::span<const uint8_t>(bytes).subspan(done, n), pageNo, true,
                       static_cast<int32_t>(offset));
    done += n;
  }
}

void TVEVInternalDBFile::LocateByte(uint32_t byteNo, int code, int32_t& pageNo,
                                    int32_t& offset) const {
  if (byteNo >= FSize || FPages.empty())
    throw EVEVException(code,
                        "Cannot access byte in the file. Position = %d, Count = %d, "
                        "PageCount = %d, FSize = %d",
                        {byteNo, 1, FPages.size(), FSize});
  uint32_t inPage;
  Locate(byteNo, pageNo, inPage);
  offset = static_cast<int32_t>(inPage);
}

bool TVEVInternalDBFile::LockByte(uint32_t byteNo) {
  int32_t pageNo, offset;
  LocateByte(byteNo, 10655, pageNo, offset);
  return Disk(10656).LockPageByte(pageNo, offset, true);
}

bool TVEVInternalDBFile::UnlockByte(uint32_t byteNo) {
  int32_t pageNo, offset;
  LocateByte(byteNo, 10656, pageNo, offset);
  return Disk(10657).UnlockPageByte(pageNo, offset, true);
}

bool TVEVInternalDBFile::IsByteLocked(uint32_t byteNo) {
  int32_t pageNo, offset;
  LocateByte(byteNo, 10657, pageNo, offset);
  return Disk(10657).IsPageByteLocked(pageNo, offset);
}

bool TVEVInternalDBFile::IsRegionLocked(int64_t position, int64_t count) {
  if (count <= 0) throw EVEVException(10729, "Invalid item count - ItemCount = %d", {count});
  if (position < 0 || position + count > int64_t{FSize} || FPages.empty())
    throw EVEVException(10658,
                        "Cannot read from file. Position = %d, Count = %d, PageCount = %d, "
                        "FSize = %d",
                        {position, count, FPages.size(), FSize});
  TVEVDiskPageManager& disk = Disk(10659);
  const uint32_t dataSize = LPageManager->PageDataSize();
  int64_t done = 0;
  while (done < count) {
    int32_t pageNo;
    uint32_t offset;
    Locate(static_cast<uint64_t>(position + done), pageNo, offset);
    const int64_t n = std::min<int64_t>(count - done, kPageHeaderSize + dataSize - offset);
    if (disk.IsFileRegionLocked(n, disk.GetPageOffset(pageNo) + offset)) return true;
    done += n;
  }
  return false;
}

void TVEVInternalDBFile::LockFile(bool exclusive) {
  TVEVDiskPageManager& disk = Disk(11851);
  const TVEVLockParams params = disk.LockParams();
  const int64_t retry = std::max(0, params.RetryCount);
  const int64_t delay = std::max(0, params.Delay);
  const int64_t timeout = delay == 0 ? retry : retry * delay;
  const uint32_t start = GetTickCount();
  for (;;) {
    if (disk.LockPageByte(FStartPageNo, 0, exclusive)) return;
    if (static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - start)) >= timeout)
      throw EVEVException(kInternalFileLockError,
                          "Error - cannot lock internal file, type = %d, pageNo = %d",
                          {FPageTypeID, FStartPageNo});
    SleepMs(1);
  }
}

void TVEVInternalDBFile::UnlockFile(bool exclusive) {
  Disk(11851).UnlockPageByte(FStartPageNo, 0, exclusive);
}

}  // namespace vev
