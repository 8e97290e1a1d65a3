// The backup file: a database file copied into one file, compressed and encrypted by the backup
// parameters, with a description and the names of its tables; and the database re-created from
// it.
//
//   OFFSET | SIZE | MEANING (integers little-endian)
//   0      | 4    | signature "VEVB"
//   4      | 4    | chunk size of the data part (Int32, > 0)
//   8      | 1    | compression algorithm of the data part (blob/compression.h)
//   9      | 1    | compression mode
//   10     | 268  | crypto header of the backup's own parameters (crypto/crypto.h); all zero when
//          |      | the backup is not encrypted
//   278    | 8    | date and time of the backup (double, days since 30 December 1899)    }
//   encrypted 286    | 8    | length of the database file (Int64) } as one 294    | 4    | number
//   of tables (Int32)                                              } buffer 298    | 4    | byte
//   length of the description (Int32)                                } when the 302    | 4    |
//   length of the information block that follows (Int32)                  } backup is 306    | ...
//   | information block: the description's byte length (Int32) and its      } encrypted
//          |      | UTF-16LE bytes, then each table name in Windows-1252 followed by CR LF
//          |      | (encrypted as one buffer when the backup is)
//   ...    | ...  | data part: the database file as a chunked stream (blob/packed_buffer.h)
//
// Invariants a reader checks before it trusts anything: the signature; a chunk size between 1
// and kMaxBackupChunkSize; an algorithm and mode the codecs know; lengths that are not negative
// and lie within the file; a description and table names that fill the information block
// exactly. A backup that breaks one is "Error - invalid backup file" (BackupFileInvalid); one
// whose data part ends early or does not decompress fails with the chunked stream's errors, and
// a restored length other than the header's fails too.
//
// Backup: the database is opened read-only (a hot journal beside it is refused), its table names
// are read, and the journal byte is held shared while the file is copied, so that no unit of
// another process is written meanwhile. The backup is written to a new file beside OUT and
// renamed over it once complete and flushed: a failed or aborted backup leaves no partial file
// and an existing OUT as it was.
// Restore: the header and information block are checked (and the crypto header against the
// parameters) before anything is created; the data part goes to a new file in the target's
// folder, whose length is compared with the header's, which must open as a database, and which is
// flushed and only then renamed over the target (replacing an existing target only on request).
// A bad backup, a full disk or an abort never touch the existing database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace vev {

inline constexpr int32_t kBackupHeaderSize = 306;
inline constexpr int32_t kMaxBackupChunkSize = 64 << 20;

struct TVEVBackupParams {
  uint8_t CompressionAlgorithm = 0;  // acaNone
  uint8_t CompressionMode = 1;
  TVEVCryptoInfo CryptoInfo;  // CryptoAlgorithm craNone: not encrypted
  // The key of an encrypted database: backup opens the database with it, restore opens the
  // restored file with it before it replaces anything.
  TVEVCryptoInfo DatabaseCryptoInfo;
  std::u16string Description;
  int32_t BlockSize = 102400;
};

struct TVEVBackupInfo {
  double Date = 0;
  int64_t FileSize = 0;
  std::u16string Description;
  bool Encrypted = false;
  bool EncryptedByPassword = false;
  int32_t TableCount = 0;
  // False when the backup is encrypted and the parameters do not open it: only the two flags
  // above are known then.
  bool Complete = false;
  std::vector<std::string> Tables;  // Windows-1252
};

// Percent done (0..100); setting `abort` stops the copy after the current chunk, and the
// operation fails with BackupAborted.
using TVEVBackupProgress = std::function<void(double percent, bool& abort)>;

void BackupDatabase(const std::string& databasePath, const std::string& backupPath,
                    const TVEVBackupParams& params, const TVEVBackupProgress& progress = {});
// `replace`: an existing database file is replaced (else RestoreTargetExists).
void RestoreDatabase(const std::string& backupPath, const std::string& databasePath,
                     const TVEVBackupParams& params, bool replace,
                     const TVEVBackupProgress& progress = {});
TVEVBackupInfo GetBackupInfo(const std::string& backupPath, const TVEVBackupParams& params);
// The file exists, holds at least a header and begins with the signature.
bool IsBackupFile(const std::string& backupPath);
// A backup file that is not encrypted, or whose crypto header the parameters open.
bool IsBackupFileCryptoParamsValid(const std::string& backupPath, const TVEVBackupParams& params);

}  // namespace vev
