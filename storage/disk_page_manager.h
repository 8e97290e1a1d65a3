// TVEVDiskPageManager: the page manager of a database file.
//
// A facade over the parts of a database file:
//   * the file itself (TVEVDatabaseFile, owned);
//   * the reserved lock bytes and their guards (storage/reserved_locks.h), which also document
//     the one lock order of the database;
//   * page I/O with the database cipher (storage/page_io.h), which owns the file-access mutex;
//   * the units of change and the journal (storage/write_unit.h): every write of an open
//     read-write database reaches the file whole or not at all;
//   * databases embedded in executables (storage/exe_database.h).
// It keeps the database header in memory, computes the offset of every area
// (storage/db_header.h), creates, opens and closes database files, and keeps the file length
// equal to OffsetToFirstPage + TotalPageCount * PageSize.
//
// States: created (closed) -> open (CreateAndOpenDatabase or OpenDatabase) -> closed
// (CloseDatabase, also on destruction). After a failed write the page manager and its file
// refuse further writes until the database is opened again.
//
// The page manager owns the free-space manager (storage/free_space_manager.h) while a database
// is open; it lays out the allocation maps of a new database and hands out and takes back pages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "crypto/crypto.h"
#include "engine/base/error_codes.h"
#include "engine/base/shared_types.h"
#include "storage/database_file.h"
#include "storage/db_header.h"
#include "storage/page_io.h"
#include "storage/page_manager.h"
#include "storage/reserved_locks.h"
#include "storage/write_unit.h"

namespace vev {

class TVEVDatabaseFreeSpaceManager;
class TVEVDiskPageManager;

// The byte of table `TableID` that keeps the writers of different processes apart: the byte at
// kTableLockBase + TableID of the database file, far beyond any page and below the journal and
// intent bytes. A change to the table holds it exclusively for its whole unit of change (so the
// unit is on the file before another process can lock the table), a reader that wants one
// committed state of the table holds it shared. Several table bytes are taken in ascending table
// order. Held by a TVEVTableFileLock guard; a crashed process's bytes go with it. Waiters pass
// the turnstile of the table's intent byte (kTableLockBase + 2^32 + TableID) as the reserved
// locks do, so a stream of readers cannot keep a writer out; a thread that holds the byte
// already takes it again directly.
inline constexpr int64_t kTableLockBase =
    static_cast<int64_t>(kShareSentinelOffset) - (int64_t{1} << 34);

struct TVEVTableByteToken {
  TVEVDiskPageManager* Owner = nullptr;
  uint32_t TableID = 0;
  TVEVLockMode Mode = TVEVLockMode::Shared;
  bool Release() const;
};
using TVEVTableFileLock = TVEVHeldLock<TVEVTableByteToken>;

// The free-space lock taken exclusively by a caller whose own change allocates or releases pages
// (a table commit, a table-list save): taken, and the free-space header read again, before that
// change writes anything, and passed as proof to the free-space manager's entry points that run
// under it. Moves, never copies; releases the lock when it goes.
class [[nodiscard]] TVEVFreeSpaceLock {
 public:
  TVEVFreeSpaceLock() = default;

  explicit operator bool() const { return static_cast<bool>(FLock); }
  // The page manager whose lock it is.
  const TVEVDiskPageManager* Owner() const { return LOwner; }
  // Releases now; false when nothing was held or the byte could not be unlocked.
  bool Unlock() { return FLock.Unlock(); }

 private:
  friend class TVEVDiskPageManager;
  TVEVFreeSpaceLock(TVEVReservedLock lock, const TVEVDiskPageManager* owner)
      : FLock(std::move(lock)), LOwner(owner) {}

