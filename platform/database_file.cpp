#include "platform/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vev {

std::string FileErrorText(int error) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}

namespace {

// One open file description. The lock table counts nested locks per exact range; the kernel
// holds one lock per byte, so unlocking releases only bytes no other counted range still covers.
class TPosixHandle : public TVEVFileHandle {
 public:
  TPosixHandle(int fd, bool writeAllowed, bool fdWritable)
      : FFd(fd), FWriteAllowed(writeAllowed), FFdWritable(fdWritable) {}
  ~TPosixHandle() override {
    if (FFd >= 0) ::close(FFd);
  }

  int Read(uint64_t position, std::span<uint8_t> out, size_t& done) override {
    done = 0;
    if (position > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    for (;;) {
      ssize_t n = ::pread(FFd, out.data(), out.size(), static_cast<off_t>(position));
      if (n >= 0) {
        done = static_cast<size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int Write(uint64_t position, std::span<const uint8_t> data, size_t& done) override {
    done = 0;
    if (!FWriteAllowed) return EBADF;
    if (position > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    for (;;) {
      ssize_t n = ::pwrite(FFd, data.data(), data.size(), static_cast<off_t>(position));
      if (n >= 0) {
        done = static_cast<size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int GetSize(uint64_t& size) override {
    struct stat st {};
    if (::fstat(FFd, &st) != 0) return errno;
    size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  int SetSize(uint64_t size) override {
    if (!FWriteAllowed) return EBADF;
    if (size > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
    while (::ftruncate(FFd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int Flush() override {
    if (!FWriteAllowed) return 0;
    return ::fdatasync(FFd) == 0 ? 0 : errno;
  }

  int Lock(uint64_t offset, uint64_t count, bool exclusive, bool& acquired) override {
    acquired = false;
    if (count == 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
        count > static_cast<uint64_t>(INT64_MAX) - offset)
      return EINVAL;
    std::lock_guard guard(FLockSync);
    auto it = FLocks.find({offset, count});
    if (it != FLocks.end() && (it->second.Exclusive || !exclusive)) {
      ++it->second.Count;
      acquired = true;
      return 0;
    }
    int error = SetLock(offset, count, exclusive ? F_WRLCK : F_RDLCK, acquired);
    if (error != 0 || !acquired) return error;
    if (it != FLocks.end()) {
      it->second.Exclusive = true;  // upgraded in place
      ++it->second.Count;
    } else {
      FLocks[{offset, count}] = {1, exclusive};
    }
    // The new lock replaced the kernel's mode of overlapping bytes we already held; restore the
    // modes of the other ranges (a downgrade or a re-lock of our own bytes cannot conflict).
    RestoreOverlapping(offset, count);
    return 0;
  }

  int Unlock(uint64_t offset, uint64_t count, bool& released) override {
    released = false;
    std::lock_guard guard(FLockSync);
    auto it = FLocks.find({offset, count});
    if (it == FLocks.end()) return 0;
    released = true;
    if (--it->second.Count > 0) return 0;
    FLocks.erase(it);
    // Release only the parts of the range that no other counted range covers.
    uint64_t from = offset;
    const uint64_t end = offset + count;
    for (const auto& [range, state] : FLocks) {
      const uint64_t rs = range.first, re = range.first + range.second;
      if (re <= from || rs >= end) continue;
      if (rs > from) {
        if (int error = ReleaseRange(from, rs - from)) return error;
      }
      from = std::max(from, re);
      if (from >= end) break;
    }
    if (from < end) {
      if (int error = ReleaseRange(from, end - from)) return error;
    }
    RestoreOverlapping(offset, count);
    return 0;
  }

  int Close() override {
    if (FFd < 0) return EBADF;
    int fd = FFd;
    FFd = -1;
    FLocks.clear();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  struct TLockState {
    int Count = 0;
    bool Exclusive = false;
  };

  int SetLock(uint64_t offset, uint64_t count, short type, bool& acquired) {
    // A write lock needs a writable descriptor; a file nobody may write has only readers.
    if (type == F_WRLCK && !FFdWritable) type = F_RDLCK;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(count);
    fl.l_pid = 0;
    for (;;) {
      if (::fcntl(FFd, F_OFD_SETLK, &fl) == 0) {
        acquired = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return 0;
      return errno;
    }
  }

  int ReleaseRange(uint64_t offset, uint64_t count) {
    bool unused = false;
    return SetLock(offset, count, F_UNLCK, unused);
  }

  void RestoreOverlapping(uint64_t offset, uint64_t count) {
    for (const auto& [range, state] : FLocks) {
      if (range.first + range.second <= offset || range.first >= offset + count) continue;
      if (range == std::pair{offset, count}) continue;
      bool unused = false;
      SetLock(range.first, range.second, state.Exclusive ? F_WRLCK : F_RDLCK, unused);
    }
  }

  int FFd;
  const bool FWriteAllowed;  // the caller asked for read-write access
  const bool FFdWritable;    // the descriptor is open for writing (locks only, if not allowed)
  // Guards FLocks. Innermost lock; nothing else is taken under it.
  std::mutex FLockSync;
  std::map<std::pair<uint64_t, uint64_t>, TLockState> FLocks;
};

}  // namespace

TVEVFileSystem& TVEVFileSystem::Default() {
  static TVEVPosixFileSystem fileSystem;
  return fileSystem;
}

int TVEVPosixFileSystem::Open(const std::string& path, const TVEVOpenRequest& request,
                              std::unique_ptr<TVEVFileHandle>& handle) {
  handle.reset();
  const bool create = request.Kind == TVEVOpenKind::CreateAlways;
  // Creation never truncates at open(): the sentinel lock must be held first.
  int flags = O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags | O_RDWR, 0666);
  bool fdWritable = fd >= 0;
  if (fd < 0 && !request.Write && !create && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), flags | O_RDONLY);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return error;
  }
  auto posix = std::make_unique<TPosixHandle>(fd, request.Write || create, fdWritable);
  bool acquired = false;
  int error = posix->Lock(kShareSentinelOffset, 1, request.Exclusive || create, acquired);
  if (error == 0 && !acquired) error = EBUSY;
  if (error == 0 && create) error = posix->SetSize(0);
  if (error != 0) {
    posix->Close();
    return error;
  }
  handle = std::move(posix);
  return 0;
}

bool TVEVPosixFileSystem::Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int TVEVPosixFileSystem::Delete(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int TVEVPosixFileSystem::Rename(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing target without a race, where the file system allows it.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------------------------

class TVEVFaultFileSystem::THandle : public TVEVFileHandle {
 public:
  THandle(TVEVFaultFileSystem& owner, std::string path, std::unique_ptr<TVEVFileHandle> inner)
      : LOwner(owner), FPath(std::move(path)), FInner(std::move(inner)) {}

  int Read(uint64_t position, std::span<uint8_t> out, size_t& done) override {
    done = 0;
    if (LOwner.Hit(LOwner.FReadFailAt, LOwner.FReads)) return EIO;
    if (LOwner.FShortTransfers && out.size() > 1) out = out.first(out.size() / 2);
    return FInner->Read(position, out, done);
  }
  int Write(uint64_t position, std::span<const uint8_t> data, size_t& done) override {
    done = 0;
    if (LOwner.Hit(LOwner.FWriteFailAt, LOwner.FWrites)) return EIO;
    if (LOwner.FShortTransfers && data.size() > 1) data = data.first(data.size() / 2);
    return FInner->Write(position, data, done);
  }
  int GetSize(uint64_t& size) override { return FInner->GetSize(size); }
  int SetSize(uint64_t size) override {
    // A length change is a write of its own: it can fail and is lost in a crash until flushed.
    if (LOwner.Hit(LOwner.FWriteFailAt, LOwner.FWrites)) return EIO;
    return FInner->SetSize(size);
  }
  int Flush() override {
    if (LOwner.Hit(LOwner.FFlushFailAt, LOwner.FFlushes)) return EIO;
    int error = FInner->Flush();
    if (error == 0) {
      std::vector<uint8_t> content;
      if (ReadAll(*FInner, content) == 0) {
        std::lock_guard guard(LOwner.FDurableSync);
        LOwner.FDurable[FPath] = std::move(content);
      }
    }
    return error;
  }
  int Lock(uint64_t offset, uint64_t count, bool exclusive, bool& acquired) override {
    return FInner->Lock(offset, count, exclusive, acquired);
  }
  int Unlock(uint64_t offset, uint64_t count, bool& released) override {
    return FInner->Unlock(offset, count, released);
  }
  int Close() override { return FInner->Close(); }

  static int ReadAll(TVEVFileHandle& handle, std::vector<uint8_t>& content) {
    uint64_t size = 0;
    if (int error = handle.GetSize(size)) return error;
    content.assign(size, 0);
    size_t at = 0;
    while (at < content.size()) {
      size_t done = 0;
      if (int error = handle.Read(at, std::span(content).subspan(at), done)) return error;
      if (done == 0) break;
      at += done;
    }
    content.resize(at);
    return 0;
  }

 private:
  TVEVFaultFileSystem& LOwner;
  std::string FPath;
  std::unique_ptr<TVEVFileHandle> FInner;
};

bool TVEVFaultFileSystem::Hit(std::atomic<uint64_t>& failAt, std::atomic<uint64_t>& counter) {
  uint64_t n = ++counter;
  if (failAt != 0 && n == failAt) {
    ++FFailures;
    return true;
  }
  return false;
}

void TVEVFaultFileSystem::Snapshot(const std::string& path, bool overwrite) {
  {
    std::lock_guard guard(FDurableSync);
    if (!overwrite && FDurable.contains(path)) return;
  }
  std::optional<std::vector<uint8_t>> durable;
  std::unique_ptr<TVEVFileHandle> handle;
  if (LBase.Exists(path) && LBase.Open(path, {}, handle) == 0) {
    std::vector<uint8_t> content;
    THandle::ReadAll(*handle, content);
    handle->Close();
    durable = std::move(content);
  }
  std::lock_guard guard(FDurableSync);
  if (overwrite || !FDurable.contains(path)) FDurable[path] = std::move(durable);
}

int TVEVFaultFileSystem::Open(const std::string& path, const TVEVOpenRequest& request,
                              std::unique_ptr<TVEVFileHandle>& handle) {
  handle.reset();
  Snapshot(path, false);
  std::unique_ptr<TVEVFileHandle> inner;
  if (int error = LBase.Open(path, request, inner)) return error;
  handle = std::make_unique<THandle>(*this, path, std::move(inner));
  return 0;
}

int TVEVFaultFileSystem::Delete(const std::string& path) {
  int error = LBase.Delete(path);
  if (error == 0) {
    std::lock_guard guard(FDurableSync);
    FDurable[path] = std::nullopt;
  }
  return error;
}

int TVEVFaultFileSystem::Rename(const std::string& from, const std::string& to) {
  int error = LBase.Rename(from, to);
  if (error == 0) {
    std::lock_guard guard(FDurableSync);
    auto it = FDurable.find(from);
    FDurable[to] = it != FDurable.end() ? it->second : std::nullopt;
    FDurable[from] = std::nullopt;
  }
  return error;
}

void TVEVFaultFileSystem::SimulateCrash() {
  std::map<std::string, std::optional<std::vector<uint8_t>>> durable;
  {
    std::lock_guard guard(FDurableSync);
    durable = FDurable;
  }
  for (const auto& [path, content] : durable) {
    if (!content) {
      LBase.Delete(path);
      continue;
    }
    std::unique_ptr<TVEVFileHandle> handle;
    if (LBase.Open(path, {.Kind = TVEVOpenKind::CreateAlways, .Write = true, .Exclusive = true},
                   handle) != 0)
      continue;
    size_t at = 0;
    while (at < content->size()) {
      size_t done = 0;
      if (handle->Write(at, std::span(*content).subspan(at), done) != 0 || done == 0) break;
      at += done;
    }
    handle->Flush();
    handle->Close();
  }
}

}  // namespace vev
