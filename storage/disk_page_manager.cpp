/*
 * Runs a database file as numbered pages. It creates or opens the file, reads or builds the
 * database header, and computes the layout from it. It sets up the journal write units, the
 * free-space manager and byte locks that are shared with other processes. A free-space header
 * cached under a mutex is read again each time the free-space lock is taken, unless the file is
 * open exclusively. Page reads and writes pass through FPageIO. OpenDatabase reads the header,
 * then attaches the journal, rolls back a cut-short change, and only then reads the free-space
 * data.
 */
#include "storage/disk_page_manager.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"
#include "platform/os.h"
#include "platform/text.h"
#include "storage/cache.h"
#include "storage/exe_database.h"
#include "storage/free_space_manager.h"
#include "storage/write_unit.h"

namespace vev {

TVEVDiskPageManager::TVEVDiskPageManager(const TVEVLockParams& lockParams,
                                         TVEVFileSystem* fileSystem)
    : TVEVPageManager(true),
      FLockParams(lockParams),
      FDatabaseFile(std::make_unique<TVEVDatabaseFile>(fileSystem)),
      FReservedLocks(*FDatabaseFile, lockParams),
      FPageIO(*FDatabaseFile, FCryptoInfo),
      FWriteUnits(*FDatabaseFile, FPageIO.FileAccess()) {
  FPageIO.SetWriteUnits(&FWriteUnits);
  // A reserved lock released while a unit of change is running is handed to the write units, which
  // release it when the unit ends.
  FReservedLocks.SetKeepUntilEnd([this](std::function<void()> release) {
    return FWriteUnits.KeepUntilEnd(std::move(release));
  });
  // A unit that spills holds the journal byte from then on: it takes the free-space lock first,
  // the one structure lock a change may still need after its first write.
  FWriteUnits.SetBeforeSpill([this] {
    // Nothing needs taking when the file is read-only or this thread already holds the free-space
    // byte; true lets the spill go on.
    if (ReadOnly() || FReservedLocks.HeldByThisThread(TVEVReservedByte::FreeSpace)) return true;
    TVEVReservedLock lock =
        FReservedLocks.TryLock(TVEVReservedByte::FreeSpace, TVEVLockMode::Exclusive);
    // Returning false refuses the spill when the free-space byte is held elsewhere.
    if (!lock) return false;
    // Another process may have changed the free-space header since it was cached, so it is read
    // again under the new lock.
    if (!Exclusive()) SetFSMHeader(ReadFSMHeader());
    return lock.Unlock();  // kept by the unit until it ends
  });
}

TVEVDiskPageManager::~TVEVDiskPageManager() {
  BestEffort("a destructor never raises; the file handle closes with the file object",
             [&] { CloseDatabase(); });
  // The crypto values and the header's crypto part are zeroed so they do not stay in released
  // memory.
  WipeCryptoInfo(FCryptoInfo);
  SecureZero(&FDBHeader.CryptoHeader, sizeof FDBHeader.CryptoHeader);
}

std::string TVEVDiskPageManager::GetDatabaseFileName() const {
  // The UTF-8 forms of both names are joined; error messages throughout use this text.
  return AnsiToUtf8(FDatabaseFile->FileName()) + Utf16ToUtf8(FDatabaseFile->FileNameUnicode());
}

void TVEVDiskPageManager::ComputeLayout(int64_t offsetToDBHeader) {
  // Page size, page IO offsets and reserved-lock offsets all follow from the layout, so the header
  // must be loaded or built first.
  FLayout = TVEVDBLayout::Compute(FDBHeader, offsetToDBHeader);
  SetPageSize(FDBHeader.PageSize);
  FPageIO.Attach({.OffsetToFirstPage = FLayout.OffsetToFirstPage,
                  .PageSize = FDBHeader.PageSize,
                  .Encrypted = IsEncrypted()});
  FReservedLocks.Attach(FLayout.OffsetToLockedBytes, Exclusive());
}

TVEVDatabaseFreeSpaceManager& TVEVDiskPageManager::FreeSpaceManager() {
  // Throws before a create or open has set the manager, and after a close has reset it.
  if (!FDatabaseFreeSpaceManager)
    throw EVEVException(err::FreeSpaceManagerMissing, {GetDatabaseFileName()});
  return *FDatabaseFreeSpaceManager;
}

// ---------------------------------------------------------------------------------------------
// Creating, opening, closing

void TVEVDiskPageManager::CreateAndOpenDatabase(const TVEVDatabaseCreateRequest& request) {
  if (FDatabaseFile->IsOpened())
    throw EVEVException(err::DatabaseFileInUseOnCreate, {GetDatabaseFileName()});
  // PageSize is stored in 16 bits at the header, so 65535 is the largest size that fits; 65536
  // would be stored as 0.
  if (request.PageSize < 128 || request.PageSize > 65535)
    throw EVEVException(err::DatabasePageSizeOutOfRange, {request.PageSize, 128, 65535});
  TVEVDatabaseFreeSpaceManager::CheckExtentPageCount(request.PageSize, request.ExtentPageCount,
                                                     err::DatabaseExtentPageCountInvalid);
  // Pages cached from an earlier file must not be taken for this one's.
  DropCachedPages();
  FDatabaseFile->CreateAndOpenFile(request.AnsiName, request.UnicodeName);
  {
    // A journal of an earlier file of this name would be taken for this one's.
    const std::string journal = TVEVJournal::PathFor(FDatabaseFile->OSFileName());
    TVEVFileSystem& fs = FDatabaseFile->FileSystem();
    if (fs.Exists(journal)) {
      // Delete returns a nonzero error code on failure; the new empty file is then removed before
      // the error is raised.
      if (int error = fs.Delete(journal)) {
        BestEffort("the file was just made and holds nothing", [&] {
          FDatabaseFile->CloseFile();
          FDatabaseFile->DeleteFile();
        });
        throw EVEVException(err::JournalFileFailed,
                            {journal, "removing", error, FileErrorText(error)});
      }
    }
  }
  // Until Commit, any failure closes the new file and deletes it, so no half-made database
  // remains.
  TVEVRollback abandon([&] {
    AbandonOpen();
    BestEffort("the original error matters more than a leftover file",
               [&] { FDatabaseFile->DeleteFile(); });
  });
  FDBHeader = TVEVDBHeader::Initial();
  FDBHeader.UnicodeNames = 0xFF;  // every file this engine creates stores wide names
  // Only the low 16 bits are kept: a request for 70000 sessions stores 4464.
  FDBHeader.MaxSessionCount = request.MaxSessionCount & 0xFFFF;
  FDBHeader.PageSize = static_cast<uint16_t>(request.PageSize);
  FDBHeader.ExtentPageCount = request.ExtentPageCount;
  FDBHeader.CryptoHeader = BuildCryptoHeader(FCryptoInfo);
  // The in-memory crypto info takes the algorithm and mode chosen for the header, so page IO
  // matches what the file says.
  FCryptoInfo.CryptoAlgorithm = FDBHeader.CryptoHeader.CryptoAlgorithm;
  FCryptoInfo.CryptoMode = FDBHeader.CryptoHeader.CryptoMode;
  SetReadOnly(false);
  // A database being created is open read-write and held by this process alone.
  SetExclusive(true);
  // A new file starts with its header at byte 0.
  ComputeLayout(0);
  WriteDBHeader();
  // The free-space header starts empty; CreateFreeSpaceManager builds the maps from it.
  SetFSMHeader({});
  if (IsEncrypted()) SetWipeFlag();
  FDatabaseFreeSpaceManager = std::make_unique<TVEVDatabaseFreeSpaceManager>(*this, FLockParams);
  FDatabaseFreeSpaceManager->CreateFreeSpaceManager();
  // A new database is whole on the disk before any change is made to it.
  FPageIO.Flush();
  // The journal is attached only after the file is on disk, so its identity is read from the final
  // header.
  AttachWriteUnits(request.Sync, request.Journal);
  abandon.Commit();
}

void TVEVDiskPageManager::AttachWriteUnits(TVEVSyncMode mode, bool journal) {
  // Without a journal no write units are attached and changes go straight to the file.
  if (!journal) return;
  TVEVJournalIdentity identity;
  {
    // The file-access lock keeps this read from mixing with page IO on the same handle.
    std::lock_guard guard(FPageIO.FileAccess());
    identity = ReadJournalIdentity(*FDatabaseFile, FLayout.OffsetToDBHeader);
  }
  FWriteUnits.Attach(FDatabaseFile->OSFileName(), identity, mode, FLockParams, Exclusive());
}

TVEVJournalIdentity TVEVDiskPageManager::ReadJournalIdentity(TVEVDatabaseFile& file,
                                                             int64_t headerOffset) {
  // A negative offset means the header is searched for by its signature from byte 0.
  if (headerOffset < 0) headerOffset = file.GetOffsetToSignature(DatabaseSignature(), 0);
  if (headerOffset < 0) throw EVEVException(err::DatabaseSignatureNotFound, {file.OSFileName()});
  std::array<uint8_t, TVEVDBHeader::kSize> header;
  file.ReadBuffer(header, err::DatabaseHeaderReadFailed, headerOffset);
  uint64_t fileId = 0;
  file.Handle().FileId(fileId);  // 0 when unknown: the other checks remain
  // The identity ties a journal to this file through its page size, the raw header bytes and the
  // file ID.
  return JournalIdentity(TVEVDBHeader::Load(header).PageSize, header, fileId);
}

TVEVAccessMode TVEVDiskPageManager::OpenDatabase(const TVEVDatabaseOpenRequest& request) {
  if (FDatabaseFile->IsOpened())
    throw EVEVException(err::DatabaseFileInUseOnOpen, {GetDatabaseFileName()});
  DropCachedPages();
  const TVEVAccessMode access = FDatabaseFile->OpenFile(
      request.AnsiName, request.UnicodeName, {.Share = request.Share, .Access = request.Access});
  // Read-only follows the access actually granted, which may be less than was requested.
  SetReadOnly(access == amReadOnly);
  SetExclusive(request.Share == smExclusive);
  // Until Commit, any failure undoes the open: the free-space manager, cache and write units are
  // dropped and the file is closed.
  TVEVRollback abandon([&] { AbandonOpen(); });
  // The header must be loaded first: it sets the header offset that AttachWriteUnits reads the
  // journal identity from.
  LoadOpenedHeader(request.Password);
  // A change cut short is rolled back before anything else is read.
  AttachWriteUnits(request.Sync, request.Journal);
  FWriteUnits.CheckHotJournal(!ReadOnly());
  // Sticky: buffers are wiped from now on, for the life of the process.
  if (IsEncrypted()) SetWipeFlag();
  // With exclusive access the free-space header is cached once. Shared access leaves it empty
  // because every free-space lock reads it again.
  SetFSMHeader(Exclusive() ? ReadFSMHeader() : TVEVFSMHeader{});
  FDatabaseFreeSpaceManager = std::make_unique<TVEVDatabaseFreeSpaceManager>(*this, FLockParams);
  {
    // The length is checked under the exclusive free-space lock; Refuse makes a file shorter than
    // its page count fail the open.
    TVEVReservedLock freeSpace =
        LockFreeSpaceManager(TVEVLockMode::Exclusive, err::FreeSpaceLockFailedOnOpen);
    ReconcileFileLength(TVEVLengthMismatch::Refuse);
  }
  abandon.Commit();
  return access;
}

void TVEVDiskPageManager::LoadOpenedHeader(TVEVPasswordCheck password) {
  // A negative result means no signature was found anywhere in the file.
  const int64_t offset = FPageIO.FindDatabaseHeader();
  if (offset < 0) throw EVEVException(err::DatabaseSignatureNotFound, {GetDatabaseFileName()});
  // The layout is cleared so that only the header offset is set when ReadDBHeader reads at it;
  // ComputeLayout fills in the rest.
  FLayout = {};
  FLayout.OffsetToDBHeader = offset;
  ReadDBHeader();
  if (FDBHeader.Signature != DatabaseSignature()) {
    std::string found(FDBHeader.Signature.begin(), FDBHeader.Signature.end());
    const TVEVSignature& s = DatabaseSignature();
    throw EVEVException(err::DatabaseSignatureInvalid, {found, std::string(s.begin(), s.end())});
  }
  // The version is checked before the layout is computed from the header's fields.
  if (!IsAcceptedVersion(FDBHeader.Version))
    throw EVEVException(err::DatabaseVersionInvalid, {FDBHeader.Version, kDBVersion});
  ComputeLayout(offset);
  FCryptoInfo.CryptoAlgorithm = FDBHeader.CryptoHeader.CryptoAlgorithm;
  FCryptoInfo.CryptoMode = FDBHeader.CryptoHeader.CryptoMode;
  // The key is checked only when asked; without the check a file with a wrong key still opens for
  // header queries.
  if (password == TVEVPasswordCheck::Check &&
      !CheckCryptoHeader(FDBHeader.CryptoHeader, FCryptoInfo))
    throw EVEVException(err::DatabaseEncryptionKeyInvalid, {GetDatabaseFileName()});
}

void TVEVDiskPageManager::AbandonOpen() noexcept {
  FDatabaseFreeSpaceManager.reset();
  DropCachedPages();
  FWriteUnits.Detach();
  BestEffort("the failure that abandons the open is the one reported", [&] {
    if (FDatabaseFile->IsOpened()) FDatabaseFile->CloseFile();
  });
  FLayout = {};
}

void TVEVDiskPageManager::DropCachedPages() noexcept {
  // Each step is wrapped on its own, so a failed cancel does not stop the shared pages from being
  // cleared.
  BestEffort("pages of a database being dropped; nothing is left to cancel into",
             [&] { FCache->CancelChanges(); });
  BestEffort("pages of a database being dropped; the next open reads them again",
             [&] { FCache->ClearAllSharedPages(); });
}

void TVEVDiskPageManager::CloseDatabase() {
  // The free-space manager and the cached pages belong to this file; a later open of another
  // file through this page manager must not see them.
  TVEVScopeExit resetFreeSpace([&] {
    FDatabaseFreeSpaceManager.reset();
    DropCachedPages();
  });
  if (!FDatabaseFile->IsOpened() || FLayout.OffsetToDBHeader < 0) return;
  // The file is closed whatever happens to the length adjustment.
  TVEVScopeExit close([&] {
    FWriteUnits.Detach();
    BestEffort("the database is being closed; a failed close leaves nothing to undo", [&] {
      if (FDatabaseFile->IsOpened()) FDatabaseFile->CloseFile();
    });
  });
  // After a failed write the length is left alone: the header may not describe the file.
  if (WriteFailed() || FDatabaseFile->WriteFailed()) return;
  // Declared after the close guard, so the free-space lock is released before the write units are
  // detached and the file closed.
  TVEVReservedLock freeSpace =
      LockFreeSpaceManager(TVEVLockMode::Exclusive, err::FreeSpaceLockFailedOnClose);
  // KeepFile leaves a file shorter than its count alone instead of raising on close.
  ReconcileFileLength(TVEVLengthMismatch::KeepFile);
  // A clean close leaves everything written on the disk: a power loss after it loses nothing.
  FlushFileBuffers();
}

void TVEVDiskPageManager::DeleteDatabaseFile() { FDatabaseFile->DeleteFile(); }

void TVEVDiskPageManager::FlushFileBuffers() {
  // Nothing to flush for a read-only or closed file.
  if (ReadOnly() || !FDatabaseFile->IsOpened()) return;
  FPageIO.Flush();
}

bool TVEVDiskPageManager::IsVozozerozDatabaseFile(std::string_view ansiName,
                                                  std::u16string_view unicodeName) {
  if (FDatabaseFile->IsOpened()) {
    // Throws only when both names differ from the open file's; a match on either one is enough.
    if (ansiName != FDatabaseFile->FileName() && unicodeName != FDatabaseFile->FileNameUnicode())
      throw EVEVException(err::DatabaseFileNameMismatch,
                          {AnsiToUtf8(ansiName) + Utf16ToUtf8(unicodeName), GetDatabaseFileName()});
    return true;
  }
  // A closed file is answered by looking inside it for a database.
  return ContainsDatabase(*FDatabaseFile, ansiName, unicodeName);
}

void TVEVDiskPageManager::RemoveDatabaseFromExe(std::string_view ansiName,
                                                std::u16string_view unicodeName) {
  if (FDatabaseFile->IsOpened())
    throw EVEVException(err::DatabaseFileInUseOnRemoveFromExe, {GetDatabaseFileName()});
  vev::RemoveDatabaseFromExe(*FDatabaseFile, ansiName, unicodeName);
}

int32_t TVEVDiskPageManager::GetTotalPageCount() {
  return FSMHeaderValue(err::TotalPageCountDatabaseNotOpen, err::FreeSpaceSharedLockFailed,
                        &TVEVFSMHeader::TotalPageCount);
}

int32_t TVEVDiskPageManager::GetFreePageCount() {
  return FSMHeaderValue(err::FreePageCountDatabaseNotOpen, err::FreeSpaceLockFailedOnFreeCount,
                        &TVEVFSMHeader::FreePageCount);
}

int32_t TVEVDiskPageManager::FSMHeaderValue(const TVEVErrorDef& notOpen,
                                            const TVEVErrorDef& lockFailure,
                                            int32_t TVEVFSMHeader::*field) {
  // The value is copied out before the shared lock is released. When the file is not exclusive,
  // the lock reads the header from the file first.
  if (!FDatabaseFile->IsOpened()) throw EVEVException(notOpen);
  TVEVReservedLock freeSpace = LockFreeSpaceManager(TVEVLockMode::Shared, lockFailure);
  return FSMHeader().*field;
}

// ---------------------------------------------------------------------------------------------
// Headers

void TVEVDiskPageManager::ReadDBHeader() {
  if (!FDatabaseFile->IsOpened()) throw EVEVException(err::DatabaseFileNotOpened);
  std::array<uint8_t, TVEVDBHeader::kSize> bytes;
  // During LoadOpenedHeader this is the offset where the signature was found.
  FPageIO.ReadAt(bytes, err::DatabaseHeaderReadFailed, FLayout.OffsetToDBHeader);
  FDBHeader = TVEVDBHeader::Load(bytes);
}

void TVEVDiskPageManager::WriteDBHeader() {
  // Skipped without error when read-only or closed, as during a read-only open.
  if (ReadOnly() || !FDatabaseFile->IsOpened()) return;
  std::array<uint8_t, TVEVDBHeader::kSize> bytes;
  FDBHeader.Save(bytes);
  FPageIO.WriteAt(bytes, err::DatabaseFileWriteFailed, FLayout.OffsetToDBHeader);
}

TVEVFSMHeader TVEVDiskPageManager::ReadFSMHeader() {
  std::array<uint8_t, TVEVFSMHeader::kSize> bytes;
  FPageIO.ReadAt(bytes, err::FreeSpaceHeaderReadFailed, FLayout.OffsetToFSMHeader);
  TVEVFSMHeader header = TVEVFSMHeader::Load(bytes);
  // A total of 10 with 11 free, or any negative count, is taken as a damaged header.
  if (header.TotalPageCount < 0 || header.FreePageCount < 0 ||
      header.FreePageCount > header.TotalPageCount)
    throw EVEVException(
        err::DatabaseHeaderCorrupted,
        {FLayout.OffsetToFSMHeader, Format("TotalPageCount = %d, FreePageCount = %d",
                                           {header.TotalPageCount, header.FreePageCount})});
  return header;
}

void TVEVDiskPageManager::WriteFSMHeader(const TVEVFSMHeader& header) {
  std::array<uint8_t, TVEVFSMHeader::kSize> bytes;
  header.Save(bytes);
  FPageIO.WriteAt(bytes, err::FreeSpaceHeaderWriteFailed, FLayout.OffsetToFSMHeader);
  // The cache is updated only after the bytes have been written, so a failed write leaves the old
  // value.
  SetFSMHeader(header);
}

TVEVFSMHeader TVEVDiskPageManager::FSMHeader() const {
  // Readers holding the free-space lock shared may publish a header at the same time, so each copy
  // is made under this mutex.
  std::lock_guard guard(FFSMHeaderSync);
  return FFSMHeader;
}

void TVEVDiskPageManager::SetFSMHeader(const TVEVFSMHeader& header) {
  std::lock_guard guard(FFSMHeaderSync);
  FFSMHeader = header;
}

TVEVTLHeader TVEVDiskPageManager::ReadTLHeader() {
  std::array<uint8_t, TVEVTLHeader::kSize> bytes;
  FPageIO.ReadAt(bytes, err::TablesListHeaderReadFailed, FLayout.OffsetToTLHeader);
  return TVEVTLHeader::Load(bytes);
}

void TVEVDiskPageManager::WriteTLHeader(const TVEVTLHeader& header) {
  std::array<uint8_t, TVEVTLHeader::kSize> bytes;
  header.Save(bytes);
  FPageIO.WriteAt(bytes, err::TablesListHeaderWriteFailed, FLayout.OffsetToTLHeader);
}

TVEVSFMHeader TVEVDiskPageManager::ReadSFMHeader() {
  // A negative offset means the file has no stored-function header: the read gives a default
  // header and the write does nothing.
  if (FLayout.OffsetToSFMHeader < 0) return {};
  std::array<uint8_t, TVEVSFMHeader::kSize> bytes;
  FPageIO.ReadAt(bytes, err::StoredFunctionHeaderReadFailed, FLayout.OffsetToSFMHeader);
  return TVEVSFMHeader::Load(bytes);
}

void TVEVDiskPageManager::WriteSFMHeader(const TVEVSFMHeader& header) {
  if (FLayout.OffsetToSFMHeader < 0) return;
  std::array<uint8_t, TVEVSFMHeader::kSize> bytes;
  header.Save(bytes);
  FPageIO.WriteAt(bytes, err::StoredFunctionHeaderWriteFailed, FLayout.OffsetToSFMHeader);
}

void TVEVDiskPageManager::AdjustFileSize() { AdjustFileSizeTo(FSMHeader().TotalPageCount); }

void TVEVDiskPageManager::ReconcileFileLength(TVEVLengthMismatch mismatch) {
  // Only a read-write file with a located header is checked or resized.
  if (!FDatabaseFile->IsOpened() || FLayout.OffsetToDBHeader < 0 ||
      FDatabaseFile->AccessMode() != amReadWrite)
    return;
  const int64_t size = FDatabaseFile->GetSize();
  const int64_t pageSize = FDBHeader.PageSize;
  const int32_t total = FSMHeader().TotalPageCount;
  // With the first page at byte 512, 10 pages of 4096 bytes want 512 + 40960 = 41472 bytes.
  const int64_t wanted = FLayout.OffsetToFirstPage + int64_t{total} * pageSize;
  if (size == wanted) return;
  auto disagree = [&](const std::string& what) {
    if (mismatch == TVEVLengthMismatch::Refuse)
      throw EVEVException(err::DatabaseHeaderCorrupted, {FLayout.OffsetToFSMHeader, what});
  };
  // The file grows before a larger count is published and shrinks only after a smaller one, so
  // a file shorter than its count has lost pages or carries a damaged header.
  if (size < wanted)
    return disagree(
        Format("TotalPageCount = %d, but the file ends at byte %d where page %d starts "
               "at byte %d",
               {total, size, total - 1, wanted - pageSize}));
  // Pages in use past the count are left by an allocation that failed before it published the
  // count, or by a damaged count: either way they stay, and the file keeps its length.
  const int64_t onDisk = (size - FLayout.OffsetToFirstPage) / pageSize;
  // Counts the whole pages on disk: 50000 bytes in the example above hold (50000 - 512) / 4096 =
  // 12 pages. The count is clamped to fit 32 bits.
  if (FreeSpaceManager().FirstPageInUse(
          total, static_cast<int32_t>(std::min<int64_t>(onDisk, INT32_MAX))) != kNoPage)
    return;
  // Only when no page past the count is in use is the file cut to the count.
  AdjustFileSize();
}

void TVEVDiskPageManager::AdjustFileSizeTo(int32_t totalPageCount, TVEVGrowthCheck growth) {
  if (!FDatabaseFile->IsOpened() || FLayout.OffsetToDBHeader < 0 ||
      FDatabaseFile->AccessMode() != amReadWrite)
    return;
  FPageIO.AdjustLength(totalPageCount, growth, FLayout.OffsetToFSMHeader);
}

// ---------------------------------------------------------------------------------------------
// Reserved locks

TVEVReservedLock TVEVDiskPageManager::LockFreeSpaceManager(TVEVLockMode mode,
                                                           const TVEVErrorDef& failure) {
  // An empty lock means the byte could not be had within the lock timeout; the caller's error is
  // raised.
  TVEVReservedLock lock = FReservedLocks.TryLock(TVEVReservedByte::FreeSpace, mode);
  if (!lock) throw EVEVException(failure, {GetDatabaseFileName()});
  // A change cut short by another process is rolled back before anything protected by the lock is
  // read.
  FWriteUnits.CheckHotJournal(!ReadOnly());
  // Another process may have changed it. Readers holding the lock for reading may do this at
  // the same time: each publishes what it read under the header's mutex.
  if (!Exclusive()) SetFSMHeader(ReadFSMHeader());
  return lock;
}

TVEVFreeSpaceLock TVEVDiskPageManager::LockFreeSpaceForChange(const TVEVErrorDef& failure) {
  return TVEVFreeSpaceLock(LockFreeSpaceManager(TVEVLockMode::Exclusive, failure), this);
}

TVEVReservedLock TVEVDiskPageManager::TryLockTablesList(TVEVLockMode mode) {
  // Unlike the free-space lock, a failure returns the empty lock and the caller chooses the error.
  TVEVReservedLock lock = FReservedLocks.TryLock(TVEVReservedByte::TablesList, mode);
  if (lock) FWriteUnits.CheckHotJournal(!ReadOnly());
  return lock;
}

TVEVReservedLock TVEVDiskPageManager::TryLockStoredFunctionManager() {
  TVEVReservedLock lock =
      FReservedLocks.TryLock(TVEVReservedByte::StoredFunctions, TVEVLockMode::Exclusive);
  if (lock) FWriteUnits.CheckHotJournal(!ReadOnly());
  return lock;
}

bool TVEVTableByteToken::Release() const {
  return Owner && Owner->UnlockTableAcrossProcesses(TableID, Mode);
}

bool TVEVDiskPageManager::BlockWriters() {
  if (!FDatabaseFile->IsOpened()) throw EVEVException(err::DatabaseFileNotOpened);
  // With exclusive access no other process can write, so there is nothing to block.
  if (Exclusive()) return true;
  // A shared lock on the journal byte; UnblockWriters releases the same byte.
  return FReservedLocks.LockByteWithRetry(kJournalLockOffset, TVEVLockMode::Shared);
}

void TVEVDiskPageManager::UnblockWriters() {
  if (Exclusive() || !FDatabaseFile->IsOpened()) return;
  FDatabaseFile->UnlockByte(1, TVEVLockMode::Shared, kJournalLockOffset);
}

TVEVTableFileLock TVEVDiskPageManager::LockTableAcrossProcesses(uint32_t tableID,
                                                                TVEVLockMode mode) {
  if (!FDatabaseFile->IsOpened()) throw EVEVException(err::DatabaseFileNotOpened);
  // With exclusive access an empty lock is returned and no byte is locked.
  if (Exclusive()) return TVEVTableFileLock();
  // Each table has its own byte. The turnstile byte is at offset + 2^32, which lies past the byte
  // of any 32-bit table ID.
  const int64_t offset = kTableLockBase + tableID;
  const auto key = std::make_pair(std::this_thread::get_id(), tableID);
  bool heldByThread = false;
  {
    std::lock_guard guard(FTableHoldsSync);
    // FTableHolds counts how many holds each thread has on each table.
    heldByThread = FTableHolds.contains(key);
  }
  // A waiter at the turnstile may be waiting for this very thread: it goes straight in.
  const bool locked =
      heldByThread ? FReservedLocks.LockByteWithRetry(offset, mode)
                   : FReservedLocks.LockThroughTurnstile(offset, offset + (int64_t{1} << 32), mode);
  if (!locked)
    throw EVEVException(err::TableFileLockFailed, {int64_t{tableID}, GetDatabaseFileName()});
  {
    std::lock_guard guard(FTableHoldsSync);
    ++FTableHolds[key];
  }
  TVEVTableFileLock lock(TVEVTableByteToken{.Owner = this, .TableID = tableID, .Mode = mode});
  FWriteUnits.CheckHotJournal(!ReadOnly());
  return lock;
}

bool TVEVDiskPageManager::UnlockTableAcrossProcesses(uint32_t tableID, TVEVLockMode mode) {
  const auto key = std::make_pair(std::this_thread::get_id(), tableID);
  // Only the last exclusive hold of a thread may be deferred. When a unit accepts the release, it
  // runs later through this method and nothing is unlocked now.
  if (mode == TVEVLockMode::Exclusive) {
    bool last = false;
    {
      std::lock_guard guard(FTableHoldsSync);
      auto it = FTableHolds.find(key);
      last = it != FTableHolds.end() && it->second == 1;
    }
    // What the table's change staged reaches the file before another process can lock it.
    if (last && FWriteUnits.KeepUntilEnd(
                    [this, tableID, mode] { UnlockTableAcrossProcesses(tableID, mode); }))
      return true;
  }
  {
    std::lock_guard guard(FTableHoldsSync);
    auto it = FTableHolds.find(key);
    // The entry goes when its count reaches zero, so a later lock by this thread passes through
    // the turnstile again.
    if (it != FTableHolds.end() && --it->second <= 0) FTableHolds.erase(it);
  }
  // With the file closed only the count is updated and false is returned.
  if (!FDatabaseFile->IsOpened()) return false;
  return FDatabaseFile->UnlockByte(1, mode, kTableLockBase + tableID);
}

bool TVEVDiskPageManager::TryLockPageByte(int32_t pageNo, int32_t offset, TVEVLockMode mode) {
  // Page byte locks sit at the page's file offset plus `offset`.
  return FDatabaseFile->LockByte(1, mode, GetPageOffset(pageNo) + offset);
}

bool TVEVDiskPageManager::UnlockPageByte(int32_t pageNo, int32_t offset, TVEVLockMode mode) {
  return FDatabaseFile->UnlockByte(1, mode, GetPageOffset(pageNo) + offset);
}

bool TVEVDiskPageManager::IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count) {
  return FDatabaseFile->IsRegionLocked(count, GetPageOffset(pageNo) + offset);
}

