// A process killed at any write while it changes tables: the file reopened afterwards holds
// exactly the changes that finished, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/table_check.h"
#include "platform/database_file.h"
#include "storage/journal.h"
#include "tests/storage_checks.h"
#include "tests/table_fixture.h"

namespace vev {
namespace {

// Every table with its rows: key -> text and BLOB size.
// Steps that change their tables in one transaction (1-based).
bool InTransactionStep(int step) { return step == 2 || step == 5; }

using TTables = std::map<std::u16string, std::map<int64_t, std::pair<std::string, size_t>>>;

class TableCrashTest : public test::TableTest {
 protected:
  void SetUp() override {
    test::TableTest::SetUp();
    CreateTable(u"T", "K INTEGER, S VARCHAR(6000), B BLOB");
    CreateTable(u"U", "K INTEGER, S VARCHAR(100)");
    FPristine = test::ReadFileBytes(FPath);
    FSteps = {
        [](TVEVTableSession& s) {
          TVEVTableCursor t(s, u"T");
          Row(t, 1, 1000, 30000);
        },
        [](TVEVTableSession& s) {
          TVEVTableCursor t(s, u"T");
          s.StartTransaction();
          for (int k = 2; k <= 6; ++k) Row(t, k, 100 + 900 * k, k % 2 ? 30000 : 0);
          s.Commit();
        },
        [](TVEVTableSession& s) {
          TVEVTableCursor t(s, u"T");
          t.First();
          t.Next();
          t.Next();
          t.Edit();
          SetText(t, "S", std::string(5000, 'u'));
          std::vector<uint8_t> blob(70000, 7);
          t.SetBlob(Field(t, "B"), blob);
          t.Post();
        },
        [](TVEVTableSession& s) {
          TVEVTableCursor t(s, u"T");
          t.First();
          t.Next();
          t.Delete();
        },
        [](TVEVTableSession& s) {
          // One transaction over two tables: both or neither.
          TVEVTableCursor t(s, u"T");
          TVEVTableCursor u(s, u"U");
          s.StartTransaction();
          Row(t, 20, 3000, 5000);
          for (int k = 1; k <= 40; ++k) {
            u.ClearBuffer();
            SetInt(u, "K", k);
            SetText(u, "S", "u" + std::to_string(k));
            u.Insert();
          }
          t.Last();
          t.Prior();
          t.Delete();
          s.Commit();
        },
        [](TVEVTableSession& s) { s.EmptyTable(u"U"); },
        [](TVEVTableSession& s) { s.RenameTable(u"U", u"V"); },
        [](TVEVTableSession& s) { s.DropTable(u"V"); },
        [](TVEVTableSession& s) {
          TVEVTableCursor t(s, u"T");
          Row(t, 30, 10, 120000);
        },
        // A table made, and an index built over the stored rows.
        [](TVEVTableSession& s) { CreateTable(s, u"W", "K INTEGER, S VARCHAR(40)"); },
        [](TVEVTableSession& s) {
          TVEVIndexDef index;
          index.SetName(u"ByKey");
          index.FIndexColumns = {TVEVIndexColumn(u"K")};
          s.AddIndex(u"T", index);
        },
        [](TVEVTableSession& s) {
          TVEVTableCursor t(s, u"T");
          Row(t, 31, 700, 3000);
        },
    };
    // The state after each number of steps, from an undisturbed run.
    Restore();
    FStates.push_back(Tables());
    for (const auto& step : FSteps) {
      {
        TVEVTableSession session(Params());
        step(session);
      }
      FStates.push_back(Tables());
    }
  }

  static void Row(TVEVTableCursor& t, int64_t key, size_t text, size_t blob) {
    t.ClearBuffer();
    SetInt(t, "K", key);
    SetText(t, "S", std::string(text, static_cast<char>('a' + key % 26)));
    std::vector<uint8_t> bytes(blob, static_cast<uint8_t>(key));
    t.SetBlob(Field(t, "B"), bytes);
    t.Insert();
  }

  void Restore() {
    test::WriteFileBytes(FPath, FPristine);
    std::filesystem::remove(TVEVJournal::PathFor(FPath));
  }

