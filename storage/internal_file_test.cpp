/*
 * Tests for the paged internal file. Each test builds a file through the public calls and then
 * checks it two ways: by reading it back through a fresh object, and by inspecting or damaging the
 * raw pages through the page manager. The fixture opens a disk database with 128-byte pages, so
 * sizes in the tens or hundreds of bytes already span several pages. Two tests go further. One
 * runs direct access against the in-memory page manager. The other opens two disk page managers on
 * the same file to watch byte locks across openers.
 */
#include "storage/internal_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "storage/cache.h"
#include "storage/disk_page_manager.h"
#include "storage/lock_files.h"
#include "storage/memory_page_manager.h"
#include "storage/page.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

constexpr uint16_t kTestPageType = 14;
constexpr int32_t kTestObject = 77;

// Seeded Mersenne Twister keeps each case's bytes reproducible; only the low byte of each draw is
// kept.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A database of small pages (page data size 107) open exclusively, with helpers to look at and
// damage the stored pages.
class InternalFileTest : public test::TempFolderTest {
 protected:
  static constexpr uint16_t kPageSize = 128;
  // The data area of one page. The chain formula uses it as PageDataSize, so a page holds 10
  // header bytes plus 97 data bytes on the first page.
  static constexpr uint32_t kDataSize = kPageSize - kPageHeaderSize;

  void SetUp() override {
    // Default lock parameters; the timeout test below builds its own managers with short ones.
    FPm = std::make_unique<TVEVDiskPageManager>(TVEVLockParams{});
    FPm->CreateAndOpenDatabase({.AnsiName = FPath, .PageSize = kPageSize});
  }
  void TearDown() override { FPm.reset(); }
  std::unique_ptr<TVEVInternalDBFile> NewFile(
      TVEVFileCompression compression = TVEVFileCompression::Stored,
      TVEVFileAccess access = TVEVFileAccess::Whole) {
    // No cache is passed, so every file here goes straight to the page manager and is written last
    // page first.
    return std::make_unique<TVEVInternalDBFile>(FPm.get(), nullptr,
                                                TVEVInternalFileKind{.PageTypeID = kTestPageType,
                                                                     .ObjectID = kTestObject,
                                                                     .Access = access,
                                                                     .Compression = compression});
  }
  std::unique_ptr<TVEVInternalDBFile> NewDirectFile() {
    return NewFile(TVEVFileCompression::Stored, TVEVFileAccess::Direct);
  }
  // Writes data into a new file and returns its first page.
  int32_t Store(const std::vector<uint8_t>& data,
                TVEVFileCompression compression = TVEVFileCompression::Stored) {
    auto file = NewFile(compression);
    // Created at size 0 (one page) so that WriteFile itself must grow the chain to fit the data.
    file->CreateFile(0, -1, 0, dbstData);
    file->Data() = data;
    file->WriteFile(-1, dbstData, 0);
    return file->StartPageNo();
  }
  std::vector<uint8_t> Page(int32_t pageNo) {
    std::vector<uint8_t> bytes(kPageSize);
    // Raw read of the whole page, header included, bypassing the file so tests see exactly what is
    // stored.
    FPm->ReadPagePart(bytes, pageNo, 0, TVEVPageCipher::Plain);
    return bytes;
  }
  void PutPage(int32_t pageNo, const std::vector<uint8_t>& bytes) {
    // Overwrites a page in place without any checks, which is how the damage cases plant faults
    // the reader must catch.
    FPm->WritePagePart(bytes, pageNo, 0, TVEVPageCipher::Plain);
  }
  int ReadCode(int32_t firstPage) {
    // A fresh object with no read state, so the code comes from reading the stored chain alone.
    auto file = NewFile();
    file->OpenFile(firstPage);
    return CodeOf([&] { file->ReadFile(-1, dbstData, 0); });
  }

  const std::string FPath = File("db.adb");
  std::unique_ptr<TVEVDiskPageManager> FPm;
};