  TVEVReservedLock FLock;
  const TVEVDiskPageManager* LOwner = nullptr;
};

enum class TVEVPasswordCheck : uint8_t { Check, Skip };

struct TVEVDatabaseCreateRequest {
  std::string_view AnsiName = {};
  std::u16string_view UnicodeName = {};
  uint16_t ExtentPageCount = 8;
  uint32_t PageSize = 4096;
  uint32_t MaxSessionCount = 2;
  TVEVSyncMode Sync = TVEVSyncMode::Full;
  // False only to measure what the journal costs: writes then go straight to the file and a
  // crash can tear the database.
  bool Journal = true;
};

struct TVEVDatabaseOpenRequest {
  std::string_view AnsiName = {};
  std::u16string_view UnicodeName = {};
  TVEVShareMode Share = smShared;
  // Asked for; a file that only allows reading is opened read-only instead.
  TVEVAccessMode Access = amReadWrite;
  TVEVPasswordCheck Password = TVEVPasswordCheck::Check;
  TVEVSyncMode Sync = TVEVSyncMode::Full;
  bool Journal = true;  // as for creating
};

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
  void CreateAndOpenDatabase(const TVEVDatabaseCreateRequest& request);
  // Opens an existing database and answers the access obtained. Open already: 10462; no valid
  // header: 11289; damaged sizes or an extent the allocation maps cannot use: 10483; wrong key:
  // 10712; free-space lock: 12297.
  TVEVAccessMode OpenDatabase(const TVEVDatabaseOpenRequest& request);
  // Adjusts the file length under the free-space lock (12298), flushes what was written (a power
  // loss after a clean close loses nothing) and closes the file.
  void CloseDatabase();
  bool IsOpened() const { return FDatabaseFile->IsOpened(); }
  // Deletes the file of the closed database (the names of the last create or open).
  void DeleteDatabaseFile();

  void FlushFileBuffers() override;
  // Units of change of the open database (storage/write_unit.h); detached while none is open.
  TVEVWriteUnits* WriteUnits() override { return &FWriteUnits; }
  bool TakesDiskImages() override { return FWriteUnits.Attached() && !IsEncrypted(); }
  TVEVSyncMode SyncMode() const { return FWriteUnits.Mode(); }
  // The identity the journal of the open database file `file` carries (storage/journal.h), read
  // from the database header at `headerOffset`; -1 finds the header by its signature (11289 when
  // there is none). A tool that rolls a journal back without opening the database passes it to
  // TVEVJournal::Recover.
  static TVEVJournalIdentity ReadJournalIdentity(TVEVDatabaseFile& file, int64_t headerOffset = -1);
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
  // What a read-write file shorter than its TotalPageCount meets: Refuse (10483, the file
  // untouched) or KeepFile (the length stays).
  enum class TVEVLengthMismatch : uint8_t { Refuse, KeepFile };
  // Cuts the file to TotalPageCount when none of the pages past it is in use in the allocation
  // maps; with pages in use past it the file keeps its length. A file shorter than its count has
  // lost pages or carries a damaged header and is never resized. Under the free-space lock.
  void ReconcileFileLength(TVEVLengthMismatch mismatch);
  // The same for a page count the free-space manager is about to publish; Trust accepts a count
  // far beyond the pages on disk (pages just allocated).
  void AdjustFileSizeTo(int32_t totalPageCount, TVEVGrowthCheck growth = TVEVGrowthCheck::Check);

  // ---- reserved locks (storage/reserved_locks.h) ----
  // Raises `failure` (naming the database) when the byte cannot be locked in time. A shared
  // database re-reads the free-space header once the lock is held; a failed read releases the
  // lock and raises.
  TVEVReservedLock LockFreeSpaceManager(TVEVLockMode mode, const TVEVErrorDef& failure);
  // The same, exclusive, for a caller that runs free-space operations inside its own change.
  TVEVFreeSpaceLock LockFreeSpaceForChange(const TVEVErrorDef& failure);
  // An empty guard when the byte cannot be locked in time.
  TVEVReservedLock TryLockTablesList(TVEVLockMode mode);
  // The table's byte (see kTableLockBase), waiting by the lock parameters; 50075 when it cannot
  // be had in time. A journal left by a process that died in a change is rolled back once the
  // byte is held (a reader of a read-only file gets 50072 instead). An exclusively opened
  // database takes nothing.
  TVEVTableFileLock LockTableAcrossProcesses(uint32_t tableID, TVEVLockMode mode);
  TVEVReservedLock TryLockStoredFunctionManager();
  // Holds the journal byte shared, so that no unit of another open of the file is written
  // through meanwhile (its writer waits by the lock parameters, then fails): for reading the
  // whole file as one state (a backup). False when a unit kept the byte past the wait. An
  // exclusively opened database takes nothing.
  bool BlockWriters();
  void UnblockWriters();
  // Lets go of a table byte taken by LockTableAcrossProcesses (through its guard).
  bool UnlockTableAcrossProcesses(uint32_t tableID, TVEVLockMode mode);

  // The ANSI name followed by the Unicode name, for messages.
  std::string GetDatabaseFileName() const;

