// adbtool create / info / recover: making an empty database file, describing one, and rolling
// back a change cut short.
//
// `create` goes through the disk database object, exactly as a session creating a database
// does; `info` opens the file shared and read-only without checking a password, so it works on
// encrypted databases and beside other users of the file, and never changes it. `recover` holds
// the file alone and applies its journal (storage/journal.h) without opening the database, so
// it can also apply a journal the engine refuses on its own (one written for a copy of the file).

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <string>

#include "engine/base/exception.h"
#include "storage/database_file.h"
#include "storage/disk_database_data.h"
#include "storage/disk_page_manager.h"
#include "storage/free_space_manager.h"
#include "storage/journal.h"
#include "storage/write_unit.h"
#include "tools/adbtool.h"
#include "tools/adbtool_command_line.h"

namespace vev::adbtool {

// Answers true only when a journal file exists and the write units judge it hot; the database file
// is opened shared and read-only for this check.
bool HotJournalBeside(const std::string& path) {
  if (!TVEVJournal::Present(TVEVFileSystem::Default(), path)) return false;
  TVEVDatabaseFile file;
  file.OpenFile(path, {}, {.Share = smShared, .Access = amReadOnly});
  return TVEVWriteUnits::HotJournalPresent(file, file.OSFileName(), TVEVLockParams{}, false);
}

// Tries to open the file exclusively for writing and closes any handle at once. Only EBUSY counts
// as open elsewhere, so a missing or unreadable file answers false and is left for the caller's
// own open to report.
bool OpenElsewhere(const std::string& path) {
  std::unique_ptr<TVEVFileHandle> handle;
  const int error = TVEVFileSystem::Default().Open(
      path, {.Kind = TVEVOpenKind::OpenExisting, .Write = true, .Exclusive = true}, handle);
  if (handle) handle->Close();
  return error == EBUSY;
}

namespace {

// from_chars for an unsigned type rejects a sign, so "-1" fails. "4k" fails because end stops at
// the k. A value above the uint32_t range fails with result_out_of_range; any other value must lie
// within low..high. Every failure prints the range.
bool ParseNumber(std::string_view command, std::string_view option, const std::string& text,
                 uint32_t low, uint32_t high, uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    std::cerr << "adbtool " << command << ": " << option << " must be a number from " << low
              << " to " << high << "\n";
    return false;
  }
  return true;
}

int RunCreate(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine(
          "create", args,
          {"--page-size", "--extent-pages", "--max-sessions", "--cipher", "--cipher-mode"}, true,
          "FILE", line, {"--force"})) {
    return 2;
  }
  // OpenParams supplies the sync mode and key. The loop changes only the layout fields; --cipher,
  // --cipher-mode, the key files and --force are handled after it.
  TVEVDiskOpenParams params = OpenParams(line, false);
  TVEVOptions& options = params.Options;
  for (const auto& [option, text] : line.Options) {
    uint32_t value = 0;
    if (option == "--page-size") {
      if (!ParseNumber("create", option, text, 128, 65535, value)) return 2;
      options.PageSize = value;
    } else if (option == "--extent-pages") {
      if (!ParseNumber("create", option, text, 4, 256, value)) return 2;
      // The range check above keeps the value within 16 bits.
      options.ExtentPageCount = static_cast<uint16_t>(value);
    } else if (option == "--max-sessions") {
      if (!ParseNumber("create", option, text, 1, 65535, value)) return 2;
      options.MaxSessionCount = value;
    }
  }
  // ReadCipher writes the cipher and mode into params.CryptoParams; without --cipher the algorithm
  // is craNone, which the two checks below rely on.
  if (!ReadCipher("create", line, params.CryptoParams)) return 2;
  // A key given in a file without a cipher would be dropped: say so rather than make the file
  // plain. ADB_PASSWORD alone is no such request.
  const bool keyFile = line.Option("--password-file") || line.Option("--key-file");
  if (params.CryptoParams.CryptoAlgorithm == craNone && keyFile) {
    std::cerr << "adbtool create: a password or key file needs --cipher NAME\n";
    return 2;
  }
  // Encryption with no key source at all, ADB_PASSWORD included, is refused before anything is
  // created.
  if (params.CryptoParams.CryptoAlgorithm != craNone && !line.KeyGiven) {
    std::cerr << "adbtool create: --cipher needs a password or key (--password-file F, "
                 "--key-file F or ADB_PASSWORD)\n";
    return 2;
  }
  // Creating replaces the file; never do that to an existing file unless asked to.
  const std::string& path = line.Positional[0];
  struct stat st;
  // lstat also succeeds on a dangling symbolic link, so that counts as existing; --force skips the
  // check entirely.
  if (!line.Option("--force") && ::lstat(path.c_str(), &st) == 0) {
    std::cerr << "adbtool create: " << path << " already exists (use --force to replace it)\n";
    return 2;
  }
  TVEVDiskDatabaseStorage database;
  // Runs only after every check above has passed; its failures are not caught here.
  database.CreateDatabase(params);
  return 0;
}

