// Cost of page encryption on table work: the same rows written into a plain database and into
// encrypted ones in the same run, then read back in full, with the ratio encrypted / plain.
//
//   insert  --rows rows added to a new table in one transaction (Sync off), commit included:
//           every page written is enciphered
//   scan    a new session and cursor on the closed file, every row read in physical order with
//           every field: the engine's cache starts empty, so every page read is deciphered (the
//           operating system's cache stays warm alike for all)
// Each workload runs --repeat times, the ciphers taking turns, and the best run counts (the
// insert on a new file each time). The first cipher, plain, is the base of the ratios.
// Ciphers: plain; Rijndael_128, Blowfish and DES_Triple_24 in CBC under a password (a page's
// cipher takes the password's digest afresh); Rijndael_128 in CBC under a raw key of 16 bytes.
// The rows read back are checked against the rows written; a mismatch makes the exit status 1.
//
//   page_crypto_bench [--rows N] [--repeat R] [--page-size N] [DIR]
//     --rows       rows per table (default 10000)
//     --repeat     runs of each workload, the best counts (default 3)
//     --page-size  page size of the files (default 4096)
//     DIR          where the files go (default: $TMPDIR or /tmp); removed at the end
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "engine/base/exception.h"
#include "engine/column_spec.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"

namespace {

using namespace vev;

struct TCipher {
  const char* Name;
  uint8_t Algorithm;
  uint8_t Mode;
  bool Password;
};

constexpr TCipher kCiphers[] = {
    {"plain", craNone, acmCTS, false},
    {"Rijndael_128/CBC password", craRijndael_128, acmCBC, true},
    {"Rijndael_128/CBC key", craRijndael_128, acmCBC, false},
    {"Blowfish/CBC password", craBlowfish, acmCBC, true},
    {"DES_Triple_24/CBC password", craDES_Triple_24, acmCBC, true},
};

struct TRow {
  std::string Title;
  int64_t Size;  // set and read through the field's own width (little-endian)
};

struct TOptions {
  int Rows = 10000;
  int Repeat = 3;
  uint32_t PageSize = 4096;
  std::string Dir;
};

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TVEVDiskOpenParams Params(const std::string& path, const TCipher& cipher, const TOptions& options) {
  TVEVDiskOpenParams params;
  params.DatabaseFileName = path;
  params.Options.PageSize = options.PageSize;
  params.Sync = TVEVSyncMode::Off;
  params.CryptoParams.CryptoAlgorithm = cipher.Algorithm;
  params.CryptoParams.CryptoMode = cipher.Mode;
  if (cipher.Algorithm == craNone) return params;
  if (cipher.Password) {
    params.CryptoParams.Password = "a bench password";
  } else {
    params.CryptoParams.KeyInfo.KeySize = 16;
    for (uint16_t i = 0; i < 16; ++i) params.CryptoParams.KeyInfo.Key[i] = uint8_t(i * 29 + 7);
  }
  return params;
}

std::vector<TRow> MakeRows(int count) {
  std::mt19937 random(42);
  std::vector<TRow> rows(static_cast<size_t>(count));
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string& title = rows[i].Title;
    title = "Collection " + std::to_string(i) + " ";
    const size_t length = 40 + random() % 120;
    while (title.size() < length) title += static_cast<char>('a' + random() % 26);
    rows[i].Size = static_cast<int64_t>(random() % 1000000);
  }
  return rows;
}

// A new file with the table filled in one transaction; answers the seconds of the filling.
double Insert(const std::string& path, const TCipher& cipher, const TOptions& options,
              const std::vector<TRow>& rows) {
  std::filesystem::remove(path);
  TVEVTableSession::CreateDatabase(Params(path, cipher, options));
  TVEVTableSession session(Params(path, cipher, options));
  TVEVFieldDefs fields;
  TVEVConstraintDefs constraints;
  ParseColumnSpec("ID AUTOINC, Title VARCHAR(200), Size INTEGER", fields, constraints);
  session.CreateTable(u"Collections", fields, {}, constraints);
  TVEVTableCursor table(session, u"Collections");
  const int32_t title = table.FieldNo(u"Title");
  const int32_t size = table.FieldNo(u"Size");
  const auto start = std::chrono::steady_clock::now();
  session.StartTransaction();
  for (const TRow& row : rows) {
    table.ClearBuffer();
    table.SetField(title, row.Title.c_str());
    table.SetField(size, &row.Size);
    table.Insert();
  }
  session.Commit();
  return Seconds(start);
}

