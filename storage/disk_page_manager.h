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
// The page manager owns the free-space manager (storage/free_space_manager.h) while a database
// is open; it lays out the allocation maps of a new database and hands out and takes back pages.
#pragma once

#include <cstdint>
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

class TVEVDatabaseFreeSpaceManager;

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

  // The key, password and init vector used to open or create (the cipher and mode of an opened
  // file come from its header).
  void SetCryptoInfo(const TVEVCryptoInfo& info) { FCryptoInfo = info; }
  const TVEVCryptoInfo& CryptoInfo() const { return FCryptoInfo; }

  // ---- database level ----
  // Creates a new file and lays down the header and the free-space structures; leaves the
  // database open, exclusive and writable. On failure the file is deleted and the error
  // re-raised. Open already: 10461. Page size outside 128..65535, or an extent below 4 or not
  // dividing the pages of one allocation page: 10710.
  void CreateAndOpenDatabase(std::string_view ansiName, std::u16string_view unicodeName,
                             bool unicodeNames, uint16_t extentPageCount, uint32_t pageSize,
                             uint32_t maxSessionCount);
  // Opens an existing database. readOnly: asked in, obtained out. Open already: 10462; no valid
  // header: 11289; damaged sizes or an extent the allocation maps cannot use: 10483; wrong key:
  // 10712; free-space lock: 12297.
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
  // Sets the file length to OffsetToFirstPage + TotalPageCount * PageSize (read-write files
  // only). A count far beyond the pages on disk is taken for damage (10483).
  void AdjustFileSize();
  // The same for a page count the free-space manager is about to publish; `checkGrowth` false
  // trusts a count far beyond the pages on disk (pages just allocated).
  void AdjustFileSizeTo(int32_t totalPageCount, bool checkGrowth = true);

  // ---- reserved locks ----
  // A shared database re-reads the free-space header once the byte lock is held.
  bool LockFreeSpaceManager(bool exclusive);
  // False when the byte lock could not be released (the thread lock is released regardless).
  bool UnlockFreeSpaceManager(bool exclusive);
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
  // The free-space manager of the open database; 10709 when no database is open.
  TVEVDatabaseFreeSpaceManager& FreeSpaceManager();
  TVEVLockParams LockParams() const { return FLockParams; }
  bool IsEncrypted() const { return FDBHeader.CryptoHeader.CryptoAlgorithm != craNone; }
  std::recursive_mutex& DatabaseFileThreadSync() { return FDatabaseFileThreadSync; }

 private:
  // One field of the free-space header, read under the free-space lock.
  int32_t FSMHeaderValue(int notOpenCode, int lockCode, int32_t TVEVFSMHeader::*field);
  // The byte-lock loop; true when the byte was locked.
  bool LockReservedByte(int64_t offset, bool exclusive);
  void CheckFileOpened(int code, const char* message) const;
  void ComputeLayout(int64_t offsetToDBHeader);
  // Cancels a change of the database cache and drops its pages.
  void DropCachedPages() noexcept;
  bool IsPlainPage(const TVEVPage& page, const uint8_t* headerBytes) const;

  TVEVLockParams FLockParams;
  std::unique_ptr<TVEVDatabaseFile> FDatabaseFile;
  TVEVDBHeader FDBHeader;
  TVEVDBLayout FLayout;
  TVEVFSMHeader FFSMHeader;
  TVEVCryptoInfo FCryptoInfo;
  std::unique_ptr<TVEVDatabaseFreeSpaceManager> FDatabaseFreeSpaceManager;
  // Serialises every positioned read and write and every length change. Innermost lock.
  std::recursive_mutex FDatabaseFileThreadSync;
  // Taken after the free-space lock byte; guards the free-space header and pages in-process.
  TVEVReadWriteLock FFSMThreadSync{"FreeSpaceManager"};
  // Taken after the table-list lock byte.
  TVEVReadWriteLock FTLThreadSync{"TablesList"};
};

}  // namespace vev
