#include "storage/database_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/base/exception.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

// A database header as the format describes it: "VEV5", the version, the sizes; the rest zero.
std::vector<uint8_t> HeaderBytes(double version) {
  std::vector<uint8_t> h(298, 0);
  h[0] = 0x56, h[1] = 0x45, h[2] = 0x56, h[3] = 0x35;
  std::memcpy(&h[4], &version, 8);  // the build machine is little-endian, like the format
  h[12] = 0x00, h[13] = 0x10;       // page size 4096
  h[14] = 0x2A, h[15] = 0x01;       // 298
  h[16] = 8;
  h[294] = 12, h[295] = 12, h[296] = 3, h[297] = 0xFF;
  return h;
}

class DatabaseFileTest : public test::TempFolderTest {
 protected:
  void WriteFile(const std::vector<uint8_t>& bytes) { test::WriteFileBytes(FPath, bytes); }
  void Open(TVEVDatabaseFile& f, TVEVShareMode share = smShared) {
    f.OpenFile(FPath, u"", {.Share = share});
  }
  const std::string FDir = Dir();
  const std::string FPath = File("db.adb");
};

// The database found after foreign prefixes of every awkward length relative to the 4096-byte
// scan buffer, including signatures that straddle two reads.
TEST_F(DatabaseFileTest, SignatureFoundAfterForeignPrefixes) {
  for (size_t prefix : {0, 1, 4093, 4094, 4095, 4096, 5000}) {
    SCOPED_TRACE(prefix);
    std::vector<uint8_t> bytes(prefix, 0x56);  // 'V' everywhere: many false starts
    auto header = HeaderBytes(6.0);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.resize(bytes.size() + 100, 0);
    WriteFile(bytes);
    TVEVDatabaseFile f;
    Open(f);
    EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature(), 0), int64_t(prefix));
    EXPECT_EQ(f.IsDBHeaderValid(int64_t(prefix)), true);
  }
}

TEST_F(DatabaseFileTest, HeadersWithVersionsOutsideTheRangeAreSkipped) {
  struct Case {
    double Version;
    bool Valid;
  } cases[] = {{4.9, false}, {4.999999, false}, {5.0, true}, {6.999999, true}, {7.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Version);
    auto bytes = HeaderBytes(c.Version);
    bytes.resize(400, 0);
    WriteFile(bytes);
    TVEVDatabaseFile f;
    Open(f);
    EXPECT_EQ(f.IsDBHeaderValid(0), c.Valid);
    EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature(), 0), c.Valid ? 0 : -1);
  }
  // An invalid header first, a valid one later: the search goes on and finds the later one.
  auto bytes = HeaderBytes(7.0);
  auto good = HeaderBytes(6.0);
  bytes.resize(5000, 1);
  bytes.insert(bytes.end(), good.begin(), good.end());
  bytes.resize(bytes.size() + 10, 0);
  WriteFile(bytes);
  TVEVDatabaseFile f;
  Open(f);
  EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature(), 0), 5000);
  EXPECT_EQ(f.GetOffsetToSignature(DatabaseSignature(), 100), 4900);  // relative to the start
  // A header with nothing behind it is not valid (the file must continue past it).
  WriteFile(HeaderBytes(6.0));
  TVEVDatabaseFile g;
  Open(g);
  EXPECT_EQ(g.GetOffsetToSignature(DatabaseSignature(), 0), -1);
}

TEST_F(DatabaseFileTest, ReadsStopAtTheEndOfFileAndOperationsCheckTheState) {
  WriteFile(std::vector<uint8_t>(10, 7));
  TVEVDatabaseFile f;
  uint8_t buf[11];
  EXPECT_EQ(CodeOf([&] { f.ReadBuffer(std::span(buf, 1), err::PageReadFailed, 0); }),
            err::FileOperationNeedsOpenFile.Code);
  EXPECT_EQ(CodeOf([&] { f.GetSize(); }), err::FileOperationNeedsOpenFile.Code);
  EXPECT_EQ(CodeOf([&] { f.CreateAndOpenFile("", u""); }), err::FileCreateBlankName.Code);
  EXPECT_EQ(CodeOf([&] { f.OpenFile(FDir + "/missing", u"", {}); }), err::DatabaseFileMissing.Code);
  EXPECT_EQ(CodeOf([&] { f.OpenFile(FDir + "/missing", u"", {.SkipExistsCheck = true}); }),
            err::FileOpenFailed.Code);
  EXPECT_EQ(CodeOf([&] { f.OpenFile(FPath, u"", {.Access = static_cast<TVEVAccessMode>(5)}); }),
            err::FileAccessModeUnknown.Code);

  Open(f);
  EXPECT_EQ(CodeOf([&] { Open(f); }), err::FileOperationNeedsClosedFile.Code);
  f.ReadBuffer(std::span(buf, 10), err::PageReadFailed, 0);  // exactly up to the end
  EXPECT_EQ(buf[9], 7);
  EXPECT_EQ(CodeOf([&] { f.ReadBuffer(std::span(buf, 11), err::PageReadFailed, 0); }),
            err::FileReadBeyondEOF.Code);
  EXPECT_EQ(CodeOf([&] { f.ReadBuffer(std::span(buf, 1), err::PageReadFailed, -1); }),
            err::FileReadBeyondEOF.Code);
  EXPECT_EQ(CodeOf([&] { f.SetPosition(-5); }), err::FilePositionInvalid.Code);
  // Shortened behind the reader's back: a read inside the length last seen fails all the same,
  // and what is left is still read.
  ASSERT_EQ(::truncate(FPath.c_str(), 4), 0);
  EXPECT_EQ(CodeOf([&] { f.ReadBuffer(std::span(buf, 10), err::PageReadFailed, 0); }),
            err::FileReadBeyondEOF.Code);
  EXPECT_EQ(CodeOf([&] { f.ReadBuffer(std::span(buf, 2), err::PageReadFailed, 3); }),
            err::FileReadBeyondEOF.Code);
  f.ReadBuffer(std::span(buf, 4), err::PageReadFailed, 0);
  EXPECT_EQ(buf[3], 7);
  f.SetSize(20);
  f.ReadBuffer(std::span(buf, 10), err::PageReadFailed, 10);
  EXPECT_EQ(buf[0], 0);  // grown bytes are zero
  f.CloseFile();
  EXPECT_EQ(CodeOf([&] { f.CloseFile(); }), err::FileOperationNeedsOpenFile.Code);
  f.DeleteFile();
  EXPECT_FALSE(std::filesystem::exists(FPath));
}

