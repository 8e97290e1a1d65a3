// TVEVInternalDBFile: a byte stream stored in a chain of pages.
//
// Structures of variable size that are not table rows (the system directory, the table list,
// the active-sessions file, a table's metadata, most-updated data and lock file) live in
// internal files. Every page of the chain carries the disk page header with PageType = the
// file's page type, ObjectID = the file's object ID (the table's ID, -1 for database files) and
// NextPageNo = the next page of the chain (-1 on the last). The data areas of the pages, in
// chain order, form one sequence that starts with the file header:
//
//   OFFSET | SIZE | MEANING
//   0      | 4    | "VESF" (56 45 53 46)
//   4      | 4    | Size: data bytes that follow (after compression), unsigned
//   8      | 1    | CompressionAlgorithm (0 none, 1 ZLIB, in the packed-buffer form)
//   9      | 1    | CompressionMode
//   10     | Size | the data
//
// The chain holds ceil((Size + 10) / PageDataSize) pages, at least one. Data byte p lies in
// chain page (p + 10) div PageDataSize at page byte 21 + (p + 10) mod PageDataSize.
//
// A file either keeps its whole data in memory (Data(); read with ReadFile, written back with
// WriteFile) or is a direct-access file whose bytes are read and written in place
// (DirectReadBuffer / DirectWriteBuffer). A file with a cache (a table's file) reads and writes
// its pages through the cache inside the caller's change; a file without one (a database file)
// goes straight to the page manager.
//
// States: created -> created-and-read (CreateFile) or opened (OpenFile) -> read (ReadFile) ->
// written any number of times -> emptied or deleted.
//
// Reading never trusts the chain: every link must name a page inside the database, the chain
// must not loop and must hold exactly the pages its size needs, every page must carry the
// file's page type and object ID, and a compressed payload must unpack to its stated length.
// Anything else raises 11892 naming the page. Reading walks the chain page by page (ReadChainPage)
// and checks each page (CheckChainPage), then unpacks the payload.
//
// Writing without a cache writes the pages from the last to the first and releases surplus
// pages only after the new chain is written, so a failure part-way never leaves the stored first
// page pointing at released pages.
//
// Threads: not thread-safe; the owner serialises access (the table list by its lock, table files
// by the table's locks).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/shared_types.h"
#include "storage/page_byte_lock.h"
#include "storage/page_containers.h"
#include "storage/page_io_types.h"

namespace vev {

class TVEVPageManager;
class TVEVCache;
class TVEVPage;

// Whether data above kCompressThreshold is stored compressed (whole files only).
enum class TVEVFileCompression : uint8_t { Stored, Compressible };
// A whole file is read into memory and written back; a direct file is read and written in place.
enum class TVEVFileAccess : uint8_t { Whole, Direct };

// What becomes of the chain pages that a shorter write leaves over. Release frees them as soon as
// the shorter chain is written. HandBack only takes them out of the chain, still allocated: for a
// file whose stored chain others may still follow until the caller publishes the change (the
// table list, whose header tells other processes to read it again), the caller releases them
// itself afterwards.
enum class TVEVChainSurplus : uint8_t { Release, HandBack };

// Where a file without a cache gets the pages that lengthen its chain: count numbers appended to
// pages, from the end of the file when consecutive. By default every allocation is one operation
// of the page manager's free-space manager under its own lock; a caller that holds that lock
// already (see TVEVDiskPageManager::LockFreeSpaceForChange) allocates them itself.
using TVEVChainAllocator =
    std::function<void(TVEVPageArray& pages, int32_t count, bool consecutive)>;

struct TVEVInternalFileKind {
  uint16_t PageTypeID = 0;
  // The owning table's ID, -1 for the database's own files.
  int32_t ObjectID = -1;
  TVEVFileAccess Access = TVEVFileAccess::Whole;
  TVEVFileCompression Compression = TVEVFileCompression::Stored;
};

class TVEVInternalDBFile {
 public:
  static constexpr uint32_t kFileHeaderSize = 10;
  // Data longer than this is compressed when the file allows compression.
  static constexpr uint32_t kCompressThreshold = 1433;

