/*
 * Wraps a POSIX descriptor in two streams. TVEVFileStream maps Read, Write, Seek and SetSize
 * directly onto pread, pwrite, fstat and ftruncate at a position it tracks itself, so the
 * descriptor's own offset is never moved. TVEVTempFileStream keeps a logical size and one cached
 * block in memory, and moves whole blocks between that cache and an unlinked temporary file,
 * optionally enciphering each block. LoadBlock writes a dirty block back through FlushBlock before
 * it caches another, and FlushBlock first fills any gap of unwritten blocks. Both classes use
 * ReadAt and WriteAt, which report short transfers instead of raising.
 */
#include "blob/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/base/exception.h"

namespace vev {
namespace {

// pread/pwrite of a whole range, retrying after interruptions and partial transfers. The result
// is the number of bytes transferred (short at the end of the file or on an error).
int64_t ReadAt(int fd, void* buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<uint8_t*>(buffer) + done, static_cast<size_t>(count - done),
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, and a negative result other than EINTR is an error; both stop the
    // loop and leave the short count for the caller to check.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t WriteAt(int fd, const void* buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, static_cast<const uint8_t*>(buffer) + done,
                       static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A pwrite that writes nothing or fails stops the loop, so the returned count is short instead
    // of the loop spinning forever.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t FileSize(int fd) {
  struct stat st {};
  // A failed fstat reads as an empty file rather than as an error.
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// ---- TVEVFileStream ----

TVEVFileStream::TVEVFileStream(std::string fileName, uint16_t mode)
    : FFileName(std::move(fileName)), FMode(mode) {
  FBlockSize = kDefaultBlockSize;
  // kModeCreate is compared as a whole value, so 0xFF00 combined with share bits falls through to
  // opening an existing file read-only.
  if (mode == kModeCreate) {
    FHandle = open(FFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0) throw EVEVException(err::FileStreamCannotCreate, {FFileName});
    return;
  }
  // Only the low two bits choose the access. For example, 0x0022 (deny write, read/write) gives
  // O_RDWR, and the value 3 falls back to O_RDONLY.
  int access = (mode & 3) == 1 ? O_WRONLY : (mode & 3) == 2 ? O_RDWR : O_RDONLY;
  FHandle = open(FFileName.c_str(), access | O_CLOEXEC);
  if (FHandle < 0) {
    throw EVEVException(err::FileStreamCannotOpen, {FFileName, mode});
  }
}

TVEVFileStream::~TVEVFileStream() {
  if (FHandle >= 0) close(FHandle);
}

int64_t TVEVFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // The position advances only by the bytes that arrived, and a short count at end of file is not
  // an error.
  int64_t n = ReadAt(FHandle, buffer, count, FPosition);
  FPosition += n;
  return n;
}

int64_t TVEVFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // A write at a position past the end extends the file, as pwrite does.
  int64_t n = WriteAt(FHandle, buffer, count, FPosition);
  FPosition += n;
  return n;
}

int64_t TVEVFileStream::Seek(int64_t offset, TVEVSeekOrigin origin) {
  int64_t base = origin == TVEVSeekOrigin::soBeginning ? 0
                 : origin == TVEVSeekOrigin::soCurrent ? FPosition
                                                       : Size();
  // A target before the start is clamped to 0, so Seek(-10, soCurrent) at position 4 gives 0. A
  // target past the end is kept.
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}

int64_t TVEVFileStream::Size() { return FileSize(FHandle); }

void TVEVFileStream::SetSize(int64_t newSize) {
  // A negative size is refused without calling ftruncate.
  if (newSize < 0 || ftruncate(FHandle, static_cast<off_t>(newSize)) != 0) {
    throw EVEVException(err::StreamSaveCannotWrite, {FPosition, Size(), FBlockSize, 0});
  }
  // The position is pulled back so it never lies beyond the new end.
  if (FPosition > newSize) FPosition = newSize;
}

void TVEVFileStream::ZeroFill() {
  // One reusable buffer of FBlockSize zeros, at least one byte long, is written over the file.
  // With a block size of 4096 and a 10000-byte file, the writes are 4096, 4096 and 1808 bytes.
  // FPosition is left unchanged.
  std::vector<uint8_t> zeros(static_cast<size_t>(std::max(FBlockSize, 1)), 0);
  int64_t size = Size();
  for (int64_t at = 0; at < size;) {
    int64_t n = std::min<int64_t>(static_cast<int64_t>(zeros.size()), size - at);
    int64_t put = WriteAt(FHandle, zeros.data(), n, at);
    if (put != n) throw EVEVException(err::StreamSaveCannotWrite, {at, size, FBlockSize, put});
    at += n;
  }
}

// ---- TVEVTempFileStream ----

TVEVTempFileStream::TVEVTempFileStream() {
  FBlockSize = kTempBlockSize;
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string folder = dir && *dir ? dir : "/tmp";
  if (folder.back() != '/') folder += '/';
  std::string name = folder + "VEVXXXXXX";
  // mkstemp replaces the six X's in place in name's buffer, so name then holds the generated path.
  FHandle = mkstemp(name.data());  // creates the file with mode 0600
  if (FHandle < 0) throw EVEVException(err::TempFileCannotCreate, {name});
  // mkstemp takes no open flags, so close-on-exec is set afterwards, matching O_CLOEXEC on the
  // other stream.
  fcntl(FHandle, F_SETFD, FD_CLOEXEC);
  // The name goes at once: the descriptor keeps the file alive, and a process that dies
  // without running the destructor (killed, crashed, a forked child) leaves nothing behind.
  unlink(name.c_str());
  FFileName = name;
  // Encryption is decided here once; a stream created while the flag is clear stays plain for its
  // whole life.
  if (IsWipeFlagSet()) {
    FCrypto = std::make_unique<TVEVCryptoInfo>(MakeTempFileCryptoInfo());
  }
  FCache.assign(static_cast<size_t>(kTempBlockSize), 0);
}

TVEVTempFileStream::~TVEVTempFileStream() {
  // The file goes away with the stream, so a dirty block is not written back.
  if (FCrypto) {
    // The cache may hold deciphered data, so it is zeroed along with the key material.
    SecureZero(FCache.data(), FCache.size());
    WipeCryptoInfo(*FCrypto);
  }
  if (FHandle >= 0) close(FHandle);
}

void TVEVTempFileStream::WriteFileBlock(int64_t index, const uint8_t* data) {
  const int64_t blockSize = kTempBlockSize;
  const uint8_t* out = data;
  std::vector<uint8_t> sealed;
  if (FCrypto) {
    // The block is copied before enciphering, so the caller's data (the cache) stays plain in
    // memory.
    sealed.assign(data, data + blockSize);
    EncryptBuffer(*FCrypto, sealed.data(), sealed.size());
    out = sealed.data();
  }
  int64_t put = WriteAt(FHandle, out, blockSize, index * blockSize);
  if (put != blockSize) {
    throw EVEVException(err::TempFileCannotWriteBlock, {index * blockSize, FSize, blockSize, put});
  }
  // FFileBlocks grows to the highest block written. FlushBlock writes any gap first, so every
  // block below it exists in the file.
  FFileBlocks = std::max(FFileBlocks, index + 1);
}

void TVEVTempFileStream::FlushBlock() {
  if (!FDirty || FCacheBlock < 0) return;
  // With FFileBlocks at 2 and block 5 cached, zero blocks 2, 3 and 4 are written before block 5,
  // which leaves FFileBlocks at 6.
  if (FCacheBlock > FFileBlocks) {
    // Blocks in the gap are zeros; they are stored like any other block so that every block of
    // the file deciphers.
    std::vector<uint8_t> zeros(static_cast<size_t>(kTempBlockSize), 0);
    for (int64_t k = FFileBlocks; k < FCacheBlock; ++k) WriteFileBlock(k, zeros.data());
  }
  WriteFileBlock(FCacheBlock, FCache.data());
  FDirty = false;
}

void TVEVTempFileStream::LoadBlock(int64_t index) {
  if (index == FCacheBlock) return;
  FlushBlock();
  // Marking the cache empty before reading means a failed read leaves no block claiming to be
  // cached.
  FCacheBlock = -1;
  if (index < FFileBlocks) {
    const int64_t blockSize = kTempBlockSize;
    int64_t got = ReadAt(FHandle, FCache.data(), blockSize, index * blockSize);
    if (got != blockSize) {
      throw EVEVException(err::TempFileCannotReadBlock, {index * blockSize, FSize, blockSize, got});
    }
    if (FCrypto) DecryptBuffer(*FCrypto, FCache.data(), FCache.size());
  } else {
    std::fill(FCache.begin(), FCache.end(), 0);
  }
  FCacheBlock = index;
}

int64_t TVEVTempFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  // The loop is bounded by the logical size, not the file, which may hold zero padding past it.
  while (done < count && FPosition < FSize) {
    LoadBlock(FPosition / kTempBlockSize);
    int64_t offset = FPosition % kTempBlockSize;
    // At position 32760 with count 20 and FSize 32770, the first pass copies min(20, 8, 10) = 8
    // bytes from block 0. The second pass copies 2 bytes from block 1, so Read returns 10.
    int64_t n = std::min({count - done, kTempBlockSize - offset, FSize - FPosition});
    std::memcpy(static_cast<uint8_t*>(buffer) + done, FCache.data() + offset,
                static_cast<size_t>(n));
    done += n;
    FPosition += n;
  }
  return done;
}