  // ---- page level ----
  // -1 or any negative number: 10471.
  int64_t GetPageOffset(int32_t pageNo) const { return FPageIO.PageOffset(pageNo); }
  int32_t DirectAddPage() override;
  void InitPage(TVEVPage& page) override;
  void AddPages(TVEVPageArray& list, int32_t count, bool consecutive) override;
  void RemovePages(TVEVPageArray& list, int32_t countFromEnd) override;
  void InternalAddPage(TVEVPage& page) override;
  void InternalRemovePage(int32_t pageNo) override;
  void InternalReadPage(TVEVPage& page) override;
  void InternalWritePage(TVEVPage& page) override;
  bool IsSystemPageNo(int32_t pageNo) override;
  // Straight from the file; offset + count above the page size: 10476 / 10477. A failed write
  // latches the page manager.
  void ReadPagePart(std::span<uint8_t> buffer, int32_t pageNo, int32_t offset,
                    TVEVPageCipher cipher) override;
  void WritePagePart(std::span<const uint8_t> buffer, int32_t pageNo, int32_t offset,
                     TVEVPageCipher cipher) override;
  void EncipherBlock(std::span<uint8_t> block) override { FPageIO.Encipher(block); }
  void DecipherBlock(std::span<uint8_t> block) override { FPageIO.Decipher(block); }
  // Byte locks of other processes' open files; a lock held through this file never blocks it.
  bool TryLockPageByte(int32_t pageNo, int32_t offset, TVEVLockMode mode) override;
  bool UnlockPageByte(int32_t pageNo, int32_t offset, TVEVLockMode mode) override;
  bool IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count) override;
  TVEVLockParams LockParams() const override { return FLockParams; }
  const char* ClassName() const override { return "TVEVDiskPageManager"; }
  // Takes the free-space lock (11844 when it cannot be had in time), reads the header again and
  // prepares the release in the maps; the commit writes the maps and the header.
  std::unique_ptr<TVEVPageRelease> PreparePageRelease(const TVEVPageArray& list) override;

  // ---- state ----
  const TVEVDBHeader& DBHeader() const { return FDBHeader; }
  const TVEVDBLayout& Layout() const { return FLayout; }
  // The free-space header as last read or written. Readers that hold the free-space lock for
  // reading read it again at once, so it is kept under its own mutex.
  TVEVFSMHeader FSMHeader() const;
  // Sets the header kept in memory (a change undone under the free-space lock puts it back).
  void SetFSMHeader(const TVEVFSMHeader& header);
  // The free-space manager of the open database; 10709 when no database is open.
  TVEVDatabaseFreeSpaceManager& FreeSpaceManager();
  bool IsEncrypted() const { return FDBHeader.CryptoHeader.CryptoAlgorithm != craNone; }
  // A write, length change or flush of the file has failed since it was opened.
  bool FileWriteFailed() const { return FDatabaseFile->WriteFailed(); }

 private:
  // One field of the free-space header, read under the free-space lock.
  int32_t FSMHeaderValue(const TVEVErrorDef& notOpen, const TVEVErrorDef& lockFailure,
                         int32_t TVEVFSMHeader::*field);
  void ComputeLayout(int64_t offsetToDBHeader);
  // Reads and checks the header of the file just opened and sets up the parts.
  void LoadOpenedHeader(TVEVPasswordCheck password);
  // Starts the units of change of the file just opened or created.
  void AttachWriteUnits(TVEVSyncMode mode, bool journal);
  // Forgets the open database after a failed create or open: the free-space manager, the cached
  // pages and the layout; closes the file.
  void AbandonOpen() noexcept;
  // Cancels a change of the database cache and drops its pages.
  void DropCachedPages() noexcept;

  TVEVLockParams FLockParams;
  std::unique_ptr<TVEVDatabaseFile> FDatabaseFile;
  TVEVDBHeader FDBHeader;
  TVEVDBLayout FLayout;
  mutable std::mutex FFSMHeaderSync;  // guards FFSMHeader; taken alone, innermost
  TVEVFSMHeader FFSMHeader;
  TVEVCryptoInfo FCryptoInfo;
  TVEVReservedLocks FReservedLocks;
  TVEVPageIO FPageIO;
  TVEVWriteUnits FWriteUnits;
  std::unique_ptr<TVEVDatabaseFreeSpaceManager> FDatabaseFreeSpaceManager;
  // The table bytes each thread holds, and how often: (thread, table) -> count.
  std::mutex FTableHoldsSync;
  std::map<std::pair<std::thread::id, uint32_t>, int> FTableHolds;
};

}  // namespace vev
