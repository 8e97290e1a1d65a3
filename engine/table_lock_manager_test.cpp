#include "engine/table_lock_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/base/exception.h"
#include "tests/waiting.h"

namespace vev {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class TTestTable : public TVEVTableLockOwner {
 public:
  bool IsExclusive() const override { return FExclusive; }
  int32_t TransactionSessionID() const override { return FTransactionSession; }
  std::string LockOwnerName() const override { return "Customers"; }

  std::atomic<bool> FExclusive{false};
  std::atomic<int32_t> FTransactionSession{-1};
};

using test::Eventually;
using test::MsSince;

TVEVRecordID Record(int32_t page) { return TVEVRecordID{page, 1}; }

// What a session holds, as a comparable value (no info: nothing).
auto Holdings(const std::optional<TVEVSessionLockInfo>& info) {
  if (!info) return std::make_tuple(false, 0u, 0u, 0u, false, false, false, TVEVRecordID{});
  return std::make_tuple(true, info->NumLocksIS, info->NumLocksS, info->NumLocksIRW, info->LockX,
                         info->LockRW, info->LockU,
                         info->LockU ? info->LockedRecordID : TVEVRecordID{});
}

// Refusals come after 3 ms; nothing in these tests waits on purpose.
constexpr TVEVLockParams kQuick{3, 1};

class TableLockManagerTest : public ::testing::Test {
 protected:
  // Nothing is held and nothing remembered for any of the first sessions.
  void ExpectNothingLocked(TVEVTableLockManager& locks) {
    EXPECT_EQ(locks.TableLockInfo(), TVEVTableLockInfo{});
    for (int32_t session = 1; session <= 3; ++session) {
      EXPECT_FALSE(locks.SessionLockInfo(session)) << "session " << session;
      EXPECT_FALSE(locks.TransactionLockInfo(session)) << "session " << session;
    }
  }

