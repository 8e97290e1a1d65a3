// TVEVDiskPageManager: the page manager of a database file.
//
// Database level: it owns the file (TVEVDatabaseFile), keeps the database header in memory,
// computes the offset of every area (storage/db_header.h), creates, opens and closes database
// files, keeps the file length equal to OffsetToFirstPage + TotalPageCount * PageSize, and
// serialises the shared structures between processes with the three reserved lock bytes:
//
//   BYTE                   | GUARDS                                    | MODE
//   OffsetToLockedBytes+0  | free-space manager (header, allocation)   | exclusive
//   OffsetToLockedBytes+1  | table list (header, internal file)        | caller's choice
//   OffsetToLockedBytes+2  | stored-function manager                   | exclusive
//
// A lock attempt retries until it succeeds or RetryCount * Delay milliseconds (RetryCount when
// Delay is 0) have passed, pausing Delay milliseconds (at least 1) between attempts, and then
// reports failure. An exclusively opened database skips the byte locks and takes only the thread
// locks.
//
// Page level: pages are read and written whole at GetPageOffset. In an encrypted database every
// page travels through a scratch buffer and is enciphered as one block, except the exempt pages
// (free-space pages, table lock files and active-sessions pages), which are stored plain. The
// cached content always stays plain.
//
// States: created (closed) -> open (CreateAndOpenDatabase or OpenDatabase) -> closed
// (CloseDatabase, also on destruction). After a failed write the page manager and its file
// refuse further writes until the database is opened again.
//
// Lock order: byte lock, then FFSMThreadSync / FTLThreadSync, then FDatabaseFileThreadSync
// (innermost, held only around file access).
//
// The free-space manager is reached through TVEVDiskFreeSpace. Until the engine's free-space
// manager is linked in, a process installs one with SetFreeSpaceFactory; without one, creating
// a database lays down no pages and page allocation raises 10709.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "engine/base/shared_types.h"
#include "storage/database_file.h"
#include "storage/db_header.h"
#include "storage/page_manager.h"
#include "storage/rw_lock.h"

namespace vev {

class TVEVDiskPageManager;

// What the disk page manager asks of the free-space manager.
class TVEVDiskFreeSpace {
 public:
  virtual ~TVEVDiskFreeSpace() = default;
  // Lays out the free-space structures of a new database (its first pages and the header).
  virtual void InitNewDatabase() = 0;
  // One free page (growing the file when needed); -1 when none can be had.
  virtual int32_t GetPage() = 0;
  virtual void GetPages(TVEVPageArray& list, int32_t count, bool consecutive) = 0;
  virtual void FreePage(int32_t pageNo) = 0;
  // Frees the last countFromEnd entries of list (all when 0).
  virtual void FreePages(TVEVPageArray& list, int32_t countFromEnd) = 0;
};

using TVEVDiskFreeSpaceFactory =
    std::function<std::unique_ptr<TVEVDiskFreeSpace>(TVEVDiskPageManager&)>;

// Codes of this module that the file format's own list does not name.
inline constexpr int kFreeSpaceMissingError = 10709;
inline constexpr int kBadOptionError = 10710;

class TVEVDiskPageManager : public TVEVPageManager {
 public:
  // `fileSystem` is borrowed; nullptr means the real file system.
  explicit TVEVDiskPageManager(const TVEVLockParams& lockParams,
                               TVEVFileSystem* fileSystem = nullptr);
  // Closes the database (ignoring errors) and wipes the crypto information.
  ~TVEVDiskPageManager() override;

  // Process-wide; an empty function removes it.
  static void SetFreeSpaceFactory(TVEVDiskFreeSpaceFactory factory);

  // The key, password and init vector used to open or create (the cipher and mode of an opened
  // file come from its header).
  void SetCryptoInfo(const TVEVCryptoInfo& info) { FCryptoInfo = info; }
  const TVEVCryptoInfo& CryptoInfo() const { return FCryptoInfo; }

  // ---- database level ----
  // Creates a new file and lays down the header and the free-space structures; leaves the
  // database open, exclusive and writable. On failure the file is deleted and the error
  // re-raised. Open already: 10461. Page size outside 128..65535 or extent below 4: 10710.
  void CreateAndOpenDatabase(std::string_view ansiName, std::u16string_view unicodeName,
                             bool unicodeNames, uint16_t extentPageCount, uint32_t pageSize,
                             uint32_t maxSessionCount);
  // Opens an existing database. readOnly: asked in, obtained out. Open already: 10462; no valid
  // header: 11289; damaged sizes: 10483; wrong key: 10712; free-space lock: 12297.
  void OpenDatabase(std::string_view ansiName, std::u16string_view unicodeName,
                    bool doNotCheckPassword, bool exclusive, bool& readOnly);
  // Adjusts the file length under the free-space lock (12298) and closes the file.
  void CloseDatabase();
  bool IsOpened() const { return FDatabaseFile->IsOpened(); }