// Every row of the closed file read with every field; false when they are not `rows`.
bool Scan(const std::string& path, const TCipher& cipher, const TOptions& options,
          const std::vector<TRow>& rows, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  TVEVTableSession session(Params(path, cipher, options));
  TVEVTableCursor table(session, u"Collections", {.ReadOnly = true});
  const int32_t id = table.FieldNo(u"ID");
  const int32_t title = table.FieldNo(u"Title");
  const int32_t size = table.FieldNo(u"Size");
  char text[256];
  int64_t number = 0;
  int64_t key = 0;
  size_t n = 0;
  bool same = true;
  for (table.First(); table.Next(); ++n) {
    std::memset(text, 0, sizeof text);
    number = key = 0;
    table.GetField(id, &key);
    table.GetField(title, text);
    table.GetField(size, &number);
    same = same && n < rows.size() && key == static_cast<int64_t>(n + 1) && rows[n].Title == text &&
           rows[n].Size == number;
  }
  seconds = Seconds(start);
  return same && n == rows.size();
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](long low, long high, long& value) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      value = std::strtol(argv[++i], &end, 10);
      return *end == '\0' && value >= low && value <= high;
    };
    long value = 0;
    if (a == "--rows") {
      if (!number(1, 10000000, value)) return false;
      options.Rows = static_cast<int>(value);
    } else if (a == "--repeat") {
      if (!number(1, 100, value)) return false;
      options.Repeat = static_cast<int>(value);
    } else if (a == "--page-size") {
      if (!number(512, 65535, value)) return false;
      options.PageSize = static_cast<uint32_t>(value);
    } else if (!a.empty() && a[0] != '-' && options.Dir.empty()) {
      options.Dir = a;
    } else {
      return false;
    }
  }
  if (options.Dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    options.Dir = tmp && *tmp ? tmp : "/tmp";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: page_crypto_bench [--rows N] [--repeat R] [--page-size N] [DIR]\n");
    return 2;
  }
  // One file per cipher; the runs of the ciphers take turns, so that a slower stretch of the
  // machine does not fall on one of them alone.
  constexpr size_t kCount = std::size(kCiphers);
  std::vector<std::string> paths;
  for (const TCipher& cipher : kCiphers) {
    std::string name = cipher.Name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == ' '; }, '_');
    paths.push_back(options.Dir + "/page_crypto_bench_" + std::to_string(getpid()) + "_" + name +
                    ".adb");
  }
  const std::vector<TRow> rows = MakeRows(options.Rows);
  std::printf("%d rows, page size %u, best of %d\n", options.Rows, options.PageSize,
              options.Repeat);
  int status = 0;
  std::vector<double> insert(kCount, 1e30), scan(kCount, 1e30);
  try {
    for (int r = 0; r < options.Repeat; ++r) {
      for (size_t c = 0; c < kCount; ++c)
        insert[c] = std::min(insert[c], Insert(paths[c], kCiphers[c], options, rows));
    }
    for (int r = 0; r < options.Repeat; ++r) {
      for (size_t c = 0; c < kCount; ++c) {
        double seconds = 0;
        if (!Scan(paths[c], kCiphers[c], options, rows, seconds)) {
          std::printf("%s: the rows read back differ from the rows written\n", kCiphers[c].Name);
          status = 1;
        }
        scan[c] = std::min(scan[c], seconds);
      }
    }
    std::printf("%-28s %10s %8s %10s %8s %8s\n", "cipher", "insert ms", "ratio", "scan ms", "ratio",
                "pages");
    for (size_t c = 0; c < kCount; ++c) {
      const auto pages = std::filesystem::file_size(paths[c]) / options.PageSize;
      std::printf("%-28s %10.1f %8.2f %10.1f %8.2f %8ju\n", kCiphers[c].Name, insert[c] * 1e3,
                  insert[c] / insert[0], scan[c] * 1e3, scan[c] / scan[0],
                  static_cast<uintmax_t>(pages));
    }
  } catch (const EVEVException& e) {
    std::fprintf(stderr, "page_crypto_bench: %s\n", e.what());
    status = 1;
  }
  for (const std::string& path : paths) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(path + "-journal", ignored);
  }
  return status;
}
