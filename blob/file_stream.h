// File streams: an operating-system file, and the engine's temporary file.
//
// TVEVFileStream keeps the access modes of the engine's file API: kModeCreate (0xFF00) creates or
// truncates the file for reading and writing; any other mode opens an existing file with the
// access in its low two bits (0 read, 1 write, 2 read/write). The share bits (0x10..0x40) are
// accepted and not enforced: the engine's own database files enforce sharing in the file layer,
// streams serve backups, exports and imports only.
//
// TVEVTempFileStream is a file created with mkstemp in $TMPDIR (else /tmp), named "VEV...", mode
// 0600, and unlinked as soon as it is created: only the stream's descriptor reaches it, and the
// system frees it when the descriptor closes, however the process ends. It is read and written
// through one cached block of BlockSize (32768) bytes. The file always holds whole blocks: the
// logical size is kept in memory and the bytes of the last block beyond it are zero, so every block
// is written and read as one unit. Whether blocks are encrypted is decided once, when the stream is
// created: while the process-wide wipe flag is set (an encrypted database has been opened), the
// stream makes a fresh random Blowfish key and enciphers every block (CTS, no init vector) on its
// way to the file. The flag is sticky, so a stream never meets plain and enciphered blocks of its
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blob/stream.h"

namespace vev {

struct TVEVCryptoInfo;

class TVEVFileStream : public TVEVStream {
 public:
  static constexpr uint16_t kModeCreate = 0xFF00;
  static constexpr uint16_t kModeRead = 0x0000;
  static constexpr uint16_t kModeWrite = 0x0001;
  static constexpr uint16_t kModeReadWrite = 0x0002;
  static constexpr uint16_t kShareExclusive = 0x0010;
  static constexpr uint16_t kShareDenyWrite = 0x0020;
  static constexpr uint16_t kShareDenyRead = 0x0030;
  static constexpr uint16_t kShareDenyNone = 0x0040;

  // Raises FileStreamCannotCreate or FileStreamCannotOpen.
  TVEVFileStream(std::string fileName, uint16_t mode);
  ~TVEVFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;

  // Overwrites the whole file with zeros (the size stays). Raises StreamSaveCannotWrite on a short
  // write.
  void ZeroFill();

  int Handle() const { return FHandle; }
  const std::string& FileName() const { return FFileName; }
  uint16_t Mode() const { return FMode; }

 private:
  std::string FFileName;
  uint16_t FMode;
  int FHandle = -1;
  int64_t FPosition = 0;
};

class TVEVTempFileStream : public TVEVStream {
 public:
  static constexpr int32_t kTempBlockSize = 32768;

  // Creates the file; raises TempFileCannotCreate when it cannot.
  TVEVTempFileStream();
  ~TVEVTempFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TVEVSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return FSize; }

  // The name the file was created under; no file of that name exists once the constructor
  // returns.
  const std::string& FileName() const { return FFileName; }
  // The descriptor of the unlinked file (diagnostics and tests).
  int Handle() const { return FHandle; }
  bool Encrypted() const { return FCrypto != nullptr; }

 private:
  // Makes block `index` the cached one, writing back a dirty one first. Raises
  // TempFileCannotReadBlock on a short read of a block the file holds.
  void LoadBlock(int64_t index);
  // Writes the cached block back when dirty (and the zero blocks of any gap before it). Raises
  // TempFileCannotWriteBlock on a short write.
  void FlushBlock();
  void WriteFileBlock(int64_t index, const uint8_t* data);

  std::string FFileName;
  int FHandle = -1;
  std::unique_ptr<TVEVCryptoInfo> FCrypto;  // null: blocks are stored plain
  int64_t FSize = 0;                        // logical size
  int64_t FPosition = 0;
  int64_t FFileBlocks = 0;  // whole blocks the file holds
  std::vector<uint8_t> FCache;
  int64_t FCacheBlock = -1;  // -1: nothing cached
  bool FDirty = false;
};

}  // namespace vev
