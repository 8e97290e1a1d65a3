#include "storage/rw_lock.h"

namespace vev {

void TVEVReadWriteLock::BeginRead() {
  std::unique_lock lock(FMutex);
  if (FWriteDepth > 0 && FWriter == std::this_thread::get_id()) {
    ++FWriterReads;
    return;
  }
  FChanged.wait(lock, [this] { return FWriteDepth == 0; });
  ++FReaders;
}

void TVEVReadWriteLock::EndRead() {
  std::lock_guard lock(FMutex);
  if (FWriterReads > 0 && FWriter == std::this_thread::get_id()) {
    --FWriterReads;
    return;
  }
  if (FReaders > 0 && --FReaders == 0) FChanged.notify_all();
}

void TVEVReadWriteLock::BeginWrite() {
  std::unique_lock lock(FMutex);
  const auto self = std::this_thread::get_id();
  if (FWriteDepth > 0 && FWriter == self) {
    ++FWriteDepth;
    return;
  }
  FChanged.wait(lock, [this] { return FWriteDepth == 0 && FReaders == 0; });
  FWriter = self;
  FWriteDepth = 1;
}

void TVEVReadWriteLock::EndWrite() {
  std::lock_guard lock(FMutex);
  if (FWriteDepth == 0 || FWriter != std::this_thread::get_id()) return;
  if (--FWriteDepth == 0) {
    FWriter = std::thread::id();
    FWriterReads = 0;
    FChanged.notify_all();
  }
}

bool TVEVReadWriteLock::IsWriter() {
  std::lock_guard lock(FMutex);
  return FWriteDepth > 0 && FWriter == std::this_thread::get_id();
}

}  // namespace vev
