#include "platform/database_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/test_files.h"

namespace vev {
namespace {

class DatabaseFileOsTest : public test::TempFolderTest {
 protected:
  std::unique_ptr<TVEVFileHandle> Open(TVEVFileSystem& fs, TVEVOpenRequest request,
                                       int expectedError = 0) {
    std::unique_ptr<TVEVFileHandle> handle;
    EXPECT_EQ(fs.Open(FPath, request, handle), expectedError);
    return handle;
  }
  static std::vector<uint8_t> ReadAll(TVEVFileHandle& h) {
    uint64_t size = 0;
    EXPECT_EQ(h.GetSize(size), 0);
    std::vector<uint8_t> out(size);
    size_t at = 0, done = 0;
    while (at < size && h.Read(at, std::span(out).subspan(at), done) == 0 && done > 0) at += done;
    out.resize(at);
    return out;
  }
  static void WriteAll(TVEVFileHandle& h, uint64_t pos, std::vector<uint8_t> data) {
    size_t at = 0, done = 0;
    while (at < data.size()) {
      ASSERT_EQ(h.Write(pos + at, std::span<const uint8_t>(data).subspan(at), done), 0);
      ASSERT_GT(done, 0u);
      at += done;
    }
  }

  const std::string FPath = File("f.adb");
  TVEVFileSystem& FFs = TVEVFileSystem::Default();
};

constexpr TVEVOpenRequest kCreate{
    .Kind = TVEVOpenKind::CreateAlways, .Write = true, .Exclusive = true};
constexpr TVEVOpenRequest kShared{
    .Kind = TVEVOpenKind::OpenExisting, .Write = true, .Exclusive = false};
constexpr TVEVOpenRequest kExclusive{
    .Kind = TVEVOpenKind::OpenExisting, .Write = true, .Exclusive = true};
constexpr TVEVOpenRequest kSharedRead{
    .Kind = TVEVOpenKind::OpenExisting, .Write = false, .Exclusive = false};

TEST_F(DatabaseFileOsTest, PositionedIoAndLengthChanges) {
  EXPECT_EQ(Open(FFs, kShared, ENOENT), nullptr);
  auto h = Open(FFs, kCreate);
  ASSERT_NE(h, nullptr);
  WriteAll(*h, 10, {1, 2, 3});
  EXPECT_EQ(ReadAll(*h), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
  ASSERT_EQ(h->SetSize(11), 0);
  ASSERT_EQ(h->SetSize(14), 0);  // grown bytes are zero, the cut byte does not come back
  EXPECT_EQ(ReadAll(*h), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  uint8_t b[4];
  size_t done = 99;
  EXPECT_EQ(h->Read(14, b, done), 0);
  EXPECT_EQ(done, 0u);  // end of file
  EXPECT_EQ(h->Flush(), 0);
  EXPECT_EQ(h->Close(), 0);

  // Read-only access refuses writes even though the descriptor may be writable for locks.
  auto r = Open(FFs, kSharedRead);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Write(0, std::span<const uint8_t>(b, 1), done), EBADF);
  EXPECT_EQ(r->SetSize(0), EBADF);
  EXPECT_EQ(ReadAll(*r).size(), 14u);
}

// Share modes through the sentinel lock. Open-file-description locks conflict between two opens
// of one process as between processes, so one process shows every conflict.
TEST_F(DatabaseFileOsTest, ShareModesConflictLikeSharingViolations) {
  {
    auto h = Open(FFs, kCreate);
    WriteAll(*h, 0, {7, 7, 7, 7});
  }
  struct Case {
    TVEVOpenRequest First, Second;
    int SecondError;
  } cases[] = {
      {kShared, kShared, 0},         {kShared, kSharedRead, 0},       {kShared, kExclusive, EBUSY},
      {kExclusive, kShared, EBUSY},  {kExclusive, kExclusive, EBUSY}, {kShared, kCreate, EBUSY},
      {kSharedRead, kCreate, EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "first excl=" << c.First.Exclusive << " second excl=" << c.Second.Exclusive
                 << " create=" << (c.Second.Kind == TVEVOpenKind::CreateAlways));
    auto first = Open(FFs, c.First);
    ASSERT_NE(first, nullptr);
    auto second = Open(FFs, c.Second, c.SecondError);
    EXPECT_EQ(second == nullptr, c.SecondError != 0);
    // A refused creation must not have truncated the file in use.
    EXPECT_EQ(ReadAll(*first).size(), 4u);
  }
  // Once the holder closes, the exclusive open succeeds.
  auto a = Open(FFs, kShared);
  a->Close();
  EXPECT_NE(Open(FFs, kExclusive), nullptr);
}

TEST_F(DatabaseFileOsTest, ByteLocksCountNestingPerHandle) {
  Open(FFs, kCreate)->Close();
  auto a = Open(FFs, kShared);
  auto b = Open(FFs, kShared);
  bool got = false, released = false;

  ASSERT_EQ(a->Lock(100, 1, true, got), 0);
  EXPECT_TRUE(got);
  ASSERT_EQ(a->Lock(100, 1, true, got), 0);
  EXPECT_TRUE(got);  // the same handle is never blocked by its own lock
  ASSERT_EQ(b->Lock(100, 1, false, got), 0);
  EXPECT_FALSE(got);

  // Probing a region over the held byte and releasing the probe keeps the held byte.
  ASSERT_EQ(a->Lock(90, 20, true, got), 0);
  EXPECT_TRUE(got);
  ASSERT_EQ(a->Unlock(90, 20, true, released), 0);
  EXPECT_TRUE(released);
  ASSERT_EQ(b->Lock(95, 1, true, got), 0);
  EXPECT_TRUE(got);  // bytes of the probe are free again
  ASSERT_EQ(b->Unlock(95, 1, true, released), 0);
  ASSERT_EQ(b->Lock(100, 1, false, got), 0);
  EXPECT_FALSE(got);  // the counted byte is still held

  ASSERT_EQ(a->Unlock(100, 1, true, released), 0);
  ASSERT_EQ(b->Lock(100, 1, false, got), 0);
  EXPECT_FALSE(got);  // locked twice, unlocked once
  ASSERT_EQ(a->Unlock(100, 1, true, released), 0);
  ASSERT_EQ(b->Lock(100, 1, false, got), 0);
  EXPECT_TRUE(got);

  // Shared locks coexist; an exclusive one waits for none of them and fails at once.
  ASSERT_EQ(a->Lock(100, 1, false, got), 0);
  EXPECT_TRUE(got);
  ASSERT_EQ(a->Lock(200, 1, true, got), 0);
  ASSERT_EQ(b->Lock(200, 1, true, got), 0);
  EXPECT_FALSE(got);
  ASSERT_EQ(b->Unlock(300, 1, true, released), 0);
  EXPECT_FALSE(released);  // nothing to release
  // Closing the handle drops its locks.
  a->Close();
  ASSERT_EQ(b->Lock(200, 1, true, got), 0);
  EXPECT_TRUE(got);
}

// A byte held shared and exclusive through one handle is as strong as its strongest holder:
// once the exclusive holders unlock, other openers may read-lock it again, and only when the
// last holder goes may they write-lock it. Each row is one order of events on byte 600 of
// handle a, probed through handle b after every step.
TEST_F(DatabaseFileOsTest, ByteLocksFallBackToTheModeStillHeld) {
  Open(FFs, kCreate)->Close();
  enum TStep { LockShared, LockExclusive, UnlockShared, UnlockExclusive, ProbeRegion };
  // What b can get on byte 600 after the step: 0 nothing, 1 shared, 2 exclusive.
  struct TCase {
    const char* Name;
    std::vector<std::pair<TStep, int>> Steps;
  };
  const TCase cases[] = {
      {"upgrade, then the upgrader leaves first",
       {{LockShared, 1}, {LockExclusive, 0}, {UnlockExclusive, 1}, {UnlockShared, 2}}},
      {"upgrade, then the reader leaves first",
       {{LockShared, 1}, {LockExclusive, 0}, {UnlockShared, 0}, {UnlockExclusive, 2}}},
      {"a reader joins a writer, the writer leaves",
       {{LockExclusive, 0}, {LockShared, 0}, {UnlockExclusive, 1}, {UnlockShared, 2}}},
      {"a region probe over a read-locked byte",
       {{LockShared, 1}, {ProbeRegion, 1}, {UnlockShared, 2}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto a = Open(FFs, kShared);
    auto b = Open(FFs, kShared);
    for (const auto& [step, expected] : c.Steps) {
      bool ok = false;
      switch (step) {
        case LockShared:
          ASSERT_EQ(a->Lock(600, 1, false, ok), 0);
          break;
        case LockExclusive:
          ASSERT_EQ(a->Lock(600, 1, true, ok), 0);
          break;
        case UnlockShared:
          ASSERT_EQ(a->Unlock(600, 1, false, ok), 0);
          break;
        case UnlockExclusive:
          ASSERT_EQ(a->Unlock(600, 1, true, ok), 0);
          break;
        case ProbeRegion:  // what a region query does: lock the region for writing, unlock
          ASSERT_EQ(a->Lock(590, 20, true, ok), 0);
          ASSERT_TRUE(ok);
          ASSERT_EQ(a->Unlock(590, 20, true, ok), 0);
          break;
      }
      ASSERT_TRUE(ok) << "step " << step;
      bool shared = false, exclusive = false, released = false;
      ASSERT_EQ(b->Lock(600, 1, false, shared), 0);
      if (shared) {
        ASSERT_EQ(b->Unlock(600, 1, false, released), 0);
      }
      ASSERT_EQ(b->Lock(600, 1, true, exclusive), 0);
      if (exclusive) {
        ASSERT_EQ(b->Unlock(600, 1, true, released), 0);
      }
      EXPECT_EQ(exclusive ? 2 : shared ? 1 : 0, expected) << "after step " << step;
    }
    // Nothing is held any more: the unlocks named modes no longer held are refused.
    bool released = true;
    ASSERT_EQ(a->Unlock(600, 1, false, released), 0);
    EXPECT_FALSE(released);
    ASSERT_EQ(a->Unlock(600, 1, true, released), 0);
    EXPECT_FALSE(released);
  }
}

TEST_F(DatabaseFileOsTest, FaultFileSystemFailsShortensAndCrashes) {
  TVEVFaultFileSystem fs;
  auto h = Open(fs, kCreate);
  ASSERT_NE(h, nullptr);
  fs.FailNthWrite(2);
  size_t done = 0;
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(h->Write(0, data, done), 0);
  EXPECT_EQ(h->Write(0, data, done), EIO);
  EXPECT_EQ(h->Write(0, data, done), 0);
  EXPECT_EQ(fs.FailuresInjected(), 1u);

  fs.SetShortTransfers(true);
  uint8_t in[8] = {};
  EXPECT_EQ(h->Read(0, in, done), 0);
  EXPECT_EQ(done, 4u);
  fs.SetShortTransfers(false);

  ASSERT_EQ(h->Flush(), 0);
  WriteAll(*h, 8, {9, 9});  // never flushed
  fs.FailNthFlush(1);
  EXPECT_EQ(h->Flush(), EIO);
  h->Close();
  fs.SimulateCrash();
  auto r = Open(FFs, kSharedRead);
  EXPECT_EQ(ReadAll(*r), std::vector<uint8_t>(data, data + 8));
  r->Close();

  // A file created through the fault layer and never flushed does not survive a crash.
  std::filesystem::remove(FPath);
  TVEVFaultFileSystem fresh;
  Open(fresh, kCreate)->Close();
  fresh.SimulateCrash();
  EXPECT_FALSE(FFs.Exists(FPath));
}

}  // namespace
}  // namespace vev