  // The tables as a user sees them after reopening (recovery runs); the file checked whole.
  // With `allowLeaks` pages taken by a transaction that the crash cut short may stay allocated.
  TTables Tables(bool allowLeaks = false) {
    TVEVTableSession session(Params());
    test::ExpectDatabaseConsistent(session.Storage(), CollectTableDataPages, allowLeaks);
    TTables tables;
    for (const TVEVTableInfo& info : session.Tables()) {
      TVEVTableCursor table(session, info.TableName);
      // The indexes are part of the state: a row (index number, name) under a name of its own.
      for (int32_t i = 0; i < table.Indexes().Count(); ++i) {
        tables[info.TableName + u" indexes"][i] = {Utf16ToUtf8(table.Indexes().GetDef(i)->Name()),
                                                   0};
      }
      auto& rows = tables[info.TableName];
      const bool blobs = table.FieldNo(u"B") >= 0;
      for (table.First(); table.Next();) {
        rows[GetInt(table, "K")] = {GetText(table, "S"),
                                    blobs ? table.GetBlob(Field(table, "B")).size() : 0};
      }
    }
    return tables;
  }

  // Runs the steps on `fs`, reporting each finished one; answers how many finished.
  int RunSteps(TVEVFileSystem* fs, TVEVSyncMode mode, const std::function<void(int)>& done) {
    TVEVDiskOpenParams params = Params();
    params.Sync = mode;
    int finished = 0;
    for (const auto& step : FSteps) {
      TVEVTableSession session(params, fs);
      step(session);
      done(++finished);
    }
    return finished;
  }

  std::vector<uint8_t> FPristine;
  std::vector<std::function<void(TVEVTableSession&)>> FSteps;
  std::vector<TTables> FStates;  // FStates[i]: after i steps
};

// A child process runs the steps and is killed just before its kth write (of the database or the
// journal) for k over the whole run in bounded strides (every k with VEV_FULL_SWEEP set), in each
// sync mode in turn; each step reports itself on a pipe when it finishes. The reopened file holds
// exactly the tables after the last step reported.
TEST_F(TableCrashTest, KilledAtAnyWriteTheTablesHoldTheLastFinishedChange) {
  const bool full = std::getenv("VEV_FULL_SWEEP") != nullptr;
  uint64_t total = 0;
  {
    TVEVFaultFileSystem counter;
    Restore();
    ASSERT_EQ(RunSteps(&counter, TVEVSyncMode::Full, [](int) {}), int(FSteps.size()));
    total = counter.WriteCount();
  }
  const uint64_t stride = full ? 1 : std::max<uint64_t>(1, total / 80);
  std::cout << "writes in the steps: " << total << ", killing at every " << stride
            << (stride == 1 ? "st" : "th") << " write\n";
  const TVEVSyncMode modes[] = {TVEVSyncMode::Off, TVEVSyncMode::Normal, TVEVSyncMode::Full};
  int kills = 0, ended = 0;
  for (uint64_t k = 1; k <= total; k += stride) {
    const TVEVSyncMode mode = modes[k % 3];
    SCOPED_TRACE(testing::Message() << "killed at write " << k << ", mode " << int(mode));
    Restore();
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeEnds[0]);
      static int out;
      out = pipeEnds[1];
      TVEVFaultFileSystem fs;
      fs.KillAtNthWrite(k);
      RunSteps(&fs, mode, [](int done) {
        const uint8_t b = static_cast<uint8_t>(done);
        if (::write(out, &b, 1) != 1) ::_exit(3);
      });
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    int reported = 0;
    uint8_t b = 0;
    while (::read(pipeEnds[0], &b, 1) == 1) reported = b;
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ++kills;
    // A journal left behind: killed inside a unit. Killed after the last database write of a
    // sealed unit (at the journal's invalidation), the unit has ended all the same.
    std::error_code error;
    const bool inUnit =
        std::filesystem::file_size(TVEVJournal::PathFor(FPath), error) > 0 && !error;
    // Killed inside a transaction, pages it took may stay allocated.
    const TTables tables = Tables(InTransactionStep(reported + 1));
    if (inUnit && static_cast<size_t>(reported) + 1 < FStates.size() &&
        tables == FStates[static_cast<size_t>(reported) + 1]) {
      ++ended;
      continue;
    }
    EXPECT_TRUE(tables == FStates[static_cast<size_t>(reported)]) << "after step " << reported;
    if (HasFailure()) return;
  }
  std::cout << "kills: " << kills << ", of them after a sealed unit had ended: " << ended << "\n";
  EXPECT_GT(kills, 40);
}

}  // namespace
}  // namespace vev
