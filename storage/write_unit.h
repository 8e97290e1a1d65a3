// Units of change: every write to a database file is part of a unit that reaches the file whole
// or not at all, whatever happens to the process or the machine.
//
// A unit is one applied change set, one free-space operation, one table-list or directory
// rewrite, one commit over several tables; any single write made outside such a scope is a unit
// of its own. Scopes nest: the outermost one is the unit.
//
// Parts:
//   TVEVWriteStage (storage/write_stage.h)  the unit's writes, held in memory; the database file
//                                           reads through it, so the unit sees its own writes
//   TVEVJournal (storage/journal.h)         the before-images, beside the file
//   TVEVWriteUnits                          one per open read-write database: the unit lock, the
//                                           stage, the journal, hot-journal recovery
//   TVEVWriteUnit                           the RAII scope
//
// Steps of a unit:
//   enter    the outermost scope takes the unit lock of the process (a recursive mutex: one unit
//            at a time, inner scopes of its thread join it) and opens the stage;
//   writes   go to the stage;
//   locks    a structure lock of storage/reserved_locks.h or a table byte that the unit's thread
//            lets go while the unit is open stays held until the unit is on the file
//            (KeepUntilEnd): another process that takes it next reads what the unit changed
//            under it, and the unit never has to write early to let a lock go;
//   spill    a stage grown past kSpillBytes is written through early (journal first, as below)
//            once the unit holds the free-space lock (SetBeforeSpill); the unit then keeps the
//            journal byte until it ends, so no other process writes before it, and a crash
//            still rolls the whole unit back;
//   commit   with the stage changed: take the journal byte (exclusive, waiting by the lock
//            parameters), roll back a hot journal found there, Begin the journal, save the
//            before-image of every staged region (taken from the stage where the writer gave it,
//            TVEVWriteStage::BeforeImages, else read from the file) and of the bytes a shorter
//            length cuts off,
//            Sync, write the stage through, set the length, End (flushes by the sync mode),
//            release the byte, then the locks kept for the unit. An exception leaving the outermost
//            scope commits what was staged as well, exactly as direct writes would have reached the
//            file before the failure; the callers' own undo steps are writes of the same unit.
//   failure  a write-through that fails latches the file (storage/database_file.h) and rolls
//            the unit back from its journal at once; when that fails too the journal stays hot
//            for the next opener.
//
// Between processes. The journal byte (kJournalLockOffset of the database file) is held
// exclusively by the process writing a unit through, from Begin to End. A journal that is not
// empty while nobody holds the byte is hot: its writer died. Every process checks for one before
// it reads a structure: at open and each time it takes a reserved lock (CheckHotJournal). A
// read-write process rolls it back under the byte; a read-only one reports 50072.
//
// Lock order (storage/reserved_locks.h has the whole of it): the unit lock comes after the table
// locks and the table-list lock and before the free-space lock, which a change takes only inside
// its unit; the journal byte comes after every structure lock, since a unit holding it (spilled
// or committing) never waits for one; the file-access mutex of page I/O comes last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/shared_types.h"
#include "storage/journal.h"
#include "storage/write_stage.h"

namespace vev {

class TVEVDatabaseFile;

// The journal byte: far beyond any page, below the intent bytes of the reserved locks.
inline constexpr int64_t kJournalLockOffset = static_cast<int64_t>(kShareSentinelOffset) - 64;

class TVEVWriteUnits {
 public:
  // A stage grown past this is written through before the unit ends.
  static constexpr size_t kSpillBytes = size_t{32} << 20;
  // Another threshold (tests make units spill often with a small one).
  void SetSpillBytes(size_t bytes) { FSpillBytes = bytes; }

  // `file` and `fileAccess` (the file-access mutex of page I/O) are borrowed.
  TVEVWriteUnits(TVEVDatabaseFile& file, std::recursive_mutex& fileAccess);
  ~TVEVWriteUnits();

