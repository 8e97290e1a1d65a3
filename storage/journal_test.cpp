// The rollback journal: a unit cut short at any write, or by a power loss at any flush, is rolled
// back to exactly the bytes before it; torn, damaged, older and foreign journals are never applied
// wrongly.
#include "storage/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "tests/test_files.h"

namespace vev {
namespace {

constexpr uint32_t kPageSize = 512;
constexpr size_t kFileSize = 8 * kPageSize;
const TVEVJournalIdentity kIdentity{.PageSize = kPageSize, .HeaderChecksum = 0x5eed};

struct TRegion {
  uint64_t Offset;
  uint64_t Length;
  uint8_t Fill;
};

// The unit every test runs: two pages, a few header bytes, a range that overlaps a saved page,
// then the file grows by two pages. Page 1 is protected twice.
const std::vector<TRegion> kWrites = {
    {512, 512, 0xA1}, {2560, 512, 0xB5}, {10, 20, 0xCC}, {500, 100, 0xEE}};
constexpr uint64_t kGrowth = 2 * kPageSize;
constexpr uint8_t kGrowthFill = 0xDD;
constexpr int kDatabaseSteps = 6;  // the four writes, the new length, the grown pages
constexpr int kRecords = 4;        // [512, 1024), [2560, 3072), [10, 30), [500, 512)

class JournalTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    FOriginal.resize(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) FOriginal[i] = static_cast<uint8_t>(i * 7 + i / 512);
    FChanged = FOriginal;
    for (const TRegion& r : kWrites)
      std::fill_n(FChanged.begin() + static_cast<ptrdiff_t>(r.Offset), r.Length, r.Fill);
    FChanged.resize(kFileSize + kGrowth, kGrowthFill);
    test::WriteFileBytes(FPath, FOriginal);
  }

  std::unique_ptr<TVEVFileHandle> OpenDatabase(TVEVFileSystem& fs) {
    std::unique_ptr<TVEVFileHandle> handle;
    EXPECT_EQ(fs.Open(FPath, {.Write = true}, handle), 0);
    return handle;
  }

  // Runs the unit in `mode` and stops, as if the process were killed, after `steps` database
  // steps (kDatabaseSteps + 1: the unit ends).
  void RunUnit(TVEVFileSystem& fs, TVEVSyncMode mode, int steps,
               const std::vector<TRegion>& writes = kWrites,
               const TVEVJournalIdentity& identity = kIdentity, bool sealed = false,
               const TVEVKnownBytes* known = nullptr) {
    std::unique_ptr<TVEVFileHandle> db = OpenDatabase(fs);
    {
      TVEVJournal journal(fs, FPath, *db, identity, mode);
      journal.Begin();
      journal.Protect(512, 512, known);
      for (const TRegion& r : writes) journal.Protect(r.Offset, r.Length, known);
      journal.Protect(kFileSize, kGrowth);  // past the original length: nothing to save
      const TVEVJournalSeal seal = SealOfChanged();
      journal.Sync(sealed ? &seal : nullptr);
      int step = 0;
      for (const TRegion& r : writes) {
        if (step++ == steps) return;
        const std::vector<uint8_t> bytes(r.Length, r.Fill);
        size_t done = 0;
        ASSERT_EQ(db->Write(r.Offset, bytes, done), 0);
        ASSERT_EQ(done, bytes.size());
      }
      if (step++ == steps) return;
      ASSERT_EQ(db->SetSize(kFileSize + kGrowth), 0);
      if (step++ == steps) return;
      const std::vector<uint8_t> grown(kGrowth, kGrowthFill);
      size_t done = 0;
      ASSERT_EQ(db->Write(kFileSize, grown, done), 0);
      if (step++ == steps) return;
      journal.End();
    }
    db->Close();
  }

  // The seal of the default unit: the regions it writes, as the file holds them after it.
  TVEVJournalSeal SealOfChanged() const {
    TVEVJournalSeal seal;
    seal.FinalLength = FChanged.size();
    for (const auto& [from, to] : std::vector<std::pair<uint64_t, uint64_t>>{
             {10, 30}, {500, 1024}, {2560, 3072}, {kFileSize, kFileSize + kGrowth}}) {
      seal.Regions.push_back({.Offset = from,
                              .Length = static_cast<uint32_t>(to - from),
                              .Crc = Crc32C(0, FChanged.data() + from, to - from)});
    }
    return seal;
  }

