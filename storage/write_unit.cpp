#include "storage/write_unit.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "storage/database_file.h"
#include "storage/reserved_locks.h"

namespace vev {

namespace {

// Held shared by every opener for as long as it has the database open: a closer that can take
// it exclusively is the last one and may remove the empty journal.
constexpr int64_t kOpenersLockOffset = kJournalLockOffset + 1;

}  // namespace

TVEVWriteUnits::TVEVWriteUnits(TVEVDatabaseFile& file, std::recursive_mutex& fileAccess)
    : LFile(file), LFileAccess(fileAccess) {}

TVEVWriteUnits::~TVEVWriteUnits() { Detach(); }

void TVEVWriteUnits::Attach(const std::string& path, TVEVJournalIdentity identity,
                            TVEVSyncMode mode, const TVEVLockParams& params, bool exclusive) {
  FPath = path;
  FIdentity = identity;
  FMode = mode;
  FParams = params;
  FExclusive = exclusive;
  if (!exclusive) {
    // A closer holds the byte exclusively only for the moment it removes the journal.
    if (!LockByteWithRetry(LFile, params, kOpenersLockOffset, TVEVLockMode::Shared))
      throw EVEVException(err::JournalLockFailed, {FPath});
  }
  if (LFile.AccessMode() == amReadWrite)
    FJournal =
        std::make_unique<TVEVJournal>(LFile.FileSystem(), path, LFile.Handle(), identity, mode);
  LFile.SetStage(&FStage);
}

void TVEVWriteUnits::Detach() noexcept {
  if (FPath.empty()) return;
  LFile.SetStage(nullptr);
  FJournal.reset();
  BestEffort("an empty journal left behind is harmless", [&] {
    if (!LFile.IsOpened() || LFile.AccessMode() != amReadWrite) return;
    // The last opener removes an empty journal; a later opener makes it again when it needs it.
    const bool last = FExclusive || LFile.LockByte(1, TVEVLockMode::Exclusive, kOpenersLockOffset);
    if (!last) return;
    const bool journalFree =
        FExclusive || LFile.LockByte(1, TVEVLockMode::Exclusive, kJournalLockOffset);
    const std::string journal = TVEVJournal::PathFor(FPath);
    if (journalFree && LFile.FileSystem().Exists(journal) &&
        !TVEVJournal::Present(LFile.FileSystem(), FPath))
      LFile.FileSystem().Delete(journal);
    if (!FExclusive) {
      if (journalFree) LFile.UnlockByte(1, TVEVLockMode::Exclusive, kJournalLockOffset);
      LFile.UnlockByte(1, TVEVLockMode::Exclusive, kOpenersLockOffset);
    }
  });
  BestEffort("the byte goes with the file", [&] {
    if (!FExclusive && LFile.IsOpened())
      LFile.UnlockByte(1, TVEVLockMode::Shared, kOpenersLockOffset);
  });
  FPath.clear();
}

// ---------------------------------------------------------------------------------------------
// Hot journals

void TVEVWriteUnits::LockJournalByte() {
  if (FByteHeld) return;
  if (!FExclusive &&
      !LockByteWithRetry(LFile, FParams, kJournalLockOffset, TVEVLockMode::Exclusive))
    throw EVEVException(err::JournalLockFailed, {FPath});
  FByteHeld = true;
}

void TVEVWriteUnits::UnlockJournalByte() noexcept {
  if (!FByteHeld) return;
  FByteHeld = false;
  if (FExclusive) return;
  BestEffort("the byte goes with the file at the latest",
             [&] { LFile.UnlockByte(1, TVEVLockMode::Exclusive, kJournalLockOffset); });
}

void TVEVWriteUnits::RecoverLocked() {
  std::lock_guard fileGuard(LFileAccess);
  const TVEVJournalRecovery result =
      TVEVJournal::Recover(LFile.FileSystem(), FPath, LFile.Handle(), FIdentity);
  if (result.Kind == TVEVJournalRecovery::Refused)
    throw EVEVException(err::JournalRefused, {TVEVJournal::PathFor(FPath), result.Reason});
}

bool TVEVWriteUnits::JournalPresent() const {
  return FJournal ? FJournal->PresentHere() : TVEVJournal::Present(LFile.FileSystem(), FPath);
}

void TVEVWriteUnits::CheckHotJournal(bool canWrite) {
  if (FPath.empty() || OwnedByThisThread()) return;
  if (!JournalPresent()) return;
  std::lock_guard journalGuard(FJournalSync);
  // This process's own unit, spilled and still running in another thread.
  if (FByteHeld || !JournalPresent()) return;
  canWrite = canWrite && FJournal != nullptr;
  if (!FExclusive) {
    // A unit running in another process holds the byte until it ends; wait for it.
    if (!LockByteWithRetry(LFile, FParams, kJournalLockOffset, TVEVLockMode::Shared))
      throw EVEVException(err::JournalLockFailed, {FPath});
    const bool hot = JournalPresent();
    LFile.UnlockByte(1, TVEVLockMode::Shared, kJournalLockOffset);
    if (!hot) return;
  }
  if (!canWrite)
    throw EVEVException(err::JournalRecoveryNeeded, {FPath, TVEVJournal::PathFor(FPath)});
  LockJournalByte();
  TVEVScopeExit unlock([&] { UnlockJournalByte(); });
  if (JournalPresent()) RecoverLocked();
}

bool TVEVWriteUnits::HotJournalPresent(TVEVDatabaseFile& file, const std::string& path,
                                       const TVEVLockParams& params, bool exclusive) {
  if (!TVEVJournal::Present(file.FileSystem(), path)) return false;
  if (exclusive) return true;
  // A unit running in another process holds the byte: its journal is live, not hot, unless it
  // is still there once the byte is free.
  if (!LockByteWithRetry(file, params, kJournalLockOffset, TVEVLockMode::Shared)) return true;
  const bool hot = TVEVJournal::Present(file.FileSystem(), path);
  file.UnlockByte(1, TVEVLockMode::Shared, kJournalLockOffset);
  return hot;
}

// ---------------------------------------------------------------------------------------------
// Scopes

void TVEVWriteUnits::Enter() {
  if (OwnedByThisThread()) {
    ++FDepth;
    return;
  }
  {
    std::unique_lock lock(FUnitSync);
    if (!FUnitFree.wait_for(lock, std::chrono::milliseconds(LockTimeoutMs(FParams)),
                            [&] { return FOwner.load() == std::thread::id{}; }))
      throw EVEVException(err::WriteUnitLockFailed, {FPath});
    FOwner = std::this_thread::get_id();
  }
  try {
    std::lock_guard fileGuard(LFileAccess);
    // The length last seen will do: reads past it look at the file again (TVEVDatabaseFile), and
    // the unit follows the length on disk when it is written through.
    FStage.Open(LFile.KnownSize());
  } catch (...) {
    ReleaseUnitLock();
    throw;
  }
  FDepth = 1;
}

void TVEVWriteUnits::ReleaseUnitLock() noexcept {
  {
    std::lock_guard lock(FUnitSync);
    FOwner = std::thread::id{};
  }
  FUnitFree.notify_one();
}

void TVEVWriteUnits::Leave() {
  if (FDepth > 1) {
    --FDepth;
    if (FStage.StagedBytes() > FSpillBytes && (!FBeforeSpill || FBeforeSpill()))
      WriteThrough(false);
    return;
  }
  TVEVScopeExit finish([&] {
    {
      std::lock_guard fileGuard(LFileAccess);
      FStage.Close();
    }
    FFailure = nullptr;
    FDepth = 0;
    ReleaseKept();
    ReleaseUnitLock();
  });
  WriteThrough(true);
}

bool TVEVWriteUnits::KeepUntilEnd(std::function<void()> release) {
  if (!OwnedByThisThread() || FDepth == 0) return false;
  FKept.push_back(std::move(release));
  return true;
}

void TVEVWriteUnits::ReleaseKept() noexcept {
  std::vector<std::function<void()>> kept = std::move(FKept);
  FKept.clear();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    BestEffort("a lock goes with the file at the latest", *it);
}

void TVEVWriteUnits::LeaveAfterFailure() noexcept {
  if (FDepth > 1) {
    --FDepth;
    return;
  }
  BestEffort(
      "the failure that left the unit is the one reported; a unit that cannot be "
      "written is rolled back and the file refuses further writes",
      [&] { Leave(); });
}

void TVEVWriteUnits::WriteThrough(bool last) {
  if (FFailure) std::rethrow_exception(FFailure);
  if (!FJournal) return;
  const bool changed = FStage.Changed();
  if (!changed && !FJournal->InUnit()) return;
  std::lock_guard journalGuard(FJournalSync);
  bool wroteDatabase = FJournal->InUnit();  // an earlier spill of this unit
  try {
    LockJournalByte();
    std::lock_guard fileGuard(LFileAccess);
    // Under the byte nobody else writes the file: this is its length for the whole write-through.
    const int64_t onDisk = LFile.PhysicalSize();
    if (!FJournal->InUnit()) {
      if (FJournal->PresentHere()) {
        // A process died in a unit while this one was being made: roll it back, and give this
        // unit up, since what it read may have come from the change just undone.
        RecoverLocked();
        throw EVEVException(err::JournalRecoveryNeeded, {FPath, TVEVJournal::PathFor(FPath)});
      }
      FJournal->Begin(static_cast<uint64_t>(onDisk));
    }
    if (changed) {
      // A unit that set no length leaves the file's length as other units made it (a write
      // past the end extends it); one that did holds the free-space lock, so its length stands.
      if (!FStage.LengthSet()) FStage.FollowPhysical(onDisk);
      const bool lengthSet = FStage.LengthSet();
      const int64_t physical = FStage.PhysicalLength();
      const int64_t lowest = FStage.LowestLength();
      for (const auto& [position, bytes] : FStage.Regions())
        FJournal->Protect(static_cast<uint64_t>(position), bytes.size(), &FStage.BeforeImages());
      if (lengthSet && lowest < physical)
        FJournal->Protect(static_cast<uint64_t>(lowest), static_cast<uint64_t>(physical - lowest));
      // A unit written through in one go is sealed: its journal, should it come back after a
      // power loss, is recognised as that of a unit that ended.
      const bool sealable =
          last && !wroteDatabase &&
          std::all_of(FStage.Regions().begin(), FStage.Regions().end(),
                      [](const auto& region) { return region.second.size() <= UINT32_MAX; });
      if (sealable) {
        TVEVJournalSeal seal;
        seal.FinalLength = static_cast<uint64_t>(FStage.Length());
        seal.Regions.reserve(FStage.Regions().size());
        for (const auto& [position, bytes] : FStage.Regions()) {
          seal.Regions.push_back({.Offset = static_cast<uint64_t>(position),
                                  .Length = static_cast<uint32_t>(bytes.size()),
                                  .Crc = Crc32C(0, bytes.data(), bytes.size())});
        }
        FJournal->Sync(&seal);
      } else {
        FJournal->Sync();
      }
      wroteDatabase = true;
      if (lengthSet && lowest < physical) LFile.SetSizeThrough(lowest);
      for (const auto& [position, bytes] : FStage.Regions())
        LFile.WriteThrough(bytes, err::DatabaseFileWriteFailed, position);
      if (lengthSet && FStage.Length() != LFile.PhysicalSize())
        LFile.SetSizeThrough(FStage.Length());
      FStage.Settled();
    }
    if (last) {
      FJournal->End();
      ++FUnitsWritten;
      UnlockJournalByte();
    }
  } catch (...) {
    // The unit is lost: put the file back as it was before it, and refuse further writes (the
    // process's structures in memory may describe the lost unit).
    LFile.MarkWriteFailed(EIO);
    if (wroteDatabase) {
      BestEffort("a journal that cannot be applied now stays hot for the next opener", [&] {
        std::lock_guard fileGuard(LFileAccess);
        TVEVJournal::Recover(LFile.FileSystem(), FPath, LFile.Handle(), FIdentity, true, true);
      });
    }
    FJournal->Abandon();
    FStage.Settled();
    UnlockJournalByte();
    throw;
  }
}

TVEVWriteUnit::TVEVWriteUnit(TVEVWriteUnits* units) {
  if (!units || !units->Attached()) return;
  units->Enter();
  LUnits = units;
}

TVEVWriteUnit::~TVEVWriteUnit() {
  if (LUnits) LUnits->LeaveAfterFailure();
}

void TVEVWriteUnit::Commit() {
  if (!LUnits) return;
  TVEVWriteUnits* units = std::exchange(LUnits, nullptr);
  units->Leave();
}

}  // namespace vev
