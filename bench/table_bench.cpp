// Table workloads on our engine and on SQLite in the same run, with the ratio of the two.
//
// Our side goes through the public table API only (TVEVTableSession, TVEVTableCursor); SQLite's
// through its C API with prepared statements. Both get the same rows from one fixed-seed
// generator, in a table of collections:
//   ours    ID AUTOINC, Title VARCHAR(200), Description VARCHAR(1000), Author VARCHAR(100),
//           Date DATE, ColType INTEGER, LastMod DATETIME, BackupDate DATETIME, Size INTEGER
//   SQLite  ID INTEGER PRIMARY KEY AUTOINCREMENT, the texts as TEXT, everything else INTEGER:
//           Date the same day number, a date-time as days * 86400000 + milliseconds (lossless,
//           one integer where we keep 8 bytes). AUTOINCREMENT because our sequence never hands
//           a value out twice either; it costs SQLite a write of its sequence table per insert.
// Titles are 20-150 characters, descriptions 0-800 (NULL when empty and for 10% of the rows),
// authors 5-60 (15% NULL); dates, sizes and the backup date are NULL now and then. Empty text is
// NULL on both sides (our text fields store it so).
//
// Workloads, at each table size (each one opens its own session or connection):
//   W1 append, commit per row     rows added one transaction each (fewer in the durable class)
//   W2 append, one transaction    the table filled in one transaction; its file is measured
//   W3 scan all fields            every row of W2's table in physical order, every field read
//   W6 update, commit per row     every field but ID of random rows, one transaction each
//   W7 delete, commit per row     random rows, one transaction each
//   W9 open + close               ours: a session and a cursor on the table, made and freed;
//                                 SQLite: sqlite3_open_v2, a SELECT on the table prepared and
//                                 finalized, sqlite3_close
// then, in the pass with indexes (ours: ByID, the primary index on ID, and ByTitle on Title
// NOCASE, both maintained by W1, W2, W6 and W7; SQLite: ID is the rowid, and an index on
// Title COLLATE NOCASE), also:
//   W3i scan in Title order       every row of W2's table in ByTitle's order, every field read
//   W4 seek by ID                 random rows found by ID, every field read
//   W5 seek by Title, NOCASE      random rows found by their title with its letter case swapped
//                                 (the first row of that title), every field read
// and once per class:
//   W8 64 KiB BLOBs               written one transaction each into a table of an ID and a
//                                 BLOB, then read back in physical order and compared: random
//                                 bytes stored as they are, then text (words, which compress)
//                                 stored as it is and compressed with zlib 6 on our side
//                                 (SQLite stores every value as it is)
// Durability classes:
//   fast     ours TVEVSyncMode::Off;  SQLite synchronous=OFF, journal_mode=MEMORY
//            (--fast-journal MODE sets another journal mode for SQLite: PERSIST, TRUNCATE,
//            DELETE and WAL keep SQLite's file whole when its process is killed, as ours is in
//            every mode; MEMORY does not)
//   durable  ours TVEVSyncMode::Full; SQLite synchronous=FULL, journal_mode=DELETE
// Both use 4096-byte pages and their default caches. W3, W8's read and W9 are timed as the best
// of --repeat runs; the other workloads change the table and run once. In the durable class the
// disk is flushed (sync) before each timed change, so that neither side waits for the other's
// dirty pages. The durable class runs at the smallest table size unless --durable-sizes says
// otherwise: there our one-transaction append flushes every page it allocates, which at 100,000
// rows takes minutes; W3 and W9 do not depend on the class. After W1, W2, W6 and W7
// every row of both tables is read back (untimed) and checked against the rows written; the
// timed scans also check each other. A mismatch is printed and makes the exit status 1.
//
//   table_bench [--quick] [--sizes N[,N...]] [--durable-sizes N[,N...]]
//               [--class fast|durable|both] [--updates N] [--deletes N]
//               [--durable-ops APPENDS,UPDATES,DELETES] [--opens N] [--blobs N] [--seeks N]
//               [--indexes none|only|both] [--repeat R] [DIR]
//     --sizes          table sizes (default 10000,100000)
//     --durable-sizes  table sizes of the durable class (default: the smallest of --sizes)
//     --updates        rows updated by W6 and deleted by W7 in the fast class (default 1000)
//     --deletes        rows deleted by W7 in the fast class (after --updates)
//     --durable-ops    W1 appends, W6 updates and W7 deletes in the durable class, where each
//                      commit waits for the disk (default 1000,200,200)
//     --opens          W9 cycles (default 1000)
//     --blobs          W8 values (default 200)
//     --seeks          W4 and W5 lookups (default 1000)
//     --indexes        the pass without indexes, the pass with them, or both (default)
//     --repeat         runs of the read-only workloads, the best one counts (default 3)
//     --quick          a smoke run: 2000 rows, 200 updates and deletes, 100,50,50 durable,
//                      100 opens, 20 BLOBs, 200 seeks, 1 run each (options after it still
//                      apply)
//     DIR              where the files go (default: $TMPDIR or /tmp); removed at the end
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/column_spec.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "engine/types/date_time.h"
#include "storage/disk_database_data.h"

namespace {

using namespace vev;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kSeed = 20240611;
constexpr size_t kBlobSize = 64 * 1024;
constexpr int64_t kMsPerDay = 86400000;

constexpr std::string_view kColumns =
    "ID AUTOINC, Title VARCHAR(200), Description VARCHAR(1000), Author VARCHAR(100), Date DATE, "
    "ColType INTEGER, LastMod DATETIME, BackupDate DATETIME, Size INTEGER";
constexpr const char* kSqliteColumns =
    "CREATE TABLE Collections(ID INTEGER PRIMARY KEY AUTOINCREMENT, Title TEXT, Description "
    "TEXT, Author TEXT, Date INTEGER, ColType INTEGER, LastMod INTEGER, BackupDate INTEGER, "
    "Size INTEGER)";
constexpr const char* kSqliteInsert =
    "INSERT INTO Collections(Title, Description, Author, Date, ColType, LastMod, BackupDate, "
    "Size) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kSqliteUpdate =
    "UPDATE Collections SET Title = ?1, Description = ?2, Author = ?3, Date = ?4, ColType = ?5, "
    "LastMod = ?6, BackupDate = ?7, Size = ?8 WHERE ID = ?9";

bool gFailed = false;

void Mismatch(const std::string& what) {
  std::printf("  !! MISMATCH: %s\n", what.c_str());
  std::fflush(stdout);
  gFailed = true;
}

// ---- rows -------------------------------------------------------------------------------

struct TRow {
  std::string Title;
  std::optional<std::string> Description;
  std::optional<std::string> Author;
  std::optional<int32_t> Date;
  std::optional<int32_t> ColType;
  std::optional<TVEVDateTime> LastMod;
  std::optional<TVEVDateTime> BackupDate;
  std::optional<int32_t> Size;
};

class TGenerator {
 public:
  explicit TGenerator(uint64_t seed) : FRandom(seed) {}

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(FRandom() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

  TRow Row() {
    TRow row;
    row.Title = Text(20 + Below(131));
    if (!Chance(10)) {
      std::string text = Text(Below(801));
      if (!text.empty()) row.Description = std::move(text);
    }
    if (!Chance(15)) row.Author = Text(5 + Below(56));
    // Days from 1979 to 2023.
    if (!Chance(10)) row.Date = kDateDelta + 29000 + static_cast<int32_t>(Below(16000));
    row.ColType = static_cast<int32_t>(Below(10));
    row.LastMod = DateTime();
    if (!Chance(30)) row.BackupDate = DateTime();
    if (!Chance(5)) row.Size = static_cast<int32_t>(Below(0x7FFFFFFF));
    return row;
  }

  // Words of letters between spaces, as bytes.
  std::vector<uint8_t> TextBytes(size_t size) {
    const std::string text = Text(size);
    return {text.begin(), text.end()};
  }

  std::vector<uint8_t> Bytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t word = FRandom();
      std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
  }