  TVEVJournalRecovery Recover(TVEVFileSystem& fs = TVEVFileSystem::Default(),
                              const TVEVJournalIdentity& identity = kIdentity) {
    std::unique_ptr<TVEVFileHandle> db = OpenDatabase(fs);
    const TVEVJournalRecovery result = TVEVJournal::Recover(fs, FPath, *db, identity);
    db->Close();
    return result;
  }

  std::vector<uint8_t> Database() const { return test::ReadFileBytes(FPath); }
  std::vector<uint8_t> Journal() const { return test::ReadFileBytes(TVEVJournal::PathFor(FPath)); }

  const std::string FPath = File("db.adb");
  std::vector<uint8_t> FOriginal, FChanged;
};

// Killed before each step of the unit, the file comes back byte for byte; recovery run twice, or
// cut short by a failing write and run again, gives the same. A unit that ended leaves no journal.
TEST_F(JournalTest, KilledAtEveryStepRollsBackExactly) {
  for (int steps = 0; steps <= kDatabaseSteps + 1; ++steps) {
    SCOPED_TRACE(testing::Message() << "steps " << steps);
    test::WriteFileBytes(FPath, FOriginal);
    RunUnit(TVEVFileSystem::Default(), TVEVSyncMode::Normal, steps);
    if (steps > kDatabaseSteps) {
      EXPECT_EQ(Recover().Kind, TVEVJournalRecovery::NoJournal);
      EXPECT_EQ(Database(), FChanged);
      continue;
    }
    // The first attempt fails at its second write back; the journal stays hot.
    TVEVFaultFileSystem faulty;
    faulty.FailNthWrite(2);
    EXPECT_THROW(Recover(faulty), EVEVException);
    const TVEVJournalRecovery result = Recover();
    EXPECT_EQ(result.Kind, TVEVJournalRecovery::RolledBack);
    EXPECT_EQ(result.RecordsApplied, kRecords);
    EXPECT_EQ(result.Reason, "");
    EXPECT_EQ(Database(), FOriginal);
    EXPECT_EQ(Recover().Kind, TVEVJournalRecovery::NoJournal);
    EXPECT_EQ(Database(), FOriginal);
  }
}

// Before-images the caller knows are taken from memory, piece by piece beside the ones read from
// the file: pieces that cover a region, lie inside one, or run past its end roll back exactly.
// Checked builds compare each piece with the file and refuse one that differs; other builds
// trust it, so that what recovery writes back shows where the bytes came from.
TEST_F(JournalTest, BeforeImagesKnownInMemoryRollBackLikeReadOnes) {
  TVEVKnownBytes known;
  for (const auto& [from, to] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 40}, {700, 900}, {2660, 3160}})
    known.emplace(from, std::vector<uint8_t>(FOriginal.begin() + from, FOriginal.begin() + to));
  for (int steps = 0; steps <= kDatabaseSteps; ++steps) {
    SCOPED_TRACE(testing::Message() << "steps " << steps);
    test::WriteFileBytes(FPath, FOriginal);
    RunUnit(TVEVFileSystem::Default(), TVEVSyncMode::Normal, steps, kWrites, kIdentity, false,
            &known);
    EXPECT_EQ(Recover().Kind, TVEVJournalRecovery::RolledBack);
    EXPECT_EQ(Database(), FOriginal);
  }

  std::filesystem::remove(TVEVJournal::PathFor(FPath));
  test::WriteFileBytes(FPath, FOriginal);
  TVEVKnownBytes wrong;
  wrong.emplace(600, std::vector<uint8_t>(50, 0x5A));
  std::unique_ptr<TVEVFileHandle> db = OpenDatabase(TVEVFileSystem::Default());
  {
    TVEVJournal journal(TVEVFileSystem::Default(), FPath, *db, kIdentity, TVEVSyncMode::Normal);
    journal.Begin();
#ifndef NDEBUG
    EXPECT_THROW(journal.Protect(512, 512, &wrong), EVEVException);
#else
    journal.Protect(512, 512, &wrong);
    journal.Sync();
    const std::vector<uint8_t> page(512, 0xA1);
    size_t done = 0;
    ASSERT_EQ(db->Write(512, page, done), 0);
#endif
  }
  db->Close();
#ifdef NDEBUG
  EXPECT_EQ(Recover().Kind, TVEVJournalRecovery::RolledBack);
  std::vector<uint8_t> expected = FOriginal;
  std::fill_n(expected.begin() + 600, 50, 0x5A);
  EXPECT_EQ(Database(), expected);
#endif
}

