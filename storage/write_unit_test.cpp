// Units of change against killed processes, power losses and journals that do not belong.
//
// A scripted catalogue workload (tables created with long comments, renamed, dropped, a view)
// runs on a database of small pages, so that every change rewrites a chain of several pages and
// takes or gives back pages in the allocation maps. After each interruption the database is
// opened again (recovery runs), must pass the whole-file check, and must hold exactly the tables
// of a state the workload went through.
#include "storage/write_unit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "platform/text.h"
#include "storage/database_file.h"
#include "storage/disk_database_data.h"
#include "storage/journal.h"
#include "storage/write_stage.h"
#include "tests/native_error.h"
#include "tests/storage_checks.h"
#include "tests/test_files.h"

namespace vev {
namespace {

// ---- the stage ----

TEST(WriteStageTest, ReadsSeeTheWritesAndLengthsOfTheUnit) {
  // The file holds bytes 1..16 (value = position + 1); each case stages some changes and reads
  // the whole logical file.
  struct Case {
    const char* name;
    void (*stage)(TVEVWriteStage&);
    std::vector<uint8_t> expected;
  };
  auto bytes = [](std::initializer_list<uint8_t> list) { return std::vector<uint8_t>(list); };
  const Case cases[] = {
      {"nothing", [](TVEVWriteStage&) {},
       bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {"overlapping writes merge, the later wins",
       [](TVEVWriteStage& s) {
         s.Write(2, std::vector<uint8_t>{90, 91, 92});
         s.Write(8, std::vector<uint8_t>{80});
         s.Write(3, std::vector<uint8_t>{70, 71, 72, 73, 74, 75});
       },
       bytes({1, 2, 90, 70, 71, 72, 73, 74, 75, 10, 11, 12, 13, 14, 15, 16})},
      {"cut, then grown again: the cut bytes read as zero",
       [](TVEVWriteStage& s) {
         s.Write(10, std::vector<uint8_t>{99, 99});
         s.SetLength(6);
         s.SetLength(16);
         s.Write(12, std::vector<uint8_t>{50});
       },
       bytes({1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0})},
      {"a write past the end grows the file",
       [](TVEVWriteStage& s) {
         s.Write(18, std::vector<uint8_t>{7, 8});
       },
       bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 7, 8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVEVWriteStage stage;
    stage.Open(16);
    c.stage(stage);
    ASSERT_EQ(stage.Length(), int64_t(c.expected.size()));
    std::vector<uint8_t> read(c.expected.size());
    const int64_t fromDisk = stage.DiskBytesAt(0, int64_t(read.size()));
    for (int64_t i = 0; i < int64_t(read.size()); ++i) read[i] = i < fromDisk ? uint8_t(i + 1) : 0;
    stage.Overlay(0, read);
    EXPECT_EQ(read, c.expected);
    int64_t staged = 0;
    for (const auto& [position, region] : stage.Regions()) staged += int64_t(region.size());
    EXPECT_EQ(int64_t(stage.StagedBytes()), staged);
  }
}

// A writer's before-image is kept only where nothing of the unit was staged yet: bytes staged
// earlier are no longer what the file holds. Later writes over a kept image leave it.
TEST(WriteStageTest, KeepsABeforeImageOnlyWhereNothingWasStagedYet) {
  const std::vector<uint8_t> four{1, 2, 3, 4};
  const std::vector<uint8_t> was{9, 9, 9, 9};
  struct Case {
    const char* name;
    void (*stage)(TVEVWriteStage&, std::span<const uint8_t>, std::span<const uint8_t>);
    std::vector<int64_t> kept;
  };
  const Case cases[] = {
      {"first writes of their bytes",
       [](TVEVWriteStage& s, auto bytes, auto before) {
         s.Write(0, bytes, before);
         s.Write(4, bytes, before);  // touches the first only at its end: kept
       },
       {0, 4}},
      {"over staged bytes",
       [](TVEVWriteStage& s, auto bytes, auto before) {
         s.Write(2, bytes);
         s.Write(0, bytes, before);
         s.Write(5, bytes, before);
       },
       {}},
      {"staged over later, and given twice",
       [](TVEVWriteStage& s, auto bytes, auto before) {
         s.Write(8, bytes, before);
         s.Write(9, bytes);
         s.Write(8, bytes, before);
       },
       {8}},
      {"of another length than the write",
       [](TVEVWriteStage& s, auto bytes, auto before) { s.Write(0, bytes, before.first(2)); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVEVWriteStage stage;
    stage.Open(16);
    c.stage(stage, four, was);
    std::vector<int64_t> kept;
    for (const auto& [position, image] : stage.BeforeImages()) {
      kept.push_back(position);
      EXPECT_EQ(image, was);
    }
    EXPECT_EQ(kept, c.kept);
    stage.Settled();
    EXPECT_TRUE(stage.BeforeImages().empty());
  }
}

// ---- the catalogue workload ----

using TTables = std::set<std::string>;

struct TStep {
  enum TKind { Create, Rename, Drop, View } Kind;
  std::u16string Name, Other;
};

// 60 steps over up to 24 tables: creations with comments long enough to take several pages of
// the list each, renames, drops and a view; `states[i]` is the catalogue after step i, and
// states[-1] (the first element) the catalogue before the workload.
std::vector<TStep> Workload(std::vector<TTables>& states) {
  std::vector<TStep> steps;
  std::mt19937 random(0x5eed0010);
  std::vector<std::u16string> live;
  TTables tables;
  states.assign(1, tables);
  int next = 0;
  auto name = [](const char* prefix, int n) { return Utf8ToUtf16(prefix + std::to_string(n)); };
  while (steps.size() < 60) {
    const int dice = static_cast<int>(random() % 10);
    if (live.size() < 3 || dice < 5) {
      steps.push_back({TStep::Create, name("Table", next++), {}});
      live.push_back(steps.back().Name);
    } else if (dice < 7) {
      const size_t i = random() % live.size();
      steps.push_back({TStep::Rename, live[i], name("Renamed", next++)});
      live[i] = steps.back().Other;
    } else if (dice < 9 || steps.size() != 30) {
      const size_t i = random() % live.size();
      steps.push_back({TStep::Drop, live[i], {}});
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      steps.push_back({TStep::View, u"View" + live.front(), live.front()});
    }
    tables.clear();
    for (const auto& t : live) tables.insert(Utf16ToUtf8(t));
    states.push_back(tables);
  }
  return steps;
}

void RunStep(TVEVDiskDatabaseStorage& db, const TStep& step) {
  switch (step.Kind) {
    case TStep::Create:
      db.CreateTableEntry(step.Name, std::u16string(90, u'c'));
      break;
    case TStep::Rename:
      db.RenameTableEntry(step.Name, step.Other);
      break;
    case TStep::Drop:
      db.DeleteTableEntry(step.Name, true);
      break;
    case TStep::View:
      db.CreateView(TVEVViewDef(step.Name, u"select * from " + step.Other,
                                TVEVObjectNameArray({step.Other}), std::nullopt, false, u""));
      break;
  }
}

TTables TablesOf(TVEVDiskDatabaseStorage& db) {
  std::vector<std::u16string> list;
  db.GetTablesList(list);
  TTables tables;
  for (const auto& name : list) tables.insert(Utf16ToUtf8(name));
  EXPECT_EQ(tables.size(), list.size()) << "a table is listed twice";
  return tables;
}

const char* ModeName(TVEVSyncMode mode) {
  return mode == TVEVSyncMode::Off ? "off" : mode == TVEVSyncMode::Normal ? "normal" : "full";
}

class WriteUnitTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    FPath = File("db.adb");
    TVEVDiskDatabaseStorage db;
    TVEVOptions options;
    options.PageSize = 512;
    db.CreateDatabase({.DatabaseFileName = FPath, .Options = options});
    FPristine = test::ReadFileBytes(FPath);
    FSteps = Workload(FStates);
  }
  TVEVDiskOpenParams Params(TVEVSyncMode mode, bool readOnly = false) const {
    return {.DatabaseFileName = FPath, .LockParams = {200, 1}, .ReadOnly = readOnly, .Sync = mode};
  }
  void Restore() {
    std::filesystem::remove(TVEVJournal::PathFor(FPath));
    test::WriteFileBytes(FPath, FPristine);
  }
  // Runs the workload through `fs`; answers how many steps finished (it stops at the first
  // failure). `finished`, when given, hears of every step as it finishes. `spill` makes units
  // write their stage through each time it holds more than that many bytes.
  int RunWorkload(TVEVFileSystem* fs, TVEVSyncMode mode, void (*finished)(int) = nullptr,
                  size_t spill = TVEVWriteUnits::kSpillBytes) {
    int done = 0;
    try {
      TVEVDiskDatabaseStorage db(fs);
      TVEVDiskOpenParams params = Params(mode);
      db.OpenDatabase(params);
      db.PageManager()->WriteUnits()->SetSpillBytes(spill);
      for (const TStep& step : FSteps) {
        RunStep(db, step);
        ++done;
        if (finished) finished(done);
      }
      db.CloseDatabase();
    } catch (const EVEVException&) {
      // The interruption under test; what reached the file is checked by the caller.
    }
    return done;
  }
  // Opens the file as a user would after the interruption (recovery runs), checks it whole and
  // answers its tables.
  TTables Reopen() {
    TVEVDiskDatabaseStorage db;
    TVEVDiskOpenParams params = Params(TVEVSyncMode::Full);
    db.OpenDatabase(params);
    test::ExpectDatabaseConsistent(db);
    TTables tables = TablesOf(db);
    db.CloseDatabase();
    EXPECT_FALSE(std::filesystem::exists(TVEVJournal::PathFor(FPath)))
        << "the last opener leaves no journal behind";
    return tables;
  }

  std::string FPath;
  std::vector<uint8_t> FPristine;
  std::vector<TStep> FSteps;
  std::vector<TTables> FStates;  // FStates[i]: after i steps
};

// A child process runs the workload and is killed with SIGKILL just before its kth write (of the
// database or the journal), for every k of a bounded sweep (every k when VEV_FULL_SWEEP is set),
// and at random moments besides; every other run makes its units write through in pieces of a
// page (as a unit too large for memory does), which must not weaken them. Each step reports itself
// on a pipe as it finishes; the reopened file holds exactly the catalogue after the last step
// reported (or, killed at a random moment, after the one it finished without reporting it yet).
TEST_F(WriteUnitTest, KilledAtAnyWriteTheFileHoldsTheLastFinishedChange) {
  const bool full = std::getenv("VEV_FULL_SWEEP") != nullptr;
  const TVEVSyncMode modes[] = {TVEVSyncMode::Off, TVEVSyncMode::Normal, TVEVSyncMode::Full};
  uint64_t total = 0;
  {
    TVEVFaultFileSystem counter;
    Restore();
    ASSERT_EQ(RunWorkload(&counter, TVEVSyncMode::Full), int(FSteps.size()));
    total = counter.WriteCount();
  }
  const uint64_t stride = full ? 1 : std::max<uint64_t>(1, total / 90);
  std::mt19937 random(0x5eed0011);
  std::cout << "writes in the workload: " << total << ", killing at every " << stride
            << (stride == 1 ? "st" : "th") << " write (seed 0x5eed0011)\n";
  int kills = 0, states = 0, ended = 0;
  int run = 0;
  for (uint64_t k = 1; k <= total + 20; k += stride) {
    const bool atRandomMoment = k > total;
    const TVEVSyncMode mode = modes[k % 3];
    const bool spilling = ++run % 2 == 0;
    SCOPED_TRACE(testing::Message() << (atRandomMoment ? "random moment " : "write ") << k
                                    << " mode " << ModeName(mode) << (spilling ? " spilling" : ""));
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
      if (!atRandomMoment) fs.KillAtNthWrite(k);
      RunWorkload(
          &fs, mode,
          [](int done) {
            const uint8_t b = static_cast<uint8_t>(done);
            if (::write(out, &b, 1) != 1) ::_exit(3);
          },
          spilling ? 512 : TVEVWriteUnits::kSpillBytes);
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    if (atRandomMoment) {
      ::usleep(static_cast<useconds_t>(random() % 150000));
      ::kill(child, SIGKILL);
    }
    int reported = 0;
    uint8_t b;
    while (::read(pipeEnds[0], &b, 1) == 1) reported = b;
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!atRandomMoment) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
    if (WIFSIGNALED(status)) ++kills;
    // A journal left behind: the child was killed inside a unit. One killed after the last
    // database write of a sealed unit (at the journal's invalidation) has ended all the same.
    uint64_t journalSize = 0;
    const bool inUnit =
        TVEVFileSystem::Default().FileSize(TVEVJournal::PathFor(FPath), journalSize) == 0 &&
        journalSize > 0;
    const TTables tables = Reopen();
    // Killed at a random moment, the child may have finished a step it could not report yet.
    const size_t last = static_cast<size_t>(reported);
    ++states;
    if ((atRandomMoment || inUnit) && last + 1 < FStates.size() && tables == FStates[last + 1]) {
      if (!atRandomMoment) ++ended;
      continue;
    }
    EXPECT_EQ(tables, FStates[last]) << "after step " << reported;
  }
  std::cout << "kills: " << kills << ", reopened states checked: " << states
            << ", of them a sealed unit that had ended at the kill: " << ended << "\n";
  EXPECT_GT(kills, 90);
}

// A power loss at each flush of the workload (every flush point of a bounded sweep): what was
// not flushed is lost, or kept in part and in any order. In mode full the file then holds every
// change that finished; in mode normal it may lose the last one, never more; both stay whole.
TEST_F(WriteUnitTest, PowerLossAtAnyFlushLeavesTheFileWhole) {
  const bool full = std::getenv("VEV_FULL_SWEEP") != nullptr;
  for (TVEVSyncMode mode : {TVEVSyncMode::Normal, TVEVSyncMode::Full}) {
    uint64_t flushes = 0;
    {
      TVEVFaultFileSystem counter;
      Restore();
      ASSERT_EQ(RunWorkload(&counter, mode), int(FSteps.size()));
      flushes = counter.FlushCount();
    }
    const uint64_t stride = full ? 1 : std::max<uint64_t>(1, flushes / 16);
    std::cout << "mode " << ModeName(mode) << ": " << flushes << " flushes, a power loss after "
              << "every " << stride << (stride == 1 ? "st" : "th") << "\n";
    int lostLast = 0;
    for (uint64_t k = 1; k <= flushes; k += stride) {
      for (uint64_t seed : {uint64_t{0}, 0x5eed0000 + k}) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << ModeName(mode) << " flush " << k << " seed " << seed);
        Restore();
        TVEVFaultFileSystem fs;
        fs.FreezeAfterNthFlush(k);
        const int done = RunWorkload(&fs, mode);
        fs.SimulateCrash(seed);
        const TTables tables = Reopen();
        if (mode == TVEVSyncMode::Full || tables != FStates[static_cast<size_t>(done)]) {
          ASSERT_TRUE(tables == FStates[static_cast<size_t>(done)] ||
                      (mode == TVEVSyncMode::Normal && done > 0 &&
                       tables == FStates[static_cast<size_t>(done - 1)]))
              << "after " << done << " finished steps";
          if (tables != FStates[static_cast<size_t>(done)]) ++lostLast;
        }
      }
    }
    std::cout << "mode " << ModeName(mode) << ": last change undone by the power loss in "
              << lostLast << " runs\n";
  }
}

// A journal left by a killed process: a reader cannot open the file until a writer has rolled
// it back; a journal copied from another database file, or one whose records are damaged, is
// never applied wrongly.
TEST_F(WriteUnitTest, HotJournalsAreRolledBackOnlyByAWriterAndOnlyOnTheirOwnFile) {
  // Kills a child in the middle of a change, after its journal was written: answers whether it
  // left a hot journal (a kill before the journal's own write leaves none).
  const std::string journal = TVEVJournal::PathFor(FPath);
  auto killMidChange = [&](uint64_t atWrite) {
    Restore();
    const pid_t child = ::fork();
    if (child == 0) {
      TVEVFaultFileSystem fs;
      fs.KillAtNthWrite(atWrite);
      RunWorkload(&fs, TVEVSyncMode::Full);
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    return std::filesystem::exists(journal) &&
           std::filesystem::file_size(journal) > TVEVJournal::kHeaderSize;
  };
  uint64_t hotAt = 30;
  while (!killMidChange(hotAt)) ASSERT_LT(++hotAt, 200u);
  const auto hot = test::ReadFileBytes(journal);
  const auto torn = test::ReadFileBytes(FPath);
  {
    TVEVDiskDatabaseStorage reader;
    TVEVDiskOpenParams params = Params(TVEVSyncMode::Full, true);
    EXPECT_EQ(CodeOf([&] { reader.OpenDatabase(params); }), err::JournalRecoveryNeeded.Code);
  }
  EXPECT_EQ(test::ReadFileBytes(journal), hot) << "a reader left the journal alone";
  // A copy of the database beside the journal is another file: the journal is refused there.
  const std::string copy = File("copy.adb");
  test::WriteFileBytes(copy, torn);
  test::WriteFileBytes(TVEVJournal::PathFor(copy), hot);
  {
    TVEVDiskDatabaseStorage other;
    TVEVDiskOpenParams params = Params(TVEVSyncMode::Full);
    params.DatabaseFileName = copy;
    EXPECT_EQ(CodeOf([&] { other.OpenDatabase(params); }), err::JournalRefused.Code);
    EXPECT_EQ(test::ReadFileBytes(copy), torn) << "nothing was applied";
  }
  std::filesystem::remove(TVEVJournal::PathFor(copy));
  std::filesystem::remove(copy);
  // The writer rolls it back; readers open the file afterwards.
  const TTables recovered = Reopen();
  EXPECT_TRUE(std::find(FStates.begin(), FStates.end(), recovered) != FStates.end());
  {
    TVEVDiskDatabaseStorage reader;
    TVEVDiskOpenParams params = Params(TVEVSyncMode::Full, true);
    reader.OpenDatabase(params);
    EXPECT_EQ(TablesOf(reader), recovered);
    reader.CloseDatabase();
  }
  // A whole journal that names another database (its page size differs) is refused and stays.
  ASSERT_TRUE(killMidChange(hotAt));
  auto wrongSize = test::ReadFileBytes(journal);
  wrongSize[8] ^= 0x01;
  const uint32_t crc = VEVCrc32(std::span<const uint8_t>(wrongSize.data(), 60));
  for (int i = 0; i < 4; ++i) wrongSize[60 + i] = static_cast<uint8_t>(crc >> (8 * i));
  test::WriteFileBytes(journal, wrongSize);
  {
    TVEVDiskDatabaseStorage db;
    TVEVDiskOpenParams params = Params(TVEVSyncMode::Full);
    EXPECT_EQ(CodeOf([&] { db.OpenDatabase(params); }), err::JournalRefused.Code);
    EXPECT_EQ(test::ReadFileBytes(journal), wrongSize) << "a journal not applied stays";
  }
}

// The journal goes with its file: a rename takes it along, a delete removes it, and a rename
// onto a name whose journal is still there is refused.
TEST_F(WriteUnitTest, RenamingAndDeletingTheFileTakeItsJournalAlong) {
  const std::string journal = TVEVJournal::PathFor(FPath);
  test::WriteFileBytes(journal, std::vector<uint8_t>(100, 7));
  TVEVDatabaseFile file;
  const std::string moved = File("moved.adb");
  file.RenameFile(FPath, moved);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(std::filesystem::exists(TVEVJournal::PathFor(moved)));
  test::WriteFileBytes(FPath, FPristine);
  test::WriteFileBytes(journal, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(CodeOf([&] { file.RenameFile(moved, FPath); }), err::FileRenameFailed.Code);
  EXPECT_TRUE(std::filesystem::exists(moved));
  std::filesystem::remove(journal);
  file.OpenFile(moved, u"", {});
  file.CloseFile();
  file.DeleteFile();
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_FALSE(std::filesystem::exists(TVEVJournal::PathFor(moved)));
}

}  // namespace
}  // namespace vev