  TTestTable FTable;
};

TEST_F(TableLockManagerTest, CreatingWithoutTableDataFails) {
  try {
    TVEVTableLockManager locks(nullptr, kQuick);
    FAIL() << "created without table data";
  } catch (const EVEVException& e) {
    EXPECT_EQ(e.NativeError(), err::TableLockManagerNoTableData.Code);
  }
}

struct TLockStep {
  int32_t Session;
  TVEVLockType Type;
  int32_t Page = -1;  // the record of an update lock
};

struct TCompatibilityCase {
  const char* Name;
  std::vector<TLockStep> Held;  // granted in this order
  TLockStep Request;
  bool Granted;
};

// Sessions normally hold an IS for their open cursor beside the other locks; the cases without
// one show the rules that do not depend on it.
const TCompatibilityCase kCompatibilityCases[] = {
    {"S beside another's S", {{1, ltIS}, {1, ltS}, {2, ltIS}}, {2, ltS}, true},
    {"IRW beside another's S", {{1, ltIS}, {1, ltS}, {2, ltIS}}, {2, ltIRW}, true},
    {"RW waits for another's S", {{1, ltIS}, {1, ltS}, {2, ltIS}}, {2, ltRW}, false},
    {"S waits for another's RW", {{1, ltIS}, {1, ltRW}, {2, ltIS}}, {2, ltS}, false},
    {"IRW waits for another's RW", {{1, ltIS}, {1, ltRW}, {2, ltIS}}, {2, ltIRW}, false},
    {"S beside another's IRW", {{1, ltIS}, {1, ltIRW}, {2, ltIS}}, {2, ltS}, true},
    {"IRW waits for another's IRW", {{1, ltIS}, {1, ltIRW}, {2, ltIS}}, {2, ltIRW}, false},
    {"RW waits for another's IRW", {{1, ltIS}, {1, ltIRW}, {2, ltIS}}, {2, ltRW}, false},
    {"X waits for another's IS", {{1, ltIS}, {2, ltIS}}, {2, ltX}, false},
    {"X beside only own IS", {{2, ltIS}, {2, ltIS}}, {2, ltX}, true},
    {"IS waits for another's X", {{1, ltIS}, {1, ltX}}, {2, ltIS}, false},
    {"U beside another's RW", {{1, ltIS}, {1, ltRW}, {2, ltIS}}, {2, ltU, 7}, true},
    {"U on another record", {{1, ltU, 7}}, {2, ltU, 8}, true},
    {"U waits for another's U on the record", {{1, ltU, 7}}, {2, ltU, 7}, false},
    {"own RW covers S", {{1, ltIS}, {1, ltRW}}, {1, ltS}, true},
    {"own RW covers IRW", {{1, ltIS}, {1, ltRW}, {2, ltIS}}, {1, ltIRW}, true},
    {"own S does not block own RW", {{1, ltIS}, {1, ltS}}, {1, ltRW}, true},
    {"own IRW does not block own RW", {{1, ltIS}, {1, ltIRW}, {1, ltS}}, {1, ltRW}, true},
    {"own U on the record again", {{1, ltU, 7}}, {1, ltU, 7}, true},
    {"refused RW keeps the requester's S", {{1, ltS}, {2, ltS}}, {2, ltRW}, false},
    {"RW waits for a third session's S",
     {{1, ltIS}, {1, ltS}, {2, ltIS}, {2, ltS}, {3, ltIS}},
     {2, ltRW},
     false},
    {"RW beside others' IS with only own S",
     {{1, ltIS}, {2, ltIS}, {2, ltS}, {3, ltIS}},
     {2, ltRW},
     true},
    {"RW waits for a third session's IRW",
     {{1, ltIS}, {1, ltIRW}, {2, ltIS}, {2, ltS}, {3, ltIS}},
     {2, ltRW},
     false},
    {"X waits for any other IS", {{1, ltIS}, {2, ltIS}, {3, ltIS}}, {3, ltX}, false},
    {"U waits for a third session's U", {{1, ltU, 7}, {2, ltU, 8}}, {3, ltU, 8}, false},
    {"U beside two others' U", {{1, ltU, 7}, {2, ltU, 8}}, {3, ltU, 9}, true},
};

std::optional<TVEVRecordID> RecordOf(const TLockStep& step) {
  if (step.Type != ltU) return std::nullopt;
  return Record(step.Page);
}

// A refused request leaves every lock as it was, the requester's own included.
TEST_F(TableLockManagerTest, CompatibilityOfTwoAndThreeSessions) {
  for (const auto& c : kCompatibilityCases) {
    SCOPED_TRACE(c.Name);
    TVEVTableLockManager locks(&FTable, kQuick);
    for (const auto& step : c.Held)
      ASSERT_TRUE(locks.LockTable(step.Session, step.Type, false, RecordOf(step)));
    const TVEVTableLockInfo tableBefore = locks.TableLockInfo();
    const auto requesterBefore = Holdings(locks.SessionLockInfo(c.Request.Session));

    EXPECT_EQ(locks.LockTable(c.Request.Session, c.Request.Type, false, RecordOf(c.Request)),
              c.Granted);
    if (!c.Granted) {
      EXPECT_EQ(locks.TableLockInfo(), tableBefore);
      EXPECT_EQ(Holdings(locks.SessionLockInfo(c.Request.Session)), requesterBefore);
    }
    auto info = locks.SessionLockInfo(c.Request.Session);
    EXPECT_FALSE(info && info->IsWaiting);
  }
}

// The wait is RetryCount * Delay ms, or RetryCount ms when Delay is 0.
TEST_F(TableLockManagerTest, BlockedLockGivesUpAfterTheMaximumWait) {
  struct {
    TVEVLockParams Params;
    uint32_t MaxWait;
  } cases[] = {{{200, 1}, 200}, {{200, 0}, 200}, {{50, 4}, 200}, {{0, 5}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "RetryCount " << c.Params.RetryCount << ", Delay " << c.Params.Delay);
    TVEVTableLockManager locks(&FTable, c.Params);
    EXPECT_EQ(locks.MaxWaitLockTime(), c.MaxWait);
    ASSERT_TRUE(locks.LockTable(1, ltRW, false));
    const auto start = steady_clock::now();
    EXPECT_FALSE(locks.LockTable(2, ltS, false));
    const int64_t waited = MsSince(start);
    EXPECT_GE(waited, static_cast<int64_t>(c.MaxWait) - 2);
    EXPECT_LT(waited, c.MaxWait + 1500);  // room for a loaded machine
    EXPECT_FALSE(locks.SessionLockInfo(2));
  }
}

// A newer request that is compatible yields to an older waiting one it would hold back: a reader
// that comes while a writer waits for another reader goes in after the writer.
TEST_F(TableLockManagerTest, OlderWaiterGoesBeforeNewerOne) {
  TVEVTableLockManager locks(&FTable, {2000, 1});  // 8 ms a wait level
  ASSERT_TRUE(locks.LockTable(1, ltS, false));
  std::atomic<int> order{0}, writerAt{0}, readerAt{0};
  std::thread writer([&] {
    if (locks.LockTable(2, ltRW, false)) {
      writerAt = ++order;
      std::this_thread::sleep_for(milliseconds(20));
      locks.UnlockTable(2, ltRW);
    }
  });
  auto waiting = [&](int32_t session) {
    auto info = locks.SessionLockInfo(session);
    return info && info->IsWaiting;
  };
  EXPECT_TRUE(Eventually([&] { return waiting(2); }));
  std::this_thread::sleep_for(milliseconds(60));
  std::thread reader([&] {
    if (locks.LockTable(3, ltS, false)) {
      readerAt = ++order;
      locks.UnlockTable(3, ltS);
    }
  });
  EXPECT_TRUE(Eventually([&] { return waiting(3) || readerAt != 0; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(readerAt, 0) << "the newer reader overtook the waiting writer";
  locks.UnlockTable(1, ltS);
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(readerAt, 2);
  ExpectNothingLocked(locks);
}

TEST_F(TableLockManagerTest, UpdateLockIsCountedOnceAndKeptWhileAnotherIsRefused) {
  TVEVTableLockManager locks(&FTable, kQuick);
  ASSERT_TRUE(locks.LockTable(1, ltU, false, Record(7)));
  ASSERT_TRUE(locks.LockTable(1, ltU, false, Record(7)));  // granted again
  EXPECT_EQ(locks.TableLockInfo().NumLockU, 1u);

  // Session 1 asks for a record session 2 holds: refused, it still holds its own.
  ASSERT_TRUE(locks.LockTable(2, ltU, false, Record(8)));
  EXPECT_FALSE(locks.LockTable(1, ltU, false, Record(8)));
  EXPECT_FALSE(locks.LockTable(3, ltU, false, Record(7)));
  EXPECT_EQ(locks.SessionLockInfo(1)->LockedRecordID, Record(7));

  locks.UnlockTable(1, ltU);
  locks.UnlockTable(2, ltU);
  ExpectNothingLocked(locks);
  EXPECT_TRUE(locks.LockTable(3, ltU, false, Record(7)));
}

// Every lock taken is released exactly: nothing stays counted once its holder's record is gone.
TEST_F(TableLockManagerTest, ReleasingLeavesNoLockBehind) {
  {
    // An S released while RW stays held, without an IS: the session is still the writer.
    TVEVTableLockManager locks(&FTable, kQuick);
    ASSERT_TRUE(locks.LockTable(1, ltS, false));
    ASSERT_TRUE(locks.LockTable(1, ltRW, false));
    locks.UnlockTable(1, ltS);
    EXPECT_FALSE(locks.LockTable(2, ltS, false));
    locks.UnlockTable(1, ltRW);
    ExpectNothingLocked(locks);
    EXPECT_TRUE(locks.LockTable(2, ltRW, false));
  }
  {
    // A session that leaves with everything held, a transaction's locks included.
    TVEVTableLockManager locks(&FTable, kQuick);
    for (auto type : {ltIS, ltIS, ltS, ltS, ltRW, ltX})
      ASSERT_TRUE(locks.LockTable(1, type, false));
    ASSERT_TRUE(locks.LockTable(1, ltIRW, true));
    ASSERT_TRUE(locks.LockTable(1, ltU, false, Record(7)));
    locks.UnlockSessionAll(1);
    ExpectNothingLocked(locks);
    EXPECT_TRUE(locks.LockTable(2, ltX, false));
    EXPECT_TRUE(locks.LockTable(2, ltRW, false));
    // A later session with the same identifier holds nothing from the old one's transaction.
    EXPECT_FALSE(locks.LockTable(1, ltS, true));
  }
  {
    // Releasing what was never taken changes nothing.
    TVEVTableLockManager locks(&FTable, kQuick);
    ASSERT_TRUE(locks.LockTable(1, ltS, false));
    for (auto type : {ltIS, ltIRW, ltRW, ltU, ltX}) locks.UnlockTable(1, type);
    locks.UnlockTable(2, ltS);
    EXPECT_EQ(locks.TableLockInfo().NumLockS, 1u);
    locks.UnlockTable(1, ltS);
    ExpectNothingLocked(locks);
  }
}

// Inside a transaction the IS, S, IRW and RW locks stay held until the transaction finishes;
// the session's last IS (its cursor closing) is kept by the transaction too.
TEST_F(TableLockManagerTest, TransactionKeepsItsLocksUntilItFinishes) {
  TVEVTableLockManager locks(&FTable, kQuick);
  ASSERT_TRUE(locks.LockTable(1, ltIS, false));  // the cursor
  ASSERT_TRUE(locks.LockTable(1, ltIRW, true));
  ASSERT_TRUE(locks.LockTable(1, ltS, true));
  ASSERT_TRUE(locks.LockTable(1, ltS, true));  // answered by the transaction
  EXPECT_EQ(locks.TableLockInfo().NumLockS, 1u);

  locks.UnlockTable(1, ltIS);  // the cursor closes
  EXPECT_EQ(locks.TableLockInfo().NumLockIS, 1u);
  auto entry = locks.TransactionLockInfo(1);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->LockIS && entry->LockS && entry->LockIRW && !entry->LockRW);
  EXPECT_FALSE(locks.LockTable(2, ltX, false));
  EXPECT_FALSE(locks.LockTable(2, ltRW, false));

  locks.FinishTransaction(1);
  ExpectNothingLocked(locks);
  EXPECT_TRUE(locks.LockTable(2, ltX, false));
}

// Releasing an exclusive lock inside a transaction leaves the transaction an IS and, when it
// lacks them, an IRW (the table's transaction writer) or an S.
TEST_F(TableLockManagerTest, ExclusiveLockReleasedInsideTransaction) {
  struct {
    const char* Name;
    TVEVLockType TakenInTransaction;
    int32_t TransactionSession;
    bool IRW, S;  // what the transaction holds afterwards (besides IS)
  } cases[] = {
      {"writer without IRW takes IRW", ltS, 1, true, true},
      {"reader takes nothing more", ltS, -1, false, true},
      {"writer with IRW takes S", ltIRW, 1, true, true},
      {"reader with IRW takes S", ltIRW, -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FTable.FTransactionSession = c.TransactionSession;
    TVEVTableLockManager locks(&FTable, kQuick);
    ASSERT_TRUE(locks.LockTable(1, ltIS, false));
    ASSERT_TRUE(locks.LockTable(1, ltX, false));
    ASSERT_TRUE(locks.LockTable(1, c.TakenInTransaction, true));
    locks.UnlockTable(1, ltX);

    auto entry = locks.TransactionLockInfo(1);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->LockIS);
    EXPECT_EQ(entry->LockIRW, c.IRW);
    EXPECT_EQ(entry->LockS, c.S);
    EXPECT_EQ(locks.TableLockInfo().LockXSessionID, -1);
    EXPECT_EQ(locks.TableLockInfo().NumLockIS, 2u);  // the cursor's and the transaction's
    locks.UnlockTable(1, ltIS);                      // the cursor closes
    EXPECT_EQ(locks.TableLockInfo().NumLockIS, 1u);
    EXPECT_FALSE(locks.LockTable(2, ltX, false));
    EXPECT_FALSE(locks.LockTable(2, ltRW, false));

    locks.FinishTransaction(1);
    ExpectNothingLocked(locks);
  }
  FTable.FTransactionSession = -1;
}

TEST_F(TableLockManagerTest, CommitTakesRWOnlyForTablesUsedWithIRW) {
  TVEVTableLockManager locks(&FTable, kQuick);
  // Without a transaction IRW the answer is whether the table is open exclusively.
  for (bool exclusive : {false, true}) {
    FTable.FExclusive = exclusive;
    EXPECT_EQ(locks.TryToLockRWForCommit(1), exclusive);
    ASSERT_TRUE(locks.LockTable(2, ltS, true));
    EXPECT_EQ(locks.TryToLockRWForCommit(2), exclusive);
    locks.FinishTransaction(2);
  }
  FTable.FExclusive = false;
  ExpectNothingLocked(locks);

  ASSERT_TRUE(locks.LockTable(1, ltIRW, true));
  ASSERT_TRUE(locks.LockTable(2, ltS, false));  // a reader outside any transaction
  EXPECT_FALSE(locks.TryToLockRWForCommit(1));
  EXPECT_TRUE(locks.SessionLockInfo(1)->IsWaiting);
  EXPECT_FALSE(locks.TransactionLockInfo(1)->LockRW);
  locks.UnlockTable(2, ltS);
  EXPECT_TRUE(locks.TryToLockRWForCommit(1));
  EXPECT_TRUE(locks.TransactionLockInfo(1)->LockRW);
  EXPECT_EQ(locks.TableLockInfo().LockRWSessionID, 1);
  EXPECT_FALSE(locks.LockTable(2, ltS, false));

  locks.FinishTransaction(1);
  ExpectNothingLocked(locks);
}

}  // namespace
}  // namespace vev
