#include "engine/thread_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/base/exception.h"
#include "tests/waiting.h"

namespace vev {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using test::Eventually;
using test::MsSince;

// A thread that takes `sync` (for writing or reading) and holds it until released.
class THolder {
 public:
  THolder(TVEVReadWriteThreadSync& sync, bool exclusive)
      : FThread([this, &sync, exclusive] {
          sync.Lock(exclusive);
          FHolding = true;
          while (!FRelease) std::this_thread::sleep_for(milliseconds(1));
          sync.Unlock();
          FHolding = false;
        }) {}
  ~THolder() {
    FRelease = true;
    FThread.join();
  }
  bool Holding() const { return FHolding; }
  void Release() { FRelease = true; }

 private:
  std::atomic<bool> FHolding{false};
  std::atomic<bool> FRelease{false};
  std::thread FThread;
};

TEST(ThreadSyncWaitLevel, ScalesElapsedTimeToAByte) {
  struct {
    uint32_t Elapsed, MaxWait;
    uint8_t Level;
  } cases[] = {
      // No wait allowed: every request counts as the oldest.
      {100, 0, 255},
      // Below 256 ms a level is one millisecond; under 2 ms a request is new.
      {1, 100, 0},
      {2, 100, 2},
      {99, 100, 99},
      {100, 100, 255},
      {254, 255, 254},
      {255, 255, 255},
      // From 256 ms on, a level is maxWait / 255 + 1 ms (161 ms for 40960).
      {255, 256, 127},
      {256, 256, 255},
      {160, 40960, 0},
      {161, 40960, 1},
      {40959, 40960, 254},
      {40960, 40960, 255},
      {0xFFFFFFFF, 40960, 255},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WaitLevelAt(c.Elapsed, c.MaxWait), c.Level)
        << "elapsed " << c.Elapsed << ", max " << c.MaxWait;
}

TEST(ThreadSyncOwnerName, NamesClassDescriptionAndAddress) {
  int object = 0;
  const std::string address = [&] {
    char text[32];
    std::snprintf(text, sizeof text, "%08llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
    return std::string(text);
  }();
  TVEVReadWriteThreadSyncBySingleCriticalSection described(&object, "TVEVCache", "ActiveSync");
  EXPECT_EQ(described.OwnerName(), "TVEVCache - ActiveSync - " + address);
  TVEVReadWriteThreadSyncByCriticalSections undescribed(&object, "TVEVDatabaseData");
  EXPECT_EQ(undescribed.OwnerName(), "TVEVDatabaseData - " + address);
  TVEVReadWriteThreadSyncByCriticalSections ownerless(nullptr, "TVEVCache", "Main");
  EXPECT_EQ(ownerless.OwnerName(), "NULL Pointer - Main - 00000000");
}

TEST(ThreadSyncSingleCriticalSection, ReentrantForItsThreadExclusiveForOthers) {
  TVEVReadWriteThreadSyncBySingleCriticalSection sync(nullptr, "Test");
  sync.WaitAndLockForRead();
  sync.WaitAndLockForWrite();  // the same thread enters again
  std::atomic<bool> entered{false};
  std::thread other([&] {
    TVEVThreadSyncGuard guard(sync, false);  // even a read waits
    entered = true;
  });
  sync.Unlock();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(entered) << "another thread entered while the lock was still held once";
  sync.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(ReadWriteThreadSync, ReadersShareWritersExcludeEveryone) {
  TVEVReadWriteThreadSyncByCriticalSections sync(nullptr, "Test");
  {
    THolder reader(sync, false);
    ASSERT_TRUE(Eventually([&] { return reader.Holding(); }));
    sync.WaitAndLockForRead();  // a second reader beside the first
    std::atomic<bool> written{false};
    std::thread writer([&] {
      TVEVThreadSyncGuard guard(sync, true);
      written = true;
    });
    std::this_thread::sleep_for(milliseconds(30));
    reader.Release();
    EXPECT_TRUE(Eventually([&] { return !reader.Holding(); }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(written) << "a writer got in beside a reader";
    sync.Unlock();
    writer.join();
    EXPECT_TRUE(written);
  }
  THolder writer(sync, true);
  ASSERT_TRUE(Eventually([&] { return writer.Holding(); }));
  std::atomic<bool> read{false};
  std::thread reader([&] {
    TVEVThreadSyncGuard guard(sync, false);
    read = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(read) << "a reader got in beside a writer";
  writer.Release();
  reader.join();
  EXPECT_TRUE(read);
}

// The writing thread may read and write again inside its write; the lock is free for others only
// when every one of those has been unlocked.
TEST(ReadWriteThreadSync, ReadInsideOwnWriteAndNestedWrite) {
  TVEVReadWriteThreadSyncByCriticalSections sync(nullptr, "Test", "", 300);
  sync.WaitAndLockForWrite();
  sync.WaitAndLockForRead();   // would time out if a read inside the own write waited
  sync.WaitAndLockForWrite();  // likewise a nested write
  std::atomic<bool> read{false};
  std::thread other([&] {
    TVEVThreadSyncGuard guard(sync, false);
    read = true;
  });
  sync.Unlock();
  sync.Unlock();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(read) << "another thread read while the write was still held once";
  sync.Unlock();
  other.join();
  EXPECT_TRUE(read);
}

// A request that waits past the maximum raises its kind's timeout; the level it left behind must
// not hold back the next request of its kind once the lock is free.
TEST(ReadWriteThreadSync, TimeoutRaisesItsCodeAndLeavesNoWaitBehind) {
  constexpr uint32_t kMaxWait = 300;
  struct {
    const char* Name;
    bool Write;
    int Code;
  } cases[] = {
      {"a reader cannot upgrade to a writer", true, err::ThreadSyncWriteTimeout.Code},
      {"a reader waits for another thread's write", false, err::ThreadSyncReadTimeout.Code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TVEVReadWriteThreadSyncByCriticalSections sync(nullptr, "Test", "", kMaxWait);
    auto holder = std::make_unique<THolder>(sync, true);
    if (c.Write) {
      holder.reset();
      sync.WaitAndLockForRead();  // this thread reads, then asks to write
    } else {
      ASSERT_TRUE(Eventually([&] { return holder->Holding(); }));
    }
    const auto start = steady_clock::now();
    try {
      sync.Lock(c.Write);
      ADD_FAILURE() << "the request was granted";
      sync.Unlock();
    } catch (const EVEVException& e) {
      EXPECT_EQ(e.NativeError(), c.Code);
      EXPECT_NE(e.Message().find("Maximum wait time, ms = 300."), std::string::npos) << e.Message();
    }
    EXPECT_GE(MsSince(start), kMaxWait - 2);
    EXPECT_LT(MsSince(start), kMaxWait + 3000);

    if (c.Write)
      sync.Unlock();
    else
      holder.reset();
    const auto again = steady_clock::now();
    std::thread next([&] { TVEVThreadSyncGuard guard(sync, c.Write); });
    next.join();
    EXPECT_LT(MsSince(again), kMaxWait / 2) << "the free lock kept a new request waiting";
  }
}

}  // namespace
}  // namespace vev
