// The operating-system side of a database file: one seam through which every open, positioned
// read and write, length change, flush, byte-range lock, delete and rename passes.
//
// Design. TVEVFileSystem opens files and hands out TVEVFileHandle objects; the engine's file
// object (storage/database_file.h) turns their errno results into engine errors. Nothing here
// throws: every operation returns 0 or the errno of the failure, so that a fault-injecting file
// system (TVEVFaultFileSystem below) can stand in for the real one in tests.
//
// POSIX realisation (TVEVPosixFileSystem):
//   * positioned I/O with pread/pwrite; a call may transfer fewer bytes than asked and the
//     caller loops;
//   * length changes with ftruncate (grown bytes read as zero), flush with fdatasync;
//   * byte-range locks are open-file-description locks (F_OFD_SETLK, never waiting). They belong
//     to one open file, like the locks of a Windows handle. They do not nest in the kernel, so
//     each handle counts its own locks per range and mode: a range locked twice through one
//     handle stays locked until it is unlocked twice, and a shared range upgraded by an
//     exclusive lock turns shared again when that exclusive lock is unlocked;
//   * share modes are emulated by a lock on the sentinel byte kShareSentinelOffset, far beyond
//     any real data: a shared opener holds it shared, an exclusive opener and a creator hold it
//     exclusively, and a conflict fails the open with EBUSY (the sharing violation). A creator
//     takes the sentinel before it truncates, so a file in use is never truncated.
//
// Read-only access still opens the descriptor for writing when the file permits it, because a
// write lock (which the reserved lock bytes need) requires a writable descriptor; the handle
// itself refuses writes (EBADF). On a file that cannot be opened for writing at all, an
// exclusive lock request falls back to a shared lock: every opener of such a file is a reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vev {

inline constexpr uint64_t kShareSentinelOffset = uint64_t{1} << 62;

// The text of an errno value (strerror_r).
std::string FileErrorText(int error);

class TVEVFileHandle {
 public:
  virtual ~TVEVFileHandle() = default;

  // Reads up to out.size() bytes at `position`; `done` receives the count read (0 at the end of
  // the file). Returns 0 or an errno.
  virtual int Read(uint64_t position, std::span<uint8_t> out, size_t& done) = 0;
  // Writes up to data.size() bytes at `position`; `done` receives the count written.
  virtual int Write(uint64_t position, std::span<const uint8_t> data, size_t& done) = 0;
  virtual int GetSize(uint64_t& size) = 0;
  // Shrinks or grows the file; grown bytes are zero.
  virtual int SetSize(uint64_t size) = 0;
  virtual int Flush() = 0;
  // Tries once, without waiting, to lock `count` bytes at `offset`. `acquired` tells whether the
  // lock is held; a conflict with another open file is not an error.
  virtual int Lock(uint64_t offset, uint64_t count, bool exclusive, bool& acquired) = 0;
  // Releases one Lock of exactly that range in that mode. `released` is false when no such lock
  // was held. When the last exclusive lock of a range goes while shared ones remain, the bytes
  // fall back to a shared lock.
  virtual int Unlock(uint64_t offset, uint64_t count, bool exclusive, bool& released) = 0;
  // Closes the file (releasing every lock). The handle is unusable afterwards.
  virtual int Close() = 0;
  // A number that tells this file apart from every other file of the machine while it exists
  // (device and inode); 0 when the file system has none.
  virtual int FileId(uint64_t& id) {
    id = 0;
    return 0;
  }
};

enum class TVEVOpenKind {
  OpenExisting,  // fail with ENOENT when the file does not exist
  CreateAlways,  // create, or truncate an existing file to 0 bytes
};

struct TVEVOpenRequest {
  TVEVOpenKind Kind = TVEVOpenKind::OpenExisting;
  bool Write = false;      // read-write access, else read-only
  bool Exclusive = false;  // no other open file may hold the file (share mode "none")
};

class TVEVFileSystem {
 public:
  virtual ~TVEVFileSystem() = default;

  // Opens `path` (UTF-8). Returns 0 and sets `handle`, or an errno (EBUSY: sharing violation).
  virtual int Open(const std::string& path, const TVEVOpenRequest& request,
                   std::unique_ptr<TVEVFileHandle>& handle) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual int Delete(const std::string& path) = 0;
  // Renames without replacing an existing target (EEXIST).
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // The length of the file at `path` without opening it; ENOENT when there is none.
  virtual int FileSize(const std::string& path, uint64_t& size) = 0;
  // Makes the creation, deletion and renaming of files in the folder of `path` durable.
  virtual int SyncFolder(const std::string& path) = 0;

