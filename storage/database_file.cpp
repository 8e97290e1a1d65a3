/*
 * Wraps a single file handle from a file system object and tracks its position, the last length
 * seen on disk, whether writes are unflushed, and a latched write failure. Create and open set the
 * names, modes and handle and reset that state; close, delete and rename also deal with the
 * journal beside the file. Reads and writes take explicit positions and loop over partial
 * transfers; while Staging() is true, size changes and writes go to FStage, and reads take the
 * disk bytes FStage reports before FStage overlays the buffer. After a write, resize or flush
 * fails, later writes, resizes and flushes report that error until the next open or create resets
 * it.
 */
#include "storage/database_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/base/exception.h"
#include "platform/text.h"
#include "storage/journal.h"

namespace vev {

namespace {

// Scan chunk size; the buffer holds the kept tail plus the new read, never more than this many
// bytes.
constexpr size_t kScanBufferSize = 4096;

// Only used in error messages; the two names are concatenated without a separator, so "a.db" with
// an empty Unicode name gives "a.db".
std::string JoinedNames(std::string_view ansiName, std::u16string_view unicodeName) {
  return AnsiToUtf8(ansiName) + Utf16ToUtf8(unicodeName);
}

}  // namespace

// A null fileSystem selects TVEVFileSystem::Default().
TVEVDatabaseFile::TVEVDatabaseFile(TVEVFileSystem* fileSystem)
    : LFileSystem(fileSystem ? *fileSystem : TVEVFileSystem::Default()) {}

TVEVDatabaseFile::~TVEVDatabaseFile() {
  if (FHandle) FHandle->Close();  // a close failure is ignored here
}

std::string TVEVDatabaseFile::OSFileName(std::string_view ansiName,
                                         std::u16string_view unicodeName) {
  // The Unicode name wins whenever it is non-empty: ansi "x" with Unicode "y" opens "y".
  return unicodeName.empty() ? AnsiToUtf8(ansiName) : Utf16ToUtf8(unicodeName);
}

std::string TVEVDatabaseFile::OSFileName() const { return OSFileName(FFileName, FFileNameUnicode); }

std::string TVEVDatabaseFile::ShownName() const {
  // Messages prefer the ansi name, the reverse of the choice OSFileName makes for the path.
  return FFileName.empty() ? Utf16ToUtf8(FFileNameUnicode) : AnsiToUtf8(FFileName);
}

// The operation name is carried into the exception so the message says which call needed an open
// file.
void TVEVDatabaseFile::CheckOpened(const char* operation) const {
  if (!FIsOpened) throw EVEVException(err::FileOperationNeedsOpenFile, {operation});
}

void TVEVDatabaseFile::CheckClosed(const char* operation) const {
  if (FIsOpened) throw EVEVException(err::FileOperationNeedsClosedFile, {operation});
}

// Always creates a new file with write and exclusive access and replaces any existing one. The
// names are stored before the open so ShownName works in the failure message, which leaves them
// set even though the file stays closed.
void TVEVDatabaseFile::CreateAndOpenFile(std::string_view ansiName,
                                         std::u16string_view unicodeName) {
  CheckClosed("CreateFile");
  if (ansiName.empty() && unicodeName.empty()) throw EVEVException(err::FileCreateBlankName);
  FFileName = ansiName;
  FFileNameUnicode = unicodeName;
  FAccessMode = amReadWrite;
  FShareMode = smExclusive;
  std::unique_ptr<TVEVFileHandle> handle;
  int error = LFileSystem.Open(
      OSFileName(), {.Kind = TVEVOpenKind::CreateAlways, .Write = true, .Exclusive = true}, handle);
  if (error != 0)
    throw EVEVException(err::FileCreateFailed, {ShownName(), error, FileErrorText(error)});
  FHandle = std::move(handle);
  // -1 marks the length as unknown, so the first ReadBuffer asks the disk.
  FKnownLength.store(-1, std::memory_order_relaxed);
  FIsOpened = true;
  FPosition = 0;
  FWriteFailed = false;
}

// Returns the access mode actually obtained, which may be amReadOnly after the fallback below even
// if amReadWrite was requested.
TVEVAccessMode TVEVDatabaseFile::OpenFile(std::string_view ansiName,
                                          std::u16string_view unicodeName,
                                          const TVEVFileOpenRequest& request) {
  TVEVAccessMode accessMode = request.Access;
  const TVEVShareMode shareMode = request.Share;
  CheckClosed("OpenFile");
  if (accessMode != amReadOnly && accessMode != amReadWrite)
    throw EVEVException(err::FileAccessModeUnknown, {static_cast<int>(accessMode)});
  if (shareMode != smExclusive && shareMode != smShared)
    throw EVEVException(err::FileShareModeUnknown, {static_cast<int>(shareMode)});
  const std::string path = OSFileName(ansiName, unicodeName);
  if (!request.SkipExistsCheck) {
    // Either name existing is enough. The open still uses the path from OSFileName, which prefers
    // the Unicode name.
    bool exists = (!unicodeName.empty() && LFileSystem.Exists(Utf16ToUtf8(unicodeName))) ||
                  (!ansiName.empty() && LFileSystem.Exists(AnsiToUtf8(ansiName)));
    if (!exists)
      throw EVEVException(err::DatabaseFileMissing, {JoinedNames(ansiName, unicodeName)});
  }
  std::unique_ptr<TVEVFileHandle> handle;
  TVEVOpenRequest osRequest{.Kind = TVEVOpenKind::OpenExisting,
                            .Write = accessMode == amReadWrite,
                            .Exclusive = shareMode == smExclusive};
  int error = LFileSystem.Open(path, osRequest, handle);
  // A file that only allows reading is opened read-only instead. A sharing violation is not
  // retried: read-only access would meet the same holder.
  if (error != 0 && error != EBUSY && accessMode == amReadWrite) {
    // Only write access is dropped; the sharing request stays as asked.
    osRequest.Write = false;
    if (LFileSystem.Open(path, osRequest, handle) == 0) {
      error = 0;
      accessMode = amReadOnly;
    }
  }
  if (error != 0)
    throw EVEVException(err::FileOpenFailed,
                        {JoinedNames(ansiName, unicodeName), error, FileErrorText(error)});
  // State is only changed after a successful open, so a failed open leaves the object closed with
  // its previous names.
  FFileName = ansiName;
  FFileNameUnicode = unicodeName;
  FAccessMode = accessMode;
  FShareMode = shareMode;
  FHandle = std::move(handle);
  FKnownLength.store(-1, std::memory_order_relaxed);
  FIsOpened = true;
  FPosition = 0;
  FWriteFailed = false;
  return accessMode;
}

void TVEVDatabaseFile::CloseFile() {
  CheckOpened("CloseFile");
  // The handle is moved out and the flag cleared before Close, so even a failed close leaves the
  // object closed and the handle destroyed; a second CloseFile then throws the not-open error.
  std::unique_ptr<TVEVFileHandle> handle = std::move(FHandle);
  FIsOpened = false;
  if (int error = handle->Close())
    throw EVEVException(err::FileCloseFailed, {ShownName(), error, FileErrorText(error)});
}

void TVEVDatabaseFile::DeleteFile() {
  // Uses the names from the last create or open, so it only works after CloseFile.
  CheckClosed("DeleteFile");
  auto remove = [&](const std::string& path, const std::string& shown) {
    if (int error = LFileSystem.Delete(path))
      throw EVEVException(err::FileDeleteFailed, {shown, error, FileErrorText(error)});
  };
  // The journal of a file being deleted has nothing left to undo.
  auto removeJournal = [&](const std::string& path) {
    const std::string journal = TVEVJournal::PathFor(path);
    // A missing journal is skipped; a failed journal delete throws with the journal path as its
    // name.
    if (LFileSystem.Exists(journal)) remove(journal, journal);
  };
  bool deleted = false;
  if (!FFileName.empty()) {
    remove(AnsiToUtf8(FFileName), AnsiToUtf8(FFileName));
    removeJournal(AnsiToUtf8(FFileName));
    deleted = true;
  }
  // On Linux both names usually denote the same file; it is gone after the first delete.
  if (!FFileNameUnicode.empty()) {
    std::string path = Utf16ToUtf8(FFileNameUnicode);
    // The Unicode name is deleted when no ansi delete happened, or when it still exists afterwards
    // as a separate file.
    if (!deleted || LFileSystem.Exists(path)) {
      remove(path, path);
      removeJournal(path);
    }
  }
}

// Works on ansi names only and does not check whether this object has a file open.
void TVEVDatabaseFile::RenameFile(std::string_view oldName, std::string_view newName) {
  auto rename = [&](const std::string& from, const std::string& to) {
    if (int error = LFileSystem.Rename(from, to))
      throw EVEVException(err::FileRenameFailed, {from, to, error, FileErrorText(error)});
  };
  const std::string from = AnsiToUtf8(oldName), to = AnsiToUtf8(newName);
  // A journal left beside the new name would be taken for this file's own: refuse first.
  if (LFileSystem.Exists(TVEVJournal::PathFor(to)))
    throw EVEVException(
        err::FileRenameFailed,
        {TVEVJournal::PathFor(from), TVEVJournal::PathFor(to), EEXIST, FileErrorText(EEXIST)});
  // The file is renamed before its journal, so if the journal rename then fails, the file sits
  // under the new name while its journal stays at the old path.
  rename(from, to);
  // A journal still hot must stay with its file.
  if (LFileSystem.Exists(TVEVJournal::PathFor(from)))
    rename(TVEVJournal::PathFor(from), TVEVJournal::PathFor(to));
}

void TVEVDatabaseFile::SetPosition(int64_t position) {
  CheckOpened("Seek");
  // Only negative positions are rejected; a position past the end is accepted. The size is fetched
  // just for the message, and its error is ignored.
  if (position < 0) {
    uint64_t size = 0;
    FHandle->GetSize(size);
    throw EVEVException(err::FilePositionInvalid, {position, ShownName(), FPosition, size});
  }
  FPosition = position;
}

int64_t TVEVDatabaseFile::GetPosition() {
  CheckOpened("GetPosition");
  return FPosition;
}

void TVEVDatabaseFile::SetSize(int64_t size) {
  // While staging, the new length is recorded in FStage, seeded from the disk size first, and
  // nothing on disk changes. Both paths move FPosition to the new size.
  if (!Staging()) return SetSizeThrough(size);
  CheckResizable(size);
  if (!FStage->LengthSet()) FStage->FollowPhysical(PhysicalSize());
  FStage->SetLength(size);
  FPosition = size;
}

void TVEVDatabaseFile::CheckResizable(int64_t size) {
  CheckOpened("SetSize");
  if (size < 0 || FWriteFailed) {
    // A negative size reports EINVAL; otherwise the latched errno from the earlier failure is
    // reported.
    const int error = size < 0 ? EINVAL : FWriteFailedErrno;
    throw EVEVException(err::FileTruncateFailed, {ShownName(), size, error, FileErrorText(error)});
  }
}

void TVEVDatabaseFile::LatchFailure(int error) {
  // Failures other than EBADF latch FWriteFailed, which then blocks writes, resizes and flushes.
  if (error == EBADF) return;  // a read-only file: nothing was written
  FWriteFailed = true;
  FWriteFailedErrno = error;
}

void TVEVDatabaseFile::SetSizeThrough(int64_t size) {
  CheckResizable(size);
  FUnflushed = true;
  // The known length is cleared before the resize, so a failure leaves it unknown rather than
  // stale.
  FKnownLength.store(-1, std::memory_order_relaxed);
  if (int error = FHandle->SetSize(static_cast<uint64_t>(size))) {
    LatchFailure(error);
    throw EVEVException(err::FileTruncateFailed, {ShownName(), size, error, FileErrorText(error)});
  }
  FKnownLength.store(size, std::memory_order_relaxed);
  FPosition = size;
}

int64_t TVEVDatabaseFile::GetSize() {
  CheckOpened("GetSize");
  if (Staging()) {
    // Another process may have grown the file since the unit began.
    if (!FStage->LengthSet()) FStage->FollowPhysical(PhysicalSize());
    return FStage->Length();
  }
  // When not staging, every call asks the disk, which also refreshes FKnownLength.
  return PhysicalSize();
}

TVEVFileHandle& TVEVDatabaseFile::Handle() {
  CheckOpened("Handle");
  // Throws when closed, so callers never get a reference through a null handle.
  return *FHandle;
}

int64_t TVEVDatabaseFile::PhysicalSize() {
  CheckOpened("GetSize");
  uint64_t size = 0;
  if (int error = FHandle->GetSize(size))
    throw EVEVException(err::FileGetSizeFailed, {ShownName(), error, FileErrorText(error)});
  // Caches the length for ReadBuffer's fast path.
  FKnownLength.store(static_cast<int64_t>(size), std::memory_order_relaxed);
  return static_cast<int64_t>(size);
}

// Fills the whole buffer from position or throws; partial reads are looped until count bytes
// arrive. On success FPosition ends at position + count.
void TVEVDatabaseFile::ReadBuffer(std::span<uint8_t> buffer, const TVEVErrorDef& failure,
                                  int64_t position) {
  CheckOpened("ReadBuffer");
  const int64_t count = static_cast<int64_t>(buffer.size());
  // A read inside the length last seen on disk needs no new look at it: the file does not shrink
  // under a reader that holds the locks of what it reads, and a read the file cannot serve fails
  // below all the same.
  const int64_t seen = Staging() ? (FStage->LengthSet() ? -1 : FStage->VisiblePhysical())
                                 : FKnownLength.load(std::memory_order_relaxed);
  // Decides whether the cached length covers the read. With seen 8192, position 4096 and count
  // 4096 it does; count 4097 forces GetSize. A seen of -1 never covers any read at a non-negative
  // position.
  const bool inside = position >= 0 && count <= seen - position;
  const int64_t size = inside ? seen : GetSize();
  // With a stored length of 8192, position 8192 and count 0 pass, while position 8193 throws.
  if (position < 0 || position > size || count > size - position)
    throw EVEVException(err::FileReadBeyondEOF, {position, count, size});
  FPosition = position;
  size_t at = 0;
  size_t fromDisk = buffer.size();
  if (Staging()) {
    // While staging, only the leading bytes that FStage says are on disk are read; the tail is
    // zeroed, and FStage then overlays its staged contents on the whole buffer.
    fromDisk = static_cast<size_t>(FStage->DiskBytesAt(position, count));
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(fromDisk), buffer.end(), uint8_t{0});
  }
  while (at < fromDisk) {
    size_t done = 0;
    int error = FHandle->Read(static_cast<uint64_t>(position) + at, buffer.subspan(at), done);
    if (error == 0 && done == 0 && inside) {
      // Shorter than last seen: the read is beyond the end after all.
      const int64_t now = GetSize();
      // The read is still in range on the fresh size, so it falls through and is reported as an
      // EIO error below.
      if (count > now - position)
        throw EVEVException(err::FileReadBeyondEOF, {position, count, now});
    }
    // The file was cut short behind our back: report it as an I/O error, not a silent zero.
    if (error == 0 && done == 0) error = EIO;
    if (error != 0)
      throw EVEVException(
          failure, {ShownName(), position, count, position + static_cast<int64_t>(at), size, error,
                    FileErrorText(error)});
    at += done;
  }
  if (Staging()) FStage->Overlay(position, buffer);
  FPosition = position + count;
}