// A journal cut at any length was never followed by database writes (they come after the flush
// that makes it whole, marker included): it is discarded and the file stays as it was.
// A journal grown past the length kept in place is emptied when its unit ends, and the next
// unit's journal, written into the emptied file, still rolls a killed unit back exactly.
TEST_F(JournalTest, AJournalPastTheKeptLengthIsEmptiedAndServesTheNextUnit) {
  const size_t size = TVEVJournal::kKeptJournalBytes + 16 * kPageSize;
  std::vector<uint8_t> original(size);
  for (size_t i = 0; i < size; ++i) original[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  test::WriteFileBytes(FPath, original);
  TVEVFileSystem& fs = TVEVFileSystem::Default();
  std::unique_ptr<TVEVFileHandle> db = OpenDatabase(fs);
  const auto write = [&](uint64_t offset, size_t length, uint8_t fill) {
    const std::vector<uint8_t> bytes(length, fill);
    size_t done = 0;
    ASSERT_EQ(db->Write(offset, bytes, done), 0);
    ASSERT_EQ(done, length);
  };
  {
    TVEVJournal journal(fs, FPath, *db, kIdentity, TVEVSyncMode::Off);
    journal.Begin();
    journal.Protect(0, size);
    journal.Sync();
    EXPECT_GT(Journal().size(), TVEVJournal::kKeptJournalBytes);
    write(0, size, 0x5A);
    journal.End();
    EXPECT_EQ(Journal().size(), 0U);
    EXPECT_FALSE(TVEVJournal::Present(fs, FPath));

    journal.Begin();
    journal.Protect(kPageSize, kPageSize);
    journal.Sync();
    write(kPageSize, kPageSize, 0x11);
    // Killed here: the journal object goes without End.
  }
  db->Close();
  EXPECT_TRUE(TVEVJournal::Present(fs, FPath));
  const TVEVJournalRecovery result = Recover();
  EXPECT_EQ(result.Kind, TVEVJournalRecovery::RolledBack);
  EXPECT_EQ(result.RecordsApplied, 1);
  EXPECT_EQ(Database(), std::vector<uint8_t>(size, 0x5A));
}

TEST_F(JournalTest, TornJournalAtEveryLengthLeavesTheFileAsItWas) {
  RunUnit(TVEVFileSystem::Default(), TVEVSyncMode::Normal, 0);
  const std::vector<uint8_t> whole = Journal();
  ASSERT_GT(whole.size(), TVEVJournal::kHeaderSize);
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    test::WriteFileBytes(TVEVJournal::PathFor(FPath),
                         std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(length)));
    test::WriteFileBytes(FPath, FOriginal);
    const TVEVJournalRecovery result = Recover();
    const auto expected = length == 0             ? TVEVJournalRecovery::NoJournal
                          : length < whole.size() ? TVEVJournalRecovery::Discarded
                                                  : TVEVJournalRecovery::RolledBack;
    EXPECT_EQ(result.Kind, expected);
    EXPECT_EQ(Database(), FOriginal);
    EXPECT_EQ(Journal().size(), 0u);
  }
}