// ---------------------------------------------------------------------------------------------
// Pages

int32_t TVEVDiskPageManager::DirectAddPage() { return FreeSpaceManager().GetPage(); }

void TVEVDiskPageManager::InitPage(TVEVPage& page) {
  page.AllocPageBuffer();
  if (IsEncrypted()) {
    // Unused bytes of an encrypted page hold one unpredictable byte rather than zeros.
    const uint8_t fill = static_cast<uint8_t>(RandomBelow(0x80000000u) ^ GetTickCount());
    std::memset(page.PageBuffer(), fill, page.BufferSize());
    TVEVDiskPageHeader::PutSignature(page.PageBuffer());
  }
  // Every new page, encrypted or not, gets the new-page type, no next page and object ID -1.
  TVEVDiskPageHeader::PutPageType(page.PageBuffer(), kPageTypeNew);
  TVEVDiskPageHeader::PutNextPageNo(page.PageBuffer(), kNoPage);
  TVEVDiskPageHeader::PutObjectID(page.PageBuffer(), -1);
}

void TVEVDiskPageManager::AddPages(TVEVPageArray& list, int32_t count, bool consecutive) {
  FreeSpaceManager().GetPages(list, count, consecutive);
}

void TVEVDiskPageManager::RemovePages(TVEVPageArray& list, int32_t countFromEnd) {
  FreeSpaceManager().FreePages(&list, countFromEnd);
}