void TVEVDatabaseFile::CheckWritable(const TVEVErrorDef& failure, int64_t position, int64_t count) {
  // Passes only when no failure is latched and the position is non-negative; otherwise the size is
  // fetched just for the message.
  if (!FWriteFailed && position >= 0) return;
  uint64_t size = 0;
  FHandle->GetSize(size);
  const int error = FWriteFailed ? FWriteFailedErrno : EINVAL;
  const std::string text = FWriteFailed ? "an earlier write to this file failed (" +
                                              FileErrorText(error) + "); reopen the database"
                                        : FileErrorText(error);
  throw EVEVException(failure, {ShownName(), position, count, FPosition, size, error, text});
}

void TVEVDatabaseFile::WriteBuffer(std::span<const uint8_t> buffer, const TVEVErrorDef& failure,
                                   int64_t position, std::span<const uint8_t> before) {
  CheckOpened("WriteBuffer");
  if (!Staging()) return WriteThrough(buffer, failure, position);
  CheckWritable(failure, position, static_cast<int64_t>(buffer.size()));
  // The before bytes are passed only to FStage; the write-through path ignores them.
  FStage->Write(position, buffer, before);
  FPosition = position + static_cast<int64_t>(buffer.size());
}

void TVEVDatabaseFile::WriteThrough(std::span<const uint8_t> buffer, const TVEVErrorDef& failure,
                                    int64_t position) {
  CheckOpened("WriteBuffer");
  const int64_t count = static_cast<int64_t>(buffer.size());
  CheckWritable(failure, position, count);
  FPosition = position;
  // Set before writing, so a failed partial write still leaves a flush pending.
  FUnflushed = true;
  size_t at = 0;
  while (at < buffer.size()) {
    size_t done = 0;
    int error = FHandle->Write(static_cast<uint64_t>(position) + at, buffer.subspan(at), done);
    // A zero-byte write with no error would loop forever, so it becomes EIO.
    if (error == 0 && done == 0) error = EIO;
    if (error != 0) {
      LatchFailure(error);
      uint64_t size = 0;
      FHandle->GetSize(size);
      throw EVEVException(
          failure, {ShownName(), position, count, position + static_cast<int64_t>(at), size, error,
                    FileErrorText(error)});
    }
    at += done;
  }
  FPosition = position + count;
}