  // The process's real file system.
  static TVEVFileSystem& Default();
};

class TVEVPosixFileSystem : public TVEVFileSystem {
 public:
  int Open(const std::string& path, const TVEVOpenRequest& request,
           std::unique_ptr<TVEVFileHandle>& handle) override;
  bool Exists(const std::string& path) override;
  int Delete(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int FileSize(const std::string& path, uint64_t& size) override;
  int SyncFolder(const std::string& path) override;
};

// A file system for tests: forwards to another one and can
//   * fail the Nth read, write or flush counted from the moment it is armed (EIO);
//   * return short reads and short writes (at most half of the request, at least one byte);
//   * simulate a crash: every file opened through it returns to its content at its last
//     successful flush (or at its first opening; a file created here and never flushed
//     disappears). With a seed, each write and length change made since that flush survives
//     or is lost at random, and the survivors land in a random order, as a disk that reorders
//     its cache would leave them. Close every handle before SimulateCrash.
// Counters and arming are thread-safe; SimulateCrash must not run beside other calls.
class TVEVFaultFileSystem : public TVEVFileSystem {
 public:
  explicit TVEVFaultFileSystem(TVEVFileSystem& base = TVEVFileSystem::Default()) : LBase(base) {}

  // n = 1 fails the next call of that kind; 0 disarms.
  void FailNthRead(uint64_t n) { Arm(FReadFailAt, FReads, n); }
  void FailNthWrite(uint64_t n) { Arm(FWriteFailAt, FWrites, n); }
  void FailNthFlush(uint64_t n) { Arm(FFlushFailAt, FFlushes, n); }
  void SetShortTransfers(bool on) { FShortTransfers = on; }
  // Kills the process with SIGKILL instead of making its Nth write or length change (counted
  // like FailNthWrite): a process killed at that very point.
  void KillAtNthWrite(uint64_t n) { Arm(FKillAt, FWrites, n); }
  // After the Nth flush has succeeded the device is gone: every later write, length change and
  // flush fails (EIO) without effect, as after a power loss at that moment.
  void FreezeAfterNthFlush(uint64_t n) {
    FFrozen = false;
    Arm(FFreezeAt, FFlushes, n);
  }

  uint64_t ReadCount() const { return FReads; }
  uint64_t WriteCount() const { return FWrites; }
  uint64_t FlushCount() const { return FFlushes; }
  uint64_t FailuresInjected() const { return FFailures; }

  // Seed 0 loses every unflushed change; another seed keeps a random part of them.
  void SimulateCrash(uint64_t seed = 0);

  int Open(const std::string& path, const TVEVOpenRequest& request,
           std::unique_ptr<TVEVFileHandle>& handle) override;
  bool Exists(const std::string& path) override { return LBase.Exists(path); }
  int Delete(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int FileSize(const std::string& path, uint64_t& size) override {
    return LBase.FileSize(path, size);
  }
  int SyncFolder(const std::string& path) override { return LBase.SyncFolder(path); }

 private:
  class THandle;
  friend class THandle;

  static void Arm(std::atomic<uint64_t>& failAt, std::atomic<uint64_t>& counter, uint64_t n) {
    failAt = n == 0 ? 0 : counter + n;
  }
  // Counts one call; true when this one must fail.
  bool Hit(std::atomic<uint64_t>& failAt, std::atomic<uint64_t>& counter);
  // Records the durable content of `path` (nullopt: the file does not exist).
  void Snapshot(const std::string& path, bool overwrite);
  // A write (Bytes) or a length change (Length) not yet made durable by a flush.
  struct TPending {
    uint64_t Position = 0;
    std::vector<uint8_t> Bytes;
    std::optional<uint64_t> Length;
  };
  void AddPending(const std::string& path, TPending change);
  void KillIfArmed();

  TVEVFileSystem& LBase;
  std::atomic<uint64_t> FReads{0}, FWrites{0}, FFlushes{0}, FFailures{0};
  std::atomic<uint64_t> FReadFailAt{0}, FWriteFailAt{0}, FFlushFailAt{0};
  std::atomic<bool> FShortTransfers{false};
  std::atomic<uint64_t> FKillAt{0}, FFreezeAt{0};
  std::atomic<bool> FFrozen{false};
  // Guards FDurable. Innermost; no other lock is taken under it.
  std::mutex FDurableSync;
  std::map<std::string, std::optional<std::vector<uint8_t>>> FDurable;
  // Guarded by FDurableSync: per file, the changes since its last flush, in order.
  std::map<std::string, std::vector<TPending>> FPending;
};

}  // namespace vev