  void FlushFileBuffers() override;
  int64_t GetOffsetToDBHeader();
  bool IsVozozerozDatabaseFile(std::string_view ansiName, std::u16string_view unicodeName);
  void RemoveDatabaseFromExe(std::string_view ansiName, std::u16string_view unicodeName);
  // Read under the free-space lock. Not open: 11778 / 11779; lock failure: 12299 / 12300.
  int32_t GetTotalPageCount();
  int32_t GetFreePageCount();
  int32_t PageCount() override { return GetTotalPageCount(); }

  // ---- headers (each under the file-access lock) ----
  void ReadDBHeader();
  void WriteDBHeader();
  // The free-space header is validated on reading (10483): counts may not be negative and the
  // free pages may not outnumber the pages.
  TVEVFSMHeader ReadFSMHeader();
  void WriteFSMHeader(const TVEVFSMHeader& header);
  TVEVTLHeader ReadTLHeader();
  void WriteTLHeader(const TVEVTLHeader& header);
  // Without a stored-function header (version 5.0) these return zeros and write nothing.
  TVEVSFMHeader ReadSFMHeader();
  void WriteSFMHeader(const TVEVSFMHeader& header);
  void AdjustFileSize();

  // ---- reserved locks ----
  bool LockFreeSpaceManager(bool exclusive);
  void UnlockFreeSpaceManager(bool exclusive);
  bool LockTablesList(bool exclusive);
  void UnlockTablesList(bool exclusive);
  bool LockStoredFunctionManager();
  void UnlockStoredFunctionManager();
  // The file byte at GetPageOffset(pageNo) + offset.
  bool LockPageByte(int32_t pageNo, int32_t offset, bool exclusive);
  bool UnlockPageByte(int32_t pageNo, int32_t offset, bool exclusive);
  bool IsPageByteLocked(int32_t pageNo, int32_t offset);
  bool IsFileRegionLocked(int64_t count, int64_t offset);

  // Raw file access under the file-access lock.
  void ReadFileBuffer(std::span<uint8_t> buffer, int errorCode, int64_t position);
  void WriteFileBuffer(std::span<const uint8_t> buffer, int errorCode, int64_t position);
  // The ANSI name followed by the Unicode name, for messages.
  std::string GetDatabaseFileName() const;

  // ---- page level ----
  // -1 or any negative number: 10471.
  int64_t GetPageOffset(int32_t pageNo) const;
  int32_t DirectAddPage() override;
  void InitPage(TVEVPage& page) override;
  void AddPages(TVEVPageArray& list, int32_t count, bool consecutive) override;
  void RemovePages(TVEVPageArray& list, int32_t countFromEnd) override;
  void InternalAddPage(TVEVPage& page) override;
  void InternalRemovePage(int32_t pageNo) override;
  void InternalReadPage(TVEVPage& page) override;
  void InternalWritePage(TVEVPage& page) override;
  bool IsSystemPageNo(int32_t pageNo) override;
  // count bytes at offset inside page pageNo; offset + count above the page size: 10476 / 10477.
  // Encrypted unless `plain` or the database is not encrypted.
  void ReadPagePart(std::span<uint8_t> buffer, int32_t pageNo, bool plain, int32_t offset);
  void WritePagePart(std::span<const uint8_t> buffer, int32_t pageNo, bool plain, int32_t offset);
  const char* ClassName() const override { return "TVEVDiskPageManager"; }

  // ---- state ----
  const TVEVDBHeader& DBHeader() const { return FDBHeader; }
  const TVEVDBLayout& Layout() const { return FLayout; }
  // The free-space header as last read or written.
  const TVEVFSMHeader& FSMHeader() const { return FFSMHeader; }
  TVEVDatabaseFile& DatabaseFile() { return *FDatabaseFile; }
  TVEVLockParams LockParams() const { return FLockParams; }
  bool IsEncrypted() const { return FDBHeader.CryptoHeader.CryptoAlgorithm != craNone; }
  std::recursive_mutex& DatabaseFileThreadSync() { return FDatabaseFileThreadSync; }

 private:
  // The byte-lock loop; true when the byte was locked.
  bool LockReservedByte(int64_t offset, bool exclusive);
  void CheckFileOpened(int code, const char* message) const;
  TVEVDiskFreeSpace& FreeSpace();
  void ComputeLayout(int64_t offsetToDBHeader);
  bool IsPlainPage(const TVEVPage& page, const uint8_t* headerBytes) const;

  TVEVLockParams FLockParams;
  std::unique_ptr<TVEVDatabaseFile> FDatabaseFile;
  TVEVDBHeader FDBHeader;
  TVEVDBLayout FLayout;
  TVEVFSMHeader FFSMHeader;
  TVEVCryptoInfo FCryptoInfo;
  std::unique_ptr<TVEVDiskFreeSpace> FDatabaseFreeSpaceManager;
  // Serialises every positioned read and write and every length change. Innermost lock.
  std::recursive_mutex FDatabaseFileThreadSync;
  // Taken after the free-space lock byte; guards the free-space header and pages in-process.
  TVEVReadWriteLock FFSMThreadSync{"FreeSpaceManager"};
  // Taken after the table-list lock byte.
  TVEVReadWriteLock FTLThreadSync{"TablesList"};
};

}  // namespace vev