 private:
  // Words of letters between single spaces, never starting with a space.
  std::string Text(size_t length) {
    std::string text(length, ' ');
    size_t word = 0;
    for (size_t i = 0; i < length; ++i) {
      if (word > 2 && Below(7) == 0) {
        word = 0;
        continue;
      }
      text[i] = static_cast<char>('a' + Below(26));
      ++word;
    }
    return text;
  }
  TVEVDateTime DateTime() {
    return {kDateDelta + 29000 + static_cast<int32_t>(Below(16000)),
            static_cast<int32_t>(Below(kMsPerDay))};
  }

  std::mt19937_64 FRandom;
};

// A row's value for the checks: every field, NULLs included, hashed (FNV-1a). A table's value
// is the sum over its rows, so that the order of the rows does not matter.
class THash {
 public:
  void Add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) FValue = (FValue ^ bytes[i]) * 0x100000001B3ull;
  }
  template <typename T>
  void Add(const std::optional<T>& value) {
    const uint8_t present = value.has_value();
    Add(&present, 1);
    if (value) Add(&*value, sizeof(T));
  }
  void Add(const std::optional<std::string>& text) {
    const uint8_t present = text.has_value();
    Add(&present, 1);
    if (text) Add(text->data(), text->size() + 1);
  }
  uint64_t Value() const { return FValue; }

 private:
  uint64_t FValue = 0xCBF29CE484222325ull;
};

uint64_t RowHash(int64_t id, const TRow& row) {
  THash hash;
  hash.Add(&id, sizeof id);
  hash.Add(std::optional<std::string>(row.Title));
  hash.Add(row.Description);
  hash.Add(row.Author);
  hash.Add(row.Date);
  hash.Add(row.ColType);
  hash.Add(row.LastMod);
  hash.Add(row.BackupDate);
  hash.Add(row.Size);
  return hash.Value();
}

// What the tables should hold: the row of each ID, nullptr when it was deleted.
struct TModel {
  std::vector<const TRow*> Rows;

  int64_t Count() const {
    return std::count_if(Rows.begin(), Rows.end(), [](const TRow* r) { return r != nullptr; });
  }
  uint64_t Hash() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < Rows.size(); ++i)
      if (Rows[i]) sum += RowHash(static_cast<int64_t>(i) + 1, *Rows[i]);
    return sum;
  }
};

// What a table holds, as read back.
struct TContents {
  int64_t Count = 0;
  uint64_t Hash = 0;
};

// ---- files ------------------------------------------------------------------------------

class TFiles {
 public:
  explicit TFiles(std::string dir)
      : FPrefix(std::move(dir) + "/table_bench_" + std::to_string(getpid()) + "_") {}
  ~TFiles() {
    for (const std::string& path : FPaths) Remove(path);
  }
  TFiles(const TFiles&) = delete;
  TFiles& operator=(const TFiles&) = delete;

  // A new path (any old file of that name is removed).
  std::string Path(const std::string& name) {
    std::string path = FPrefix + name;
    Remove(path);
    FPaths.push_back(path);
    return path;
  }
  static void Remove(const std::string& path) {
    std::remove(path.c_str());
    std::remove((path + "-journal").c_str());
  }

 private:
  std::string FPrefix;
  std::vector<std::string> FPaths;
};

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// A durability class: our sync mode and SQLite's settings.
struct TClass {
  const char* Name;
  TVEVSyncMode Sync;
  const char* SqlitePragmas;
  const char* Description;
};

// ---- timing -----------------------------------------------------------------------------

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Before a timed change in the durable class: the dirty pages of the earlier work written, so
// that its flushes wait for its own writes only.
void Settle(const TClass& c) {
  if (c.Sync == TVEVSyncMode::Full) sync();
}

double Seconds(const TClass& c, const std::function<void()>& work) {
  Settle(c);
  return Seconds(work);
}

double Best(int repeat, const std::function<void()>& work) {
  double best = 0;
  for (int i = 0; i < repeat; ++i) {
    const double s = Seconds(work);
    if (i == 0 || s < best) best = s;
  }
  return best;
}

// ---- our side ---------------------------------------------------------------------------

TVEVDiskOpenParams OurParams(const std::string& path, const TClass& c) {
  TVEVDiskOpenParams params;
  params.DatabaseFileName = path;
  params.Sync = c.Sync;
  params.Options.PageSize = kPageSize;
  return params;
}

// With `indexed`, Collections gets the primary index ByID on ID and ByTitle on Title NOCASE.
void OurCreate(const std::string& path, const TClass& c, std::u16string_view table,
               std::string_view columns, bool indexed = false) {
  TVEVTableSession::CreateDatabase(OurParams(path, c));
  TVEVTableSession session(OurParams(path, c));
  TVEVFieldDefs fields;
  TVEVConstraintDefs constraints;
  ParseColumnSpec(columns, fields, constraints);
  session.CreateTable(table, fields, {}, constraints);
  if (!indexed) return;
  TVEVIndexDef byId;
  byId.SetName(u"ByID");
  byId.FPrimary = byId.FUnique = true;
  byId.FIndexColumns.emplace_back(u"ID");
  session.AddIndex(table, byId);
  TVEVIndexDef byTitle;
  byTitle.SetName(u"ByTitle");
  byTitle.FIndexColumns.emplace_back(u"Title", false, true);
  session.AddIndex(table, byTitle);
}

int64_t LoadInt(const uint8_t* bytes, int32_t size) {
  uint64_t raw = 0;
  std::memcpy(&raw, bytes, static_cast<size_t>(std::min(size, 8)));
  if (size >= 8) return static_cast<int64_t>(raw);
  const int shift = 64 - 8 * size;
  return static_cast<int64_t>(raw << shift) >> shift;
}