void TVEVDatabaseFile::FlushFileBuffers() {
  CheckOpened("FlushFileBuffers");
  // Nothing written since the last flush through this file: nothing to wait for.
  if (!FUnflushed && !FWriteFailed) return;
  // A latched failure is reported again without calling Flush, so a failed write can't be hidden
  // by a later successful flush.
  int error = FWriteFailed ? FWriteFailedErrno : FHandle->Flush();
  if (error == 0) FUnflushed = false;
  if (error != 0) {
    FWriteFailed = true;
    FWriteFailedErrno = error;
    throw EVEVException(err::FileFlushFailed, {ShownName(), error, FileErrorText(error)});
  }
}

bool TVEVDatabaseFile::LockByte(int64_t count, TVEVLockMode mode, int64_t offset) {
  CheckOpened("LockByte");
  // Non-positive counts and negative offsets return false without touching the handle; an OS error
  // and a refused lock both return false as well.
  if (count <= 0 || offset < 0) return false;
  bool acquired = false;
  return FHandle->Lock(static_cast<uint64_t>(offset), static_cast<uint64_t>(count),
                       mode == TVEVLockMode::Exclusive, acquired) == 0 &&
         acquired;
}

bool TVEVDatabaseFile::UnlockByte(int64_t count, TVEVLockMode mode, int64_t offset) {
  CheckOpened("UnlockByte");
  // Returns false both for an error and for a lock the handle reports as not released.
  if (count <= 0 || offset < 0) return false;
  bool released = false;
  return FHandle->Unlock(static_cast<uint64_t>(offset), static_cast<uint64_t>(count),
                         mode == TVEVLockMode::Exclusive, released) == 0 &&
         released;
}

