// TVEVJournal: the rollback journal of a database file, kept beside it as NAME-journal
// ("db.adb" -> "db.adb-journal").
//
// A unit of change (an applied change set, a free-space operation, a catalogue rewrite, a commit
// over several tables) saves the before-image of every region it is about to write, makes the
// journal durable, writes the database, and then invalidates the journal. A unit cut short by a
// killed process or a power loss leaves a hot journal; recovery writes the before-images back and
// restores the file's original length, so the file holds exactly the state before the unit.
//
// Layout (integers little-endian, checksums the engine's CRC-32, storage: engine/base/crc32.h):
//
//   HEADER, 64 bytes at offset 0
//   OFFSET | SIZE | FIELD
//   0      | 8    | Magic "VEVJRNL" and the layout version: 3 (records checksummed with
//          |      | CRC-32C, engine/base/crc32.h, and every Sync closed by a marker); 2 (the
//          |      | same without markers) and 1 (the engine's CRC-32) are still read
//   8      | 4    | PageSize of the database
//   12     | 4    | Identity: checksum of the database's fixed header (see TVEVJournalIdentity)
//   16     | 8    | OriginalLength: the database file's length when the unit began
//   24     | 8    | Nonce: drawn anew for every unit; every record of the unit carries it
//   32     | 8    | FileId of the database file (device and inode; 0 when unknown)
//   40     | 20   | zero
//   60     | 4    | checksum of bytes 0..59
//
//   RECORD, from offset 64, one after another
//   0      | 8    | Offset of the region in the database file
//   8      | 4    | Length n of the region, 1..kMaxRecordBytes
//   12     | 4    | checksum of the nonce, bytes 0..11 of the record and the n bytes (by the
//          |      | layout's checksum)
//   16     | n    | the region's bytes before the unit
//
//   MARKER, a record whose Offset is one of the two below, written last by every Sync:
//   kWritesFollow  | 8 zero bytes: database writes of the unit may follow
//   kSealOffset    | the unit's seal: FinalLength u64, RegionCount u32, then per region the
//                  | Offset u64, Length u32 and CRC-32C u32 of the bytes the unit leaves there.
//                  | Written by a unit whose every write is known at its one Sync.
//
// Invariants:
//   * a region's record is in the journal, and in modes normal and full flushed, before any byte
//     of the region is written in the database (Sync comes between Protect and the writes);
//   * a journal is hot when its header is whole (magic, checksum) and names this database
//     (page size, header checksum and file id); an empty file or a zeroed header is no journal.
//     A journal whose file id names another file (a database copied or restored beside a
//     journal of its own name) is refused unless the caller forces it;
//   * the records of a hot journal are read in order up to the first that is torn or ends the
//     file; a damaged one (or one of another nonce: a tail left by an older unit) is skipped and
//     never applied. Database writes come only after a Sync has written its marker (and, in
//     modes normal and full, flushed it): a journal without a whole marker of its nonce was
//     never followed by database writes and is discarded;
//   * a sealed unit that ended left its seal's state in the database: a journal whose last
//     record is a seal that the database matches (length and every region's checksum) belongs
//     to a unit that ended, and is discarded. So a sealed unit's End need not flush the emptied
//     journal: a power loss that brings the journal back cannot undo the unit.
//
// Steps:
//   Begin    -> create the journal (truncating any invalid one), write the header.
//   Begin    -> full: the first time the journal file is made, flush its folder.
//   Protect  -> for each region not yet saved in this unit, read it from the database (or take
//               the bytes the caller knows the database holds there) and append its record
//               (collected in memory, written at the latest by Sync); a region past
//               OriginalLength has no before-image.
//   Sync     -> append the marker (the seal when the caller gives one), write the collected
//               records; normal, full: flush the journal (before the unit's first database
//               write).
//   End      -> normal, full: flush the database; then invalidate (zero the header of a journal
//               up to kKeptJournalBytes, which keeps its length and blocks so that the next
//               unit's flush writes no file metadata; empty a longer one) and, in full for a
//               unit that was not sealed, flush the journal. A later unit overwrites the kept
//               bytes; records left behind it carry an older nonce and are never applied. A killed
//               process loses nothing in any mode. After a power loss the file is whole in normal
//               and full, and keeps every sealed unit that ended; full also keeps every unsealed
//               one (in normal its journal may come back and undo it). The database is flushed
//               before the invalidation in normal too: a disk may keep the invalidation and lose
//               database writes made before it, which would leave a torn unit.
//   Recover  -> hot journal without a whole marker: discarded. With a seal the database
//               matches: discarded (the unit ended). Otherwise: write every valid record back,
//               cut the file to OriginalLength, flush the database, invalidate the journal.
//               Interrupted, it is simply run again: the before-images are the same and the
//               journal stays hot until the database is flushed. A journal of another database
//               is refused and left in place.
// A failure of Begin, Protect or Sync raises before the database was written: the unit is
// abandoned with the file as it was. A failure in End leaves a hot journal, which the next
// opener rolls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/shared_types.h"
#include "platform/database_file.h"
#include "storage/write_stage.h"

