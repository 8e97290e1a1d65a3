// The engine's reader/writer lock.
//
// Many readers or one writer. Unlike std::shared_mutex, the thread that holds the lock for
// writing may take it again for writing or for reading (both nest), so a writer can call code
// that only needs to read. Readers are not tracked per thread: a thread that holds the lock for
// reading must not ask for it for writing (that would wait for itself). Readers do not queue
// behind a waiting writer, so a reader may re-enter without deadlocking.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vev {

class TVEVReadWriteLock {
 public:
  explicit TVEVReadWriteLock(std::string_view name) : FName(name) {}
  TVEVReadWriteLock(const TVEVReadWriteLock&) = delete;
  TVEVReadWriteLock& operator=(const TVEVReadWriteLock&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // True when the calling thread holds the lock for writing.
  bool IsWriter();
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
  std::mutex FMutex;  // guards the counters below; never held while the caller works
  std::condition_variable FChanged;
  std::thread::id FWriter;  // the writing thread, or none
  int FWriteDepth = 0;      // nested BeginWrite calls of the writer
  int FWriterReads = 0;     // nested BeginRead calls of the writer
  int FReaders = 0;         // readers other than the writer
};

class TVEVReadGuard {
 public:
  explicit TVEVReadGuard(TVEVReadWriteLock& lock) : FLock(lock) { FLock.BeginRead(); }
  ~TVEVReadGuard() { FLock.EndRead(); }
  TVEVReadGuard(const TVEVReadGuard&) = delete;
  TVEVReadGuard& operator=(const TVEVReadGuard&) = delete;

 private:
  TVEVReadWriteLock& FLock;
};

class TVEVWriteGuard {
 public:
  explicit TVEVWriteGuard(TVEVReadWriteLock& lock) : FLock(lock) { FLock.BeginWrite(); }
  ~TVEVWriteGuard() { FLock.EndWrite(); }
  TVEVWriteGuard(const TVEVWriteGuard&) = delete;
  TVEVWriteGuard& operator=(const TVEVWriteGuard&) = delete;

 private:
  TVEVReadWriteLock& FLock;
};

}  // namespace vev