// A cursor on Collections with its field numbers and buffers for reading.
class TOurTable {
 public:
  explicit TOurTable(TVEVTableSession& session) : FCursor(session, u"Collections") {
    auto field = [&](std::u16string_view name) {
      const int32_t no = FCursor.FieldNo(name);
      if (no < 0) throw std::runtime_error("Collections has no field of that name");
      return no;
    };
    FId = field(u"ID");
    FTitle = field(u"Title");
    FDescription = field(u"Description");
    FAuthor = field(u"Author");
    FDate = field(u"Date");
    FColType = field(u"ColType");
    FLastMod = field(u"LastMod");
    FBackupDate = field(u"BackupDate");
    FSize = field(u"Size");
    FIdSize = FCursor.Fields().GetDef(FId)->FMemoryDataSize;
    size_t longest = 8;
    for (int32_t no : {FTitle, FDescription, FAuthor})
      longest =
          std::max(longest, static_cast<size_t>(FCursor.Fields().GetDef(no)->FMemoryDataSize));
    FText.assign(longest + 8, '\0');
  }

  TVEVTableCursor& Cursor() { return FCursor; }

  void Write(const TRow& row) {
    FCursor.SetField(FTitle, row.Title.c_str());
    FCursor.SetField(FDescription, row.Description ? row.Description->c_str() : nullptr);
    FCursor.SetField(FAuthor, row.Author ? row.Author->c_str() : nullptr);
    FCursor.SetField(FDate, row.Date ? &*row.Date : nullptr);
    FCursor.SetField(FColType, row.ColType ? &*row.ColType : nullptr);
    FCursor.SetField(FLastMod, row.LastMod ? &*row.LastMod : nullptr);
    FCursor.SetField(FBackupDate, row.BackupDate ? &*row.BackupDate : nullptr);
    FCursor.SetField(FSize, row.Size ? &*row.Size : nullptr);
  }

  void Insert(const TRow& row) {
    FCursor.ClearBuffer();
    Write(row);
    FCursor.Insert();
  }

  int64_t Id() {
    uint8_t bytes[8] = {};
    if (!FCursor.GetField(FId, bytes)) return 0;
    return LoadInt(bytes, FIdSize);
  }

  TRow Read() {
    TRow row;
    row.Title = Text(FTitle).value_or("");
    row.Description = Text(FDescription);
    row.Author = Text(FAuthor);
    row.Date = Value<int32_t>(FDate);
    row.ColType = Value<int32_t>(FColType);
    row.LastMod = Value<TVEVDateTime>(FLastMod);
    row.BackupDate = Value<TVEVDateTime>(FBackupDate);
    row.Size = Value<int32_t>(FSize);
    return row;
  }

  // Every field of the current record copied out, folded into a cheap sum that SQLite's scan
  // computes the same way: integers and date-times (date + time) added, texts by their length
  // and first character.
  uint64_t Fold() {
    uint64_t sum = 0;
    uint8_t bytes[8];
    auto number = [&](int32_t no) {
      if (FCursor.GetField(no, bytes)) sum += static_cast<uint64_t>(LoadInt(bytes, 4));
    };
    auto dateTime = [&](int32_t no) {
      if (FCursor.GetField(no, bytes)) {
        sum +=
            static_cast<uint64_t>(LoadInt(bytes, 4)) + static_cast<uint64_t>(LoadInt(bytes + 4, 4));
      }
    };
    auto text = [&](int32_t no) {
      if (FCursor.GetField(no, FText.data())) {
        sum += std::strlen(FText.data()) + static_cast<uint8_t>(FText[0]);
      }
    };
    sum += static_cast<uint64_t>(Id());
    text(FTitle);
    text(FDescription);
    text(FAuthor);
    number(FDate);
    number(FColType);
    dateTime(FLastMod);
    dateTime(FBackupDate);
    number(FSize);
    return sum;
  }

 private:
  std::optional<std::string> Text(int32_t no) {
    if (!FCursor.GetField(no, FText.data())) return std::nullopt;
    return std::string(FText.data());
  }
  template <typename T>
  std::optional<T> Value(int32_t no) {
    T value{};
    if (!FCursor.GetField(no, &value)) return std::nullopt;
    return value;
  }

  TVEVTableCursor FCursor;
  int32_t FId, FTitle, FDescription, FAuthor, FDate, FColType, FLastMod, FBackupDate, FSize;
  int32_t FIdSize = 4;
  std::vector<char> FText;
};

// Reads every row back (untimed); fills `ids` with each ID's record.
TContents OurContents(const std::string& path, const TClass& c,
                      std::vector<TVEVRecordID>* ids = nullptr) {
  TVEVTableSession session(OurParams(path, c));
  TOurTable table(session);
  TVEVTableCursor::TReadScope scope(table.Cursor());
  TContents contents;
  for (table.Cursor().First(); table.Cursor().Next();) {
    const int64_t id = table.Id();
    ++contents.Count;
    contents.Hash += RowHash(id, table.Read());
    if (ids && id > 0) {
      if (ids->size() < static_cast<size_t>(id)) ids->resize(static_cast<size_t>(id));
      (*ids)[static_cast<size_t>(id) - 1] = table.Cursor().RecordID();
    }
  }
  if (table.Cursor().RecordCount() != contents.Count) {
    Mismatch("ours: RecordCount " + std::to_string(table.Cursor().RecordCount()) + ", a scan " +
             std::to_string(contents.Count));
  }
  return contents;
}

// ---- SQLite's side ----------------------------------------------------------------------

class TSqlite {
 public:
  TSqlite(const std::string& path, const TClass* c, bool create = false) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    Check(sqlite3_open_v2(path.c_str(), &FDb, flags, nullptr));
    if (c) Exec(c->SqlitePragmas);
  }
  ~TSqlite() {
    for (sqlite3_stmt* s : FStatements) sqlite3_finalize(s);
    sqlite3_close(FDb);
  }
  TSqlite(const TSqlite&) = delete;
  TSqlite& operator=(const TSqlite&) = delete;

  void Exec(const char* sql) { Check(sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr)); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(FDb, sql, -1, &statement, nullptr));
    FStatements.push_back(statement);
    return statement;
  }
  // Runs a statement that returns no rows and resets it.
  void Run(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) Check(sqlite3_errcode(FDb));
    sqlite3_reset(statement);
  }
  bool Row(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Check(rc);
    return false;
  }
  void Check(int rc) const {
    if (rc != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") +
                               (FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc)));
    }
  }

 private:
  sqlite3* FDb = nullptr;
  std::vector<sqlite3_stmt*> FStatements;
};