bool TVEVDatabaseFile::IsByteLocked(int64_t offset) {
  CheckOpened("IsByteLocked");
  return IsRegionLocked(1, offset);
}

bool TVEVDatabaseFile::IsRegionLocked(int64_t count, int64_t offset) {
  CheckOpened("IsRegionLocked");
  // Probes by trying an exclusive lock and releasing it at once; any failure, including an OS
  // error, counts as locked.
  if (!LockByte(count, TVEVLockMode::Exclusive, offset)) return true;
  UnlockByte(count, TVEVLockMode::Exclusive, offset);
  return false;
}

bool TVEVDatabaseFile::IsDBHeaderValid(int64_t offset) {
  const int64_t size = GetSize();
  // Needs more than kSize bytes after offset; then both the signature prefix and the header
  // version must match.
  if (offset < 0 || offset >= size || size - offset <= static_cast<int64_t>(TVEVDBHeader::kSize))
    return false;
  std::array<uint8_t, TVEVDBHeader::kSize> bytes;
  ReadBuffer(bytes, err::DatabaseHeaderProbeReadFailed, offset);
  const TVEVSignature& signature = DatabaseSignature();
  if (!std::equal(signature.begin(), signature.end(), bytes.begin())) return false;
  return IsAcceptedVersion(TVEVDBHeader::Load(bytes).Version);
}

