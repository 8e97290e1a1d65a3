// adbtool check FILE: everything a file says about itself. Without the key of an encrypted file
// only what is stored plain (the headers, the length and the allocation maps); with it all of:
//   * the database header: sizes, option ranges and the crypto header's numbers and zero bytes;
//     the reserved lock bytes (never written, so zero);
//   * the file length against OffsetToFirstPage + TotalPageCount * PageSize;
//   * the allocation maps in themselves (storage/allocation_repair.h: map-page headers, GAM and
//     SGAM against PFS, bits past the end, FreePageCount);
//   * the pages the structures reach (the system files, the table list, the state pages, each
//     table's internal files and its data: page map, rows and values, and its indexes with
//     their integrity check and one entry per row, engine/table_check.h)
//     against the maps: pages used twice, outside the file or marked free, and pages marked in
//     use that nothing reaches; the table list header's counts and view definitions that could
//     not be read; every table's rows read in full against its page map and items.
// One line per finding on standard output; exit status 2 when there is any. A file that cannot
// be opened at all is an error (status 1). A hot journal (a change cut short) is a finding of its
// own and ends the check: the file is torn until `adbtool recover` rolls the change back, which
// check, opening the file read-only, never does.
// adbtool check --repair FILE: rebuilds the allocation maps from the reached pages, with the file
// held alone, and says what it changed; a file with a hot journal is refused.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/exception.h"
#include "engine/base/format.h"
#include "engine/base/scope_exit.h"
#include "engine/table_check.h"
#include "platform/text.h"
#include "storage/allocation_repair.h"
#include "storage/disk_database_data.h"
#include "storage/internal_file.h"
#include "storage/journal.h"
#include "storage/page.h"
#include "tools/adbtool.h"
#include "tools/adbtool_command_line.h"

namespace vev::adbtool {
namespace {

// One database file, open read-only with the command line's key.
class TOpenedDatabase {
 public:
  explicit TOpenedDatabase(const TCommandLine& line) : FParams(OpenParams(line, true)) {
    FDb.OpenDatabase(FParams);
  }
  ~TOpenedDatabase() {
    BestEffort("the tool is done with the database; the file closes with the process",
               [&] { FDb.CloseDatabase(); });
  }
  TVEVDiskDatabaseStorage& Db() { return FDb; }

 private:
  TVEVDiskDatabaseStorage FDb;
  TVEVDiskOpenParams FParams;
};

// Findings of `check`, one line each on standard output.
class TFindings {
 public:
  template <typename... A>
  void Add(const char* format, A... args) {
    ++FCount;
    std::printf("%s\n", Format(format, {TVEVFormatArg(args)...}).c_str());
  }
  void Add(const std::string& text) {
    ++FCount;
    std::printf("%s\n", text.c_str());
  }
  int Count() const { return FCount; }

