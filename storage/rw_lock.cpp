#include "storage/rw_lock.h"

#include <algorithm>

namespace vev {

int* TVEVReadWriteLock::ReadsOf(std::thread::id thread) {
  for (auto& [id, count] : FReaderThreads) {
    if (id == thread) return &count;
  }
  return nullptr;
}

void TVEVReadWriteLock::BeginRead() {
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  if (FWriteDepth > 0 && FWriter == self) {
    ++FWriterReads;
    return;
  }
  // A thread that reads already goes on past a waiting writer: that writer waits for it anyway.
  if (int* reads = ReadsOf(self)) {
    ++*reads;
    ++FReaders;
    return;
  }
  const uint64_t writesBefore = FWritesDone;
  ++FWaitingReaders;
  FChanged.wait(lock, [&] {
    return FWriteDepth == 0 && (FWaitingWriters == 0 || FWritesDone != writesBefore);
  });
  --FWaitingReaders;
  // A reader that waited through the end of a write had its turn kept for it.
  if (FWritesDone != writesBefore && FReaderTurn > 0) --FReaderTurn;
  FReaderThreads.emplace_back(self, 1);
  ++FReaders;
}

void TVEVReadWriteLock::EndRead() {
  std::lock_guard lock(FMutex);
  const auto self = std::this_thread::get_id();
  if (FWriterReads > 0 && FWriter == self) {
    --FWriterReads;
    return;
  }
  int* reads = ReadsOf(self);
  if (!reads) return;  // this thread does not read
  if (--*reads == 0)
    std::erase_if(FReaderThreads, [&](const auto& entry) { return entry.first == self; });
  if (--FReaders == 0) FChanged.notify_all();
}

void TVEVReadWriteLock::BeginWrite() {
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  if (FWriteDepth > 0 && FWriter == self) {
    ++FWriteDepth;
    return;
  }
  ++FWaitingWriters;
  FChanged.wait(lock, [this] { return FWriteDepth == 0 && FReaders == 0 && FReaderTurn == 0; });
  --FWaitingWriters;
  FWriter = self;
  FWriteDepth = 1;
}

void TVEVReadWriteLock::EndWrite() {
  std::lock_guard lock(FMutex);
  if (FWriteDepth == 0 || FWriter != std::this_thread::get_id()) return;
  if (--FWriteDepth == 0) {
    FWriter = std::thread::id();
    FWriterReads = 0;
    ++FWritesDone;
    // The readers waiting now go in before the next writer, however the threads are woken.
    FReaderTurn = FWaitingReaders;
    FChanged.notify_all();
  }
}

bool TVEVReadWriteLock::IsWriter() {
  std::lock_guard lock(FMutex);
  return FWriteDepth > 0 && FWriter == std::this_thread::get_id();
}

}  // namespace vev