namespace {

// A release prepared in the maps under the free-space lock, which it holds until it goes; a
// release not committed is dropped before the lock is let go.
class TDiskPageRelease final : public TVEVPageRelease {
 public:
  TDiskPageRelease(TVEVDatabaseFreeSpaceManager& maps, TVEVFreeSpaceLock lock)
      : LMaps(maps), FLock(std::move(lock)) {}
  // The body runs before FLock is destroyed, so an uncommitted release is cancelled while the
  // free-space lock is still held.
  ~TDiskPageRelease() override { LMaps.CancelPrepared(); }
  void Prepare(const TVEVPageArray& list) { LMaps.PrepareFreePages(FLock, list); }
  void Commit() override { LMaps.CommitPrepared(FLock); }

 private:
  TVEVDatabaseFreeSpaceManager& LMaps;
  TVEVFreeSpaceLock FLock;
};

}  // namespace

std::unique_ptr<TVEVPageRelease> TVEVDiskPageManager::PreparePageRelease(
    const TVEVPageArray& list) {
  // The exclusive free-space lock is taken before Prepare and moves into the release, which holds
  // it until it is destroyed.
  auto release = std::make_unique<TDiskPageRelease>(
      FreeSpaceManager(), LockFreeSpaceForChange(err::FreeSpaceFreePagesLockFailed));
  release->Prepare(list);
  return release;
}