// Parses its own arguments: only --sync and one file are accepted, and there are no key options
// because the file is opened with the password check skipped.
int RunInfo(std::span<const std::string> args) {
  TVEVSyncMode sync = TVEVSyncMode::Full;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--sync" && i + 1 < args.size()) {
      if (!ParseSyncMode("info", args[++i], sync)) return 2;
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "adbtool info: unknown or incomplete option '" << a << "'\n";
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) {
    std::cerr << "adbtool info: expected one database file (see --help)\n";
    return 2;
  }
  const std::string& path = files[0];
  // Prints the file, sync mode and journal lines that begin both the hot-journal report and the
  // full report.
  auto opening = [&](TVEVSyncMode mode, bool hot) {
    std::cout << "file:                 " << path << "\n"
              << "sync mode:            " << SyncModeName(mode) << "\n"
              << "journal:              ";
    if (hot) {
      std::cout << "hot: a change was cut short (run 'adbtool recover " << path << "')\n";
    } else {
      std::cout << "none\n";
    }
  };
  // A read-only opener cannot roll the change back, and the file is torn until someone does.
  if (HotJournalBeside(path)) {
    opening(sync, true);
    return 1;
  }
  // Opened read-only with the password check skipped, so an encrypted file can be described
  // without its key.
  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase(
      {.AnsiName = path, .Access = amReadOnly, .Password = TVEVPasswordCheck::Skip, .Sync = sync});
  const TVEVDBHeader& h = pm.DBHeader();
  const TVEVDBLayout& l = pm.Layout();
  const int32_t total = pm.GetTotalPageCount();
  const int32_t free = pm.GetFreePageCount();
  TVEVDatabaseFreeSpaceManager& fsm = pm.FreeSpaceManager();
  // The sync mode printed is the one the page manager reports after opening, not the parsed option
  // itself.
  opening(pm.SyncMode(), false);
  std::cout << "format version:       " << Format("%.1f", {h.Version}) << "\n"
            << "database at offset:   " << l.OffsetToDBHeader << "\n"
            << "header size:          " << h.HeaderSize << "\n"
            << "page size:            " << h.PageSize << "\n"
            << "extent pages:         " << h.ExtentPageCount << "\n"
            << "max sessions:         " << h.MaxSessionCount << "\n"
            << "reserved size:        " << h.ReservedSize << "\n"
            << "first page at offset: " << l.OffsetToFirstPage << "\n"
            << "unicode names:        " << (h.UnicodeNames ? "yes" : "no") << "\n"
            << "total pages:          " << total << "\n"
            << "free pages:           " << free << "\n"
            << "pages per PFS page:   " << fsm.PagePerPFSPage() << "\n"
            << "pages per GAM page:   " << fsm.PagePerExt() << "\n"
            << "free-space state:     " << pm.FSMHeader().State << "\n"
            << "encryption:           ";
  if (h.CryptoHeader.IsEncrypted()) {
    const TVEVCryptoHeader& c = h.CryptoHeader;
    // Turns a header number into a name from kCiphers or kCipherModes. A number past the table
    // prints as "unknown N", so algorithm 20 gives "unknown 20" and a damaged header still prints.
    auto name = [](std::span<const std::string_view> names, uint8_t value) {
      return value < names.size() ? std::string(names[value]) : "unknown " + std::to_string(value);
    };
    std::cout << name(kCiphers, c.CryptoAlgorithm) << ", mode " << name(kCipherModes, c.CryptoMode)
              << (c.IsEncryptedByPassword() ? ", by password" : ", by key") << "\n";
  } else {
    std::cout << "none\n";
  }
  // Each problem the map check reports is listed on its own line and makes the exit status 1.
  const auto problems = fsm.CheckMaps();
  std::cout << "allocation maps:      " << (problems.empty() ? "consistent" : "INCONSISTENT")
            << "\n";
  for (const auto& p : problems) std::cout << "  " << p << "\n";
  return problems.empty() ? 0 : 1;
}