namespace vev {

// Which database a journal belongs to: its page size and the checksum of its fixed header bytes
// (which never change once the file is created).
struct TVEVJournalIdentity {
  uint32_t PageSize = 0;
  uint32_t HeaderChecksum = 0;
  uint64_t FileId = 0;  // TVEVFileHandle::FileId of the database file
};

// What Recover found and did.
struct TVEVJournalRecovery {
  enum TKind {
    NoJournal,   // no journal, or an empty or invalidated one
    Discarded,   // a journal torn before its header was whole: nothing was written after it
    RolledBack,  // a hot journal was applied
    Completed,   // the journal of a sealed unit that ended: discarded, the file unchanged
    Refused,     // a journal of another database or file: left in place, nothing applied
  };
  TKind Kind = NoJournal;
  int32_t RecordsApplied = 0;
  std::string Reason;  // for Discarded, Refused and a rollback that stopped at a bad record
};

// What a unit leaves in the database file: its final length and the checksum of each region it
// writes (TVEVJournal::Sync).
struct TVEVJournalSeal {
  struct TRegion {
    uint64_t Offset = 0;
    uint32_t Length = 0;
    uint32_t Crc = 0;  // CRC-32C of the bytes written
  };
  uint64_t FinalLength = 0;
  std::vector<TRegion> Regions;
};

class TVEVJournal {
 public:
  static constexpr size_t kHeaderSize = 64;
  static constexpr size_t kRecordHeaderSize = 16;
  static constexpr uint32_t kMaxRecordBytes = 1u << 20;
  // A journal up to this length is invalidated in place (its header zeroed) rather than emptied.
  static constexpr uint64_t kKeptJournalBytes = uint64_t{4} << 20;

  static std::string PathFor(const std::string& databasePath) { return databasePath + "-journal"; }

  // `fileSystem` and `database` are borrowed and outlive the journal.
  TVEVJournal(TVEVFileSystem& fileSystem, std::string databasePath, TVEVFileHandle& database,
              TVEVJournalIdentity identity, TVEVSyncMode mode);
  ~TVEVJournal();

  TVEVSyncMode Mode() const { return FMode; }
  bool InUnit() const { return FInUnit; }

  void Begin();
  // `originalLength`: the database file's length now, as the caller just read it.
  void Begin(uint64_t originalLength);
  // Saves [offset, offset + length) of the database unless this unit saved it already. Bytes
  // found in `known` (what the database holds there now, as the caller knows it) are taken from
  // it instead of being read back from the file.
  void Protect(uint64_t offset, uint64_t length, const TVEVKnownBytes* known = nullptr);
  // `seal`: every write of the unit, known now and made after this Sync (nullptr: database
  // writes follow, and more Protect and Sync calls may come).
  void Sync(const TVEVJournalSeal* seal = nullptr);
  void End();
  // Gives up the unit without writing it (its database writes, if any, were rolled back by
  // Recover): the journal is emptied where possible and the next Begin starts afresh.
  void Abandon() noexcept;

  // Rolls back a hot journal of `databasePath` into `database` (opened for writing). `force`
  // accepts a journal written for another file of the same database (a copy). `undoEnded`
  // rolls back a sealed unit even when the file holds its whole state (the writer's own undo of
  // a unit it reports as failed).
  static TVEVJournalRecovery Recover(TVEVFileSystem& fileSystem, const std::string& databasePath,
                                     TVEVFileHandle& database, TVEVJournalIdentity identity,
                                     bool force = false, bool undoEnded = false);
  // Whether a journal that is neither empty nor invalidated (a zeroed header) lies beside
  // `databasePath` (it may be hot, or belong to a unit another process is running).
  static bool Present(TVEVFileSystem& fileSystem, const std::string& databasePath);
  // Present() for this journal's database from any thread, by one read through the journal's
  // own handle once a unit has opened it. While the database is open here the journal file is
  // never removed or replaced (only the last closer removes it), so the handle names the file
  // at the path.
  bool PresentHere() const;

 private:
  void Append(std::span<const uint8_t> bytes);
  void WriteCollected();
  // Appends the records of [start, end), which no record of this unit holds yet.
  void SaveRegion(uint64_t start, uint64_t end, const TVEVKnownBytes* known);

  TVEVFileSystem& LFileSystem;
  std::string FDatabasePath;
  std::string FPath;
  TVEVFileHandle& LDatabase;
  TVEVJournalIdentity FIdentity;
  TVEVSyncMode FMode;
  std::unique_ptr<TVEVFileHandle> FHandle;
  // FHandle once it is open (it stays open until the journal object goes), for PresentHere.
  std::atomic<TVEVFileHandle*> FReadHandle{nullptr};
  bool FInUnit = false;
  bool FSealed = false;  // this unit's Sync wrote a seal
  bool FSynced = false;  // this unit has had a Sync
  bool FEmpty = false;   // this handle emptied the journal last (nothing else writes it meanwhile)
  uint64_t FNonce = 0;
  uint64_t FOriginalLength = 0;
  uint64_t FEnd = 0;                // where the next record goes
  std::vector<uint8_t> FCollected;  // records not yet written, to go at FEnd
  // Regions saved in this unit: start -> end, disjoint.
  std::map<uint64_t, uint64_t> FSaved;
};

// The identity of the database file `fileId` whose fixed header bytes are `header`.
TVEVJournalIdentity JournalIdentity(uint32_t pageSize, std::span<const uint8_t> header,
                                    uint64_t fileId = 0);

}  // namespace vev