// ID is the rowid, its own index; `indexed` adds the Title index.
void SqliteCreate(const std::string& path, const TClass& c, const char* table,
                  bool indexed = false) {
  TSqlite db(path, &c, true);
  db.Exec(("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
  db.Exec(table);
  if (indexed) db.Exec("CREATE INDEX ByTitle ON Collections(Title COLLATE NOCASE)");
}

int64_t PackDateTime(const TVEVDateTime& dt) { return int64_t{dt.Date} * kMsPerDay + dt.Time; }
TVEVDateTime UnpackDateTime(int64_t value) {
  return {static_cast<int32_t>(value / kMsPerDay), static_cast<int32_t>(value % kMsPerDay)};
}

// Binds a row to ?1..?8 (the texts are not copied: the row outlives the step).
void SqliteBind(sqlite3_stmt* s, const TRow& row) {
  auto text = [&](int i, const std::optional<std::string>& value) {
    if (value) {
      sqlite3_bind_text(s, i, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(s, i);
    }
  };
  auto number = [&](int i, std::optional<int64_t> value) {
    if (value) {
      sqlite3_bind_int64(s, i, *value);
    } else {
      sqlite3_bind_null(s, i);
    }
  };
  auto dateTime = [&](int i, const std::optional<TVEVDateTime>& value) {
    number(i, value ? std::optional<int64_t>(PackDateTime(*value)) : std::nullopt);
  };
  sqlite3_bind_text(s, 1, row.Title.data(), static_cast<int>(row.Title.size()), SQLITE_STATIC);
  text(2, row.Description);
  text(3, row.Author);
  number(4, row.Date);
  number(5, row.ColType);
  dateTime(6, row.LastMod);
  dateTime(7, row.BackupDate);
  number(8, row.Size);
}

TRow SqliteRead(sqlite3_stmt* s) {
  auto text = [&](int i) -> std::optional<std::string> {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
  };
  auto number = [&](int i) -> std::optional<int32_t> {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return static_cast<int32_t>(sqlite3_column_int64(s, i));
  };
  auto dateTime = [&](int i) -> std::optional<TVEVDateTime> {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return UnpackDateTime(sqlite3_column_int64(s, i));
  };
  TRow row;
  row.Title = text(1).value_or("");
  row.Description = text(2);
  row.Author = text(3);
  row.Date = number(4);
  row.ColType = number(5);
  row.LastMod = dateTime(6);
  row.BackupDate = dateTime(7);
  row.Size = number(8);
  return row;
}

constexpr const char* kSqliteSelect =
    "SELECT ID, Title, Description, Author, Date, ColType, LastMod, BackupDate, Size FROM "
    "Collections";

TContents SqliteContents(const std::string& path) {
  TSqlite db(path, nullptr);
  sqlite3_stmt* s = db.Prepare(kSqliteSelect);
  TContents contents;
  while (db.Row(s)) {
    ++contents.Count;
    contents.Hash += RowHash(sqlite3_column_int64(s, 0), SqliteRead(s));
  }
  return contents;
}

// The fold of TOurTable::Fold over the current row, texts copied out as ours are.
uint64_t SqliteFold(sqlite3_stmt* s, char* buffer) {
  uint64_t sum = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  for (int i = 1; i <= 3; ++i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) continue;
    const unsigned char* p = sqlite3_column_text(s, i);
    const auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
    std::memcpy(buffer, p, n);
    buffer[n] = '\0';
    sum += n + static_cast<uint8_t>(buffer[0]);
  }
  for (int i = 4; i <= 8; ++i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) continue;
    const int64_t v = sqlite3_column_int64(s, i);
    if (i == 6 || i == 7) {
      const TVEVDateTime dt = UnpackDateTime(v);
      sum += static_cast<uint64_t>(int64_t{dt.Date}) + static_cast<uint64_t>(int64_t{dt.Time});
    } else {
      sum += static_cast<uint64_t>(v);
    }
  }
  return sum;
}

// ---- the run ----------------------------------------------------------------------------

struct TSettings {
  std::string Dir;
  std::vector<int64_t> Sizes{10000, 100000};
  std::optional<std::vector<int64_t>> DurableSizes;
  bool Fast = true;
  bool Durable = true;
  int64_t Updates = 1000;
  int64_t Deletes = 1000;
  int64_t DurableAppends = 1000;
  int64_t DurableUpdates = 200;
  int64_t DurableDeletes = 200;
  int64_t Opens = 1000;
  int64_t Blobs = 200;
  int64_t Seeks = 1000;
  int Repeat = 3;
  bool Plain = true;    // a pass without indexes
  bool Indexed = true;  // a pass with ByID and ByTitle maintained, and W3i, W4, W5
};

const TClass kFast{"fast", TVEVSyncMode::Off, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY",
                   "ours sync Off; SQLite synchronous=OFF, journal_mode=MEMORY"};
const TClass kDurable{"durable", TVEVSyncMode::Full,
                      "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE",
                      "ours sync Full; SQLite synchronous=FULL, journal_mode=DELETE"};

struct TFileSizes {
  std::string Class;
  int64_t Rows;
  uint64_t Ours;
  uint64_t Sqlite;
};

class TBench {
 public:
  explicit TBench(const TSettings& settings) : FSettings(settings), FFiles(settings.Dir) {
    int64_t most = *std::max_element(settings.Sizes.begin(), settings.Sizes.end());
    if (settings.DurableSizes) {
      most = std::max(
          most, *std::max_element(settings.DurableSizes->begin(), settings.DurableSizes->end()));
    }
    TGenerator generator(kSeed);
    FRows.reserve(static_cast<size_t>(most));
    for (int64_t i = 0; i < most; ++i) FRows.push_back(generator.Row());
    const int64_t updates = std::max(settings.Updates, settings.DurableUpdates);
    for (int64_t i = 0; i < updates; ++i) FNewRows.push_back(generator.Row());
  }

  void RunClass(const TClass& c) {
    std::printf("\n== %s: %s\n", c.Name, c.Description);
    std::printf("%-32s %8s %10s %13s %13s %8s\n", "workload", "rows", "ops", "ours ops/s",
                "SQLite ops/s", "ours/SQL");
    const bool durable = &c == &kDurable;
    std::vector<int64_t> sizes = FSettings.Sizes;
    if (durable) {
      sizes = FSettings.DurableSizes.value_or(
          std::vector<int64_t>{*std::min_element(sizes.begin(), sizes.end())});
    }
    for (const bool indexed : {false, true}) {
      if (!(indexed ? FSettings.Indexed : FSettings.Plain)) continue;
      FIndexed = indexed;
      if (indexed)
        std::printf(
            "-- with the indexes (ours ByID primary and ByTitle NOCASE; SQLite "
            "the rowid and Title COLLATE NOCASE)\n");
      RunSizes(c, sizes, durable);
    }
    FIndexed = false;
    Blobs(c, "W8", "", false);
    Blobs(c, "W8 text", "", true);
    Blobs(c, "W8 text zlib", " COMPRESS ZLIB 6", true);
  }

  void RunSizes(const TClass& c, const std::vector<int64_t>& sizes, bool durable) {
    for (int64_t size : sizes) {
      const int64_t appends = durable ? std::min(size, FSettings.DurableAppends) : size;
      const int64_t updates =
          std::min(size, durable ? FSettings.DurableUpdates : FSettings.Updates);
      const int64_t deletes =
          std::min(size, durable ? FSettings.DurableDeletes : FSettings.Deletes);
      AppendPerRow(c, size, appends);
      const std::string ours =
          FFiles.Path(std::string(c.Name) + "_" + std::to_string(size) + ".adb");
      const std::string sqlite =
          FFiles.Path(std::string(c.Name) + "_" + std::to_string(size) + ".db");
      AppendInOne(c, size, ours, sqlite);
      Scan(c, size, ours, sqlite);
      if (FIndexed) {
        Scan(c, size, ours, sqlite, "W3i scan in Title index order", u"ByTitle",
             "Title COLLATE NOCASE");
        SeekById(c, size, ours, sqlite);
        SeekByTitle(c, size, ours, sqlite);
      }
      Update(c, size, updates, ours, sqlite);
      Delete(c, size, deletes, ours, sqlite);
      OpenClose(c, size, ours, sqlite);
      FFiles.Remove(ours);
      FFiles.Remove(sqlite);
    }
  }

  void PrintFileSizes() const {
    std::printf("\n== file size after W2 (bytes)\n");
    std::printf("%-12s %8s %14s %14s %10s\n", "class", "rows", "ours", "SQLite", "ours/SQL");
    for (const TFileSizes& f : FFileSizes) {
      std::printf("%-12s %8lld %14llu %14llu %10.2f\n", f.Class.c_str(),
                  static_cast<long long>(f.Rows), static_cast<unsigned long long>(f.Ours),
                  static_cast<unsigned long long>(f.Sqlite),
                  f.Sqlite ? double(f.Ours) / double(f.Sqlite) : 0.0);
    }
  }

 private:
  void Report(const std::string& name, int64_t rows, int64_t ops, double ours,
              double sqlite) const {
    const std::string label = name + (FIndexed ? " +idx" : "");
    const double oursRate = ours > 0 ? double(ops) / ours : 0;
    const double sqliteRate = sqlite > 0 ? double(ops) / sqlite : 0;
    std::printf("%-32s %8lld %10lld %13.0f %13.0f %8.2f\n", label.c_str(),
                static_cast<long long>(rows), static_cast<long long>(ops), oursRate, sqliteRate,
                sqliteRate > 0 ? oursRate / sqliteRate : 0.0);
    std::fflush(stdout);
  }

  void Check(const char* what, const TContents& ours, const TContents& sqlite,
             const TModel& model) {
    const int64_t count = model.Count();
    const uint64_t hash = model.Hash();
    if (ours.Count != count || ours.Hash != hash) {
      Mismatch(std::string(what) + ": ours holds " + std::to_string(ours.Count) + " rows" +
               (ours.Hash != hash ? " with other values" : "") + ", expected " +
               std::to_string(count));
    }
    if (sqlite.Count != count || sqlite.Hash != hash) {
      Mismatch(std::string(what) + ": SQLite holds " + std::to_string(sqlite.Count) + " rows" +
               (sqlite.Hash != hash ? " with other values" : "") + ", expected " +
               std::to_string(count));
    }
  }

  TModel FirstRows(int64_t n) const {
    TModel model;
    for (int64_t i = 0; i < n; ++i) model.Rows.push_back(&FRows[static_cast<size_t>(i)]);
    return model;
  }

  // W1: a transaction per row, into a new table.
  void AppendPerRow(const TClass& c, int64_t size, int64_t n) {
    const std::string ours = FFiles.Path(std::string(c.Name) + "_w1.adb");
    const std::string sqlite = FFiles.Path(std::string(c.Name) + "_w1.db");
    OurCreate(ours, c, u"Collections", kColumns, FIndexed);
    SqliteCreate(sqlite, c, kSqliteColumns, FIndexed);
    double oursTime = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TOurTable table(session);
      oursTime = Seconds(c, [&] {
        for (int64_t i = 0; i < n; ++i) {
          session.StartTransaction();
          table.Insert(FRows[static_cast<size_t>(i)]);
          session.Commit();
        }
      });
    }
    double sqliteTime = 0;
    {
      TSqlite db(sqlite, &c);
      sqlite3_stmt* begin = db.Prepare("BEGIN");
      sqlite3_stmt* commit = db.Prepare("COMMIT");
      sqlite3_stmt* insert = db.Prepare(kSqliteInsert);
      sqliteTime = Seconds(c, [&] {
        for (int64_t i = 0; i < n; ++i) {
          db.Run(begin);
          SqliteBind(insert, FRows[static_cast<size_t>(i)]);
          db.Run(insert);
          db.Run(commit);
        }
      });
    }
    Report("W1 append, commit per row", size, n, oursTime, sqliteTime);
    Check("W1", OurContents(ours, c), SqliteContents(sqlite), FirstRows(n));
    FFiles.Remove(ours);
    FFiles.Remove(sqlite);
  }

  // W2: the whole table in one transaction; then the files are measured and checked.
  void AppendInOne(const TClass& c, int64_t size, const std::string& ours,
                   const std::string& sqlite) {
    OurCreate(ours, c, u"Collections", kColumns, FIndexed);
    SqliteCreate(sqlite, c, kSqliteColumns, FIndexed);
    double oursTime = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TOurTable table(session);
      oursTime = Seconds(c, [&] {
        session.StartTransaction();
        for (int64_t i = 0; i < size; ++i) table.Insert(FRows[static_cast<size_t>(i)]);
        session.Commit();
      });
    }
    double sqliteTime = 0;
    {
      TSqlite db(sqlite, &c);
      sqlite3_stmt* insert = db.Prepare(kSqliteInsert);
      sqliteTime = Seconds(c, [&] {
        db.Exec("BEGIN");
        for (int64_t i = 0; i < size; ++i) {
          SqliteBind(insert, FRows[static_cast<size_t>(i)]);
          db.Run(insert);
        }
        db.Exec("COMMIT");
      });
    }
    Report("W2 append, one transaction", size, size, oursTime, sqliteTime);
    FFileSizes.push_back(
        {std::string(c.Name) + (FIndexed ? "+idx" : ""), size, FileSize(ours), FileSize(sqlite)});
    FModel = FirstRows(size);
    Check("W2", OurContents(ours, c, &FRecordIDs), SqliteContents(sqlite), FModel);
  }

  // W3 (physical order) and W3i (`index`, SQLite ordered by `orderBy`): every field of every
  // row, read in one pass.
  void Scan(const TClass& c, int64_t size, const std::string& ours, const std::string& sqlite,
            const char* name = "W3 scan all fields", std::u16string_view index = {},
            const char* orderBy = nullptr) {
    uint64_t oursSum = 0;
    int64_t oursRows = 0;
    double oursTime = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TOurTable table(session);
      table.Cursor().SetIndex(index);
      oursTime = Best(FSettings.Repeat, [&] {
        TVEVTableCursor::TReadScope scope(table.Cursor());
        oursSum = 0;
        oursRows = 0;
        for (table.Cursor().First(); table.Cursor().Next(); ++oursRows) oursSum += table.Fold();
      });
    }
    uint64_t sqliteSum = 0;
    int64_t sqliteRows = 0;
    double sqliteTime = 0;
    {
      TSqlite db(sqlite, &c);
      const std::string query =
          std::string(kSqliteSelect) + (orderBy ? std::string(" ORDER BY ") + orderBy : "");
      sqlite3_stmt* select = db.Prepare(query.c_str());
      std::vector<char> buffer(4096);
      sqliteTime = Best(FSettings.Repeat, [&] {
        sqliteSum = 0;
        sqliteRows = 0;
        while (db.Row(select)) {
          sqliteSum += SqliteFold(select, buffer.data());
          ++sqliteRows;
        }
        sqlite3_reset(select);
      });
    }
    Report(name, size, size, oursTime, sqliteTime);
    if (oursRows != size || sqliteRows != size || oursSum != sqliteSum) {
      Mismatch(std::string(name) + ": ours read " + std::to_string(oursRows) + " rows, SQLite " +
               std::to_string(sqliteRows) + (oursSum != sqliteSum ? ", the values differ" : ""));
    }
  }

  // Rows looked up one key at a time, the first row of each key read in full: ours through
  // `index`, the key written by `setKey`; SQLite through `where`, the key bound by `bind`. Both
  // must find every key; with `sameRows` (unique keys) they must read the same values too.
  void Seek(const char* name, int64_t size, const TClass& c, const std::string& ours,
            const std::string& sqlite, size_t n, std::u16string_view index,
            const std::function<void(TVEVTableCursor&, std::vector<uint8_t>&, size_t)>& setKey,
            const char* where, const std::function<void(sqlite3_stmt*, size_t)>& bind,
            bool sameRows) {
    uint64_t oursSum = 0, sqliteSum = 0;
    int64_t oursFound = 0, sqliteFound = 0;
    double oursTime = 0, sqliteTime = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TOurTable table(session);
      TVEVTableCursor& cursor = table.Cursor();
      cursor.SetIndex(index);
      std::vector<uint8_t> key = cursor.NewKeyBuffer();
      oursTime = Best(FSettings.Repeat, [&] {
        TVEVTableCursor::TReadScope scope(cursor);
        oursSum = 0;
        oursFound = 0;
        for (size_t i = 0; i < n; ++i) {
          setKey(cursor, key, i);
          if (!cursor.FindKey(scEqual, key)) continue;
          ++oursFound;
          oursSum += table.Fold();
        }
      });
    }
    {
      TSqlite db(sqlite, &c);
      const std::string query = std::string(kSqliteSelect) + " WHERE " + where;
      sqlite3_stmt* select = db.Prepare(query.c_str());
      std::vector<char> buffer(4096);
      sqliteTime = Best(FSettings.Repeat, [&] {
        sqliteSum = 0;
        sqliteFound = 0;
        for (size_t i = 0; i < n; ++i) {
          bind(select, i);
          if (db.Row(select)) {
            ++sqliteFound;
            sqliteSum += SqliteFold(select, buffer.data());
          }
          sqlite3_reset(select);
        }
      });
    }
    Report(name, size, static_cast<int64_t>(n), oursTime, sqliteTime);
    if (oursFound != static_cast<int64_t>(n) || sqliteFound != oursFound ||
        (sameRows && oursSum != sqliteSum)) {
      Mismatch(std::string(name) + ": ours found " + std::to_string(oursFound) + " rows, SQLite " +
               std::to_string(sqliteFound) + ", of " + std::to_string(n) +
               (sameRows && oursSum != sqliteSum ? ", the values differ" : ""));
    }
  }

  // W4: rows found by ID.
  void SeekById(const TClass& c, int64_t size, const std::string& ours, const std::string& sqlite) {
    const std::vector<int64_t> ids = PickIds(FSettings.Seeks, 4 * 1000003);
    int32_t idField = -1;
    Seek(
        "W4 seek by ID", size, c, ours, sqlite, ids.size(), u"ByID",
        [&](TVEVTableCursor& cursor, std::vector<uint8_t>& key, size_t i) {
          if (idField < 0) idField = cursor.FieldNo(u"ID");
          const auto value = static_cast<int32_t>(ids[i]);
          cursor.SetKeyField(key, idField, &value);
        },
        "ID = ?1", [&](sqlite3_stmt* s, size_t i) { sqlite3_bind_int64(s, 1, ids[i]); }, true);
  }

  // W5: rows found by their title with its letter case swapped, through the NOCASE index (the
  // first row of that title; equal titles may come in another order on the two sides).
  void SeekByTitle(const TClass& c, int64_t size, const std::string& ours,
                   const std::string& sqlite) {
    const std::vector<int64_t> ids = PickIds(FSettings.Seeks, 5 * 1000003);
    std::vector<std::string> titles;
    for (const int64_t id : ids) {
      std::string title = FModel.Rows[static_cast<size_t>(id) - 1]->Title;
      for (char& ch : title) {
        const auto u = static_cast<unsigned char>(ch);
        ch = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
      }
      titles.push_back(std::move(title));
    }
    int32_t titleField = -1;
    Seek(
        "W5 seek by Title, NOCASE", size, c, ours, sqlite, titles.size(), u"ByTitle",
        [&](TVEVTableCursor& cursor, std::vector<uint8_t>& key, size_t i) {
          if (titleField < 0) titleField = cursor.FieldNo(u"Title");
          cursor.SetKeyField(key, titleField, titles[i].c_str());
        },
        "Title = ?1 COLLATE NOCASE",
        [&](sqlite3_stmt* s, size_t i) {
          sqlite3_bind_text(s, 1, titles[i].c_str(), static_cast<int>(titles[i].size()),
                            SQLITE_STATIC);
        },
        false);
  }

  // Distinct random IDs among the rows still there.
  std::vector<int64_t> PickIds(int64_t n, uint64_t salt) const {
    std::vector<int64_t> alive;
    for (size_t i = 0; i < FModel.Rows.size(); ++i)
      if (FModel.Rows[i]) alive.push_back(static_cast<int64_t>(i) + 1);
    std::mt19937_64 random(kSeed ^ salt);
    std::shuffle(alive.begin(), alive.end(), random);
    alive.resize(static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(alive.size()))));
    return alive;
  }

  // W6: every field but ID of random rows, a transaction per row.
  void Update(const TClass& c, int64_t size, int64_t n, const std::string& ours,
              const std::string& sqlite) {
    const std::vector<int64_t> ids = PickIds(n, 6 * 1000003 + static_cast<uint64_t>(size));
    double oursTime = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TOurTable table(session);
      oursTime = Seconds(c, [&] {
        for (size_t i = 0; i < ids.size(); ++i) {
          session.StartTransaction();
          table.Cursor().GotoRecord(FRecordIDs[static_cast<size_t>(ids[i]) - 1]);
          if (!table.Cursor().Refresh()) throw std::runtime_error("W6: a record is gone");
          table.Write(FNewRows[i]);
          table.Cursor().Update();
          session.Commit();
        }
      });
    }
    double sqliteTime = 0;
    {
      TSqlite db(sqlite, &c);
      sqlite3_stmt* begin = db.Prepare("BEGIN");
      sqlite3_stmt* commit = db.Prepare("COMMIT");
      sqlite3_stmt* update = db.Prepare(kSqliteUpdate);
      sqliteTime = Seconds(c, [&] {
        for (size_t i = 0; i < ids.size(); ++i) {
          db.Run(begin);
          SqliteBind(update, FNewRows[i]);
          sqlite3_bind_int64(update, 9, ids[i]);
          db.Run(update);
          db.Run(commit);
        }
      });
    }
    Report("W6 update, commit per row", size, static_cast<int64_t>(ids.size()), oursTime,
           sqliteTime);
    for (size_t i = 0; i < ids.size(); ++i)
      FModel.Rows[static_cast<size_t>(ids[i]) - 1] = &FNewRows[i];
    Check("W6", OurContents(ours, c, &FRecordIDs), SqliteContents(sqlite), FModel);
  }

  // W7: random rows deleted, a transaction per row.
  void Delete(const TClass& c, int64_t size, int64_t n, const std::string& ours,
              const std::string& sqlite) {
    const std::vector<int64_t> ids = PickIds(n, 7 * 1000003 + static_cast<uint64_t>(size));
    double oursTime = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TOurTable table(session);
      oursTime = Seconds(c, [&] {
        for (int64_t id : ids) {
          session.StartTransaction();
          table.Cursor().GotoRecord(FRecordIDs[static_cast<size_t>(id) - 1]);
          table.Cursor().Delete();
          session.Commit();
        }
      });
    }
    double sqliteTime = 0;
    {
      TSqlite db(sqlite, &c);
      sqlite3_stmt* begin = db.Prepare("BEGIN");
      sqlite3_stmt* commit = db.Prepare("COMMIT");
      sqlite3_stmt* remove = db.Prepare("DELETE FROM Collections WHERE ID = ?1");
      sqliteTime = Seconds(c, [&] {
        for (int64_t id : ids) {
          db.Run(begin);
          sqlite3_bind_int64(remove, 1, id);
          db.Run(remove);
          db.Run(commit);
        }
      });
    }
    Report("W7 delete, commit per row", size, static_cast<int64_t>(ids.size()), oursTime,
           sqliteTime);
    for (int64_t id : ids) FModel.Rows[static_cast<size_t>(id) - 1] = nullptr;
    Check("W7", OurContents(ours, c, &FRecordIDs), SqliteContents(sqlite), FModel);
  }

  // W9: connect, open the table, let go.
  void OpenClose(const TClass& c, int64_t size, const std::string& ours,
                 const std::string& sqlite) {
    const int64_t n = FSettings.Opens;
    const TVEVDiskOpenParams params = OurParams(ours, c);
    const double oursTime = Best(FSettings.Repeat, [&] {
      for (int64_t i = 0; i < n; ++i) {
        TVEVTableSession session(params);
        TVEVTableCursor table(session, u"Collections");
      }
    });
    const double sqliteTime = Best(FSettings.Repeat, [&] {
      for (int64_t i = 0; i < n; ++i) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(sqlite.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* statement = nullptr;
        if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, kSqliteSelect, -1, &statement, nullptr);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        if (rc != SQLITE_OK) throw std::runtime_error("W9: SQLite could not open the table");
      }
    });
    Report("W9 open + close", size, n, oursTime, sqliteTime);
  }

  // W8: 64 KiB values written a transaction each, then read back in physical order; `text`
  // values are words, else random bytes; `compression` is our column's option.
  void Blobs(const TClass& c, const std::string& label, const std::string& compression, bool text) {
    const int64_t n = FSettings.Blobs;
    TGenerator generator(kSeed + 8);
    std::vector<std::vector<uint8_t>> values;
    for (int64_t i = 0; i < n; ++i)
      values.push_back(text ? generator.TextBytes(kBlobSize) : generator.Bytes(kBlobSize));
    const std::string ours = FFiles.Path(std::string(c.Name) + "_w8.adb");
    const std::string sqlite = FFiles.Path(std::string(c.Name) + "_w8.db");
    OurCreate(ours, c, u"Blobs", "ID AUTOINC, Data BLOB" + compression);
    SqliteCreate(sqlite, c, "CREATE TABLE Blobs(ID INTEGER PRIMARY KEY AUTOINCREMENT, Data BLOB)");
    auto same = [&](int64_t id, const uint8_t* data, size_t size) {
      return id >= 1 && id <= n && size == kBlobSize &&
             std::memcmp(values[static_cast<size_t>(id) - 1].data(), data, size) == 0;
    };

    double oursWrite = 0, oursRead = 0;
    int64_t oursGood = 0;
    {
      TVEVTableSession session(OurParams(ours, c));
      TVEVTableCursor table(session, u"Blobs");
      const int32_t idField = table.FieldNo(u"ID");
      const int32_t dataField = table.FieldNo(u"Data");
      const int32_t idSize = table.Fields().GetDef(idField)->FMemoryDataSize;
      oursWrite = Seconds(c, [&] {
        for (const std::vector<uint8_t>& value : values) {
          session.StartTransaction();
          table.ClearBuffer();
          table.SetBlob(dataField, value);
          table.Insert();
          session.Commit();
        }
      });
      oursRead = Best(FSettings.Repeat, [&] {
        TVEVTableCursor::TReadScope scope(table);
        oursGood = 0;
        for (table.First(); table.Next();) {
          uint8_t id[8] = {};
          table.GetField(idField, id);
          const std::vector<uint8_t> data = table.GetBlob(dataField);
          oursGood += same(LoadInt(id, idSize), data.data(), data.size());
        }
      });
    }
    double sqliteWrite = 0, sqliteRead = 0;
    int64_t sqliteGood = 0;
    {
      TSqlite db(sqlite, &c);
      sqlite3_stmt* begin = db.Prepare("BEGIN");
      sqlite3_stmt* commit = db.Prepare("COMMIT");
      sqlite3_stmt* insert = db.Prepare("INSERT INTO Blobs(Data) VALUES(?1)");
      sqlite3_stmt* select = db.Prepare("SELECT ID, Data FROM Blobs");
      sqliteWrite = Seconds(c, [&] {
        for (const std::vector<uint8_t>& value : values) {
          db.Run(begin);
          sqlite3_bind_blob(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
          db.Run(insert);
          db.Run(commit);
        }
      });
      sqliteRead = Best(FSettings.Repeat, [&] {
        sqliteGood = 0;
        while (db.Row(select)) {
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
          // Copied out, as GetBlob hands over a vector of its own.
          const std::vector<uint8_t> data(p,
                                          p + static_cast<size_t>(sqlite3_column_bytes(select, 1)));
          sqliteGood += same(sqlite3_column_int64(select, 0), data.data(), data.size());
        }
        sqlite3_reset(select);
      });
    }
    Report(label + " 64 KiB BLOB write, commit each", 0, n, oursWrite, sqliteWrite);
    Report(label + " 64 KiB BLOB read", 0, n, oursRead, sqliteRead);
    if (oursGood != n || sqliteGood != n) {
      Mismatch(label + ": ours read back " + std::to_string(oursGood) + " values right, SQLite " +
               std::to_string(sqliteGood) + ", of " + std::to_string(n));
    }
    FFiles.Remove(ours);
    FFiles.Remove(sqlite);
  }

  const TSettings& FSettings;
  TFiles FFiles;
  std::vector<TRow> FRows;     // the rows appended, row i with ID i + 1
  std::vector<TRow> FNewRows;  // the values W6 writes, in turn
  std::vector<TFileSizes> FFileSizes;
  TModel FModel;                         // what the W2 tables hold now
  bool FIndexed = false;                 // the pass with indexes
  std::vector<TVEVRecordID> FRecordIDs;  // our record of each ID there
};

