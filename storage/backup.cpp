/*
 * Writes a database file into a backup file and reads it back. A backup is a fixed header
 * (signature, chunk size, compression algorithm and mode, cipher header, then a sealed part
 * holding date, source length, table count, description size and information-block size), an
 * information block (description length, UTF-16LE description, table names each ended by CRLF),
 * and the database bytes as a packed stream. BackupDatabase and RestoreDatabase both write into a
 * TSiblingFile and rename it over the target only after the copy succeeds, so a failed or aborted
 * run leaves the target untouched. Readers go ReadHeaderBytes, then CryptoHeaderOf and
 * CheckCryptoHeader, then ParseHeader, then ReadInfoBlock, since each step relies on the previous
 * one.
 */
#include "storage/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "blob/compression.h"
#include "blob/file_stream.h"
#include "blob/packed_buffer.h"
#include "engine/base/exception.h"
#include "engine/base/le_bytes.h"
#include "engine/base/scope_exit.h"
#include "engine/types/view_defs.h"
#include "platform/database_file.h"
#include "platform/os.h"
#include "platform/text.h"
#include "storage/disk_database_data.h"
#include "storage/disk_page_manager.h"

namespace vev {

namespace {

constexpr char kSignature[4] = {'V', 'E', 'V', 'B'};
constexpr size_t kCryptoAt = 10;
// The sealed part runs from here to the end of the header: date at 278, file size at 286, table
// count at 294, description size at 298 and information-block size at 302.
constexpr size_t kSealedAt = 278;  // the 28 bytes encrypted with the information block
constexpr size_t kSealedSize = kBackupHeaderSize - kSealedAt;

// Fields as ParseHeader reads them; ChunkSize, Algorithm and Mode sit before the sealed part and
// are never enciphered.
struct THeader {
  int32_t ChunkSize = 0;
  uint8_t Algorithm = 0;
  uint8_t Mode = 0;
  double Date = 0;
  int64_t FileSize = 0;
  int32_t TableCount = 0;
  int32_t DescriptionSize = 0;
  int32_t InfoSize = 0;
};

[[noreturn]] void Invalid() { throw EVEVException(err::BackupFileInvalid); }

// The parameters of the backup's cipher: the caller's key or password under the header's
// algorithm and mode.
TVEVCryptoInfo BackupCrypto(const TVEVBackupParams& params, const TVEVCryptoHeader& header) {
  // Only the algorithm and mode come from the file; the key or password stays the caller's, so a
  // wrong one is caught by CheckCryptoHeader rather than here.
  TVEVCryptoInfo info = params.CryptoInfo;
  info.CryptoAlgorithm = header.CryptoAlgorithm;
  info.CryptoMode = header.CryptoMode;
  return info;
}

// Reads and checks the header (the sealed bytes still encrypted); nullopt when the file is not
// a backup at all (too short, another signature).
std::optional<std::vector<uint8_t>> ReadHeaderBytes(TVEVFileStream& file) {
  std::vector<uint8_t> bytes(kBackupHeaderSize);
  // A file shorter than the header, a short read or another signature all mean "not a backup", not
  // an error, so IsBackupFile can answer false.
  if (file.Size() < kBackupHeaderSize) return std::nullopt;
  file.Seek(0, TVEVSeekOrigin::soBeginning);
  if (file.Read(bytes.data(), kBackupHeaderSize) != kBackupHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kSignature, 4) != 0) return std::nullopt;
  return bytes;
}

// The header bytes of the backup file at `path`; nullopt when there is none or it is no backup.
std::optional<std::vector<uint8_t>> HeaderOfFile(const std::string& path) {
  if (path.empty() || !FileExists(path)) return std::nullopt;
  // Failures to open or read are swallowed, so a locked or unreadable path also counts as no
  // backup.
  try {
    TVEVFileStream file(path, TVEVFileStream::kModeRead | TVEVFileStream::kShareDenyNone);
    return ReadHeaderBytes(file);
  } catch (const EVEVException&) {
    return std::nullopt;
  }
}

TVEVCryptoHeader CryptoHeaderOf(const std::vector<uint8_t>& bytes) {
  return TVEVCryptoHeader::Load(
      std::span<const uint8_t>(&bytes[kCryptoAt], TVEVCryptoHeader::kSize));
}

// The header with its sealed bytes opened (decrypted with `crypto` when encrypted), checked
// against the file's length.
THeader ParseHeader(std::vector<uint8_t> bytes, const TVEVCryptoInfo* crypto, int64_t fileSize) {
  THeader h;
  h.ChunkSize = static_cast<int32_t>(GetLE32(&bytes[4]));
  h.Algorithm = bytes[8];
  h.Mode = bytes[9];
  if (crypto) DecryptBuffer(*crypto, &bytes[kSealedAt], kSealedSize);
  h.Date = std::bit_cast<double>(GetLE64(&bytes[278]));
  h.FileSize = static_cast<int64_t>(GetLE64(&bytes[286]));
  h.TableCount = static_cast<int32_t>(GetLE32(&bytes[294]));
  h.DescriptionSize = static_cast<int32_t>(GetLE32(&bytes[298]));
  h.InfoSize = static_cast<int32_t>(GetLE32(&bytes[302]));
  // Every size is checked before use: ReadInfoBlock allocates InfoSize bytes and the restore
  // compares against FileSize.
  if (h.ChunkSize <= 0 || h.ChunkSize > kMaxBackupChunkSize) {
    Invalid();
  }
  if (h.Algorithm > acaPPM || h.Mode > 9) Invalid();
  // DescriptionSize counts UTF-16 code units in bytes, so it must be even.
  if (h.FileSize < 0 || h.TableCount < 0 || h.DescriptionSize < 0 || (h.DescriptionSize & 1)) {
    Invalid();
  }
  // The information block must fit between the header and the end of the file and hold its 4-byte
  // length plus the description; e.g. InfoSize 10 allows a description of at most 6 bytes, three
  // characters.
  if (h.InfoSize < 4 || h.InfoSize > fileSize - kBackupHeaderSize ||
      h.DescriptionSize > h.InfoSize - 4) {
    Invalid();
  }
  return h;
}

// Reads and opens the information block: the description and the table names.
void ReadInfoBlock(TVEVFileStream& file, const THeader& h, const TVEVCryptoInfo* crypto,
                   TVEVBackupInfo& info) {
  std::vector<uint8_t> block(static_cast<size_t>(h.InfoSize));
  file.Seek(kBackupHeaderSize, TVEVSeekOrigin::soBeginning);
  if (file.Read(block.data(), h.InfoSize) != h.InfoSize) Invalid();
  if (crypto) DecryptBuffer(*crypto, block.data(), block.size());
  const auto size = static_cast<int32_t>(GetLE32(block.data()));
  // The block's own description length must repeat the header's; a mismatch is taken as a damaged
  // or wrongly deciphered block.
  if (size != h.DescriptionSize) Invalid();
  info.Description.resize(static_cast<size_t>(size / 2));
  for (size_t i = 0; i < info.Description.size(); ++i) {
    info.Description[i] = static_cast<char16_t>(GetLE16(&block[4 + 2 * i]));
  }
  info.Tables.clear();
  std::string name;
  // Names are split on CRLF only; a lone CR stays in the name. For "ab\r\ncd\r\n" this yields "ab"
  // and "cd".
  for (size_t at = 4 + static_cast<size_t>(size); at < block.size(); ++at) {
    if (block[at] == '\r' && at + 1 < block.size() && block[at + 1] == '\n') {
      info.Tables.push_back(name);
      name.clear();
      ++at;
    } else {
      name += static_cast<char>(block[at]);
    }
  }
  // Bytes after the last CRLF, or a name count other than TableCount, make the file invalid.
  if (!name.empty() || static_cast<int32_t>(info.Tables.size()) != h.TableCount) {
    Invalid();
  }
}

// A new file beside `target` for writing; removed when the scope ends unless kept.
class TSiblingFile {
 public:
  explicit TSiblingFile(const std::string& target) {
    std::string name;
    // The name gets six random bytes as twelve hex digits plus ".part"; O_EXCL makes creation fail
    // rather than open an existing file, and a clash retries, up to twelve attempts in all.
    for (int attempt = 0;; ++attempt) {
      uint8_t random[6];
      MakeRandomBytes(random, sizeof random);
      char tail[16];
      std::snprintf(tail, sizeof tail, ".%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                    random[3], random[4], random[5]);
      name = target + tail + ".part";
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      // Any error other than an existing name stops at once.
      if (errno != EEXIST || attempt > 10) throw EVEVException(err::FileStreamCannotCreate, {name});
    }
    FPath = name;
    // The empty file just created is reopened as the stream, shared with no one.
    FStream.emplace(FPath, TVEVFileStream::kModeReadWrite | TVEVFileStream::kShareExclusive);
  }
  ~TSiblingFile() {
    // The stream is closed before the file is removed, so nothing is still writing to it.
    FStream.reset();
    if (!FKept) std::remove(FPath.c_str());
  }
  TSiblingFile(const TSiblingFile&) = delete;
  TSiblingFile& operator=(const TSiblingFile&) = delete;

  TVEVFileStream& Stream() { return *FStream; }
  const std::string& Path() const { return FPath; }
  // Flushed, closed and renamed over `target`, the folder flushed.
  void ReplaceTarget(const std::string& target) {
    // The data reaches the disk before the rename, so the target never names a file whose contents
    // are still only in the cache.
    if (::fdatasync(FStream->Handle()) != 0) {
      throw EVEVException(err::BackupFileWriteFailed, {FPath, FileErrorText(errno)});
    }
    FStream.reset();
    // On POSIX the rename replaces the target in one step: readers see either the old file or the
    // complete new one.
    if (std::rename(FPath.c_str(), target.c_str()) != 0) {
      throw EVEVException(err::BackupFileWriteFailed, {target, FileErrorText(errno)});
    }
    // Set right after the rename, since the temporary name no longer exists and the destructor
    // must not remove anything under it.
    FKept = true;
    // Flushing the folder makes the rename itself durable; a folder that cannot be opened is
    // skipped without error.
    const std::string folder = std::filesystem::path(target).parent_path().string();
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }

 private:
  std::string FPath;
  std::optional<TVEVFileStream> FStream;
  bool FKept = false;
};

// A backup written over its database, or a database restored over its backup, would destroy
// what it copies.
void CheckDifferentFiles(const std::string& a, const std::string& b) {
  std::error_code error;
  // When either path does not exist, equivalent reports an error and the check passes, so a new
  // target is allowed.
  if (std::filesystem::equivalent(a, b, error) && !error) {
    throw EVEVException(err::BackupSameFile, {b});
  }
}

// The chunked stream's progress as the caller's, remembering an abort.
TVEVProgressEvent Progress(const TVEVBackupProgress& progress, bool& aborted) {
  // Captures by reference: the returned handler must not outlive `progress` or `aborted`, which
  // holds because it is used only inside the calling function.
  return [&progress, &aborted](TVEVStream&, double percent, bool& abort) {
    if (progress) progress(percent, abort);
    if (abort) aborted = true;
  };
}

}  // namespace

void BackupDatabase(const std::string& databasePath, const std::string& backupPath,
                    const TVEVBackupParams& params, const TVEVBackupProgress& progress) {
  if (backupPath.empty()) throw EVEVException(err::BackupFileNameEmpty);
  // A block size that is not positive or is too large is refused with the same error.
  if (params.BlockSize <= 0 || params.BlockSize > kMaxBackupChunkSize) {
    throw EVEVException(err::PackedChunkSizeZero);
  }
  CheckDifferentFiles(databasePath, backupPath);
  TVEVDiskDatabaseStorage db;
  TVEVDiskOpenParams open;
  open.DatabaseFileName = databasePath;
  open.ReadOnly = true;
  open.CryptoParams = params.DatabaseCryptoInfo;
  // Declared before the open and the other scope exits, so the key is wiped last, after writers
  // are unblocked and the database is closed.
  TVEVScopeExit wipeKey([&] { WipeCryptoInfo(open.CryptoParams); });
  db.OpenDatabase(open);
  TVEVScopeExit close([&] { db.CloseDatabase(); });
  std::vector<std::u16string> tables;
  db.GetTablesList(tables);
  // No unit of another process reaches the file while it is copied.
  if (!db.PageManager()->BlockWriters())
    throw EVEVException(err::JournalLockFailed, {databasePath});
  // Runs before the database closes; `out` and `source` are declared later and go first, so a
  // temporary file is removed while writers are still blocked.
  TVEVScopeExit unblock([&] { db.PageManager()->UnblockWriters(); });

  TVEVFileStream source(databasePath, TVEVFileStream::kModeRead | TVEVFileStream::kShareDenyNone);
  // Only the backup's own cipher decides whether the header's sealed part and the information
  // block are enciphered; DatabaseCryptoInfo serves only to open the source.
  const bool encrypted = params.CryptoInfo.CryptoAlgorithm != craNone;
  std::vector<uint8_t> header(kBackupHeaderSize, 0);
  std::memcpy(header.data(), kSignature, 4);
  PutLE32(&header[4], static_cast<uint32_t>(params.BlockSize));
  header[8] = params.CompressionAlgorithm;
  header[9] = params.CompressionMode;
  if (encrypted) {
    BuildCryptoHeader(params.CryptoInfo)
        .Save(std::span<uint8_t, TVEVCryptoHeader::kSize>(&header[kCryptoAt],
                                                          TVEVCryptoHeader::kSize));
  }
  // The block starts with the description length in bytes; e.g. a 3-character description gives 6
  // here and a 10-byte start.
  std::vector<uint8_t> block(4 + 2 * params.Description.size());
  PutLE32(block.data(), static_cast<uint32_t>(2 * params.Description.size()));
  for (size_t i = 0; i < params.Description.size(); ++i) {
    PutLE16(&block[4 + 2 * i], static_cast<uint16_t>(params.Description[i]));
  }
  for (const std::u16string& name : tables) {
    const std::string ansi = Utf16ToAnsi(name);
    block.insert(block.end(), ansi.begin(), ansi.end());
    block.push_back('\r');
    block.push_back('\n');
  }
  // The length recorded is the source's size with writers blocked, which RestoreDatabase later
  // requires the restored file to match.
  PutLE64(&header[278], std::bit_cast<uint64_t>(VEVNow()));
  PutLE64(&header[286], static_cast<uint64_t>(source.Size()));
  PutLE32(&header[294], static_cast<uint32_t>(tables.size()));
  PutLE32(&header[298], static_cast<uint32_t>(2 * params.Description.size()));
  PutLE32(&header[302], static_cast<uint32_t>(block.size()));
  // The sealed part and the block are enciphered in two separate calls, as ParseHeader and
  // ReadInfoBlock decipher them.
  if (encrypted) {
    EncryptBuffer(params.CryptoInfo, &header[kSealedAt], kSealedSize);
    EncryptBuffer(params.CryptoInfo, block.data(), block.size());
  }

  TSiblingFile out(backupPath);
  TVEVFileStream& stream = out.Stream();
  if (stream.Write(header.data(), kBackupHeaderSize) != kBackupHeaderSize ||
      stream.Write(block.data(), static_cast<int64_t>(block.size())) !=
          static_cast<int64_t>(block.size())) {
    throw EVEVException(err::BackupFileWriteFailed, {out.Path(), "a short write"});
  }
  // Copies the whole database file from its start, in chunks of BlockSize.
  source.Seek(0, TVEVSeekOrigin::soBeginning);
  bool aborted = false;
  WritePackedStream(params.CryptoInfo, params.CompressionAlgorithm, params.CompressionMode,
                    Progress(progress, aborted), source, stream, params.BlockSize);
  // An abort leaves the temporary file to be removed and the existing backup as it was.
  if (aborted) throw EVEVException(err::BackupAborted, {backupPath});
  out.ReplaceTarget(backupPath);
}

void RestoreDatabase(const std::string& backupPath, const std::string& databasePath,
                     const TVEVBackupParams& params, bool replace,
                     const TVEVBackupProgress& progress) {
  if (backupPath.empty()) throw EVEVException(err::RestoreFileNameEmpty);
  if (!FileExists(backupPath)) throw EVEVException(err::BackupFileMissing);
  CheckDifferentFiles(backupPath, databasePath);
  // Others may read the backup but not write it while it is restored.
  TVEVFileStream file(backupPath, TVEVFileStream::kModeRead | TVEVFileStream::kShareDenyWrite);
  std::optional<std::vector<uint8_t>> bytes = ReadHeaderBytes(file);
  if (!bytes) Invalid();
  const TVEVCryptoHeader crypto = CryptoHeaderOf(*bytes);
  const TVEVCryptoInfo info = BackupCrypto(params, crypto);
  // The key is checked before the sealed part is deciphered, so a wrong key gives
  // BackupCryptoInvalid rather than garbage sizes.
  if (crypto.IsEncrypted() && !CheckCryptoHeader(crypto, info)) {
    throw EVEVException(err::BackupCryptoInvalid);
  }
  const int64_t fileSize = file.Size();
  const THeader h = ParseHeader(*bytes, crypto.IsEncrypted() ? &info : nullptr, fileSize);
  TVEVBackupInfo described;
  ReadInfoBlock(file, h, crypto.IsEncrypted() ? &info : nullptr, described);
  // Checked only after the backup proved readable, so an invalid backup reports that first.
  if (FileExists(databasePath) && !replace) {
    throw EVEVException(err::RestoreTargetExists, {databasePath});
  }

  TSiblingFile out(databasePath);
  // The packed stream starts right after the information block.
  file.Seek(kBackupHeaderSize + h.InfoSize, TVEVSeekOrigin::soBeginning);
  bool aborted = false;
  ReadPackedStream(info, h.Algorithm, h.Mode, Progress(progress, aborted), file, out.Stream(),
                   h.ChunkSize);
  if (aborted) throw EVEVException(err::BackupAborted, {backupPath});
  // A stream that ends early or runs long is refused before the file is opened as a database.
  if (out.Stream().Size() != h.FileSize) {
    throw EVEVException(err::RestoreLengthMismatch, {backupPath, out.Stream().Size(), h.FileSize});
  }
  {
    // What was restored must open as a database before it replaces anything.
    TVEVDiskDatabaseStorage restored;
    TVEVDiskOpenParams open;
    open.DatabaseFileName = out.Path();
    open.ReadOnly = true;
    // The restored file is opened with the database's own cipher, not the backup's.
    open.CryptoParams = params.DatabaseCryptoInfo;
    TVEVScopeExit wipeKey([&] { WipeCryptoInfo(open.CryptoParams); });
    try {
      restored.OpenDatabase(open);
      restored.CloseDatabase();
    } catch (const EVEVException& e) {
      throw EVEVException(err::RestoreNotADatabase, {backupPath, e.what()});
    }
  }
  // Only now is an existing database replaced; every earlier failure leaves it as it was.
  out.ReplaceTarget(databasePath);
  // A journal left beside the database that was replaced belongs to it, not to the new file.
  std::remove((databasePath + "-journal").c_str());
}

TVEVBackupInfo GetBackupInfo(const std::string& backupPath, const TVEVBackupParams& params) {
  if (backupPath.empty()) throw EVEVException(err::BackupInfoFileNameEmpty);
  if (!FileExists(backupPath)) throw EVEVException(err::BackupFileMissing);
  TVEVFileStream file(backupPath, TVEVFileStream::kModeRead | TVEVFileStream::kShareDenyNone);
  std::optional<std::vector<uint8_t>> bytes = ReadHeaderBytes(file);
  if (!bytes) Invalid();
  const TVEVCryptoHeader crypto = CryptoHeaderOf(*bytes);
  TVEVBackupInfo result;
  result.Encrypted = crypto.IsEncrypted();
  result.EncryptedByPassword = crypto.IsEncryptedByPassword();
  const TVEVCryptoInfo info = BackupCrypto(params, crypto);
  // With a wrong key only the two encryption flags are filled in and Complete stays unset; no
  // exception is thrown.
  if (result.Encrypted && !CheckCryptoHeader(crypto, info)) return result;
  const THeader h = ParseHeader(*bytes, result.Encrypted ? &info : nullptr, file.Size());
  ReadInfoBlock(file, h, result.Encrypted ? &info : nullptr, result);
  result.Date = h.Date;
  result.FileSize = h.FileSize;
  result.TableCount = h.TableCount;
  result.Complete = true;
  return result;
}

bool IsBackupFile(const std::string& backupPath) { return HeaderOfFile(backupPath).has_value(); }

bool IsBackupFileCryptoParamsValid(const std::string& backupPath, const TVEVBackupParams& params) {
  const std::optional<std::vector<uint8_t>> bytes = HeaderOfFile(backupPath);
  if (!bytes) return false;
  const TVEVCryptoHeader crypto = CryptoHeaderOf(*bytes);
  // An unencrypted backup accepts any parameters; a missing file or a non-backup gives false.
  return !crypto.IsEncrypted() || CheckCryptoHeader(crypto, BackupCrypto(params, crypto));
}

}  // namespace vev