  // `pageManager` and `cache` are borrowed; `cache` may be null (database files).
  TVEVInternalDBFile(TVEVPageManager* pageManager, TVEVCache* cache,
                     const TVEVInternalFileKind& kind);
  virtual ~TVEVInternalDBFile();
  TVEVInternalDBFile(const TVEVInternalDBFile&) = delete;
  TVEVInternalDBFile& operator=(const TVEVInternalDBFile&) = delete;

  // Allocates the pages for `size` data bytes (zeros) and writes every page's header and the
  // file header; the file counts as read. A direct-access file without a cache writes only the
  // header bytes.
  void CreateFile(uint32_t size, int32_t sessionID, uint32_t state, TVEVDBStateType stateType);
  // Records the first page (below 3: 10698); the file is not read yet.
  void OpenFile(int32_t firstPageNo);
  // Reads the chain (not opened: 11849; bad signature: 11847; damaged chain: 11892; empty or
  // undecompressable payload: 11872 / 11873).
  void ReadFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state);
  // Writes Data() back (direct access: 11851; not read: 11850). Chain pages the data no longer
  // needs leave the chain once the shorter chain is written; they are released there, or with
  // TVEVChainSurplus::HandBack left to the caller (see TVEVChainSurplus).
  void WriteFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state,
                 TVEVChainSurplus surplus = TVEVChainSurplus::Release);
  // Lengthens the chain of a file without a cache to the pages `size` stored bytes need, taking
  // them from `allocate`, so that a following WriteFile of no more bytes allocates nothing. The
  // new pages join the chain only once all are allocated; they are written by that WriteFile.
  void ExtendChain(uint32_t size, const TVEVChainAllocator& allocate);
  // Shrinks to one page of size 0 (not read: 11852); the surplus as for WriteFile.
  void EmptyFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state,
                 TVEVChainSurplus surplus = TVEVChainSurplus::Release);
  // Releases every page (not read: 11835).
  void DeleteFile(int32_t sessionID, TVEVDBStateType stateType, uint32_t state);

  // count = buffer.size() data bytes at `position`, page by page, bypassing the cache. When
  // Enciphered, the bytes are deciphered after reading / enciphered before writing as one block
  // (the page parts themselves travel plain). Not read: 11853 / 11854; outside the data: 10647 /
  // 10651.
  void DirectReadBuffer(std::span<uint8_t> buffer, TVEVPageCipher cipher, uint32_t position);
  void DirectWriteBuffer(std::span<const uint8_t> buffer, TVEVPageCipher cipher, uint32_t position);

  // Exclusive lock on the file byte of data byte `byteNo`, one attempt (outside the data:
  // 10655); an empty guard when another holder has the byte.
  TVEVPageByteLock LockByte(uint32_t byteNo);
  // True when another holder has the byte locked (outside the data: 10657).
  bool IsByteLocked(uint32_t byteNo);
  // True if any byte of the range is locked (count <= 0: 10729; outside: 10658).
  bool IsRegionLocked(int64_t position, int64_t count);
  // Lock on byte 0 of the first page, retried every millisecond until the page manager's lock
  // parameters' timeout has passed; then 19802.
  TVEVPageByteLock LockFile(TVEVLockMode mode);

  // The whole data while the file is read (not for direct-access files).
  std::vector<uint8_t>& Data() { return FDataStream; }
  const std::vector<uint8_t>& Data() const { return FDataStream; }

  int32_t StartPageNo() const { return FStartPageNo; }
  // Page numbers of the chain in order (known once read or created).
  const std::vector<int32_t>& Pages() const { return FPages; }
  uint32_t Size() const { return FSize; }
  bool FileRead() const { return FFileRead; }
  uint16_t PageTypeID() const { return FPageTypeID; }
  int32_t ObjectID() const { return FObjectID; }
  bool DirectAccess() const { return FDirectAccess; }
  uint8_t CompressionAlgorithm() const { return FCompressionAlgorithm; }
  uint8_t CompressionMode() const { return FCompressionMode; }

  // Pages needed for `size` data bytes at a page data size.
  static int64_t PagesFor(uint64_t size, uint32_t pageDataSize);

 protected:
  [[noreturn]] void Corrupt(int32_t pageNo, const std::string& what) const;

 private:
  void CheckRead(const TVEVErrorDef& notRead) const;
  // What ReadFile gathers while it walks the chain.
  struct TChainScan;
  // Copies page pageNo of the chain (index `index`) into `bytes`: through the cache, whole from
  // the page manager, or (direct access) only its header bytes.
  void ReadChainPage(int32_t pageNo, size_t index, std::vector<uint8_t>& bytes, int32_t sessionID,
                     TVEVDBStateType stateType, uint32_t state);
  // Checks the link to pageNo before it is read.
  void CheckChainLink(int32_t pageNo, TChainScan& scan) const;
  // Checks the page header and takes the file header (first page) and the data bytes.
  void TakeChainPage(int32_t pageNo, const uint8_t* bytes, TChainScan& scan) const;
  // Unpacks a compressed payload in place (11872 / 11873).
  void UnpackPayload(TChainScan& scan) const;
  // Adds pages until the chain holds enough for `size` data bytes (cut back on failure); without
  // a cache they come from `allocate` when one is given.
  void Grow(uint32_t size, int32_t sessionID, TVEVDBStateType stateType, uint32_t state,
            const TVEVChainAllocator* allocate = nullptr);
  // Writes the first pageCount pages of the chain as the whole chain; FPages is kept as it was.
  void WriteShortenedChain(size_t pageCount, const std::vector<uint8_t>* payload,
                           uint32_t storedSize, int32_t sessionID, TVEVDBStateType stateType,
                           uint32_t state);
  // Takes the chain pages beyond what `size` data bytes need out of the chain and releases them,
  // or leaves them allocated (HandBack).
  void Shrink(uint32_t size, int32_t sessionID, TVEVDBStateType stateType, uint32_t state,
              TVEVChainSurplus surplus);
  // Writes the chain: headers, file header and `payload` (null: zeros, or nothing for a
  // direct-access file).
  void WriteChain(const std::vector<uint8_t>* payload, uint32_t storedSize, int32_t sessionID,
                  TVEVDBStateType stateType, uint32_t state);
  void FillPage(uint8_t* buffer, size_t index, const std::vector<uint8_t>* payload,
                uint32_t storedSize) const;
  // The page of data byte `position` and the byte inside it.
  void Locate(uint64_t position, int32_t& pageNo, uint32_t& offset) const;
  // Locate for one byte of the file; raises `outside` for a byte outside it.
  void LocateByte(uint32_t byteNo, const TVEVErrorDef& outside, int32_t& pageNo,
                  int32_t& offset) const;
  // Raises `outside` unless [position, position + count) lies inside the data and the chain.
  void CheckRange(uint64_t position, uint64_t count, const TVEVErrorDef& outside) const;
  // Calls part(pageNo, offsetInPage, done, n) for each piece of [position, position + count)
  // that lies in one page, in order; stops early when part answers true and answers that.
  template <typename F>
  bool ForEachPagePiece(uint64_t position, uint64_t count, F&& part) const;

  TVEVPageManager* LPageManager;
  TVEVCache* LCache;
  std::vector<uint8_t> FDataStream;
  int32_t FStartPageNo = kNoPage;
  uint16_t FPageTypeID;
  int32_t FObjectID;
  bool FDirectAccess;
  bool FCompressed;
  std::vector<int32_t> FPages;
  uint32_t FSize = 0;
  uint8_t FCompressionAlgorithm = 0;
  uint8_t FCompressionMode = 0;
  bool FFileRead = false;
};

}  // namespace vev
