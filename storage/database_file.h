// TVEVDatabaseFile: the engine's handle of one database file.
//
// It opens, creates, closes, deletes and renames the file, reads and writes byte ranges at 64-bit
// positions, changes the length, flushes, offers non-waiting byte-range locks, tests whether a
// database header is valid at a position and finds the database signature inside a larger file.
// Every operating-system call goes through a TVEVFileSystem (platform/database_file.h), so tests
// can inject faults; errors become EVEVException with the operating system's error number and
// text ("ErrorCode:%d. ErrorMessage: %s").
//
// States: closed -> open (CreateAndOpenFile, OpenFile) -> closed (CloseFile). Operations other
// than create/open/delete/rename need an open file (30376); create, open and delete need a closed
// one (30377). Destroying an open file closes it and ignores a failure.
//
// Write latch: after a write, length change or flush has failed, the file refuses every further
// write, length change and flush until it is closed and opened again, so a half-written database
// is never extended on top of a failure it did not see.
//
// Staging: while a unit of change is open (storage/write_unit.h) the file sends its writes and
// length changes to the unit's stage and reads, sizes and writes the file as the stage shows it;
// the unit writes the stage through (WriteThrough, SetSizeThrough) behind its journal.
//
// The journal beside the file (NAME-journal) goes with it: deleting the file deletes its journal,
// renaming it renames the journal, so a change cut short is never separated from its undo.
//
// Threads: the file object takes no lock of its own. Its owner (the disk page manager) serialises
// every positioned read and write and every length change; the lock primitives are safe to call
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error_codes.h"
#include "platform/database_file.h"
#include "storage/db_header.h"
#include "storage/page_io_types.h"
#include "storage/write_stage.h"

namespace vev {

enum TVEVAccessMode : uint8_t { amReadOnly = 0, amReadWrite = 1 };
enum TVEVShareMode : uint8_t { smExclusive = 0, smShared = 1 };

struct TVEVFileOpenRequest {
  TVEVShareMode Share = smShared;
  // Asked for; a file that only allows reading is opened read-only instead.
  TVEVAccessMode Access = amReadWrite;
  // Unless set, a missing file raises 11351 before the operating system is asked.
  bool SkipExistsCheck = false;
};

class TVEVDatabaseFile {
 public:
  // `fileSystem` is borrowed; nullptr means the real file system.
  explicit TVEVDatabaseFile(TVEVFileSystem* fileSystem = nullptr);
  ~TVEVDatabaseFile();
  TVEVDatabaseFile(const TVEVDatabaseFile&) = delete;
  TVEVDatabaseFile& operator=(const TVEVDatabaseFile&) = delete;

  // Creates the file (truncating an existing one that nobody holds open) and opens it
  // read-write and exclusive. Both names empty: 30374; failure: 30361.
  void CreateAndOpenFile(std::string_view ansiName, std::u16string_view unicodeName);
  // Opens an existing file and answers the access obtained. When read-write access fails it
  // retries read-only; still failing: 30364. Out-of-range modes: 30367 / 30366.
  TVEVAccessMode OpenFile(std::string_view ansiName, std::u16string_view unicodeName,
                          const TVEVFileOpenRequest& request);
  void CloseFile();
  // Deletes by the ANSI name, then by the Unicode name (each when not empty); failure 30362.
  void DeleteFile();
  // Renames without replacing an existing file; failure 30378.
  void RenameFile(std::string_view oldName, std::string_view newName);

  // The logical file position (positioned I/O does not use it; kept for callers that do).
  // A negative position: 30372.
  void SetPosition(int64_t position);
  int64_t GetPosition();
  // The length as the open unit shows it (the length on disk when none is open).
  void SetSize(int64_t size);
  int64_t GetSize();

  // Reads buffer.size() bytes at `position`. Past the end of the file: 11673; a failed read
  // raises `failure`, whose text takes the file name, position, count, file position, file
  // size, error number and error text. The owner serialises access.
  void ReadBuffer(std::span<uint8_t> buffer, const TVEVErrorDef& failure, int64_t position);
  // Writes at `position`, growing the file when needed; a failed write raises `failure` (the
  // same arguments as for reading).
  // `before`, when given, is what the file holds at `position` as the caller knows it: a unit
  // keeps it as the before-image of the bytes, so that its journal need not read them back.
  void WriteBuffer(std::span<const uint8_t> buffer, const TVEVErrorDef& failure, int64_t position,
                   std::span<const uint8_t> before = {});
  void FlushFileBuffers();