TEST_F(InternalFileTest, SizesAroundPageBoundariesRoundTrip) {
  struct Case {
    size_t size;
    size_t pages;
  };
  // Pages = ceil((size + 10) / 107). For example, 0 → 10/107 → 1, 97 → 107/107 → 1, 98 → 108/107 →
  // 2, 1500 → 1510/107 → 15.
  const Case cases[] = {
      {0, 1},
      {kDataSize - 10, 1},  // exactly fills one page
      {kDataSize - 9, 2},   // one byte more needs two
      {2 * kDataSize - 10, 2},
      {2 * kDataSize - 9, 3},
      {1500, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    const int32_t first = Store(data);
    auto file = NewFile();
    file->OpenFile(first);
    file->ReadFile(-1, dbstData, 0);
    EXPECT_EQ(file->Data(), data);
    EXPECT_EQ(file->Pages().size(), c.pages);
    EXPECT_EQ(file->Size(), c.size);
    // The first page: header, then "VESF", the size and no compression.
    const auto page = Page(first);
    EXPECT_EQ(TVEVDiskPageHeader::GetPageType(page.data()), kTestPageType);
    EXPECT_EQ(TVEVDiskPageHeader::GetObjectID(page.data()), kTestObject);
    EXPECT_EQ(TVEVDiskPageHeader::GetNextPageNo(page.data()), c.pages == 1 ? -1 : file->Pages()[1]);
    // Size is written low byte first. Every case is below 65536, so bytes 6 and 7 are zero,
    // followed by algorithm 0 and mode 0.
    const uint8_t head[10] = {
        'V', 'E', 'S', 'F', static_cast<uint8_t>(c.size), static_cast<uint8_t>(c.size >> 8),
        0,   0,   0,   0};
    EXPECT_EQ(0, std::memcmp(page.data() + kPageHeaderSize, head, 10));
  }
}

TEST_F(InternalFileTest, CompressesOnlyAboveThresholdWhenAllowed) {
  std::vector<uint8_t> text;
  while (text.size() < 3000) text.insert(text.end(), {'t', 'a', 'b', 'l', 'e', ' '});
  constexpr auto kCompressible = TVEVFileCompression::Compressible;
  constexpr auto kStored = TVEVFileCompression::Stored;
  struct Case {
    TVEVFileCompression compression;
    size_t size;
    uint8_t algorithm;
  };
  for (const Case c :
       {Case{kCompressible, 3000, 1}, Case{kCompressible, 1433, 0}, Case{kStored, 3000, 0}}) {
    SCOPED_TRACE(testing::Message() << (c.compression == kCompressible) << " " << c.size);
    std::vector<uint8_t> data(text.begin(), text.begin() + static_cast<ptrdiff_t>(c.size));
    const int32_t first = Store(data, c.compression);
    const auto page = Page(first);
    EXPECT_EQ(page[kPageHeaderSize + 8], c.algorithm);
    EXPECT_EQ(page[kPageHeaderSize + 9], c.algorithm);  // mode 1 with ZLIB
    auto file = NewFile(c.compression);
    file->OpenFile(first);
    file->ReadFile(-1, dbstData, 0);
    // Data() gives back the unpacked bytes while Size() reports the stored, compressed length
    // checked below.
    EXPECT_EQ(file->Data(), data);
    if (c.algorithm) {
      EXPECT_LT(file->Size(), 200u);
    }
  }
}

TEST_F(InternalFileTest, ShrinkingAndEmptyingReleasePagesAfterWriting) {
  auto file = NewFile();
  file->CreateFile(0, -1, 0, dbstData);
  file->Data() = RandomBytes(1000, 1);
  file->WriteFile(-1, dbstData, 0);
  // 1000 bytes → 1010/107 → 10 pages, all taken from the end of the database file.
  const int32_t grown = FPm->GetTotalPageCount();
  const std::vector<int32_t> chain = file->Pages();
  ASSERT_EQ(chain.size(), 10u);

  // 150 bytes → 160/107 → 2 pages, so the first two pages of the chain stay and eight are
  // released.
  file->Data().resize(150);
  file->WriteFile(-1, dbstData, 0);
  EXPECT_EQ(file->Pages(), std::vector<int32_t>(chain.begin(), chain.begin() + 2));
  // The chain came from the end of the file, so releasing its tail shrinks the file.
  EXPECT_EQ(FPm->GetTotalPageCount(), grown - 8);

  file->EmptyFile(-1, dbstData, 0);
  EXPECT_EQ(file->Pages().size(), 1u);
  // After emptying, one page of size 0 must still read back without error (code 0).
  EXPECT_EQ(ReadCode(file->StartPageNo()), 0);

  file->DeleteFile(-1, dbstData, 0);
  // Deleting releases the last page, leaving only pages 0 to 2, which precede every internal file.
  // The object also drops its read state, so writing is refused.
  EXPECT_EQ(FPm->GetTotalPageCount(), 3);
  EXPECT_EQ(CodeOf([&] { file->WriteFile(-1, dbstData, 0); }),
            err::InternalFileNotReadOnWrite.Code);
}

TEST_F(InternalFileTest, StateErrors) {
  auto file = NewFile();
  EXPECT_EQ(CodeOf([&] { file->ReadFile(-1, dbstData, 0); }), err::InternalFileNotOpened.Code);
  // First pages below 3 are rejected. OpenFile(3) succeeds because it only records the number and
  // reads nothing.
  EXPECT_EQ(CodeOf([&] { file->OpenFile(2); }), err::InternalFileFirstPageInvalid.Code);
  file->OpenFile(3);
  EXPECT_EQ(CodeOf([&] { file->WriteFile(-1, dbstData, 0); }),
            err::InternalFileNotReadOnWrite.Code);
  EXPECT_EQ(CodeOf([&] { file->EmptyFile(-1, dbstData, 0); }),
            err::InternalFileNotReadOnEmpty.Code);
  EXPECT_EQ(CodeOf([&] { file->DeleteFile(-1, dbstData, 0); }),
            err::InternalFileNotReadOnDelete.Code);
  uint8_t byte;
  EXPECT_EQ(CodeOf([&] {
              // One byte at position 0 is enough: the not-read check comes before any range check.
              file->DirectReadBuffer({&byte, 1}, TVEVPageCipher::Plain, 0);
            }),
            err::InternalFileNotReadOnDirectRead.Code);
  EXPECT_EQ(CodeOf([&] {
              file->DirectWriteBuffer({&byte, 1}, TVEVPageCipher::Plain, 0);
            }),
            err::InternalFileNotReadOnDirectWrite.Code);
  auto direct = NewDirectFile();
  // CreateFile leaves the file read, so the refusal comes from direct access itself, not from
  // state.
  direct->CreateFile(4, -1, 0, dbstData);
  EXPECT_EQ(CodeOf([&] { direct->WriteFile(-1, dbstData, 0); }),
            err::InternalFileWriteNotSupported.Code);
  // Construction alone raises when the page manager is null.
  EXPECT_EQ(CodeOf([] { TVEVInternalDBFile(nullptr, nullptr, {.PageTypeID = 5}); }),
            err::FilePageManagerNil.Code);
}

// Each case damages the stored chain of a three-page file; reading must name the fault.
TEST_F(InternalFileTest, DamagedChainsRaiseTheEngineError) {
  // 250 bytes → 260/107 → 3 pages, so links between all three pages can be damaged.
  const auto data = RandomBytes(250, 9);  // three pages
  struct Case {
    const char* name;
    int code;
    void (*damage)(std::vector<std::vector<uint8_t>>& pages, const std::vector<int32_t>& chain);
  };
  const Case cases[] = {
      {"loop back to the first page", err::InternalFileCorrupted.Code,
       [](auto& p, auto& c) { TVEVDiskPageHeader::PutNextPageNo(p[2].data(), c[0]); }},
      {"link beyond the file", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { TVEVDiskPageHeader::PutNextPageNo(p[1].data(), 1 << 30); }},
      {"link into the allocation pages", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { TVEVDiskPageHeader::PutNextPageNo(p[0].data(), 1); }},
      {"negative link", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { TVEVDiskPageHeader::PutNextPageNo(p[0].data(), -7); }},
      {"chain ends early", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { TVEVDiskPageHeader::PutNextPageNo(p[1].data(), -1); }},
      {"size beyond the chain", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { p[0][kPageHeaderSize + 7] = 0x7F; }},
      {"size shorter than the chain", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { p[0][kPageHeaderSize + 4] = 10; }},
      {"foreign page type", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { TVEVDiskPageHeader::PutPageType(p[1].data(), 13); }},
      {"foreign object", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { TVEVDiskPageHeader::PutObjectID(p[2].data(), 5); }},
      {"page without signature", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { p[2][0] = 0; }},
      {"unknown compression", err::InternalFileCorrupted.Code,
       [](auto& p, auto&) { p[0][kPageHeaderSize + 8] = 9; }},
      {"packed data that does not unpack", err::InternalFileUnpackFailed.Code,
       [](auto& p, auto&) { p[0][kPageHeaderSize + 8] = 1; }},
      {"file signature", err::InternalFileSignatureInvalid.Code,
       [](auto& p, auto&) { p[0][kPageHeaderSize] = 'X'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores a fresh file, so damage from earlier cases never carries over.
    const int32_t first = Store(data);
    auto file = NewFile();
    file->OpenFile(first);
    // This first read must succeed; it supplies the chain's page numbers before the damage is
    // applied.
    file->ReadFile(-1, dbstData, 0);
    const std::vector<int32_t> chain = file->Pages();
    ASSERT_EQ(chain.size(), 3u);
    std::vector<std::vector<uint8_t>> pages;
    for (int32_t pageNo : chain) pages.push_back(Page(pageNo));
    c.damage(pages, chain);
    for (size_t i = 0; i < chain.size(); ++i) PutPage(chain[i], pages[i]);
    EXPECT_EQ(ReadCode(first), c.code);
  }
}

TEST_F(InternalFileTest, DirectAccessReadsAndWritesInPlaceAcrossPages) {
  auto file = NewDirectFile();
  // 300 bytes → 310/107 → 3 pages. Writing 120 bytes at 90 covers data bytes 90..209, which map to
  // chain pages 100/107 = 0 through 219/107 = 2.
  file->CreateFile(300, -1, 0, dbstData);
  ASSERT_EQ(file->Pages().size(), 3u);
  const auto bytes = RandomBytes(120, 3);
  file->DirectWriteBuffer(bytes, TVEVPageCipher::Plain, 90);  // spans pages 0, 1 and 2 of the chain
  std::vector<uint8_t> back(120);
  auto reopened = NewDirectFile();
  reopened->OpenFile(file->StartPageNo());
  reopened->ReadFile(-1, dbstData, 0);
  // A direct file reads only its headers, yet Size() still reports the stored 300.
  EXPECT_EQ(reopened->Size(), 300u);
  reopened->DirectReadBuffer(back, TVEVPageCipher::Plain, 90);
  EXPECT_EQ(back, bytes);
  // Data byte p lies at byte 21 + (p + 10) mod PageDataSize of chain page (p + 10) div it.
  // Data byte 97 is the first data byte of the second page; it was written as bytes[97 - 90].
  EXPECT_EQ(Page(file->Pages()[1])[kPageHeaderSize], bytes[7]);
  uint8_t one;
  EXPECT_EQ(CodeOf([&] {
              // The data ends at byte 299, so position 300 is the first byte outside.
              reopened->DirectReadBuffer({&one, 1}, TVEVPageCipher::Plain, 300);
            }),
            err::InternalFileDirectReadOutside.Code);
  EXPECT_EQ(CodeOf([&] {
              reopened->DirectWriteBuffer({&one, 1}, TVEVPageCipher::Plain, 300);
            }),
            err::InternalFileDirectWriteOutside.Code);
  EXPECT_EQ(CodeOf([&] { (void)reopened->LockByte(300); }), err::InternalFileLockByteOutside.Code);
  // A count of 0 is refused before the range is looked at.
  EXPECT_EQ(CodeOf([&] { reopened->IsRegionLocked(0, 0); }),
            err::InternalFileRegionCountInvalid.Code);
  // 250 + 51 reaches byte 300, one past the end.
  EXPECT_EQ(CodeOf([&] { reopened->IsRegionLocked(250, 51); }),
            err::InternalFileRegionOutside.Code);
}

// A page manager of one process serves the same direct access: parts of its pages are read and
// written in place (enciphering does nothing) and byte locks always succeed.
TEST(InternalFileInMemory, DirectAccessAndByteLocksWorkWithoutADiskFile) {
  TVEVMemoryPageManager pm(128);
  // Pages 0 to 2 are reserved, so three are added before the file is created.
  for (int i = 0; i < 3; ++i) pm.DirectAddPage();  // internal files start at page 3
  const TVEVInternalFileKind direct{
      .PageTypeID = kTestPageType, .ObjectID = kTestObject, .Access = TVEVFileAccess::Direct};
  TVEVInternalDBFile file(&pm, nullptr, direct);
  file.CreateFile(300, -1, 0, dbstData);
  ASSERT_EQ(file.Pages().size(), 3u);
  const auto bytes = RandomBytes(120, 5);
  // Enciphered both ways; the check below shows the stored page holds the plain byte.
  file.DirectWriteBuffer(bytes, TVEVPageCipher::Enciphered, 90);
  TVEVInternalDBFile reopened(&pm, nullptr, direct);
  reopened.OpenFile(file.StartPageNo());
  reopened.ReadFile(-1, dbstData, 0);
  EXPECT_EQ(reopened.Size(), 300u);
  std::vector<uint8_t> back(120);
  reopened.DirectReadBuffer(back, TVEVPageCipher::Enciphered, 90);
  EXPECT_EQ(back, bytes);
  // The second chain page starts with data byte 97, stored plain.
  EXPECT_EQ(pm.StoredPage(file.Pages()[1])[kPageHeaderSize], bytes[7]);
  TVEVPageByteLock lock = reopened.LockByte(150);
  EXPECT_TRUE(lock);
  // This page manager reports no other holder, so the byte just locked does not count as locked by
  // someone else.
  EXPECT_FALSE(reopened.IsByteLocked(150));
  EXPECT_FALSE(reopened.IsRegionLocked(0, 300));
  EXPECT_TRUE(lock.Unlock());
  TVEVPageByteLock whole = reopened.LockFile(TVEVLockMode::Exclusive);
  EXPECT_TRUE(whole);
}

// Byte locks of one open database are seen by another opener of the same file, and LockFile
// gives up after the lock timeout instead of waiting forever.
TEST_F(InternalFileTest, ByteLocksAreSeenByOtherOpenersAndLockFileTimesOut) {
  auto file = NewDirectFile();
  file->CreateFile(300, -1, 0, dbstData);
  const int32_t first = file->StartPageNo();
  FPm->CloseDatabase();

  // Both openers ask for 20 retries of 1 ms, so LockFile's wait is bounded by the lock timeout.
  TVEVDiskPageManager a(TVEVLockParams{20, 1}), b(TVEVLockParams{20, 1});
  a.OpenDatabase({.AnsiName = FPath});
  b.OpenDatabase({.AnsiName = FPath});
  const TVEVInternalFileKind direct{
      .PageTypeID = kTestPageType, .ObjectID = kTestObject, .Access = TVEVFileAccess::Direct};
  TVEVInternalDBFile fa(&a, nullptr, direct);
  TVEVInternalDBFile fb(&b, nullptr, direct);
  for (auto* f : {&fa, &fb}) {
    f->OpenFile(first);
    f->ReadFile(-1, dbstData, 0);
  }
  TVEVPageByteLock byteLock = fa.LockByte(150);
  EXPECT_TRUE(byteLock);
  // The lock taken through one page manager is visible through the other, which shares only the
  // disk file.
  EXPECT_TRUE(fb.IsByteLocked(150));
  EXPECT_FALSE(fb.IsByteLocked(149));
  EXPECT_TRUE(fb.IsRegionLocked(100, 60));
  // The range 0..149 stops just before the locked byte 150.
  EXPECT_FALSE(fb.IsRegionLocked(0, 150));
  // One attempt only, and it returns an empty guard rather than raising.
  EXPECT_FALSE(fb.LockByte(150));  // held by the other opener
  EXPECT_TRUE(byteLock.Unlock());
  EXPECT_FALSE(fb.IsByteLocked(150));
  {
    TVEVPageByteLock scoped = fa.LockByte(150);
    EXPECT_TRUE(fb.IsByteLocked(150));
  }
  // Leaving scope destroyed the guard, which unlocked the byte.
  EXPECT_FALSE(fb.IsByteLocked(150));  // the guard gave the byte back

  {
    TVEVPageByteLock fileLock = fa.LockFile(TVEVLockMode::Exclusive);
    const auto start = std::chrono::steady_clock::now();
    // fa holds the whole-file lock, so fb retries every millisecond until the timeout and then
    // raises.
    EXPECT_EQ(CodeOf([&] { (void)fb.LockFile(TVEVLockMode::Exclusive); }),
              err::InternalFileLockTimedOut.Code);
    // 20 x 1 ms asked for; a lock timeout is never shorter than kMinLockTimeoutMs.
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kMinLockTimeoutMs - 10));
    // A wide upper margin, because only the lower bound is what the test is checking.
    EXPECT_LT(waited, std::chrono::milliseconds(kMinLockTimeoutMs + 5000));
  }
  // fileLock was released at the end of its scope, so the first-page byte is free again.
  TVEVPageByteLock shared = fb.LockFile(TVEVLockMode::Shared);
  EXPECT_TRUE(shared);
}

TEST_F(InternalFileTest, LockFileThroughTheTableCache) {
  TVEVTableCache cache(FPm->Cache(), 42);
  TVEVTableLockFile lockFile(FPm.get(), &cache, 42);
  // A session count of 0 is refused before anything is allocated.
  EXPECT_EQ(CodeOf([&] { lockFile.CreateLockFile(0, 1, 0); }),
            err::TableLockFileSessionCountInvalid.Code);
  // 104 bytes → 114/107 → 2 pages, all zero.
  const int32_t first = lockFile.CreateLockFile(9, 1, 0);  // 104 bytes: two pages
  EXPECT_EQ(lockFile.Pages().size(), 2u);
  EXPECT_EQ(lockFile.Data(), std::vector<uint8_t>(104, 0));
  // Applying the cache's changes stores the pages, so the second object below reads them from the
  // cache in a later state.
  cache.ApplyChanges({.State = 1});

  TVEVTableLockFile reopened(FPm.get(), &cache, 42);
  reopened.OpenLockFile(first, 1, 1);
  EXPECT_EQ(reopened.SessionCount(), 9u);
  EXPECT_EQ(reopened.Data(), std::vector<uint8_t>(104, 0));
  const auto page = Page(first);
  // Pages written through the table cache carry the lock file's page type and the table ID 42 as
  // object ID.
  EXPECT_EQ(TVEVDiskPageHeader::GetPageType(page.data()), kPageTypeTableLockFile);
  EXPECT_EQ(TVEVDiskPageHeader::GetObjectID(page.data()), 42);

  // A lock file too short for one session slot is refused.
  reopened.Data().resize(20);
  // Written through the cache in state 2 and applied before reopening, so the short data is what
  // the third reader sees.
  reopened.WriteFile(1, dbstTableLockFile, 2);
  cache.ApplyChanges({.State = 2});
  TVEVTableLockFile shortFile(FPm.get(), &cache, 42);
  EXPECT_EQ(CodeOf([&] { shortFile.OpenLockFile(first, 1, 2); }),
            err::TableLockFileStoredSessionCountInvalid.Code);
}

}  // namespace
}  // namespace vev