void TVEVDiskPageManager::InternalAddPage(TVEVPage& page) {
  page.SetPageNo(DirectAddPage());
  InitPage(page);
}

void TVEVDiskPageManager::InternalRemovePage(int32_t pageNo) {
  FreeSpaceManager().FreePage(pageNo);
}

bool TVEVDiskPageManager::IsSystemPageNo(int32_t pageNo) {
  // Older versions have system pages 0 to 5; from kSFMHeaderVersion on, page 6 is a system page as
  // well.
  const int32_t last = FDBHeader.Version < kSFMHeaderVersion ? 5 : 6;
  return pageNo >= 0 && pageNo <= last;
}

void TVEVDiskPageManager::InternalReadPage(TVEVPage& page) { FPageIO.ReadPage(page); }

void TVEVDiskPageManager::InternalWritePage(TVEVPage& page) { FPageIO.WritePage(page, *this); }

void TVEVDiskPageManager::ReadPagePart(std::span<uint8_t> buffer, int32_t pageNo, int32_t offset,
                                       TVEVPageCipher cipher) {
  FPageIO.ReadPart(buffer, pageNo, offset, cipher);
}

void TVEVDiskPageManager::WritePagePart(std::span<const uint8_t> buffer, int32_t pageNo,
                                        int32_t offset, TVEVPageCipher cipher) {
  // Only a failed write of the file latches the page manager: a part outside the page and a bad
  // page number are refused before anything is written.
  FPageIO.CheckWritePart(buffer.size(), offset);
  (void)GetPageOffset(pageNo);
  CheckWritable(pageNo);
  // A throw from the write marks the page manager as failed, and CloseDatabase then leaves the
  // file length alone.
  TVEVRollback latch([&] { SetWriteFailed(); });
  FPageIO.WritePart(buffer, pageNo, offset, cipher);
  latch.Commit();
}

}  // namespace vev