  // Starts journaling the open read-write database file `path`. `exclusive`: no other process
  // can open it, so the journal byte is not needed.
  void Attach(const std::string& path, TVEVJournalIdentity identity, TVEVSyncMode mode,
              const TVEVLockParams& params, bool exclusive);
  // Stops journaling (before the file closes); no unit may be open. Removes an empty journal
  // when no other process has the database open.
  void Detach() noexcept;
  bool Attached() const { return FJournal != nullptr; }
  TVEVSyncMode Mode() const { return FMode; }

  // Rolls back a hot journal (see the file comment). `canWrite` false: 50072 when there is one.
  // Called at open and after each reserved lock; free when the journal is empty.
  void CheckHotJournal(bool canWrite);
  // For a database opened without journaling (read-only): whether a hot journal lies beside it.
  static bool HotJournalPresent(TVEVDatabaseFile& file, const std::string& path,
                                const TVEVLockParams& params, bool exclusive);

  // A lock the calling thread lets go: when that thread has a unit open, `release` is kept and
  // runs once the unit has ended (written through or rolled back), after the locks kept later,
  // and the answer is true; otherwise false and nothing is kept.
  bool KeepUntilEnd(std::function<void()> release);
  // Runs before a unit spills, on its thread: takes what a unit holding the journal byte may not
  // wait for later (the free-space lock, kept until the end); false leaves the stage in memory.
  void SetBeforeSpill(std::function<bool()> hook) { FBeforeSpill = std::move(hook); }

  // Units written through since Attach.
  uint64_t UnitsWritten() const { return FUnitsWritten; }

 private:
  friend class TVEVWriteUnit;
  void Enter();
  // Ends a scope; the outermost writes the unit through.
  void Leave();
  // Ends a scope left by an exception: never throws.
  void LeaveAfterFailure() noexcept;
  bool OwnedByThisThread() const { return FOwner == std::this_thread::get_id(); }
  // Lets go of the locks kept for the unit, the last kept first.
  void ReleaseKept() noexcept;
  void ReleaseUnitLock() noexcept;
  // Writes the stage through behind the journal; `last`: the unit ends.
  void WriteThrough(bool last);
  void LockJournalByte();
  void UnlockJournalByte() noexcept;
  // Under the journal byte: rolls back a hot journal.
  void RecoverLocked();
  // Whether a journal with a unit in it lies beside the file (TVEVJournal::PresentHere).
  bool JournalPresent() const;

  TVEVDatabaseFile& LFile;
  std::recursive_mutex& LFileAccess;
  std::string FPath;
  TVEVLockParams FParams{};
  bool FExclusive = false;
  TVEVSyncMode FMode = TVEVSyncMode::Full;
  TVEVJournalIdentity FIdentity{};
  std::unique_ptr<TVEVJournal> FJournal;
  TVEVWriteStage FStage;
  // The unit lock: the owning thread, set and cleared under FUnitSync; waiters sleep on
  // FUnitFree. Re-entry by the owner only counts FDepth.
  std::mutex FUnitSync;
  std::condition_variable FUnitFree;
  std::atomic<std::thread::id> FOwner{};
  int FDepth = 0;           // scopes of the owner
  bool FByteHeld = false;   // the journal byte, by the owner
  std::mutex FJournalSync;  // a write-through or a recovery of this process
  uint64_t FUnitsWritten = 0;
  size_t FSpillBytes = kSpillBytes;
  // The failure of a write-through of the open unit that could not be raised where it happened
  // (before a lock release): the unit's end raises it.
  std::exception_ptr FFailure;
  // Releases of the locks kept for the open unit, in the order they were let go.
  std::vector<std::function<void()>> FKept;
  std::function<bool()> FBeforeSpill;
};

// One scope of a unit (see the file comment). A null or detached TVEVWriteUnits makes it a
// no-op, as for a database opened read-only or being created.
class [[nodiscard]] TVEVWriteUnit {
 public:
  explicit TVEVWriteUnit(TVEVWriteUnits* units);
  ~TVEVWriteUnit();
  TVEVWriteUnit(const TVEVWriteUnit&) = delete;
  TVEVWriteUnit& operator=(const TVEVWriteUnit&) = delete;

  // Ends the scope; the outermost writes the unit to the file and raises if that fails.
  void Commit();

 private:
  TVEVWriteUnits* LUnits = nullptr;
};

}  // namespace vev
