// adbtool commands on backup files (storage/backup.h):
//   backup       a database copied into one file, compressed and encrypted as asked
//   restore      the database re-created from a backup, replacing a file only with --force
//   backup-info  what a backup says about itself
// A password is read from a file (--password-file) or the environment variable ADB_PASSWORD, a
// raw key from --key-file, never from the command line itself.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "blob/compression.h"
#include "engine/base/exception.h"
#include "engine/types/date_time.h"
#include "platform/text.h"
#include "storage/backup.h"
#include "tools/adbtool.h"
#include "tools/adbtool_command_line.h"

namespace vev::adbtool {
namespace {

// The backup parameters of the options; false (with a message) when they are wrong.
bool BackupParams(std::string_view command, const TCommandLine& line, bool writing,
                  TVEVBackupParams& params) {
  // --method sets the algorithm and resets the level to 6. Because --mode is read afterwards, an
  // explicit --mode overrides that default whatever order the options came in.
  if (const std::string* method = line.Option("--method")) {
    params.CompressionAlgorithm = CompressionAlgorithmFromName(*method);
    // The name lookup answers acaNone for a name it does not know, so acaNone is accepted only
    // when the text really was none, in any letter case.
    if (params.CompressionAlgorithm == acaNone && !SameWord(*method, "none")) {
      std::fprintf(stderr, "adbtool %.*s: --method takes zlib, bzip, ppm or none\n",
                   static_cast<int>(command.size()), command.data());
      return false;
    }
    params.CompressionMode = 6;
  }
  if (const std::string* mode = line.Option("--mode")) {
    int value = 0;
    const auto [end, error] = std::from_chars(mode->data(), mode->data() + mode->size(), value);
    // The whole text must parse as a number. "7" passes; "7x" stops early, leaving end short of
    // the text's end, and "10" is out of range, so both are refused.
    if (error != std::errc() || end != mode->data() + mode->size() || value < 1 || value > 9) {
      std::fprintf(stderr, "adbtool %.*s: --mode is 1 to 9\n", static_cast<int>(command.size()),
                   command.data());
      return false;
    }
    params.CompressionMode = static_cast<uint8_t>(value);
  }
  if (const std::string* description = line.Option("--description")) {
    params.Description = Utf8ToUtf16(*description);
  }
  // The backup's key starts from the password or key that ParseCommandLine read. ReadCipher then
  // sets only the algorithm and the mode, leaving the key itself as read.
  params.CryptoInfo = line.Key;
  if (!ReadCipher(command, line, params.CryptoInfo)) return false;
  // The database's own key, when it is encrypted: its options, else the backup's key.
  bool databaseKey = false;
  // The database key options name no environment variable, so ADB_PASSWORD never counts as the
  // database's own key. databaseKey is set only when one of the two files supplied a key.
  if (!ReadKey(command, line, {"--db-password-file", "--db-key-file", nullptr},
               params.DatabaseCryptoInfo, databaseKey)) {
    return false;
  }
  // Without a key of its own, the database is opened with the backup's key, which may be no key at
  // all.
  if (!databaseKey) params.DatabaseCryptoInfo = line.Key;
  // Only a backup being written is checked here. Restore and backup-info accept no --cipher, so
  // their algorithm stays craNone.
  if (writing && params.CryptoInfo.CryptoAlgorithm != craNone && !line.KeyGiven) {
    std::fprintf(stderr,
                 "adbtool %.*s: --cipher needs a password or key (--password-file, --key-file "
                 "or ADB_PASSWORD)\n",
                 static_cast<int>(command.size()), command.data());
    return false;
  }
  return true;
}

// Progress on standard error while it is a terminal.
TVEVBackupProgress Progress(std::string_view command) {
  // When standard error is not a terminal, an empty progress callback is returned, so redirected
  // output gets no carriage-return lines.
  if (isatty(STDERR_FILENO) == 0) return {};
  // The lambda keeps the command view, and every caller passes a string literal. The stop flag is
  // never set, so this progress callback never cancels the work.
  return [command](double percent, bool&) {
    // The \r returns to the start of the line, so each report overwrites the last one; %3.0f pads
    // the number, so 7.4 prints as "  7%".
    std::fprintf(stderr, "\radbtool %.*s: %3.0f%%", static_cast<int>(command.size()),
                 command.data(), percent);
    // At 100 percent the line is ended, so later output starts on a fresh line.
    if (percent >= 100) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  };
}

// Status 2 is a usage error. Exactly two positionals are required, the database and the backup
// path, and --sync is not accepted.
int RunBackup(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("backup", args,
                        {"--method", "--mode", "--cipher", "--cipher-mode", "--description",
                         "--db-password-file", "--db-key-file"},
                        false, "FILE OUT", line)) {
    return 2;
  }
  TVEVBackupParams params;
  if (!BackupParams("backup", line, true, params)) return 2;
  // Status 0 is reached only if BackupDatabase returns normally.
  BackupDatabase(line.Positional[0], line.Positional[1], params, Progress("backup"));
  return 0;
}

int RunRestore(std::span<const std::string> args) {
  TCommandLine line;
  // Restore takes no compression or cipher options. The backup's key comes from the key options
  // every command accepts, and --force is a flag without a value.
  if (!ParseCommandLine("restore", args, {"--db-password-file", "--db-key-file"}, false,
                        "BACKUP FILE", line, {"--force"})) {
    return 2;
  }
  TVEVBackupParams params;
  if (!BackupParams("restore", line, false, params)) return 2;
  // The open-elsewhere check is made only with --force, since without it an existing FILE is not
  // replaced. A refusal here is status 1, distinct from the usage status 2.
  if (line.Option("--force") && OpenElsewhere(line.Positional[1])) {
    std::fprintf(stderr, "adbtool restore: %s is open in another process\n",
                 line.Positional[1].c_str());
    return 1;
  }
  RestoreDatabase(line.Positional[0], line.Positional[1], params, line.Option("--force") != nullptr,
                  Progress("restore"));
  return 0;
}

int RunBackupInfo(std::span<const std::string> args) {
  TCommandLine line;
  // No extra options are accepted, only the key options every command takes.
  if (!ParseCommandLine("backup-info", args, {}, false, "BACKUP", line)) {
    return 2;
  }
  TVEVBackupParams params;
  if (!BackupParams("backup-info", line, false, params)) return 2;
  const TVEVBackupInfo info = GetBackupInfo(line.Positional[0], params);
  std::printf(
      "encrypted:   %s\n",
      info.Encrypted ? (info.EncryptedByPassword ? "yes, by password" : "yes, by key") : "no");
  // An incomplete answer means the encrypted backup's contents could not be read with the given
  // key. Only the encryption line is printed, and status 1 separates this case from success.
  if (!info.Complete) {
    std::printf("the rest needs the backup's password (--password-file or ADB_PASSWORD)\n");
    return 1;
  }
  // The stored calendar value may not form a valid date; in that case "(invalid)" is printed
  // instead of failing.
  const std::optional<TVEVDateTime> date = CalendarToVEVDateTime(info.Date);
  std::printf("date:        %s\n", date ? VEVDateTimeToText(*date).c_str() : "(invalid)");
  std::printf("size:        %lld bytes\n", static_cast<long long>(info.FileSize));
  std::printf("description: %s\n", Utf16ToUtf8(info.Description).c_str());
  std::printf("tables:      %d\n", info.TableCount);
  // Table names are stored in ANSI and converted to UTF-8 for output, like the UTF-16 description
  // above.
  for (const std::string& table : info.Tables) std::printf("  %s\n", AnsiToUtf8(table).c_str());
  return 0;
}

// Each registrar pairs a command name, its one-line summary and its help text with its Run
// function. This help text describes the options that BackupParams reads.
const TAdbCommandRegistrar kBackup({
    "backup",
    "copy a database into one backup file",
    "usage: adbtool backup FILE OUT [--method zlib|bzip|ppm|none] [--mode N]\n"
    "                      [--cipher NAME [--cipher-mode NAME] (--password-file F | "
    "--key-file F | ADB_PASSWORD)]\n"
    "                      [--description TEXT] [--db-password-file F | --db-key-file F]\n"
    "Writes FILE, its table names and the description into the backup file OUT, compressed\n"
    "with --method (mode 1 to 9, default 6) and encrypted with --cipher under a password read\n"
    "from the first line of --password-file F or from the environment variable ADB_PASSWORD,\n"
    "or under the raw key of 1 to 56 bytes in --key-file F (never from the command line).\n"
    "Ciphers: Rijndael_128, Rijndael_256, Blowfish, Twofish_128,\n"
    "Twofish_256, Square, DES_Single_8, DES_Double_8, DES_Double_16, DES_Triple_8,\n"
    "DES_Triple_16, DES_Triple_24; modes: CTS, CBC (default), CFB, OFB, CFS, ECB, CFB8, OFB8,\n"
    "CFS8 (any letter case). Other processes may read FILE meanwhile; their changes wait until\n"
    "the copy is done. OUT appears only once it is complete (an existing OUT is replaced);\n"
    "progress is shown on standard error when it is a terminal. An encrypted FILE is opened\n"
    "with the key of --db-password-file or --db-key-file, else with the backup's key.\n",
    RunBackup,
});

const TAdbCommandRegistrar kRestore({
    "restore",
    "re-create a database from a backup file",
    "usage: adbtool restore BACKUP FILE [--force] [--password-file F | --key-file F]\n"
    "                       [--db-password-file F | --db-key-file F]\n"
    "Re-creates FILE from BACKUP (the password of an encrypted backup from --password-file or\n"
    "ADB_PASSWORD, its raw key from --key-file). An existing FILE is replaced only with\n"
    "--force, and only once the restored copy is complete, has the length the backup states,\n"
    "opens as a database and is flushed; a wrong password, a damaged or truncated backup, or a\n"
    "failure on the way leave FILE as it was and no partial file. Refused while another\n"
    "process has FILE open. A restored encrypted database is checked with the key of\n"
    "--db-password-file or --db-key-file, else with the backup's key.\n",
    RunRestore,
});

const TAdbCommandRegistrar kBackupInfo({
    "backup-info",
    "describe a backup file",
    "usage: adbtool backup-info BACKUP [--password-file F | --key-file F]\n"
    "Prints whether BACKUP is encrypted and, when it is not or the password opens it, its date,\n"
    "the database's size, the description and the tables. Status 1 when the password is\n"
    "missing or wrong for an encrypted backup.\n",
    RunBackupInfo,
});

}  // namespace
}  // namespace vev::adbtool