int64_t TVEVTempFileStream::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    // The block is loaded first, so bytes outside the written range keep their stored or zero
    // values.
    LoadBlock(FPosition / kTempBlockSize);
    int64_t offset = FPosition % kTempBlockSize;
    int64_t n = std::min(count - done, kTempBlockSize - offset);
    std::memcpy(FCache.data() + offset, static_cast<const uint8_t*>(buffer) + done,
                static_cast<size_t>(n));
    FDirty = true;
    done += n;
    FPosition += n;
    // The file sees these bytes only once the block is flushed, but FSize records the new end at
    // once.
    FSize = std::max(FSize, FPosition);
  }
  return done;
}

int64_t TVEVTempFileStream::Seek(int64_t offset, TVEVSeekOrigin origin) {
  FPosition = SeekTarget(offset, origin, FPosition, FSize);
  return FPosition;
}

void TVEVTempFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  // Flushing first puts every written byte in the file, so the tail clearing and truncation below
  // work on the file alone.
  FlushBlock();
  if (newSize < FSize) {
    // For newSize 40000, 2 blocks are kept with a tail of 7232 bytes: bytes 7232 onward of block 1
    // are zeroed and written back, and the file is cut to 65536 bytes. At 65536 the tail is 0 and
    // nothing is cleared.
    int64_t keepBlocks = (newSize + kTempBlockSize - 1) / kTempBlockSize;
    int64_t tail = newSize % kTempBlockSize;
    if (tail > 0 && newSize / kTempBlockSize < FFileBlocks) {
      // Bytes beyond the new end must read as zeros if the stream grows again.
      LoadBlock(newSize / kTempBlockSize);
      std::fill(FCache.begin() + tail, FCache.end(), 0);
      FDirty = true;
      FlushBlock();
    }
    // A cached block past the kept ones is dropped; it was flushed above, so nothing is lost.
    if (FCacheBlock >= keepBlocks) FCacheBlock = -1;
    if (FFileBlocks > keepBlocks) {
      if (ftruncate(FHandle, static_cast<off_t>(keepBlocks * kTempBlockSize)) != 0) {
        throw EVEVException(err::TempFileCannotWriteBlock,
                            {keepBlocks * kTempBlockSize, FSize, FBlockSize, 0});
      }
      FFileBlocks = keepBlocks;
    }
  }
  // Growing only moves FSize, because blocks beyond FFileBlocks load as zeros.
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}

}  // namespace vev
