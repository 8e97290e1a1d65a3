#include "storage/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vev {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Waits up to five seconds for `done`; true when it came.
template <typename F>
bool Eventually(F&& done) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A writer that waits for a reader holds back readers that come after it, while the reader
// already inside may take the lock again without waiting for the writer.
TEST(ReadWriteLock, WaitingWriterHoldsBackNewReadersButNotReentry) {
  TVEVReadWriteLock lock("Test");
  lock.BeginRead();  // the reader inside
  std::atomic<int> order{0}, writerAt{0}, lateReaderAt{0};
  std::atomic<bool> writerWaiting{false};
  std::thread writer([&] {
    writerWaiting = true;
    TVEVWriteGuard w(lock);
    writerAt = ++order;
  });
  // The writer is queued once it has announced itself and not got in.
  ASSERT_TRUE(Eventually([&] { return writerWaiting.load(); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(writerAt, 0);
  std::thread lateReader([&] {
    TVEVReadGuard r(lock);
    lateReaderAt = ++order;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(lateReaderAt, 0) << "a new reader passed a waiting writer";
  {
    TVEVReadGuard again(lock);  // re-entry of the reader inside does not wait
  }
  lock.EndRead();
  writer.join();
  lateReader.join();
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(lateReaderAt, 2);
}

// How long `turns` turns of a TTurn guard take while `others` threads hold TOther guards in turn,
// 1 ms each, without pause (the first ones started 300 us apart, so that their holds overlap).
template <typename TTurn, typename TOther>
milliseconds TurnsBeside(int turns, int others) {
  TVEVReadWriteLock lock("Test");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < others; ++t)
    threads.emplace_back([&, t] {
      std::this_thread::sleep_for(std::chrono::microseconds(300 * t));
      const auto deadline = steady_clock::now() + std::chrono::seconds(5);
      while (!stop && steady_clock::now() < deadline) {
        TOther hold(lock);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady_clock::now();
  for (int i = 0; i < turns; ++i) TTurn turn(lock);
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  stop = true;
  for (auto& thread : threads) thread.join();
  return took;
}

// Readers whose holds overlap keep the lock read-held all the time; a writer still gets its turns
// promptly (without writer precedence, 20 turns took the readers' whole 5 s).
TEST(ReadWriteLock, WritersAreNotStarvedByOverlappingReaders) {
  EXPECT_LT((TurnsBeside<TVEVWriteGuard, TVEVReadGuard>(20, 3).count()), 2500)
      << "20 write turns beside three readers";
}

// Two writers that queue again at once keep a writer waiting all the time; a reader still gets
// in after each write that ended while it waited.
TEST(ReadWriteLock, ReadersAreNotStarvedByWritersQueueingAgain) {
  EXPECT_LT((TurnsBeside<TVEVReadGuard, TVEVWriteGuard>(20, 2).count()), 2500)
      << "20 read turns beside two writers";
}

}  // namespace
}  // namespace vev