// A damaged record is not written back, nor anything after it; one of another database is refused
// and kept; the tail of an older unit behind a newer one is never applied.
TEST_F(JournalTest, DamagedForeignAndOlderJournalsAreNotApplied) {
  RunUnit(TVEVFileSystem::Default(), TVEVSyncMode::Normal, kDatabaseSteps);
  const std::vector<uint8_t> whole = Journal();
  // The last record ([500, 512)) damaged in its data, the marker after it whole: the three
  // before it are applied. Without the marker nothing is.
  std::vector<uint8_t> damaged = whole;
  const size_t marker = TVEVJournal::kRecordHeaderSize + 8;
  damaged[damaged.size() - marker - 1] ^= 0x40;
  test::WriteFileBytes(TVEVJournal::PathFor(FPath), damaged);
  TVEVJournalRecovery result = Recover();
  EXPECT_EQ(result.RecordsApplied, kRecords - 1);
  EXPECT_EQ(result.Reason, "a record does not match its checksum");
  std::vector<uint8_t> expected = FOriginal;
  std::fill_n(expected.begin() + 500, 12, 0xEE);  // the damaged record's region keeps the unit's
  EXPECT_EQ(Database(), expected);
  damaged = whole;
  damaged.back() ^= 0x40;
  test::WriteFileBytes(FPath, FChanged);
  test::WriteFileBytes(TVEVJournal::PathFor(FPath), damaged);
  result = Recover();
  EXPECT_EQ(result.Kind, TVEVJournalRecovery::Discarded);
  EXPECT_EQ(result.RecordsApplied, 0);
  EXPECT_EQ(Database(), FChanged);

  // Another database's journal.
  test::WriteFileBytes(FPath, FChanged);
  test::WriteFileBytes(TVEVJournal::PathFor(FPath), whole);
  result = Recover(TVEVFileSystem::Default(), {.PageSize = kPageSize, .HeaderChecksum = 1});
  EXPECT_EQ(result.Kind, TVEVJournalRecovery::Refused);
  EXPECT_EQ(Database(), FChanged);
  EXPECT_EQ(Journal(), whole);

  // A newer unit's journal (one page) followed by the records of the older one.
  test::WriteFileBytes(FPath, FOriginal);
  RunUnit(TVEVFileSystem::Default(), TVEVSyncMode::Normal, 1, {{1024, 512, 0x77}});
  std::vector<uint8_t> spliced = Journal();
  spliced.insert(spliced.end(), whole.begin() + TVEVJournal::kHeaderSize, whole.end());
  test::WriteFileBytes(TVEVJournal::PathFor(FPath), spliced);
  result = Recover();
  EXPECT_EQ(result.RecordsApplied, 2);  // page 2 and page 1, which RunUnit always protects
  EXPECT_EQ(result.Reason, "a record does not match its checksum");
  EXPECT_EQ(Database(), FOriginal);
}

// A power loss keeps of each file what was flushed. At every point of the unit the recovered file
// is the state before the unit or after it; in full mode a unit that ended is kept, and a sealed
// one in every mode that flushes (its journal, brought back whole since the emptied journal is
// not flushed, is recognised and discarded).
TEST_F(JournalTest, PowerLossAtEveryStepLeavesOneStateOrTheOther) {
  for (const bool sealed : {false, true}) {
    for (TVEVSyncMode mode : {TVEVSyncMode::Off, TVEVSyncMode::Normal, TVEVSyncMode::Full}) {
      for (int steps = 0; steps <= kDatabaseSteps + 1; ++steps) {
        SCOPED_TRACE(testing::Message()
                     << (sealed ? "sealed, " : "") << "mode " << int(mode) << ", steps " << steps);
        test::WriteFileBytes(FPath, FOriginal);
        std::filesystem::remove(TVEVJournal::PathFor(FPath));
        TVEVFaultFileSystem fs;
        RunUnit(fs, mode, steps, kWrites, kIdentity, sealed);
        fs.SimulateCrash();
        const TVEVJournalRecovery result = Recover();
        const std::vector<uint8_t> now = Database();
        EXPECT_TRUE(now == FOriginal || now == FChanged);
        if (steps <= kDatabaseSteps) {
          EXPECT_EQ(now, FOriginal) << "a unit cut short";
        } else if (mode == TVEVSyncMode::Full || (sealed && mode == TVEVSyncMode::Normal)) {
          EXPECT_EQ(now, FChanged) << "a unit that ended";
          EXPECT_NE(result.Kind, TVEVJournalRecovery::RolledBack);
        }
      }
    }
  }
}

// A sealed unit whose every write was made, its journal still there (as a power loss brings it
// back after the unit ended): the journal is discarded and the file kept. A seal the file does
// not match (a region changed since) rolls the unit back.
TEST_F(JournalTest, ASealedUnitThatEndedIsNeverUndone) {
  test::WriteFileBytes(FPath, FOriginal);
  std::filesystem::remove(TVEVJournal::PathFor(FPath));
  RunUnit(TVEVFileSystem::Default(), TVEVSyncMode::Normal, kDatabaseSteps, kWrites, kIdentity,
          true);
  ASSERT_EQ(Database(), FChanged);
  const std::vector<uint8_t> journal = Journal();
  TVEVJournalRecovery result = Recover();
  EXPECT_EQ(result.Kind, TVEVJournalRecovery::Completed);
  EXPECT_EQ(Database(), FChanged);
  EXPECT_EQ(Journal().size(), 0u);
  std::vector<uint8_t> changed = FChanged;
  changed[2600] ^= 1;
  test::WriteFileBytes(FPath, changed);
  test::WriteFileBytes(TVEVJournal::PathFor(FPath), journal);
  result = Recover();
  EXPECT_EQ(result.Kind, TVEVJournalRecovery::RolledBack);
  EXPECT_EQ(Database(), FOriginal);
}

}  // namespace
}  // namespace vev
