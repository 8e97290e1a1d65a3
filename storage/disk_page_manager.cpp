#include "storage/disk_page_manager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "engine/base/exception.h"
#include "engine/base/memory_manager.h"
#include "platform/os.h"
#include "platform/text.h"
#include "storage/cache.h"
#include "storage/free_space_manager.h"

namespace vev {

namespace {

// Releases a held byte-and-thread lock pair on scope exit.
template <typename F>
struct TScopeExit {
  F Action;
  ~TScopeExit() { Action(); }
};
template <typename F>
TScopeExit(F) -> TScopeExit<F>;

// A database whose file grew this far beyond what is on disk is taken to have a damaged page
// count rather than a short file: growing it would make a huge file from one flipped byte.
constexpr int64_t kMaxGrowthPages = 1024;

}  // namespace

TVEVDiskPageManager::TVEVDiskPageManager(const TVEVLockParams& lockParams,
                                         TVEVFileSystem* fileSystem)
    : TVEVPageManager(true),
      FLockParams(lockParams),
      FDatabaseFile(std::make_unique<TVEVDatabaseFile>(fileSystem)) {}

TVEVDiskPageManager::~TVEVDiskPageManager() {
  try {
    CloseDatabase();
  } catch (...) {
    // A destructor never throws; the file handle closes with the file object.
  }
  WipeCryptoInfo(FCryptoInfo);
  SecureZero(&FDBHeader.CryptoHeader, sizeof FDBHeader.CryptoHeader);
}

std::string TVEVDiskPageManager::GetDatabaseFileName() const {
  return AnsiToUtf8(FDatabaseFile->FileName()) + Utf16ToUtf8(FDatabaseFile->FileNameUnicode());
}

void TVEVDiskPageManager::ComputeLayout(int64_t offsetToDBHeader) {
  FLayout = TVEVDBLayout::Compute(FDBHeader, offsetToDBHeader);
  SetPageSize(FDBHeader.PageSize);
}

TVEVDatabaseFreeSpaceManager& TVEVDiskPageManager::FreeSpaceManager() {
  if (!FDatabaseFreeSpaceManager)
    throw EVEVException(kFreeSpaceMissingError,
                        "Error - free-space manager is not available for database '%s'",
                        {GetDatabaseFileName()});
  return *FDatabaseFreeSpaceManager;
}

// ---------------------------------------------------------------------------------------------
// Creating, opening, closing

void TVEVDiskPageManager::CreateAndOpenDatabase(std::string_view ansiName,
                                                std::u16string_view unicodeName,
                                                bool /*unicodeNames*/, uint16_t extentPageCount,
                                                uint32_t pageSize, uint32_t maxSessionCount) {
  if (FDatabaseFile->IsOpened())
    throw EVEVException(10461, "Error - database file %s is in use.", {GetDatabaseFileName()});
  if (pageSize < 128 || pageSize > 65535)
    throw EVEVException(kBadOptionError, "Invalid PageSize = %d. Should be from %d to %d",
                        {pageSize, 128, 65535});
  TVEVDatabaseFreeSpaceManager::CheckExtentPageCount(pageSize, extentPageCount, kBadOptionError);
  DropCachedPages();
  FDatabaseFile->CreateAndOpenFile(ansiName, unicodeName);
  try {
    FDBHeader = TVEVDBHeader::Initial();
    FDBHeader.UnicodeNames = 0xFF;  // every file this engine creates stores wide names
    FDBHeader.MaxSessionCount = maxSessionCount & 0xFFFF;
    FDBHeader.PageSize = static_cast<uint16_t>(pageSize);
    FDBHeader.ExtentPageCount = extentPageCount;
    FDBHeader.CryptoHeader = BuildCryptoHeader(FCryptoInfo);
    FCryptoInfo.CryptoAlgorithm = FDBHeader.CryptoHeader.CryptoAlgorithm;
    FCryptoInfo.CryptoMode = FDBHeader.CryptoHeader.CryptoMode;
    ComputeLayout(0);
    SetReadOnly(false);
    SetExclusive(true);
    WriteDBHeader();
    FFSMHeader = {};
    if (IsEncrypted()) SetWipeFlag();
    FDatabaseFreeSpaceManager = std::make_unique<TVEVDatabaseFreeSpaceManager>(*this, FLockParams);
    FDatabaseFreeSpaceManager->CreateFreeSpaceManager();
  } catch (...) {
    FDatabaseFreeSpaceManager.reset();
    DropCachedPages();
    try {
      FDatabaseFile->CloseFile();
    } catch (...) {
    }
    try {
      FDatabaseFile->DeleteFile();
    } catch (...) {
      // The original error matters more than a leftover file.
    }
    FLayout = {};
    throw;
  }
}

void TVEVDiskPageManager::OpenDatabase(std::string_view ansiName, std::u16string_view unicodeName,
                                       bool doNotCheckPassword, bool exclusive, bool& readOnly) {
  if (FDatabaseFile->IsOpened())
    throw EVEVException(10462, "Error - database file %s is in use.", {GetDatabaseFileName()});
  TVEVShareMode share = exclusive ? smExclusive : smShared;
  TVEVAccessMode access = readOnly ? amReadOnly : amReadWrite;
  DropCachedPages();
  FDatabaseFile->OpenFile(ansiName, unicodeName, false, share, access);
  readOnly = access == amReadOnly;
  SetReadOnly(readOnly);
  SetExclusive(exclusive);
  try {
    const int64_t offset = GetOffsetToDBHeader();
    if (offset < 0)
      throw EVEVException(11289, "Invalid database file %s - Vozozeroz signature not found",
                          {GetDatabaseFileName()});
    FLayout = {};
    FLayout.OffsetToDBHeader = offset;
    ReadDBHeader();
    if (FDBHeader.Signature != DatabaseSignature()) {
      std::string found(FDBHeader.Signature.begin(), FDBHeader.Signature.end());
      const TVEVSignature& s = DatabaseSignature();
      throw EVEVException(10470, "Invalid signature = %s. Should be %s",
                          {found, std::string(s.begin(), s.end())});
    }
    if (!IsAcceptedVersion(FDBHeader.Version))
      throw EVEVException(10637, "Invalid version number = %f. Should be %f",
                          {FDBHeader.Version, kDBVersion});
    ComputeLayout(offset);
    FCryptoInfo.CryptoAlgorithm = FDBHeader.CryptoHeader.CryptoAlgorithm;
    FCryptoInfo.CryptoMode = FDBHeader.CryptoHeader.CryptoMode;
    if (!doNotCheckPassword && !CheckCryptoHeader(FDBHeader.CryptoHeader, FCryptoInfo))
      throw EVEVException(10712, "Error opening database file '%s', invalid encryption key",
                          {GetDatabaseFileName()});
    // Sticky: buffers are wiped from now on, for the life of the process.
    if (IsEncrypted()) SetWipeFlag();
    FFSMHeader = {};
    if (exclusive) FFSMHeader = ReadFSMHeader();
    FDatabaseFreeSpaceManager = std::make_unique<TVEVDatabaseFreeSpaceManager>(*this, FLockParams);
    if (!LockFreeSpaceManager(true))
      throw EVEVException(12297, "Error locking FreeSpaceManager in database '%s'",
                          {GetDatabaseFileName()});
    TScopeExit unlock{[this] { UnlockFreeSpaceManager(true); }};
    AdjustFileSize();
  } catch (...) {
    FDatabaseFreeSpaceManager.reset();
    DropCachedPages();
    try {
      FDatabaseFile->CloseFile();
    } catch (...) {
    }
    FLayout = {};
    throw;
  }
}

void TVEVDiskPageManager::DropCachedPages() noexcept {
  try {
    FCache->CancelChanges();
  } catch (...) {
  }
  try {
    FCache->ClearAllSharedPages();
  } catch (...) {
  }
}

void TVEVDiskPageManager::CloseDatabase() {
  // The free-space manager and the cached pages belong to this file; a later open of another
  // file through this page manager must not see them.
  struct TFreeSpaceReset {
    TVEVDiskPageManager& Owner;
    ~TFreeSpaceReset() {
      Owner.FDatabaseFreeSpaceManager.reset();
      Owner.DropCachedPages();
    }
  } resetFreeSpace{*this};
  if (!FDatabaseFile->IsOpened() || FLayout.OffsetToDBHeader < 0) return;
  // The file is closed whatever happens to the length adjustment.
  TScopeExit close{[this] {
    try {
      if (FDatabaseFile->IsOpened()) FDatabaseFile->CloseFile();
    } catch (...) {
    }
  }};
  // After a failed write the length is left alone: the header may not describe the file.
  if (WriteFailed() || FDatabaseFile->WriteFailed()) return;
  if (!LockFreeSpaceManager(true))
    throw EVEVException(12298, "Error locking FreeSpaceManager in database '%s'",
                        {GetDatabaseFileName()});
  TScopeExit unlock{[this] { UnlockFreeSpaceManager(true); }};
  AdjustFileSize();
}

void TVEVDiskPageManager::FlushFileBuffers() {
  if (ReadOnly() || !FDatabaseFile->IsOpened()) return;
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->FlushFileBuffers();
}

int64_t TVEVDiskPageManager::GetOffsetToDBHeader() {
  std::lock_guard guard(FDatabaseFileThreadSync);
  return FDatabaseFile->GetOffsetToSignature(DatabaseSignature(), 0);
}

bool TVEVDiskPageManager::IsVozozerozDatabaseFile(std::string_view ansiName,
                                                  std::u16string_view unicodeName) {
  if (FDatabaseFile->IsOpened()) {
    if (ansiName != FDatabaseFile->FileName() && unicodeName != FDatabaseFile->FileNameUnicode())
      throw EVEVException(11296,
                          "Invalid parameter DatabaseFileName = %s, FDatabaseFile.FileName = %s",
                          {AnsiToUtf8(ansiName) + Utf16ToUtf8(unicodeName), GetDatabaseFileName()});
    return true;
  }
  if (!FDatabaseFile->FileSystem().Exists(TVEVDatabaseFile::OSFileName(ansiName, unicodeName)))
    return false;
  try {
    TVEVShareMode share = smShared;
    TVEVAccessMode access = amReadWrite;
    FDatabaseFile->OpenFile(ansiName, unicodeName, true, share, access);
    TScopeExit close{[this] {
      try {
        FDatabaseFile->CloseFile();
      } catch (...) {
      }
    }};
    return FDatabaseFile->GetOffsetToSignature(DatabaseSignature(), 0) >= 0;
  } catch (const EVEVException&) {
    return false;
  }
}

void TVEVDiskPageManager::RemoveDatabaseFromExe(std::string_view ansiName,
                                                std::u16string_view unicodeName) {
  if (FDatabaseFile->IsOpened())
    throw EVEVException(11832, "Error - database file %s is in use.", {GetDatabaseFileName()});
  if (!FDatabaseFile->FileSystem().Exists(TVEVDatabaseFile::OSFileName(ansiName, unicodeName)))
    return;
  TVEVShareMode share = smExclusive;
  TVEVAccessMode access = amReadWrite;
  FDatabaseFile->OpenFile(ansiName, unicodeName, false, share, access);
  TScopeExit close{[this] {
    try {
      FDatabaseFile->CloseFile();
    } catch (...) {
    }
  }};
  const int64_t offset = FDatabaseFile->GetOffsetToSignature(DatabaseSignature(), 0);
  if (offset >= 0) FDatabaseFile->SetSize(offset);
}

int32_t TVEVDiskPageManager::GetTotalPageCount() {
  return FSMHeaderValue(11778, 12299, &TVEVFSMHeader::TotalPageCount);
}

int32_t TVEVDiskPageManager::GetFreePageCount() {
  return FSMHeaderValue(11779, 12300, &TVEVFSMHeader::FreePageCount);
}

int32_t TVEVDiskPageManager::FSMHeaderValue(int notOpenCode, int lockCode,
                                            int32_t TVEVFSMHeader::*field) {
  if (!FDatabaseFile->IsOpened()) throw EVEVException(notOpenCode, "Database is not opened");
  if (!LockFreeSpaceManager(false))
    throw EVEVException(lockCode, "Error locking FreeSpaceManager in database '%s'",
                        {GetDatabaseFileName()});
  TScopeExit unlock{[this] { UnlockFreeSpaceManager(false); }};
  return FFSMHeader.*field;
}

// ---------------------------------------------------------------------------------------------
// Headers

void TVEVDiskPageManager::ReadDBHeader() {
  if (!FDatabaseFile->IsOpened())
    throw EVEVException(10459, "Error - database file is not opened.");
  std::array<uint8_t, TVEVDBHeader::kSize> bytes;
  {
    std::lock_guard guard(FDatabaseFileThreadSync);
    FDatabaseFile->ReadBuffer(bytes, 10464, true, FLayout.OffsetToDBHeader);
  }
  FDBHeader = TVEVDBHeader::Load(bytes);
}

void TVEVDiskPageManager::WriteDBHeader() {
  if (ReadOnly() || !FDatabaseFile->IsOpened()) return;
  std::array<uint8_t, TVEVDBHeader::kSize> bytes;
  FDBHeader.Save(bytes);
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->WriteBuffer(bytes, 10462, true, FLayout.OffsetToDBHeader);
}

TVEVFSMHeader TVEVDiskPageManager::ReadFSMHeader() {
  std::array<uint8_t, TVEVFSMHeader::kSize> bytes;
  {
    std::lock_guard guard(FDatabaseFileThreadSync);
    FDatabaseFile->ReadBuffer(bytes, 11780, true, FLayout.OffsetToFSMHeader);
  }
  TVEVFSMHeader header = TVEVFSMHeader::Load(bytes);
  if (header.TotalPageCount < 0 || header.FreePageCount < 0 ||
      header.FreePageCount > header.TotalPageCount)
    throw EVEVException(
        kHeaderCorruptedError, "Error - database header is corrupted. Offset = %d, %s",
        {FLayout.OffsetToFSMHeader, Format("TotalPageCount = %d, FreePageCount = %d",
                                           {header.TotalPageCount, header.FreePageCount})});
  return header;
}

void TVEVDiskPageManager::WriteFSMHeader(const TVEVFSMHeader& header) {
  std::array<uint8_t, TVEVFSMHeader::kSize> bytes;
  header.Save(bytes);
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->WriteBuffer(bytes, 11781, true, FLayout.OffsetToFSMHeader);
  FFSMHeader = header;
}

TVEVTLHeader TVEVDiskPageManager::ReadTLHeader() {
  std::array<uint8_t, TVEVTLHeader::kSize> bytes;
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->ReadBuffer(bytes, 11782, true, FLayout.OffsetToTLHeader);
  return TVEVTLHeader::Load(bytes);
}

void TVEVDiskPageManager::WriteTLHeader(const TVEVTLHeader& header) {
  std::array<uint8_t, TVEVTLHeader::kSize> bytes;
  header.Save(bytes);
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->WriteBuffer(bytes, 11783, true, FLayout.OffsetToTLHeader);
}

TVEVSFMHeader TVEVDiskPageManager::ReadSFMHeader() {
  if (FLayout.OffsetToSFMHeader < 0) return {};
  std::array<uint8_t, TVEVSFMHeader::kSize> bytes;
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->ReadBuffer(bytes, 12173, true, FLayout.OffsetToSFMHeader);
  return TVEVSFMHeader::Load(bytes);
}

void TVEVDiskPageManager::WriteSFMHeader(const TVEVSFMHeader& header) {
  if (FLayout.OffsetToSFMHeader < 0) return;
  std::array<uint8_t, TVEVSFMHeader::kSize> bytes;
  header.Save(bytes);
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->WriteBuffer(bytes, 12174, true, FLayout.OffsetToSFMHeader);
}

void TVEVDiskPageManager::AdjustFileSize() { AdjustFileSizeTo(FFSMHeader.TotalPageCount); }

void TVEVDiskPageManager::AdjustFileSizeTo(int32_t totalPageCount, bool checkGrowth) {
  if (!FDatabaseFile->IsOpened() || FLayout.OffsetToDBHeader < 0 ||
      FDatabaseFile->AccessMode() != amReadWrite)
    return;
  std::lock_guard guard(FDatabaseFileThreadSync);
  const int64_t pageSize = FDBHeader.PageSize;
  const int64_t wanted = FLayout.OffsetToFirstPage + int64_t{totalPageCount} * pageSize;
  const int64_t size = FDatabaseFile->GetSize();
  if (size == wanted) return;
  const int64_t pagesOnDisk = std::max<int64_t>(0, size - FLayout.OffsetToFirstPage) / pageSize;
  if (checkGrowth && totalPageCount > 2 * pagesOnDisk + kMaxGrowthPages)
    throw EVEVException(
        kHeaderCorruptedError, "Error - database header is corrupted. Offset = %d, %s",
        {FLayout.OffsetToFSMHeader,
         Format("TotalPageCount = %d, pages in the file = %d", {totalPageCount, pagesOnDisk})});
  FDatabaseFile->SetSize(wanted);
}

// ---------------------------------------------------------------------------------------------
// Reserved locks

bool TVEVDiskPageManager::LockReservedByte(int64_t offset, bool exclusive) {
  const int64_t retry = std::max(0, FLockParams.RetryCount);
  const int64_t delay = std::max(0, FLockParams.Delay);
  const int64_t timeout = delay == 0 ? retry : retry * delay;
  const uint32_t pause = static_cast<uint32_t>(std::clamp<int64_t>(delay, 1, 1000));
  const uint32_t start = GetTickCount();
  for (;;) {
    if (FDatabaseFile->LockByte(1, exclusive, offset)) return true;
    // Differences of the 32-bit tick are taken modulo 2^32, so a wrap does not matter.
    if (static_cast<int64_t>(static_cast<uint32_t>(GetTickCount() - start)) >= timeout)
      return false;
    SleepMs(pause);
  }
}

bool TVEVDiskPageManager::LockFreeSpaceManager(bool exclusive) {
  if (Exclusive()) {
    exclusive ? FFSMThreadSync.BeginWrite() : FFSMThreadSync.BeginRead();
    return true;
  }
  if (!LockReservedByte(FLayout.OffsetToLockedBytes, true)) return false;
  exclusive ? FFSMThreadSync.BeginWrite() : FFSMThreadSync.BeginRead();
  try {
    FFSMHeader = ReadFSMHeader();  // another process may have changed it
  } catch (...) {
    exclusive ? FFSMThreadSync.EndWrite() : FFSMThreadSync.EndRead();
    FDatabaseFile->UnlockByte(1, true, FLayout.OffsetToLockedBytes);
    throw;
  }
  return true;
}

bool TVEVDiskPageManager::UnlockFreeSpaceManager(bool exclusive) {
  bool unlocked = true;
  if (!Exclusive() && FDatabaseFile->IsOpened())
    unlocked = FDatabaseFile->UnlockByte(1, true, FLayout.OffsetToLockedBytes);
  exclusive ? FFSMThreadSync.EndWrite() : FFSMThreadSync.EndRead();
  return unlocked;
}

bool TVEVDiskPageManager::LockTablesList(bool exclusive) {
  if (!Exclusive() && !LockReservedByte(FLayout.OffsetToLockedBytes + 1, exclusive)) return false;
  exclusive ? FTLThreadSync.BeginWrite() : FTLThreadSync.BeginRead();
  return true;
}

void TVEVDiskPageManager::UnlockTablesList(bool exclusive) {
  if (!Exclusive() && FDatabaseFile->IsOpened())
    FDatabaseFile->UnlockByte(1, exclusive, FLayout.OffsetToLockedBytes + 1);
  exclusive ? FTLThreadSync.EndWrite() : FTLThreadSync.EndRead();
}

bool TVEVDiskPageManager::LockStoredFunctionManager() {
  return Exclusive() || LockReservedByte(FLayout.OffsetToLockedBytes + 2, true);
}

void TVEVDiskPageManager::UnlockStoredFunctionManager() {
  if (!Exclusive() && FDatabaseFile->IsOpened())
    FDatabaseFile->UnlockByte(1, true, FLayout.OffsetToLockedBytes + 2);
}

bool TVEVDiskPageManager::LockPageByte(int32_t pageNo, int32_t offset, bool exclusive) {
  return FDatabaseFile->LockByte(1, exclusive, GetPageOffset(pageNo) + offset);
}

bool TVEVDiskPageManager::UnlockPageByte(int32_t pageNo, int32_t offset, bool exclusive) {
  return FDatabaseFile->UnlockByte(1, exclusive, GetPageOffset(pageNo) + offset);
}

bool TVEVDiskPageManager::IsPageByteLocked(int32_t pageNo, int32_t offset) {
  return FDatabaseFile->IsByteLocked(GetPageOffset(pageNo) + offset);
}

bool TVEVDiskPageManager::IsFileRegionLocked(int64_t count, int64_t offset) {
  return FDatabaseFile->IsRegionLocked(count, offset);
}

void TVEVDiskPageManager::ReadFileBuffer(std::span<uint8_t> buffer, int errorCode,
                                         int64_t position) {
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->ReadBuffer(buffer, errorCode, true, position);
}

void TVEVDiskPageManager::WriteFileBuffer(std::span<const uint8_t> buffer, int errorCode,
                                          int64_t position) {
  std::lock_guard guard(FDatabaseFileThreadSync);
  FDatabaseFile->WriteBuffer(buffer, errorCode, true, position);
}

// ---------------------------------------------------------------------------------------------
// Pages

int64_t TVEVDiskPageManager::GetPageOffset(int32_t pageNo) const {
  if (pageNo < 0) throw EVEVException(10471, "Invalid PageNo = %d", {pageNo});
  // At most 2^31 pages of at most 65535 bytes: no 64-bit overflow is possible.
  return FLayout.OffsetToFirstPage + int64_t{pageNo} * FPageSize;
}

int32_t TVEVDiskPageManager::DirectAddPage() {
  const int32_t pageNo = FreeSpaceManager().GetPage();
  if (pageNo < 0 || pageNo >= FFSMHeader.TotalPageCount)
    throw EVEVException(10707, "Invalid PageNo = %d", {pageNo});
  return pageNo;
}

void TVEVDiskPageManager::InitPage(TVEVPage& page) {
  page.AllocPageBuffer();
  if (IsEncrypted()) {
    // Unused bytes of an encrypted page hold one unpredictable byte rather than zeros.
    const uint8_t fill = static_cast<uint8_t>(RandomBelow(0x80000000u) ^ GetTickCount());
    std::memset(page.PageBuffer(), fill, page.BufferSize());
    TVEVDiskPageHeader::PutSignature(page.PageBuffer());
  }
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

void TVEVDiskPageManager::InternalAddPage(TVEVPage& page) {
  page.SetPageNo(DirectAddPage());
  InitPage(page);
}

void TVEVDiskPageManager::InternalRemovePage(int32_t pageNo) {
  FreeSpaceManager().FreePage(pageNo);
}

bool TVEVDiskPageManager::IsSystemPageNo(int32_t pageNo) {
  const int32_t last = FDBHeader.Version < kSFMHeaderVersion ? 5 : 6;
  return pageNo >= 0 && pageNo <= last;
}

bool TVEVDiskPageManager::IsPlainPage(const TVEVPage& page, const uint8_t* headerBytes) const {
  if (!IsEncrypted()) return true;
  if (page.StateType() == dbstFreeSpaceManager || page.StateType() == dbstTableLockFile)
    return true;
  if (page.StateType() == dbstIndex || !TVEVDiskPageHeader::HasSignature(headerBytes)) return false;
  const uint16_t type = TVEVDiskPageHeader::GetPageType(headerBytes);
  return type == kPageTypeActiveSessions || type == kPageTypeTableLockFile;
}

void TVEVDiskPageManager::InternalReadPage(TVEVPage& page) {
  if (!page.PageBuffer() || page.BufferSize() < FPageSize) page.AllocPageBuffer();
  const int64_t offset = GetPageOffset(page.PageNo());
  std::lock_guard guard(FDatabaseFileThreadSync);
  if (!IsEncrypted()) {
    FDatabaseFile->ReadBuffer(std::span(page.PageBuffer(), FPageSize), 10466, true, offset);
    return;
  }
  TVEVMemPtr scratch = MakeMemBlock(FPageSize);
  FDatabaseFile->ReadBuffer(std::span(scratch.get(), FPageSize), 10716, true, offset);
  // Exempt pages are stored plain; an exempt page is recognised by its state type or by the
  // plain header it carries on disk.
  if (!IsPlainPage(page, scratch.get())) DecryptBuffer(FCryptoInfo, scratch.get(), FPageSize);
  std::memcpy(page.PageBuffer(), scratch.get(), FPageSize);
}

void TVEVDiskPageManager::InternalWritePage(TVEVPage& page) {
  if (page.IsHeaderCorrupted())
    throw EVEVException(
        12291,
        "Error - cannot write page. Page header is corrupted, pageNo = %d, "
        "StateType = %d, PageManager.ClassName = %s, PageManager = %s",
        {page.PageNo(), static_cast<int>(page.StateType()), ClassName(), Identity()});
  const int64_t offset = GetPageOffset(page.PageNo());
  std::lock_guard guard(FDatabaseFileThreadSync);
  if (IsPlainPage(page, page.PageBuffer())) {
    FDatabaseFile->WriteBuffer(std::span<const uint8_t>(page.PageBuffer(), FPageSize), 10469, true,
                               offset);
    return;
  }
  TVEVMemPtr scratch = MakeMemBlock(FPageSize);
  std::memcpy(scratch.get(), page.PageBuffer(), FPageSize);
  EncryptBuffer(FCryptoInfo, scratch.get(), FPageSize);
  FDatabaseFile->WriteBuffer(std::span<const uint8_t>(scratch.get(), FPageSize), 10715, true,
                             offset);
}

void TVEVDiskPageManager::ReadPagePart(std::span<uint8_t> buffer, int32_t pageNo, bool plain,
                                       int32_t offset) {
  if (offset < 0 || int64_t{offset} + int64_t(buffer.size()) > FPageSize)
    throw EVEVException(10476, "Error - invalid page offset = %d, page size = %d",
                        {offset, FPageSize});
  const int64_t position = GetPageOffset(pageNo) + offset;
  std::lock_guard guard(FDatabaseFileThreadSync);
  if (plain || !IsEncrypted()) {
    FDatabaseFile->ReadBuffer(buffer, 10474, true, position);
    return;
  }
  FDatabaseFile->ReadBuffer(buffer, 10724, true, position);
  DecryptBuffer(FCryptoInfo, buffer);
}

void TVEVDiskPageManager::WritePagePart(std::span<const uint8_t> buffer, int32_t pageNo, bool plain,
                                        int32_t offset) {
  if (offset < 0 || int64_t{offset} + int64_t(buffer.size()) > FPageSize)
    throw EVEVException(10477, "Error - invalid page offset = %d, page size = %d",
                        {offset, FPageSize});
  CheckWritable(pageNo);
  const int64_t position = GetPageOffset(pageNo) + offset;
  std::lock_guard guard(FDatabaseFileThreadSync);
  try {
    if (plain || !IsEncrypted()) {
      FDatabaseFile->WriteBuffer(buffer, 10475, true, position);
      return;
    }
    TVEVMemPtr scratch = MakeMemBlock(std::max<size_t>(buffer.size(), 1));
    std::memcpy(scratch.get(), buffer.data(), buffer.size());
    EncryptBuffer(FCryptoInfo, scratch.get(), buffer.size());
    FDatabaseFile->WriteBuffer(std::span<const uint8_t>(scratch.get(), buffer.size()), 10725, true,
                               position);
  } catch (...) {
    SetWriteFailed();
    throw;
  }
}

}  // namespace vev
