// The engine's reader/writer lock.
//
// Many readers or one writer. Unlike std::shared_mutex, the thread that holds the lock for
// writing may take it again for writing or for reading (both nest), so a writer can call code
// that only needs to read. A thread that holds the lock for reading must not ask for it for
// writing (that would wait for itself).
//
// Fairness. Waiting writers go first: a thread that starts to read while a writer waits queues
// behind it, so a steady stream of overlapping readers cannot keep writers out. Readers are
// counted per thread, so a thread that reads already re-enters at once (the waiting writer waits
// for it anyway, and queueing it would deadlock). Readers are not starved by writers either:
// the readers waiting when a write ends go in before the next writer (which waits until each of
// them is in), so readers and writers take turns when both keep coming. Every Begin must be ended
// by the thread that began it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
  std::thread::id FWriter;   // the writing thread, or none
  int FWriteDepth = 0;       // nested BeginWrite calls of the writer
  int FWriterReads = 0;      // nested BeginRead calls of the writer
  int FReaders = 0;          // read holds of threads other than the writer
  int FWaitingWriters = 0;   // threads waiting in BeginWrite
  uint64_t FWritesDone = 0;  // writes ended so far: a reader waits for at most one of them
  int FWaitingReaders = 0;   // threads waiting in BeginRead
  int FReaderTurn = 0;       // readers that waited through the last write end, not yet in
  // The reading threads and their nested read holds (a few at a time).
  std::vector<std::pair<std::thread::id, int>> FReaderThreads;

  // The calling thread's entry in FReaderThreads, or nullptr; FMutex held.
  int* ReadsOf(std::thread::id thread);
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
