/*
 * Tests the memory, temporary-file and temporary streams and the shared copies against exact
 * numbers. They cover growth steps and allocations, zero-filled gaps, a random model of the
 * temporary file, and on-disk checks of its unnamed and encrypted file. They also cover the move
 * from memory to file, progress reports and error codes. Most tests go through the Bytes and Put
 * helpers, and ScopedTmpdir sends temporary files to a folder the test can inspect.
 */
#include "blob/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "blob/file_stream.h"
#include "blob/temporary_stream.h"
#include "crypto/crypto.h"
#include "engine/base/exception.h"
#include "tests/native_error.h"
#include "tests/test_files.h"

namespace vev {
namespace {

// Reads the whole stream from position 0 and leaves the position at its end, so position checks
// must come before it.
std::string Bytes(TVEVStream& s) {
  std::string out(static_cast<size_t>(s.Size()), '\0');
  s.SetPosition(0);
  EXPECT_EQ(s.Read(out.data(), static_cast<int64_t>(out.size())), s.Size());
  return out;
}

// A failing ASSERT in this void helper returns from the helper only, not from the calling test.
void Put(TVEVStream& s, const std::string& text) {
  ASSERT_EQ(s.Write(text.data(), static_cast<int64_t>(text.size())),
            static_cast<int64_t>(text.size()));
}

TEST(MemoryStream, GrowthFollowsTheAllocation) {
  // Each threshold of GrowthStep next to the size 4 above it, where the next step applies.
  const struct {
    int64_t Allocated, Step;
  } steps[] = {{0, 4},
               {4, 1020},
               {1024, 1024},
               {10240, 1024},
               {10244, 10240},
               {102400, 10240},
               {102404, 102400},
               {1048576, 102400},
               {1048580, 1048576},
               {10485760, 1048576},
               {10485764, 2097152},
               {104857600, 2097152},
               {104857604, 10485760},
               {1073741824, 10485760},
               {1073741828, 104857600}};
  for (const auto& s : steps) {
    EXPECT_EQ(TVEVMemoryStream::GrowthStep(s.Allocated), s.Step) << s.Allocated;
  }

  TVEVMemoryStream m;
  Put(m, "abc");
  EXPECT_EQ(m.BufferSize(), 1024);  // the first allocation is at least 1024
  m.SetSize(1025);
  EXPECT_EQ(m.BufferSize(), 2048);  // + max(step 1024, shortfall 1)
  m.SetSize(5001);
  EXPECT_EQ(m.BufferSize(), 5004);  // + the shortfall, rounded up to 4
  m.SetSize(4000);
  EXPECT_EQ(m.BufferSize(), 5004);  // 1004 would be freed, less than a step: kept
  m.SetSize(3000);
  EXPECT_EQ(m.BufferSize(), 3000);  // at least one step freed
  EXPECT_EQ(Bytes(m).substr(0, 3), "abc");
  EXPECT_EQ(Bytes(m).substr(3), std::string(2997, '\0'));  // grown bytes are zeros
  m.SetSize(0);
  EXPECT_EQ(m.BufferSize(), 0);
  EXPECT_EQ(m.Buffer(), nullptr);

  TVEVMemoryStream fixed;
  fixed.SetApproximateSize(50000);
  Put(fixed, "x");
  // The fixed step replaces the 1024 minimum of the first allocation, so one byte reserves 50000.
  EXPECT_EQ(fixed.BufferSize(), 50000);
}

TEST(MemoryStream, ReadsStopAtTheLogicalSizeAndWritesPastItFillZeros) {
  TVEVMemPtr block = MakeMemBlock(64);
  std::memset(block.get(), 'q', 64);
  // The logical length 10 limits reads though all 64 bytes hold data.
  TVEVMemoryStream wrapped(std::move(block), 10);
  EXPECT_EQ(wrapped.BufferSize(), 64);
  char buf[64];
  EXPECT_EQ(wrapped.Read(buf, 64), 10);
  EXPECT_EQ(wrapped.Read(buf, 64), 0);

  TVEVMemoryStream whole(MakeMemBlock(32), -1);  // -1: the allocator's length
  EXPECT_EQ(whole.Size(), 32);

  TVEVMemoryStream m;
  Put(m, "ab");
  // Shrinking to 1 also pulls the position from 2 back to 1; the write at 5 must then zero bytes 1
  // to 4.
  m.SetSize(1);
  m.SetPosition(5);
  Put(m, "z");
  EXPECT_EQ(Bytes(m), std::string("a\0\0\0\0z", 6));
  // A seek before the start clamps to 0 rather than failing.
  EXPECT_EQ(m.Seek(-100, TVEVSeekOrigin::soCurrent), 0);
}

// The temporary file against a string model under random writes, resizes and reads.
void RunTempFileModel(TVEVTempFileStream& s, uint32_t seed) {
  // Shows the seed with any failure so the run can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::string model;
  const int64_t block = TVEVTempFileStream::kTempBlockSize;
  for (int step = 0; step < 120; ++step) {
    // Ops 0 and 1 write, 2 resizes and 3 reads, so writes are about half of the steps.
    int op = static_cast<int>(rng() % 4);
    if (op <= 1) {
      // Positions reach up to a block past the end, so writes also land beyond it and must zero
      // the gap, as the model's resize does.
      int64_t at = static_cast<int64_t>(rng() % (model.size() + block));
      // Lengths up to two blocks less one make writes cross block boundaries.
      std::string data(rng() % (2 * block), '\0');
      for (char& c : data) c = static_cast<char>('a' + rng() % 26);
      s.SetPosition(at);
      Put(s, data);
      if (model.size() < at + data.size()) model.resize(at + data.size(), '\0');
      model.replace(static_cast<size_t>(at), data.size(), data);
    } else if (op == 2) {
      // New sizes run from 0 to two blocks past the current size, covering both shrinks and grows.
      int64_t size = static_cast<int64_t>(rng() % (model.size() + 2 * block + 1));
      s.SetSize(size);
      model.resize(static_cast<size_t>(size), '\0');
    } else if (!model.empty()) {
      int64_t at = static_cast<int64_t>(rng() % model.size());
      std::string got(rng() % (2 * block) + 1, '\0');
      s.SetPosition(at);
      int64_t n = s.Read(got.data(), static_cast<int64_t>(got.size()));
      // A read near the end is short by exactly what lies beyond the model.
      ASSERT_EQ(n, std::min<int64_t>(got.size(), model.size() - at));
      ASSERT_EQ(got.substr(0, n), model.substr(at, n)) << "step " << step;
    }
    // The size is compared after every step, not only after resizes.
    ASSERT_EQ(s.Size(), static_cast<int64_t>(model.size()));
  }
  ASSERT_EQ(Bytes(s), model);
}

// The bytes the file of a temporary stream holds, read through its descriptor (the file has no
// name any more).
std::string OnDiskBytes(const TVEVTempFileStream& s) {
  // On Linux, /proc/self/fd reaches the file through its descriptor even though no name refers to
  // it.
  std::ifstream in("/proc/self/fd/" + std::to_string(s.Handle()), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points $TMPDIR at a folder of its own for the scope's lifetime.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    // Records whether TMPDIR was set at all, since restoring an unset variable means removing it
    // rather than setting it empty.
    const char* old = std::getenv("TMPDIR");
    if (old) FSaved = old;
    FHadOne = old != nullptr;
    setenv("TMPDIR", FFolder.Path().c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (FHadOne) {
      setenv("TMPDIR", FSaved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  const std::string& Path() const { return FFolder.Path(); }
  bool Empty() const { return std::filesystem::is_empty(FFolder.Path()); }

 private:
  test::TempFolder FFolder;
  std::string FSaved;
  bool FHadOne = false;
};

TEST(TempFileStream, MatchesAModelAndRemovesItsFile) {
  std::string name;
  {
    TVEVTempFileStream s;
    name = s.FileName();
    struct stat st {};
    ASSERT_EQ(fstat(s.Handle(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_EQ(base.substr(0, 3), "VEV");
    EXPECT_EQ(s.BlockSize(), 32768);
    // One stream runs three seeds in turn, emptied by SetSize(0) between them.
    for (uint32_t seed : {1u, 2u, 3u}) {
      s.SetSize(0);
      RunTempFileModel(s, seed);
    }
  }
  // Once the stream is destroyed, its name refers to no file.
  EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST(TempFileStream, HonoursTmpdir) {
  ScopedTmpdir tmpdir;
  TVEVTempFileStream s;
  // rfind from position 0 is a prefix test: the name must begin with the folder followed by /VEV.
  EXPECT_EQ(s.FileName().rfind(tmpdir.Path() + "/VEV", 0), 0u) << s.FileName();
}

// A process that never runs the destructor (killed, crashed, a forked child) must not leave the
// file behind: it has no name from the moment the stream exists, while the stream keeps working
// on it, across blocks and after a move from memory.
TEST(TempFileStream, LeavesNoFileOfItsNameWhileOpen) {
  ScopedTmpdir tmpdir;
  TVEVTempFileStream file;
  // The name refers to no file already right after construction.
  EXPECT_NE(access(file.FileName().c_str(), F_OK), 0) << file.FileName();
  const std::string text = std::string(70000, 'a') + std::string(30000, 'b');
  Put(file, text);
  EXPECT_TRUE(Bytes(file) == text);
  // The data went to the unlinked file: four whole blocks, the last one written back when the
  // read moved the cache to the first.
  struct stat st {};
  ASSERT_EQ(fstat(file.Handle(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * TVEVTempFileStream::kTempBlockSize);

  TVEVTemporaryStream moved;
  // With a limit of 10 bytes, the 100000-byte write still stays in memory; only SetSize(20000),
  // above the limit, moves it.
  moved.SetMemoryLimit(10);
  Put(moved, text);
  moved.SetSize(20000);
  ASSERT_FALSE(moved.InMemory());
  EXPECT_NE(access(moved.FileName().c_str(), F_OK), 0) << moved.FileName();
  EXPECT_TRUE(Bytes(moved) == text.substr(0, 20000));
  // Neither stream left any named file in the folder.
  EXPECT_TRUE(tmpdir.Empty());
}

// The wipe flag is sticky and process-wide, so this runs in a child process.
TEST(TempFileStreamDeathTest, EncryptionIsDecidedWhenTheStreamIsCreated) {
  // The threadsafe style re-runs the test binary for the child, so the wipe flag set there never
  // reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed check exits with its own code from 2 to 5, so the exit code names the check: the
  // sealed file must hold no run of 64 'S' bytes on disk, while the plain one must.
  EXPECT_EXIT(
      {
        TVEVTempFileStream plain;
        SetWipeFlag();
        TVEVTempFileStream sealed;
        if (plain.Encrypted() || !sealed.Encrypted()) std::exit(2);
        const std::string text(100000, 'S');
        for (TVEVTempFileStream* s : {&plain, &sealed}) {
          s->Write(text.data(), static_cast<int64_t>(text.size()));
          s->SetSize(70000);  // writes the cached block back
          // Growing back to 80000 makes the last 10000 bytes read as zeros.
          s->SetSize(80000);
        }
        std::string expect = text.substr(0, 70000) + std::string(10000, '\0');
        if (Bytes(plain) != expect || Bytes(sealed) != expect) std::exit(3);
        std::string onDisk = OnDiskBytes(sealed);
        if (onDisk.empty() || onDisk.find(std::string(64, 'S')) != std::string::npos) std::exit(4);
        if (OnDiskBytes(plain).find(std::string(64, 'S')) == std::string::npos) {
          std::exit(5);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TemporaryStream, MovesToAFileOnlyWhenSizedAboveTheLimit) {
  TVEVTemporaryStream s;
  // Temporary streams use kTemporaryBlockSize, not the default block size.
  EXPECT_EQ(s.BlockSize(), 32768);
  std::string data(1500000, '\0');
  std::mt19937 rng(5);
  for (char& c : data) c = static_cast<char>(rng());
  Put(s, data);
  EXPECT_TRUE(s.InMemory());  // writes alone never move the content
  // A size equal to the limit 1048576 stays in memory; only a size above it moves.
  s.SetSize(1048576);
  EXPECT_TRUE(s.InMemory());
  s.SetSize(1048577);
  ASSERT_FALSE(s.InMemory());
  EXPECT_EQ(s.MemoryStream(), nullptr);
  EXPECT_FALSE(s.FileName().empty());
  EXPECT_EQ(s.Position(), 1048576);  // clamped by the earlier shrink, kept by the move
  std::string expect = data.substr(0, 1048576) + std::string(1, '\0');
  // The byte added by growing to 1048577 reads as zero.
  EXPECT_EQ(Bytes(s), expect);
  s.SetSize(10);
  // Shrinking the file stream clamps the position too.
  EXPECT_EQ(s.Position(), 10);
  EXPECT_EQ(Bytes(s), data.substr(0, 10));
}

TEST(StreamCopies, CopyInChunksReportProgressAndRestorePositions) {
  TVEVMemoryStream source;
  std::string data(250000, 'd');
  Put(source, data);
  source.SetPosition(17);
  source.SetBlockSize(102400);
  std::vector<double> seen;
  // The source's handler receives the reports because SaveToStream runs the copy on the source.
  source.SetOnProgress([&](TVEVStream&, double percent, bool&) { seen.push_back(percent); });
  TVEVTemporaryStream target;
  Put(target, "xy");
  source.SaveToStream(target);
  EXPECT_EQ(source.Position(), 17);
  EXPECT_EQ(target.Position(), 2);
  EXPECT_EQ(Bytes(target), "xy" + data);
  // 250000 bytes in 102400-byte chunks give 0, then 40.96 and 81.92 after the two full chunks, 100
  // after the 45200-byte rest, and a final 100.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_DOUBLE_EQ(seen[0], 0);
  EXPECT_NEAR(seen[1], 40.96, 1e-9);
  EXPECT_DOUBLE_EQ(seen[3], 100);
  EXPECT_DOUBLE_EQ(seen[4], 100);

  TVEVMemoryStream copy;
  // A length under the block size copies in a single 5-byte chunk.
  copy.LoadFromStreamWithPosition(source, 1000, 5);
  EXPECT_EQ(Bytes(copy), "ddddd");
  copy.LoadFromStream(target);
  EXPECT_EQ(Bytes(copy), "xy" + data);

  // The handler may stop the copy after a chunk.
  source.SetOnProgress([](TVEVStream&, double percent, bool& abort) { abort = percent > 30; });
  TVEVMemoryStream partial;
  source.SaveToStream(partial);
  EXPECT_TRUE(source.Aborted());
  EXPECT_EQ(partial.Size(), 102400);
}

TEST(StreamCopies, ErrorsCarryTheirCodes) {
  TVEVMemoryStream a, b;
  Put(a, "data");
  a.SetBlockSize(0);
  // Saving checks the source's block size and loading the target's, so each zero is set on the
  // stream that runs the copy.
  EXPECT_EQ(CodeOf([&] { a.SaveToStream(b); }), err::StreamSaveBlockSizeZero.Code);
  b.SetBlockSize(0);
  EXPECT_EQ(CodeOf([&] { b.LoadFromStream(a); }), err::StreamLoadBlockSizeZero.Code);
  b.SetBlockSize(4);
  // Asking for more than the source holds is a short read.
  EXPECT_EQ(CodeOf([&] { b.LoadFromStreamWithPosition(a, 2, 10); }),
            err::StreamLoadCannotRead.Code);
  test::TempFolder folder;
  // A file inside a folder that does not exist, so both creating and opening fail in the
  // constructor.
  std::string dir = folder.File("no_such_dir/f");
  EXPECT_EQ(CodeOf([&] { TVEVFileStream f(dir, TVEVFileStream::kModeCreate); }),
            err::FileStreamCannotCreate.Code);
  EXPECT_EQ(CodeOf([&] { TVEVFileStream f(dir, TVEVFileStream::kModeRead); }),
            err::FileStreamCannotOpen.Code);
}

class FileStream : public test::TempFolderTest {};

TEST_F(FileStream, SaveLoadAndZeroFill) {
  std::string name = File("stream");
  TVEVMemoryStream m;
  Put(m, "hello file");
  m.SaveToFile(name);
  TVEVMemoryStream back;
  back.LoadFromFile(name);
  EXPECT_EQ(Bytes(back), "hello file");
  {
    TVEVFileStream f(name, TVEVFileStream::kModeReadWrite);
    // ZeroFill keeps the length and overwrites every byte with zero.
    f.ZeroFill();
    EXPECT_EQ(f.Size(), 10);
  }
  EXPECT_EQ(test::ReadFileBytes(name), std::vector<uint8_t>(10, 0));
}

}  // namespace
}  // namespace vev