TEST_F(DatabaseFileTest, ReadOnlyFileOpensReadOnlyAndSharingViolationFailsTheOpen) {
  WriteFile(std::vector<uint8_t>(10, 7));
  std::filesystem::permissions(FPath, std::filesystem::perms::owner_read);
  TVEVDatabaseFile f;
  const TVEVAccessMode access = f.OpenFile(FPath, u"", {});
  if (geteuid() != 0) {  // root may write anything
    EXPECT_EQ(access, amReadOnly);
    EXPECT_EQ(f.AccessMode(), amReadOnly);
  }
  f.CloseFile();
  std::filesystem::permissions(FPath, std::filesystem::perms::owner_all);

  TVEVDatabaseFile holder, other;
  Open(holder, smExclusive);
  EXPECT_EQ(CodeOf([&] { other.OpenFile(FPath, u"", {}); }), err::FileOpenFailed.Code);
  EXPECT_EQ(CodeOf([&] { other.CreateAndOpenFile(FPath, u""); }), err::FileCreateFailed.Code);
  EXPECT_EQ(holder.GetSize(), 10);  // the refused creation did not truncate it
}

TEST_F(DatabaseFileTest, WritesAreRefusedAfterAFailedWriteUntilReopened) {
  TVEVFaultFileSystem fs;
  TVEVDatabaseFile f(&fs);
  f.CreateAndOpenFile(FPath, u"");
  const uint8_t data[4] = {1, 2, 3, 4};
  fs.FailNthWrite(1);
  // The failure named by the caller is the one raised, also for the refusals that follow.
  EXPECT_EQ(CodeOf([&] { f.WriteBuffer(data, err::PageWriteFailed, 0); }),
            err::PageWriteFailed.Code);
  EXPECT_TRUE(f.WriteFailed());
  EXPECT_EQ(CodeOf([&] { f.WriteBuffer(data, err::FreeSpaceHeaderWriteFailed, 0); }),
            err::FreeSpaceHeaderWriteFailed.Code);
  EXPECT_EQ(CodeOf([&] { f.SetSize(100); }), err::FileTruncateFailed.Code);
  EXPECT_EQ(CodeOf([&] { f.FlushFileBuffers(); }), err::FileFlushFailed.Code);
  EXPECT_EQ(fs.FailuresInjected(), 1u);  // the refusals never reached the file system
  f.CloseFile();
  f.OpenFile(FPath, u"", {});
  f.WriteBuffer(data, err::PageWriteFailed, 0);  // a reopened file writes again

  // Short transfers are completed by looping.
  fs.SetShortTransfers(true);
  std::vector<uint8_t> big(1000, 9), back(1000);
  f.WriteBuffer(big, err::PageWriteFailed, 3);
  f.ReadBuffer(back, err::PageReadFailed, 3);
  EXPECT_EQ(back, big);
  fs.SetShortTransfers(false);
  fs.FailNthRead(1);
  EXPECT_EQ(CodeOf([&] { f.ReadBuffer(back, err::FreeSpaceHeaderReadFailed, 0); }),
            err::FreeSpaceHeaderReadFailed.Code);
}

TEST_F(DatabaseFileTest, RegionLockQueriesSeeOtherOpenersOnly) {
  WriteFile(std::vector<uint8_t>(10, 0));
  TVEVDatabaseFile a, b;
  Open(a);
  Open(b);
  EXPECT_TRUE(a.LockByte(1, TVEVLockMode::Exclusive, 500));
  EXPECT_FALSE(a.IsByteLocked(500));  // its own lock does not block it
  EXPECT_TRUE(b.IsByteLocked(500));
  EXPECT_TRUE(b.IsRegionLocked(10, 495));
  EXPECT_FALSE(b.IsRegionLocked(10, 501));
  EXPECT_FALSE(a.IsByteLocked(500));  // the probe kept a's lock
  EXPECT_TRUE(b.IsByteLocked(500));
  EXPECT_TRUE(a.UnlockByte(1, TVEVLockMode::Exclusive, 500));
  EXPECT_FALSE(b.IsByteLocked(500));
  EXPECT_FALSE(a.UnlockByte(1, TVEVLockMode::Exclusive, 500));
}

}  // namespace
}  // namespace vev