 private:
  int FCount = 0;
};

// The fields of the database header whose values are known: sizes this engine writes (larger
// ones would be followed as stored, but no file is ever made with them), the options' ranges and
// the crypto header's numbers and zero bytes. The control block itself needs the key.
void CheckDatabaseHeader(const TVEVDBHeader& h, TFindings& findings) {
  auto size = [&](const char* field, uint32_t value, uint32_t expected) {
    if (value != expected) findings.Add("database header: %s = %d, not %d", field, value, expected);
  };
  size("HeaderSize", h.HeaderSize, TVEVDBHeader::kSize);
  size("FSMHeaderSize", h.FSMHeaderSize, TVEVFSMHeader::kSize);
  size("TLHeaderSize", h.TLHeaderSize, TVEVTLHeader::kSize);
  size("LockedBytesCount", h.LockedBytesCount, 3);
  size("ReservedSize", h.ReservedSize, 0);
  if (h.ExtentPageCount > 256)
    findings.Add("database header: ExtentPageCount = %d is above 256", h.ExtentPageCount);
  if (h.MaxSessionCount > 0xFFFF)
    findings.Add("database header: MaxSessionCount = %d has more than the 16 bits ever stored",
                 h.MaxSessionCount);
  if (h.UnicodeNames != 0 && h.UnicodeNames != 0xFF)
    findings.Add("database header: UnicodeNames = %d is neither 0 nor 255", h.UnicodeNames);

  const TVEVCryptoHeader& c = h.CryptoHeader;
  if (std::any_of(c.Reserverd.begin(), c.Reserverd.end(), [](uint8_t b) { return b != 0; }))
    findings.Add("crypto header: the reserved bytes are not zero");
  if (c.CryptoAlgorithm > kMaxCryptoAlgorithm) {
    findings.Add("crypto header: unknown algorithm %d", c.CryptoAlgorithm);
  } else if (c.CryptoAlgorithm == craNone) {
    // A file without encryption has nothing but zeros in the other fields.
    if (std::any_of(c.ControlBlock.begin(), c.ControlBlock.end(), [](uint8_t b) { return b != 0; }))
      findings.Add("crypto header: not encrypted, but the control block is not zero");
    if (c.ControlBlockCRC != 0)
      findings.Add("crypto header: not encrypted, but the control block checksum is %u",
                   c.ControlBlockCRC);
    if (c.CryptoMode != 0 || c.CryptoAskPassword != 0)
      findings.Add("crypto header: not encrypted, but mode %d and password flag %d", c.CryptoMode,
                   c.CryptoAskPassword);
  } else {
    if (c.CryptoMode > kMaxCryptoMode) findings.Add("crypto header: unknown mode %d", c.CryptoMode);
    if (c.CryptoAskPassword > 1)
      findings.Add("crypto header: password flag %d is neither 0 nor 1", c.CryptoAskPassword);
  }
}

// Raw bytes of the file; false when they cannot be read.
bool ReadFileBytes(const std::string& path, int64_t offset, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return in.gcount() == static_cast<std::streamsize>(bytes.size());
}

// What the headers, the file length and the allocation maps say by themselves. Answers the
// stored maps for the comparison with the reached pages (empty when they cannot be read).
// `walkable`: the structures can be followed (the file opens and needs no key).
std::optional<TVEVStoredMaps> CheckFileAndMaps(const TCommandLine& line, TFindings& findings,
                                               bool& walkable) {
  const std::string& path = line.Positional[0];
  // The header of an ordinary file is checked from its bytes first: a header that keeps the
  // engine from opening the file is still described.
  std::vector<uint8_t> raw(TVEVDBHeader::kSize);
  const bool atStart =
      ReadFileBytes(path, 0, raw) &&
      std::equal(DatabaseSignature().begin(), DatabaseSignature().end(), raw.begin());
  const TVEVDBHeader header =
      TVEVDBHeader::Load(std::span<const uint8_t, TVEVDBHeader::kSize>(raw));
  if (atStart) CheckDatabaseHeader(header, findings);
  TVEVDiskPageManager pm(TVEVLockParams{});
  walkable = false;
  try {
    pm.OpenDatabase({.AnsiName = path, .Access = amReadOnly, .Password = TVEVPasswordCheck::Skip});
  } catch (const EVEVException& e) {
    // Counts the free-space manager cannot work with keep the file from opening: say which.
    std::vector<uint8_t> counts(TVEVFSMHeader::kSize);
    if (atStart && header.HeaderSize >= TVEVDBHeader::kSize &&
        ReadFileBytes(path, header.HeaderSize, counts)) {
      const TVEVFSMHeader fsm =
          TVEVFSMHeader::Load(std::span<const uint8_t, TVEVFSMHeader::kSize>(counts));
      if (fsm.TotalPageCount < 3)
        findings.Add("free-space header: TotalPageCount = %d is below 3", fsm.TotalPageCount);
      if (fsm.FreePageCount < 0 || fsm.FreePageCount > fsm.TotalPageCount)
        findings.Add("free-space header: FreePageCount = %d is outside 0..TotalPageCount = %d",
                     fsm.FreePageCount, fsm.TotalPageCount);
    }
    if (!atStart || findings.Count() == 0) throw;  // no database file, or no finding explains it
    findings.Add("the file cannot be opened: %s", e.Message());
    return std::nullopt;
  }
  walkable = !pm.IsEncrypted() || line.KeyGiven;
  if (!walkable) {
    std::printf(
        "encrypted: the structures need the key; only the headers, the length and the "
        "allocation maps (stored plain) are checked\n");
  } else if (!CheckCryptoHeader(pm.DBHeader().CryptoHeader, line.Key)) {
    // A wrong key is no finding about the file: nothing of it can be checked.
    throw EVEVException(err::DatabaseEncryptionKeyInvalid, {path});
  }
  const TVEVDBLayout& layout = pm.Layout();
  if (!atStart) CheckDatabaseHeader(pm.DBHeader(), findings);
  // The lock bytes are only ever locked, never written: a new file has zeros there.
  std::vector<uint8_t> lockBytes(pm.DBHeader().LockedBytesCount);
  if (!ReadFileBytes(path, layout.OffsetToLockedBytes, lockBytes) ||
      std::any_of(lockBytes.begin(), lockBytes.end(), [](uint8_t b) { return b != 0; }))
    findings.Add("the reserved lock bytes at offset %d are not zero", layout.OffsetToLockedBytes);

  std::optional<TVEVStoredMaps> maps;
  try {
    TVEVReservedLock lock =
        pm.LockFreeSpaceManager(TVEVLockMode::Shared, err::FreeSpaceSharedLockFailed);
    const TVEVFSMHeader& fsm = pm.FSMHeader();
    std::error_code error;
    const int64_t length = static_cast<int64_t>(std::filesystem::file_size(path, error));
    const int64_t expected = layout.OffsetToFirstPage + int64_t{fsm.TotalPageCount} * pm.PageSize();
    if (!error && length != expected)
      findings.Add("file length %d, but %d pages of %d bytes from offset %d end at %d", length,
                   fsm.TotalPageCount, pm.PageSize(), layout.OffsetToFirstPage, expected);
    maps.emplace(pm);
    for (const std::string& line : maps->Verify()) findings.Add("allocation maps: " + line);
  } catch (const EVEVException& e) {
    findings.Add("allocation maps: %s", e.Message());
    maps.reset();
  }
  BestEffort("the check is done with the file; it closes with the process",
             [&] { pm.CloseDatabase(); });
  return maps;
}

// Follows the system structures and compares the pages they reach with the maps.
void CheckStructures(const TCommandLine& line, const std::optional<TVEVStoredMaps>& maps,
                     TFindings& findings) {
  std::optional<TOpenedDatabase> opened;
  try {
    opened.emplace(line);
  } catch (const EVEVException& e) {
    findings.Add("system structures: %s", e.Message());
    return;
  }
  TVEVDiskDatabaseStorage& db = opened->Db();
  TVEVDiskPageManager& pm = *db.PageManager();
  TVEVReachablePages reached(pm.GetTotalPageCount());
  CollectReachablePages(db, reached, CollectTableDataPages);
  for (const std::string& problem : reached.Problems()) findings.Add(problem);
  for (const std::string& note : reached.Notes()) findings.Add(note);
  // The active-sessions file holds one byte per session slot.
  if (db.ActiveSessionsFile()->SlotCount() != pm.DBHeader().MaxSessionCount)
    findings.Add("active-sessions file: %d slots, but MaxSessionCount = %d",
                 db.ActiveSessionsFile()->SlotCount(), pm.DBHeader().MaxSessionCount);
  TVEVTableListFile& list = *db.TableListFile();
  if (list.Loaded()) {
    if (!list.ViewsLoadFailure().empty())
      findings.Add("table list: the views could not be read: %s", list.ViewsLoadFailure());
    const TVEVTLHeader header = pm.ReadTLHeader();
    if (header.TableCount != list.Items().size())
      findings.Add("table list header: TableCount = %d, but the list holds %d tables",
                   header.TableCount, list.Items().size());
    if (header.StatePageCount != list.StatePages().size())
      findings.Add("table list header: StatePageCount = %d, but the tables use %d state pages",
                   header.StatePageCount, list.StatePages().size());
  }
  if (!maps || maps->Header().TotalPageCount != reached.TotalPageCount()) return;
  // A map page full of garbage would list most of the file: beyond a screenful, count.
  constexpr int kListed = 20;
  int markedFree = 0, unreached = 0;
  for (int32_t p = 0; p < reached.TotalPageCount(); ++p) {
    if (maps->IsMapPage(p)) continue;  // the maps' own pages are verified with the maps
    auto owner = reached.Owners().find(p);
    const bool inUse = maps->InUse(p);
    if (owner != reached.Owners().end() && !inUse) {
      if (++markedFree <= kListed) findings.Add("page %d (%s) is marked free", p, owner->second);
    } else if (owner == reached.Owners().end() && inUse) {
      if (++unreached <= kListed)
        findings.Add("page %d is marked in use but nothing reaches it", p);
    }
  }
  if (markedFree > kListed)
    findings.Add("%d more pages in use are marked free", markedFree - kListed);
  if (unreached > kListed)
    findings.Add("%d more pages are marked in use but nothing reaches them", unreached - kListed);
}

// Every check on one file, each finding a line; 0 when none, else 2.
int CheckFile(const TCommandLine& line) {
  const std::string& path = line.Positional[0];
  TFindings findings;
  if (HotJournalBeside(path)) {
    findings.Add(
        "hot journal %s: a change was cut short and is not rolled back; run 'adbtool "
        "recover %s'",
        TVEVJournal::PathFor(path), path);
  } else {
    bool walkable = false;
    const std::optional<TVEVStoredMaps> maps = CheckFileAndMaps(line, findings, walkable);
    if (walkable) CheckStructures(line, maps, findings);
  }
  if (findings.Count() == 0) {
    std::printf("%s: no problems found\n", path.c_str());
    return 0;
  }
  std::printf("%s: %d problem(s)\n", path.c_str(), findings.Count());
  return 2;
}

// Rebuilds the maps, says what changed, then checks the whole file again: damage that is not the
// maps' to mend is named there and keeps the exit status at 2.
int RunRepair(const TCommandLine& line) {
  const std::string& path = line.Positional[0];
  // Refused outright while anyone else has the file open: the free-space lock alone would not
  // keep another process from following pages the repair frees.
  if (OpenElsewhere(path)) {
    std::fprintf(stderr, "adbtool check: %s is open in another process; --repair needs it alone\n",
                 path.c_str());
    return 1;
  }
  // The maps of a torn file describe no state worth keeping; the change is rolled back first.
  if (HotJournalBeside(path)) {
    std::fprintf(stderr,
                 "adbtool check: %s has a hot journal (a change cut short); run 'adbtool recover "
                 "%s' before --repair\n",
                 path.c_str(), path.c_str());
    return 1;
  }
  std::error_code error;
  const auto lengthBefore = std::filesystem::file_size(path, error);
  // The first walk opens the file read-only: opening read-write already cuts a file longer than
  // its pages, and a refused repair leaves the file as it found it.
  {
    TVEVDiskDatabaseStorage probe;
    TVEVDiskOpenParams params = OpenParams(line, true);
    params.Exclusive = true;
    probe.OpenDatabase(params);
    TVEVReachablePages reached(probe.PageManager()->GetTotalPageCount());
    CollectReachablePages(probe, reached, CollectTableDataPages);
    if (!reached.Problems().empty()) {
      for (const std::string& problem : reached.Problems()) std::printf("%s\n", problem.c_str());
      std::fprintf(
          stderr,
          "adbtool check: %s not repaired: the structures above could not be followed, and "
          "pages past them would be freed while in use\n",
          path.c_str());
      return 1;
    }
  }
  TVEVDiskDatabaseStorage db;
  TVEVDiskOpenParams params = OpenParams(line, false);
  params.Exclusive = true;
  db.OpenDatabase(params);
  TVEVScopeExit close([&] { db.CloseDatabase(); });
  TVEVDiskPageManager& pm = *db.PageManager();
  TVEVReachablePages reached(pm.GetTotalPageCount());
  CollectReachablePages(db, reached, CollectTableDataPages);
  const TVEVAllocationRepair repair = RepairAllocationMaps(pm, reached);
  close.Dismiss();
  db.CloseDatabase();
  // Opening read-write cuts pages past the count that nothing marks in use; closing cuts what the
  // repair freed at the end.
  const auto lengthAfter = std::filesystem::file_size(path, error);
  const bool cut = !error && lengthAfter != lengthBefore;
  if (!repair.Changed() && !cut) {
    std::printf("%s: allocation maps sound, nothing changed\n", path.c_str());
    return CheckFile(line);
  }
  auto pages = [](const char* what, const std::vector<int32_t>& list) {
    if (list.empty()) return;
    std::printf("  %s (%zu):", what, list.size());
    for (int32_t p : list) std::printf(" %d", p);
    std::printf("\n");
  };
  std::printf("%s: allocation maps repaired\n", path.c_str());
  pages("pages freed, reached by nothing", repair.PagesFreed);
  pages("pages marked in use, reached but marked free", repair.PagesMarkedInUse);
  pages("pages past the end no longer marked in use", repair.BitsPastEndCleared);
  pages("allocation page headers rewritten", repair.MapHeadersRewritten);
  if (repair.GAMBitsFixed != 0) std::printf("  GAM bits fixed: %d\n", repair.GAMBitsFixed);
  if (repair.SGAMBitsFixed != 0) std::printf("  SGAM bits fixed: %d\n", repair.SGAMBitsFixed);
  if (repair.Before.TotalPageCount != repair.After.TotalPageCount)
    std::printf("  TotalPageCount: %d -> %d\n", repair.Before.TotalPageCount,
                repair.After.TotalPageCount);
  if (repair.Before.FreePageCount != repair.After.FreePageCount)
    std::printf("  FreePageCount: %d -> %d\n", repair.Before.FreePageCount,
                repair.After.FreePageCount);
  if (cut)
    std::printf("  file length: %llu -> %llu\n", static_cast<unsigned long long>(lengthBefore),
                static_cast<unsigned long long>(lengthAfter));
  return CheckFile(line);
}

int RunCheck(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("check", args, {}, true, "FILE", line, {"--repair"})) return 2;
  return line.Option("--repair") ? RunRepair(line) : CheckFile(line);
}

const TAdbCommandRegistrar kCheck({
    "check",
    "verify a database file; with --repair rebuild its allocation maps",
    "usage: adbtool check [--repair [--sync off|normal|full]] FILE\n"
    "                     [--password-file F | --key-file F]\n"
    "Verifies the database header and crypto header fields that need no key, the file length\n"
    "against the page count, the allocation maps (map-page headers, GAM/SGAM against PFS, bits\n"
    "past the end, FreePageCount), and the pages the system files, the table list, the table\n"
    "state pages and every table's internal files reach against the maps: pages used twice,\n"
    "outside the file or marked free, and pages in use that nothing reaches. One line per\n"
    "finding; exit status 2 when there is any, 1 when the file cannot be opened at all.\n"
    "A hot journal beside FILE (a change cut short) is reported alone, since the file is torn\n"
    "until 'adbtool recover FILE' rolls the change back; check never does that itself.\n"
    "--repair opens the file alone (refused while another process has it open, or while it has\n"
    "a hot journal), rebuilds the allocation maps, FreePageCount and the end of the file from\n"
    "the pages reached and lists what it changed; it changes nothing when a structure cannot be\n"
    "followed (status 1). --sync: how far its changes are flushed (see adbtool create --help).\n"
    "An encrypted FILE is checked in full with its key (from --password-file, --key-file or\n"
    "ADB_PASSWORD; a wrong key is status 1); without one only what is stored plain is checked.\n",
    RunCheck,
});

}  // namespace
}  // namespace vev::adbtool