// Accepts only --force and one file; no key or sync options are taken, because the journal is
// applied to the raw file through TVEVDatabaseFile.
int RunRecover(std::span<const std::string> args) {
  bool force = false;
  std::vector<std::string> files;
  for (const std::string& a : args) {
    if (a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "adbtool recover: unknown option '" << a << "'\n";
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) {
    std::cerr << "adbtool recover: expected one database file (see --help)\n";
    return 2;
  }
  const std::string& path = files[0];
  // Alone, nobody can be writing a unit: a journal that is not empty is hot.
  if (OpenElsewhere(path)) {
    std::cerr << "adbtool recover: " << path
              << " is open in another process; recover needs it alone\n";
    return 1;
  }
  TVEVDatabaseFile file;
  // OpenFile answers the access it obtained, and anything short of read-write is refused, because
  // rolling back writes into the file.
  if (file.OpenFile(path, {}, {.Share = smExclusive, .Access = amReadWrite}) != amReadWrite) {
    std::cerr << "adbtool recover: " << path << " cannot be opened for writing\n";
    return 1;
  }
  // The journal's path is worked out once, for the messages and for removing an empty journal
  // afterwards.
  const std::string journal = TVEVJournal::PathFor(file.OSFileName());
  // Recover gets the file's handle, the identity ReadJournalIdentity reads from the file so a
  // journal can be matched to this database, and force, which lets a journal written for another
  // copy be applied.
  const TVEVJournalRecovery result =
      TVEVJournal::Recover(file.FileSystem(), file.OSFileName(), file.Handle(),
                           TVEVDiskPageManager::ReadJournalIdentity(file), force);
  // A refused journal is left in place; the --force hint appears only when force was not already
  // given.
  if (result.Kind == TVEVJournalRecovery::Refused) {
    std::cerr << "adbtool recover: " << journal << " is not applied: " << result.Reason << "\n";
    if (!force)
      std::cerr << "adbtool recover: --force applies a journal written for another copy of this "
                   "database\n";
    return 1;
  }
  // Like the engine's last closer, leave no empty journal behind (one left over is harmless).
  uint64_t size = 1;
  // size starts at 1 so that a failed FileSize, which returns nonzero, leaves the journal alone;
  // only a journal of zero bytes is deleted.
  if (file.FileSystem().FileSize(journal, size) == 0 && size == 0)
    file.FileSystem().Delete(journal);
  // The file is released before the report is printed.
  file.CloseFile();
  switch (result.Kind) {
    case TVEVJournalRecovery::NoJournal:
      std::cout << path << ": no journal, nothing to roll back\n";
      break;
    case TVEVJournalRecovery::Discarded:
      std::cout << path << ": discarded a torn journal (" << result.Reason
                << "); the file was not changed\n";
      break;
    case TVEVJournalRecovery::Completed:
      std::cout << path
                << ": discarded the journal of a change that had ended; the file was "
                   "not changed\n";
      break;
    // Every remaining kind is a roll-back: RecordsApplied counts the regions restored, and a
    // non-empty Reason says why the rest of the journal was not applied.
    default:
      std::cout << path << ": rolled back " << result.RecordsApplied << " region(s)";
      if (!result.Reason.empty())
        std::cout << "; the rest of the journal is ignored: " << result.Reason;
      std::cout << "\n";
      break;
  }
  // Every outcome but Refused ends with status 0, including having no journal at all.
  return 0;
}

// Registers create with the help shown by --help.
const TAdbCommandRegistrar kCreate({
    "create",
    "create an empty database file",
    "usage: adbtool create FILE [--page-size N] [--extent-pages N] [--max-sessions N]\n"
    "                           [--sync off|normal|full] [--force]\n"
    "                           [--cipher NAME [--cipher-mode NAME]\n"
    "                            (--password-file F | --key-file F | ADB_PASSWORD)]\n"
    "Creates FILE as an empty database. An existing FILE is refused unless --force is given\n"
    "(it is then replaced, provided nobody holds it open).\n"
    "--cipher encrypts every page but the allocation maps and the lock pages, under the\n"
    "password on the first line of --password-file F or in ADB_PASSWORD, or under the raw key\n"
    "of 1 to 56 bytes in --key-file F (never on the command line); every command that opens\n"
    "FILE then needs the same. Ciphers: Rijndael_128, Rijndael_256, Blowfish, Twofish_128,\n"
    "Twofish_256, Square, DES_Single_8, DES_Double_8, DES_Double_16, DES_Triple_8,\n"
    "DES_Triple_16, DES_Triple_24; modes: CTS, CBC (default), CFB, OFB, CFS, ECB, CFB8, OFB8,\n"
    "CFS8 (any letter case). ECB enciphers whole blocks only: DES_Triple_24 (24-byte blocks)\n"
    "with ECB is refused, and a refused creation leaves no file.\n"
    "--page-size 128-65535 (default 4096), --extent-pages 4-256 dividing the bits of one\n"
    "allocation page (default 8), --max-sessions 1-65535 (default 2).\n"
    "--sync: how far each change is flushed to the disk. full (default) keeps every finished\n"
    "change through a power loss; normal keeps the file whole and every finished change but\n"
    "the last one when it was written in parts (over 32 MiB), which a power loss may undo; off\n"
    "flushes nothing, and a power loss can tear the file. In every mode a killed process\n"
    "leaves the file whole.\n",
    RunCreate,
});

// Registers info with the help shown by --help.
const TAdbCommandRegistrar kInfo({
    "info",
    "describe a database file",
    "usage: adbtool info FILE [--sync off|normal|full]\n"
    "Prints the sync mode the file is opened with (--sync, default full), whether a hot journal\n"
    "lies beside it (a change cut short: the rest is not shown and the exit status is 1 until\n"
    "'adbtool recover FILE' rolls it back), the header fields, format version, page size, total\n"
    "and free pages and encryption (cipher, mode, by password or by key), and checks the\n"
    "allocation maps (exit status 1 when they are inconsistent). The file is opened read-only\n"
    "and shared; no password is needed.\n",
    RunInfo,
});

// Registers recover with the help shown by --help.
const TAdbCommandRegistrar kRecover({
    "recover",
    "roll back a change cut short (a hot journal)",
    "usage: adbtool recover FILE [--force]\n"
    "Holds FILE alone (refused while another process has it open) and applies its journal\n"
    "FILE-journal: the bytes a change cut short by a killed process or a power loss had\n"
    "overwritten are put back and the file gets its length before the change. Prints what it\n"
    "did: no journal, the regions rolled back, or a torn journal discarded (its change never\n"
    "reached the file). A journal of another database, or one written for another copy of this\n"
    "database, is left in place with the reason and exit status 1; --force applies the latter\n"
    "(when FILE was copied or restored while a change was cut short). A process that opens the\n"
    "database for writing rolls a hot journal back by itself; read-only openers, info and check\n"
    "need it done first.\n",
    RunRecover,
});

}  // namespace
}  // namespace vev::adbtool
