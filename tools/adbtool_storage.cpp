// adbtool create / info: making an empty database file and describing one.
//
// `create` goes through the disk database object, exactly as a session creating a database
// does; `info` opens the file shared and read-only without checking a password, so it works on
// encrypted databases and beside other users of the file, and never changes it.

#include <sys/stat.h>

#include <charconv>
#include <iostream>
#include <string>

#include "engine/base/exception.h"
#include "storage/disk_database_data.h"
#include "storage/disk_page_manager.h"
#include "storage/free_space_manager.h"
#include "tools/adbtool.h"

namespace vev::adbtool {
namespace {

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
  TVEVOptions options;
  std::vector<std::string> files;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    uint32_t value = 0;
    if (a == "--force") {
      force = true;
    } else if ((a == "--page-size" || a == "--extent-pages" || a == "--max-sessions") &&
               i + 1 < args.size()) {
      const std::string& text = args[++i];
      if (a == "--page-size") {
        if (!ParseNumber("create", a, text, 128, 65535, value)) return 2;
        options.PageSize = value;
      } else if (a == "--extent-pages") {
        if (!ParseNumber("create", a, text, 4, 256, value)) return 2;
        options.ExtentPageCount = static_cast<uint16_t>(value);
      } else {
        if (!ParseNumber("create", a, text, 1, 65535, value)) return 2;
        options.MaxSessionCount = value;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "adbtool create: unknown or incomplete option '" << a << "'\n";
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 1) {
    std::cerr << "adbtool create: expected one database file (see --help)\n";
    return 2;
  }
  // Creating replaces the file; never do that to an existing file unless asked to.
  struct stat st;
  if (!force && ::lstat(files[0].c_str(), &st) == 0) {
    std::cerr << "adbtool create: " << files[0] << " already exists (use --force to replace it)\n";
    return 2;
  }
  TVEVDiskDatabaseStorage database;
  database.CreateDatabase({.DatabaseFileName = files[0], .Options = options});
  return 0;
}

int RunInfo(std::span<const std::string> args) {
  if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
    std::cerr << "adbtool info: expected one database file (see --help)\n";
    return 2;
  }
  TVEVDiskPageManager pm(TVEVLockParams{});
  pm.OpenDatabase({.AnsiName = args[0], .Access = amReadOnly, .Password = TVEVPasswordCheck::Skip});
  const TVEVDBHeader& h = pm.DBHeader();
  const TVEVDBLayout& l = pm.Layout();
  const int32_t total = pm.GetTotalPageCount();
  const int32_t free = pm.GetFreePageCount();
  TVEVDatabaseFreeSpaceManager& fsm = pm.FreeSpaceManager();
  std::cout << "file:                 " << args[0] << "\n"
            << "format version:       " << Format("%.1f", {h.Version}) << "\n"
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
    std::cout << "algorithm " << int(h.CryptoHeader.CryptoAlgorithm) << ", mode "
              << int(h.CryptoHeader.CryptoMode)
              << (h.CryptoHeader.CryptoAskPassword == 1 ? ", by password" : ", by key") << "\n";
  } else {
    std::cout << "none\n";
  }
  const auto problems = fsm.CheckMaps();
  std::cout << "allocation maps:      " << (problems.empty() ? "consistent" : "INCONSISTENT")
            << "\n";
  for (const auto& p : problems) std::cout << "  " << p << "\n";
  return problems.empty() ? 0 : 1;
}

const TAdbCommandRegistrar kCreate({
    "create",
    "create an empty database file",
    "usage: adbtool create FILE [--page-size N] [--extent-pages N] [--max-sessions N] [--force]\n"
    "Creates FILE as an empty database. An existing FILE is refused unless --force is given\n"
    "(it is then replaced, provided nobody holds it open).\n"
    "--page-size 128-65535 (default 4096), --extent-pages 4-256 dividing the bits of one\n"
    "allocation page (default 8), --max-sessions 1-65535 (default 2).\n",
    RunCreate,
});

const TAdbCommandRegistrar kInfo({
    "info",
    "describe a database file",
    "usage: adbtool info FILE\n"
    "Prints the header fields, format version, page size, total and free pages and encryption,\n"
    "and checks the allocation maps (exit status 1 when they are inconsistent). The file is\n"
    "opened read-only and shared; no password is needed.\n",
    RunInfo,
});

}  // namespace
}  // namespace vev::adbtool