  // The stage that takes writes while it is active; nullptr: none. Borrowed.
  void SetStage(TVEVWriteStage* stage) { FStage = stage; }
  // Straight to the disk, whatever the stage holds (the unit writing itself through).
  void WriteThrough(std::span<const uint8_t> buffer, const TVEVErrorDef& failure, int64_t position);
  void SetSizeThrough(int64_t size);
  int64_t PhysicalSize();
  // The length PhysicalSize or a length change of this object saw last; PhysicalSize() when
  // there was none. Another process may have changed it since.
  int64_t KnownSize() {
    const int64_t known = FKnownLength.load(std::memory_order_relaxed);
    return known >= 0 ? known : PhysicalSize();
  }
  // The operating-system file of the open database (for its journal).
  TVEVFileHandle& Handle();
  // Latches the file as failed for writing (a unit that could not be written whole).
  void MarkWriteFailed(int error) {
    FWriteFailed = true;
    FWriteFailedErrno = error;
  }

  // Non-waiting byte-range locks; a lock held through this file never blocks this file, and a
  // range locked twice stays locked until unlocked twice. Each unlock names the mode it was
  // locked in: a range held shared and exclusive is shared again once its exclusive locks go.
  bool LockByte(int64_t count, TVEVLockMode mode, int64_t offset);
  // False when no such lock was held in that mode.
  bool UnlockByte(int64_t count, TVEVLockMode mode, int64_t offset);
  // True when the byte / range is locked by another open file.
  bool IsByteLocked(int64_t offset);
  bool IsRegionLocked(int64_t count, int64_t offset);

  // True when a database header with the signature and an accepted version stands at `offset`
  // and the file continues past it (read code 11295).
  bool IsDBHeaderValid(int64_t offset);
  // The offset of `signature` relative to `startOffset`, or -1. A database signature counts only
  // where IsDBHeaderValid holds. Reads through one 4096-byte buffer (code 11293); a signature
  // that straddles two reads is found.
  int64_t GetOffsetToSignature(const TVEVSignature& signature, int64_t startOffset);

  bool IsOpened() const { return FIsOpened; }
  bool WriteFailed() const { return FWriteFailed; }
  TVEVAccessMode AccessMode() const { return FAccessMode; }
  TVEVShareMode ShareMode() const { return FShareMode; }
  const std::string& FileName() const { return FFileName; }
  const std::u16string& FileNameUnicode() const { return FFileNameUnicode; }
  // The name as the operating system takes it: the Unicode name when set, else the ANSI name.
  std::string OSFileName() const;
  static std::string OSFileName(std::string_view ansiName, std::u16string_view unicodeName);
  TVEVFileSystem& FileSystem() const { return LFileSystem; }

 private:
  void CheckOpened(const char* operation) const;
  void CheckClosed(const char* operation) const;
  void CheckWritable(const TVEVErrorDef& failure, int64_t position, int64_t count);
  bool Staging() const { return FStage && FStage->Active(); }
  // Refuses a length change of a closed or write-failed file, or a negative length.
  void CheckResizable(int64_t size);
  // Latches a failed write (see the write latch above) unless the file is read-only.
  void LatchFailure(int error);
  std::string ShownName() const;  // the ANSI name for messages (UTF-8)

  TVEVFileSystem& LFileSystem;
  std::unique_ptr<TVEVFileHandle> FHandle;
  std::string FFileName;  // ANSI
  std::u16string FFileNameUnicode;
  TVEVAccessMode FAccessMode = amReadWrite;
  TVEVShareMode FShareMode = smShared;
  bool FIsOpened = false;
  int64_t FPosition = 0;
  bool FWriteFailed = false;
  // Written or resized through this file since its last flush (or since it was opened).
  bool FUnflushed = false;
  // The length PhysicalSize or a length change saw last (-1: unknown); reads below it skip the
  // look at the file's length. Only a hint, so relaxed: callers already serialise the file.
  std::atomic<int64_t> FKnownLength{-1};
  int FWriteFailedErrno = 0;
  TVEVWriteStage* FStage = nullptr;
};

}  // namespace vev