int64_t TVEVDatabaseFile::GetOffsetToSignature(const TVEVSignature& signature,
                                               int64_t startOffset) {
  const bool databaseSignature = signature == DatabaseSignature();
  // A valid header at startOffset is found at distance 0.
  if (databaseSignature && IsDBHeaderValid(startOffset)) return 0;
  const int64_t size = GetSize();
  if (startOffset < 0 || startOffset >= size) return -1;

  // The buffer holds the last three bytes of the previous chunk, then the next chunk, so a
  // signature that straddles two reads is seen whole. bufferStart is the file offset of buffer[0].
  std::array<uint8_t, kScanBufferSize> buffer;
  size_t kept = 0;
  int64_t bufferStart = startOffset;
  int64_t next = startOffset;
  while (next < size) {
    // For size 10000, startOffset 0 and a 4-byte signature, the first pass reads 4096 bytes. The
    // second reads 4093 after the 3 kept bytes, with bufferStart 4093.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(size - next, int64_t{kScanBufferSize} - int64_t(kept)));
    ReadBuffer(std::span(buffer).subspan(kept, want), err::FileScanReadFailed, next);
    const size_t filled = kept + want;
    // For the database signature, a match whose header is not valid is skipped and the scan goes
    // on; any other signature returns its first match.
    for (size_t i = 0; i + signature.size() <= filled; ++i) {
      if (buffer[i] != signature[0] ||
          !std::equal(signature.begin() + 1, signature.end(), buffer.begin() + i + 1))
        continue;
      const int64_t found = bufferStart + static_cast<int64_t>(i);
      if (!databaseSignature || IsDBHeaderValid(found)) return found - startOffset;
    }
    next += static_cast<int64_t>(want);
    // At most signature size minus one bytes are kept, fewer if less was filled, so a match is
    // never reported twice.
    kept = std::min(filled, signature.size() - 1);
    std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
    bufferStart = next - static_cast<int64_t>(kept);
  }
  // -1 means no match between startOffset and the end.
  return -1;
}

}  // namespace vev