std::vector<int64_t> ParseList(const std::string& text) {
  std::vector<int64_t> values;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    const long long value = std::atoll(text.substr(start, end - start).c_str());
    if (value <= 0) throw std::invalid_argument("not a positive number: " + text);
    values.push_back(value);
    start = end + 1;
  }
  return values;
}

int Usage() {
  std::fprintf(stderr,
               "usage: table_bench [--quick] [--sizes N[,N...]] [--durable-sizes N[,N...]]\n"
               "                   [--class fast|durable|both]\n"
               "                   [--updates N] [--deletes N] [--durable-ops A,U,D]\n"
               "                   [--opens N] [--blobs N] [--seeks N] [--indexes none|only|both]\n"
               "                   [--repeat R] [--fast-journal MODE] [DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TSettings settings;
  std::string fastJournal = "MEMORY";
  const char* tmp = std::getenv("TMPDIR");
  settings.Dir = tmp && *tmp ? tmp : "/tmp";
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const bool hasValue = i + 1 < argc;
      auto number = [&] { return ParseList(argv[++i]).at(0); };
      if (arg == "--quick") {
        settings.Sizes = {2000};
        settings.Updates = settings.Deletes = 200;
        settings.DurableAppends = 100;
        settings.DurableUpdates = settings.DurableDeletes = 50;
        settings.Opens = 100;
        settings.Blobs = 20;
        settings.Seeks = 200;
        settings.Repeat = 1;
      } else if (arg == "--sizes" && hasValue) {
        settings.Sizes = ParseList(argv[++i]);
      } else if (arg == "--class" && hasValue) {
        const std::string which = argv[++i];
        if (which != "fast" && which != "durable" && which != "both") return Usage();
        settings.Fast = which != "durable";
        settings.Durable = which != "fast";
      } else if (arg == "--updates" && hasValue) {
        settings.Updates = settings.Deletes = number();
      } else if (arg == "--deletes" && hasValue) {
        settings.Deletes = number();
      } else if (arg == "--durable-sizes" && hasValue) {
        settings.DurableSizes = ParseList(argv[++i]);
      } else if (arg == "--durable-ops" && hasValue) {
        const std::vector<int64_t> ops = ParseList(argv[++i]);
        if (ops.size() != 3) return Usage();
        settings.DurableAppends = ops[0];
        settings.DurableUpdates = ops[1];
        settings.DurableDeletes = ops[2];
      } else if (arg == "--opens" && hasValue) {
        settings.Opens = number();
      } else if (arg == "--blobs" && hasValue) {
        settings.Blobs = number();
      } else if (arg == "--seeks" && hasValue) {
        settings.Seeks = number();
      } else if (arg == "--indexes" && hasValue) {
        const std::string which = argv[++i];
        if (which != "none" && which != "only" && which != "both") return Usage();
        settings.Plain = which != "only";
        settings.Indexed = which != "none";
      } else if (arg == "--repeat" && hasValue) {
        settings.Repeat = static_cast<int>(number());
      } else if (arg == "--fast-journal" && hasValue) {
        std::string mode = argv[++i];
        std::transform(mode.begin(), mode.end(), mode.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        const char* const modes[] = {"MEMORY", "PERSIST", "TRUNCATE", "DELETE", "WAL"};
        if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes)) return Usage();
        fastJournal = mode;
      } else if (!arg.empty() && arg[0] != '-') {
        settings.Dir = arg;
      } else {
        return Usage();
      }
    }
  } catch (const std::exception&) {
    return Usage();
  }

  const auto start = Clock::now();
  std::printf(
      "table_bench: SQLite %s, %u-byte pages on both sides, files in %s\n"
      "ops/s = rows (or values, or open cycles) per second; ours/SQL above 1: ours is faster.\n"
      "W3, W8 read and W9: best of %d runs; the others run once.\n",
      sqlite3_libversion(), kPageSize, settings.Dir.c_str(), settings.Repeat);
  try {
    TBench bench(settings);
    const std::string fastPragmas = "PRAGMA synchronous=OFF; PRAGMA journal_mode=" + fastJournal;
    const std::string fastDescription =
        "ours sync Off; SQLite synchronous=OFF, journal_mode=" + fastJournal;
    const TClass fast{kFast.Name, kFast.Sync, fastPragmas.c_str(), fastDescription.c_str()};
    if (settings.Fast) bench.RunClass(fast);
    if (settings.Durable) bench.RunClass(kDurable);
    bench.PrintFileSizes();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_bench: %s\n", e.what());
    return 1;
  }
  std::printf("\ntotal %.1f s%s\n", std::chrono::duration<double>(Clock::now() - start).count(),
              gFailed ? "; MISMATCHES were found (see above)" : "");
  return gFailed ? 1 : 0;
}
