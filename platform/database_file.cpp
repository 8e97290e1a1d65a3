#include "platform/database_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace vev {

std::string FileErrorText(int error) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error");
}

namespace {

// One open file description. The lock table counts nested locks per exact range and mode; the
// kernel holds one lock per byte, in the strongest mode any counted range gives it, so unlocking
// releases or downgrades only bytes no other counted range still holds in that mode.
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

  int FileId(uint64_t& id) override {
    struct stat st {};
    if (::fstat(FFd, &st) != 0) return errno;
    id = (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
    return 0;
  }

  int Lock(uint64_t offset, uint64_t count, bool exclusive, bool& acquired) override {
    acquired = false;
    if (count == 0 || offset > static_cast<uint64_t>(INT64_MAX) ||
        count > static_cast<uint64_t>(INT64_MAX) - offset)
      return EINVAL;
    std::lock_guard guard(FLockSync);
    auto it = FLocks.find({offset, count});
    if (it != FLocks.end() && (it->second.Exclusive > 0 || !exclusive)) {
      // Held at least as strongly already: only counted.
      ++(exclusive ? it->second.Exclusive : it->second.Shared);
      acquired = true;
      return 0;
    }
    if (exclusive) {
      // One request over the whole range: it is granted whole or not at all, and a write lock
      // is what every byte of an exclusive range needs whatever else covers it.
      int error = SetLock(offset, count, F_WRLCK, acquired);
      if (error != 0 || !acquired) return error;
    } else {
      // Only bytes no counted range holds yet are asked for: re-locking a byte we hold for
      // writing as a read lock would downgrade it for its other holder.
      std::vector<std::pair<uint64_t, uint64_t>> taken;
      bool all = true;
      int error = 0;
      ForEachSegment(offset, count, [&](uint64_t from, uint64_t length) {
        if (!all || ModeAt(from) != F_UNLCK) return;
        bool got = false;
        error = SetLock(from, length, F_RDLCK, got);
        if (error != 0 || !got) {
          all = false;
          return;
        }
        taken.emplace_back(from, length);
      });
      if (!all) {
        for (const auto& [from, length] : taken) ReleaseRange(from, length);
        return error;
      }
      acquired = true;
    }
    TLockState& state = FLocks[{offset, count}];
    ++(exclusive ? state.Exclusive : state.Shared);
    return 0;
  }

  int Unlock(uint64_t offset, uint64_t count, bool exclusive, bool& released) override {
    released = false;
    std::lock_guard guard(FLockSync);
    auto it = FLocks.find({offset, count});
    if (it == FLocks.end()) return 0;
    int& held = exclusive ? it->second.Exclusive : it->second.Shared;
    if (held == 0) return 0;
    released = true;
    --held;
    if (it->second.Exclusive == 0 && it->second.Shared == 0) {
      FLocks.erase(it);
    } else if (exclusive && it->second.Exclusive > 0) {
      return 0;  // still held for writing
    } else if (!exclusive) {
      return 0;  // a read lock less: the bytes keep their mode
    }
    // The range was released or lost its last write lock: each byte falls back to the strongest
    // mode a counted range still holds it in. A downgrade or a release never conflicts.
    int result = 0;
    ForEachSegment(offset, count, [&](uint64_t from, uint64_t length) {
      const short mode = ModeAt(from);
      if (mode == F_WRLCK) return;  // another range still holds it for writing
      bool unused = false;
      if (int error = SetLock(from, length, mode, unused); error != 0 && result == 0)
        result = error;
    });
    return result;
  }

  int Close() override {
    if (FFd < 0) return EBADF;
    int fd = FFd;
    FFd = -1;
    FLocks.clear();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  // How often the range is held in each mode; the kernel holds the strongest.
  struct TLockState {
    int Shared = 0;
    int Exclusive = 0;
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

  // The mode the counted ranges give byte `at`: F_WRLCK when one holds it for writing,
  // F_RDLCK when one holds it at all, else F_UNLCK.
  short ModeAt(uint64_t at) const {
    short mode = F_UNLCK;
    for (const auto& [range, state] : FLocks) {
      if (range.first > at) break;
      if (at - range.first >= range.second) continue;
      if (state.Exclusive > 0) return F_WRLCK;
      mode = F_RDLCK;
    }
    return mode;
  }

  // Calls visit(from, length) for the pieces of [offset, offset + count) cut at every edge of a
  // counted range, so that each piece has one mode throughout.
  template <typename F>
  void ForEachSegment(uint64_t offset, uint64_t count, F&& visit) const {
    const uint64_t end = offset + count;
    std::vector<uint64_t> cuts{offset, end};
    for (const auto& [range, state] : FLocks) {
      for (uint64_t edge : {range.first, range.first + range.second})
        if (edge > offset && edge < end) cuts.push_back(edge);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) visit(cuts[i], cuts[i + 1] - cuts[i]);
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

int TVEVPosixFileSystem::FileSize(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int TVEVPosixFileSystem::SyncFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  // Some file systems cannot flush a folder; what they keep is then out of our hands.
  if (error == EINVAL || error == EROFS) error = 0;
  ::close(fd);
  return error;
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
    if (LOwner.FFrozen) return EIO;
    if (LOwner.Hit(LOwner.FWriteFailAt, LOwner.FWrites)) return EIO;
    LOwner.KillIfArmed();
    if (LOwner.FShortTransfers && data.size() > 1) data = data.first(data.size() / 2);
    int error = FInner->Write(position, data, done);
    if (error == 0 && done > 0)
      LOwner.AddPending(FPath, {.Position = position,
                                .Bytes = std::vector<uint8_t>(data.begin(), data.begin() + done),
                                .Length = std::nullopt});
    return error;
  }
  int GetSize(uint64_t& size) override { return FInner->GetSize(size); }
  int SetSize(uint64_t size) override {
    // A length change is a write of its own: it can fail and is lost in a crash until flushed.
    if (LOwner.FFrozen) return EIO;
    if (LOwner.Hit(LOwner.FWriteFailAt, LOwner.FWrites)) return EIO;
    LOwner.KillIfArmed();
    int error = FInner->SetSize(size);
    if (error == 0) LOwner.AddPending(FPath, {.Position = 0, .Bytes = {}, .Length = size});
    return error;
  }
  int FileId(uint64_t& id) override { return FInner->FileId(id); }
  int Flush() override {
    if (LOwner.FFrozen) return EIO;
    if (LOwner.Hit(LOwner.FFlushFailAt, LOwner.FFlushes)) return EIO;
    int error = FInner->Flush();
    if (error == 0 && LOwner.FFreezeAt != 0 && LOwner.FFlushes >= LOwner.FFreezeAt)
      LOwner.FFrozen = true;
    if (error == 0) {
      std::vector<uint8_t> content;
      if (ReadAll(*FInner, content) == 0) {
        std::lock_guard guard(LOwner.FDurableSync);
        LOwner.FDurable[FPath] = std::move(content);
        LOwner.FPending.erase(FPath);
      }
    }
    return error;
  }
  int Lock(uint64_t offset, uint64_t count, bool exclusive, bool& acquired) override {
    return FInner->Lock(offset, count, exclusive, acquired);
  }
  int Unlock(uint64_t offset, uint64_t count, bool exclusive, bool& released) override {
    return FInner->Unlock(offset, count, exclusive, released);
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

void TVEVFaultFileSystem::KillIfArmed() {
  if (FKillAt != 0 && FWrites >= FKillAt) ::kill(::getpid(), SIGKILL);
}

void TVEVFaultFileSystem::AddPending(const std::string& path, TPending change) {
  std::lock_guard guard(FDurableSync);
  FPending[path].push_back(std::move(change));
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
  if (FFrozen) return EIO;
  int error = LBase.Delete(path);
  if (error == 0) {
    std::lock_guard guard(FDurableSync);
    FDurable[path] = std::nullopt;
    FPending.erase(path);
  }
  return error;
}

int TVEVFaultFileSystem::Rename(const std::string& from, const std::string& to) {
  if (FFrozen) return EIO;
  int error = LBase.Rename(from, to);
  if (error == 0) {
    std::lock_guard guard(FDurableSync);
    auto it = FDurable.find(from);
    FDurable[to] = it != FDurable.end() ? it->second : std::nullopt;
    FDurable[from] = std::nullopt;
    auto pending = FPending.find(from);
    if (pending != FPending.end()) {
      FPending[to] = std::move(pending->second);
      FPending.erase(from);
    }
  }
  return error;
}

void TVEVFaultFileSystem::SimulateCrash(uint64_t seed) {
  std::map<std::string, std::optional<std::vector<uint8_t>>> durable;
  std::map<std::string, std::vector<TPending>> pending;
  {
    std::lock_guard guard(FDurableSync);
    durable = FDurable;
    pending.swap(FPending);
  }
  std::mt19937_64 random(seed);
  for (auto& [path, content] : durable) {
    auto changes = pending.find(path);
    if (seed != 0 && content && changes != pending.end()) {
      std::vector<TPending*> kept;
      for (TPending& change : changes->second)
        if (random() % 2 == 0) kept.push_back(&change);
      std::shuffle(kept.begin(), kept.end(), random);
      for (const TPending* change : kept) {
        if (change->Length) {
          content->resize(*change->Length, 0);
          continue;
        }
        if (content->size() < change->Position + change->Bytes.size())
          content->resize(change->Position + change->Bytes.size(), 0);
        std::copy(change->Bytes.begin(), change->Bytes.end(),
                  content->begin() + static_cast<std::ptrdiff_t>(change->Position));
      }
    }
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
