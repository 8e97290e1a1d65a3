/*
 * Moves whole pages, parts of pages and raw byte ranges between a database file and memory,
 * enciphering on the way when the attached geometry marks the database encrypted. Each read holds
 * the recursive file-access mutex around its file call. Each write and length change goes through
 * InUnit, which opens a write unit on FUnits, then takes the mutex, runs the write and commits the
 * unit after the mutex is released. Encrypted whole pages travel through a scratch buffer so the
 * page buffer stays plain, and IsPlainPage picks out the exempt pages. PageOffset, the cipher
 * decision and AdjustLength all read the geometry last passed to Attach.
 */
#include "storage/page_io.h"

#include <algorithm>
#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/memory_manager.h"
#include "storage/database_file.h"
#include "storage/page.h"
#include "storage/page_manager.h"
#include "storage/write_unit.h"

namespace vev {

namespace {

// A database whose file grew this far beyond what is on disk is taken to have a damaged page
// count rather than a short file: growing it would make a huge file from one flipped byte.
constexpr int64_t kMaxGrowthPages = 1024;

}  // namespace

// Only references are kept; the geometry stays at its defaults (offset 0, 4096-byte pages,
// unencrypted) until Attach.
TVEVPageIO::TVEVPageIO(TVEVDatabaseFile& file, const TVEVCryptoInfo& cryptoInfo)
    : LFile(file), LCryptoInfo(cryptoInfo) {}

// The unit is entered before the mutex is taken and committed after the mutex is released, so
// committing never happens under the innermost lock. If write throws, Commit is not reached and
// the unit is left to its destructor.
template <typename F>
void TVEVPageIO::InUnit(F&& write) {
  TVEVWriteUnit unit(FUnits);
  {
    std::lock_guard guard(FFileAccess);
    write();
  }
  unit.Commit();
}

// Example: OffsetToFirstPage 512, PageSize 4096, page 3 gives 512 + 3 * 4096 = 12800.
int64_t TVEVPageIO::PageOffset(int32_t pageNo) const {
  if (pageNo < 0) throw EVEVException(err::PageNoNegative, {pageNo});
  // At most 2^31 pages of at most 65535 bytes: no 64-bit overflow is possible.
  return FGeometry.OffsetToFirstPage + int64_t{pageNo} * FGeometry.PageSize;
}

// Checked in order: an unencrypted database stores every page plain; free-space and lock-file
// state types are plain whatever the bytes say; index pages are never plain, even with a
// signature; any other page is plain only when its header bytes carry the signature and an
// active-sessions or table-lock-file page type. ReadPage passes the raw disk bytes and WritePage
// the plain buffer, so the same test classifies a page in both directions.
bool TVEVPageIO::IsPlainPage(const TVEVPage& page, const uint8_t* headerBytes) const {
  if (!FGeometry.Encrypted) return true;
  if (page.StateType() == dbstFreeSpaceManager || page.StateType() == dbstTableLockFile)
    return true;
  if (page.StateType() == dbstIndex || !TVEVDiskPageHeader::HasSignature(headerBytes)) return false;
  const uint16_t type = TVEVDiskPageHeader::GetPageType(headerBytes);
  return type == kPageTypeActiveSessions || type == kPageTypeTableLockFile;
}

void TVEVPageIO::ReadPage(TVEVPage& page) {
  const uint16_t pageSize = FGeometry.PageSize;
  // A buffer shorter than the page would be overrun; a longer one is kept and only its first
  // pageSize bytes are filled.
  if (!page.PageBuffer() || page.BufferSize() < pageSize) page.AllocPageBuffer();
  const int64_t offset = PageOffset(page.PageNo());
  // The guard lasts to the end of the method, so decryption and the copy also run under the
  // file-access mutex.
  std::lock_guard guard(FFileAccess);
  if (!FGeometry.Encrypted) {
    LFile.ReadBuffer(std::span(page.PageBuffer(), pageSize), err::PageReadFailed, offset);
    return;
  }
  // Reading into scratch means a read that throws leaves the page buffer as it was, and the buffer
  // only ever receives deciphered bytes.
  TVEVMemPtr scratch = MakeMemBlock(pageSize);
  LFile.ReadBuffer(std::span(scratch.get(), pageSize), err::EncryptedPageReadFailed, offset);
  if (!IsPlainPage(page, scratch.get())) DecryptBuffer(LCryptoInfo, scratch.get(), pageSize);
  std::memcpy(page.PageBuffer(), scratch.get(), pageSize);
}

void TVEVPageIO::WritePage(TVEVPage& page, const TVEVPageManager& pageManager) {
  // The page manager is named only in the message: its identity is not formatted on the way.
  if (page.IsHeaderCorrupted())
    throw EVEVException(err::PageWriteHeaderCorrupted,
                        {page.PageNo(), static_cast<int>(page.StateType()), pageManager.ClassName(),
                         pageManager.Identity()});
  // The header check above runs before anything is enciphered or written, so a refused page leaves
  // the file untouched.
  const uint16_t pageSize = FGeometry.PageSize;
  const int64_t offset = PageOffset(page.PageNo());
  if (IsPlainPage(page, page.PageBuffer())) {
    // Without a cipher the file holds a page exactly as its buffer was.
    std::span<const uint8_t> before;
    // A before-image goes with the write only when the file holds pages exactly as their buffers
    // are; an exempt page of an encrypted database is written without one.
    if (page.DiskImage() && !FGeometry.Encrypted) before = {page.DiskImage(), pageSize};
    InUnit([&] {
      LFile.WriteBuffer(std::span<const uint8_t>(page.PageBuffer(), pageSize), err::PageWriteFailed,
                        offset, before);
    });
    return;
  }
  // The page buffer is copied first because EncryptBuffer works in place and the cached content
  // has to stay plain.
  TVEVMemPtr scratch = MakeMemBlock(pageSize);
  std::memcpy(scratch.get(), page.PageBuffer(), pageSize);
  EncryptBuffer(LCryptoInfo, scratch.get(), pageSize);
  InUnit([&] {
    LFile.WriteBuffer(std::span<const uint8_t>(scratch.get(), pageSize),
                      err::EncryptedPageWriteFailed, offset);
  });
}

void TVEVPageIO::CheckPart(size_t count, int32_t offset, const TVEVErrorDef& outside) const {
  // Both sides are widened to 64 bits so offset + count cannot overflow. Example: offset 4000 and
  // 200 bytes in a 4096-byte page reach 4200 > 4096 and are refused; offset 3896 with 200 bytes
  // ends exactly at 4096 and passes.
  if (offset < 0 || int64_t{offset} + int64_t(count) > FGeometry.PageSize)
    throw EVEVException(outside, {offset, FGeometry.PageSize});
}

void TVEVPageIO::ReadPart(std::span<uint8_t> buffer, int32_t pageNo, int32_t offset,
                          TVEVPageCipher cipher) {
  CheckPart(buffer.size(), offset, err::PagePartReadOutsidePage);
  const int64_t position = PageOffset(pageNo) + offset;
  std::lock_guard guard(FFileAccess);
  // Plain parts and every part of an unencrypted database are read straight into the caller's
  // buffer.
  if (cipher == TVEVPageCipher::Plain || !FGeometry.Encrypted) {
    LFile.ReadBuffer(buffer, err::PagePartReadFailed, position);
    return;
  }
  LFile.ReadBuffer(buffer, err::EncryptedPagePartReadFailed, position);
  // The part is deciphered in place in the caller's buffer as one block of its own, under the
  // mutex taken above.
  DecryptBuffer(LCryptoInfo, buffer);
}

void TVEVPageIO::WritePart(std::span<const uint8_t> buffer, int32_t pageNo, int32_t offset,
                           TVEVPageCipher cipher) {
  CheckPart(buffer.size(), offset, err::PagePartWriteOutsidePage);
  const int64_t position = PageOffset(pageNo) + offset;
  if (cipher == TVEVPageCipher::Plain || !FGeometry.Encrypted) {
    InUnit([&] { LFile.WriteBuffer(buffer, err::PagePartWriteFailed, position); });
    return;
  }
  // The caller's buffer is const, so the cipher works on a copy; the size is raised to 1 so that
  // an empty part still asks for a non-empty block.
  TVEVMemPtr scratch = MakeMemBlock(std::max<size_t>(buffer.size(), 1));
  std::memcpy(scratch.get(), buffer.data(), buffer.size());
  EncryptBuffer(LCryptoInfo, scratch.get(), buffer.size());
  InUnit([&] {
    LFile.WriteBuffer(std::span<const uint8_t>(scratch.get(), buffer.size()),
                      err::EncryptedPagePartWriteFailed, position);
  });
}

void TVEVPageIO::Encipher(std::span<uint8_t> block) const {
  // An empty block or an unencrypted database leaves the bytes unchanged.
  if (FGeometry.Encrypted && !block.empty()) EncryptBuffer(LCryptoInfo, block);
}

void TVEVPageIO::Decipher(std::span<uint8_t> block) const {
  if (FGeometry.Encrypted && !block.empty()) DecryptBuffer(LCryptoInfo, block);
}

void TVEVPageIO::ReadAt(std::span<uint8_t> buffer, const TVEVErrorDef& failure, int64_t position) {
  std::lock_guard guard(FFileAccess);
  // No cipher is applied to these ranges: the bytes arrive as they are in the file.
  LFile.ReadBuffer(buffer, failure, position);
}

void TVEVPageIO::WriteAt(std::span<const uint8_t> buffer, const TVEVErrorDef& failure,
                         int64_t position) {
  InUnit([&] { LFile.WriteBuffer(buffer, failure, position); });
}

void TVEVPageIO::Flush() {
  // Flushing holds the mutex but opens no unit, since it changes no bytes.
  std::lock_guard guard(FFileAccess);
  LFile.FlushFileBuffers();
}

int64_t TVEVPageIO::FindDatabaseHeader() {
  std::lock_guard guard(FFileAccess);
  // The search starts at file offset 0.
  return LFile.GetOffsetToSignature(DatabaseSignature(), 0);
}

void TVEVPageIO::AdjustLength(int32_t totalPageCount, TVEVGrowthCheck growth,
                              int64_t headerOffset) {
  // Reading the size, deciding and setting the new size all run under one hold of the mutex, so no
  // other access can change the length between the check and SetSize.
  InUnit([&] {
    const int64_t pageSize = FGeometry.PageSize;
    const int64_t wanted = FGeometry.OffsetToFirstPage + int64_t{totalPageCount} * pageSize;
    const int64_t size = LFile.GetSize();
    // This return leaves only the lambda: the unit is still committed.
    if (size == wanted) return;
    // A file shorter than OffsetToFirstPage counts as 0 pages, and a trailing partial page is
    // rounded down. Example: offset 0, 4096-byte pages, 40960-byte file: 10 pages on disk, so
    // Check accepts up to 2 * 10 + 1024 = 1044 pages and refuses 1045.
    const int64_t pagesOnDisk = std::max<int64_t>(0, size - FGeometry.OffsetToFirstPage) / pageSize;
    if (growth == TVEVGrowthCheck::Check && totalPageCount > 2 * pagesOnDisk + kMaxGrowthPages)
      throw EVEVException(err::DatabaseHeaderCorrupted,
                          {headerOffset, Format("TotalPageCount = %d, pages in the file = %d",
                                                {totalPageCount, pagesOnDisk})});
    // Shrinking always passes the check, which limits only growth, and Trust skips the check
    // entirely.
    LFile.SetSize(wanted);
  });
}

}  // namespace vev
