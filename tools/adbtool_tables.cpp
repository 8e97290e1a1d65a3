// adbtool commands on tables and their rows, all through a table session and cursors:
//   tables        the system directory and the catalogue, with each table's row count, columns,
//                 NOT NULL constraints and indexes
//   create-table, rename-table, empty-table, drop-table
//   import        CSV rows into a table, a batch of rows per transaction
//   export        a table's rows as CSV or JSON lines, in physical or index order
//   create-index, drop-index
//   find          the rows of a key or a key range of an index, in index order
//   update, delete  the rows whose column equals a value, in one transaction
// Values are written in the text forms of tools/adbtool_values.h, CSV as tools/adbtool_csv.h
// reads and writes it.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blob/compression.h"
#include "engine/base/exception.h"
#include "engine/base/scope_exit.h"
#include "engine/column_spec.h"
#include "engine/disk_table_data.h"
#include "engine/table_cursor.h"
#include "engine/table_session.h"
#include "platform/text.h"
#include "storage/disk_database_data.h"
#include "tools/adbtool.h"
#include "tools/adbtool_command_line.h"
#include "tools/adbtool_csv.h"
#include "tools/adbtool_values.h"

namespace vev::adbtool {
namespace {

// ---- columns

std::string ColumnName(const TVEVFieldDef& field) { return Utf16ToUtf8(field.Name()); }

// Which columns carry a NOT NULL constraint. The cursor shows the fields only; the constraints
// are those of the table data object the cursor has open.
std::vector<bool> NotNullColumns(TVEVTableCursor& table) {
  // One flag per field of the cursor, all false at first, indexed by field number so callers can
  // test a column by the same number FieldNo and Fields() use.
  std::vector<bool> notNull(static_cast<size_t>(table.Fields().Count()), false);
  // The constraints are read from the database's disk table data object found under the cursor's
  // table name, because the cursor's field list carries no NOT NULL mark.
  TVEVDiskTableData* data = table.Session().Database().FindOrCreateDiskTable(table.TableName());
  const TVEVConstraintDefs& constraints = data->ConstraintDefs();
  for (int32_t i = 0; i < constraints.Count(); ++i) {
    const TVEVConstraintDef& c = *constraints.GetDef(i);
    // Only NOT NULL constraints mark a column here; primary key, unique, check and foreign key
    // constraints are skipped.
    if (c.ConstraintType() != ctNotNull) continue;
    // A NOT NULL constraint names a single column, and that name is mapped back to the cursor's
    // field number.
    const int32_t fieldNo =
        table.FieldNo(static_cast<const TVEVConstraintDefColumn&>(c).FColumnName);
    // A constraint whose column the cursor cannot find (FieldNo below zero) marks nothing, so no
    // flag outside the vector is touched.
    if (fieldNo >= 0) notNull[static_cast<size_t>(fieldNo)] = true;
  }
  return notNull;
}

// A column name as a column list writes it: bare when it is a plain word.
std::string ColumnListName(const std::string& name) {
  // An empty name is never plain, so it comes back as a pair of double quotes.
  bool plain = !name.empty();
  // A name is plain when every byte is an ASCII letter, digit or underscore. For example Title_2
  // stays bare, while Added on, or a name with any non-ASCII UTF-8 byte, is wrapped in double
  // quotes.
  for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  return plain ? name : "\"" + name + "\"";
}

// Builds the text that follows a column's name in the tables listing: type, then NOT NULL, DEFAULT
// and COMPRESS, in the order a create-table column list takes them.
std::string ColumnDescription(const TVEVFieldDef& field, bool notNull) {
  std::string text = ColumnTypeText(field);
  if (notNull) text += " NOT NULL";
  if (!field.FDefaultValue.IsNull()) {
    std::string value = AnsiToUtf8(field.FDefaultValue.AsString());
    // A default is written bare only when it is non-empty and holds no space, comma, parenthesis
    // or single quote, the characters that would break it apart in a column list. For example 42
    // stays 42, while a b becomes 'a b'.
    const bool bare = !value.empty() && value.find_first_of(" ,()'") == std::string::npos;
    if (!bare) {
      std::string quoted = "'";
      // Each single quote inside the value is doubled, so it's is written as 'it''s', the quoted
      // form create-table reads.
      for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      value = quoted + "'";
    }
    text += " DEFAULT " + value;
  }
  // The field stores its compression algorithm as a number, so it is cast to the enum before it is
  // compared with acaNone and named.
  const auto algorithm = static_cast<TVEVCompressionAlgorithm>(field.FBLOBCompressionAlgorithm);
  if (algorithm != acaNone) {
    std::string name = CompressionAlgorithmName(algorithm);
    // The library's algorithm names are mapped to the spellings create-table's COMPRESS option
    // takes, so BZIP is shown as BZIP2 and PPM as PPMD.
    if (name == "BZIP") name = "BZIP2";
    if (name == "PPM") name = "PPMD";
    // The mode number follows the algorithm name, giving text such as " COMPRESS ZLIB 6".
    text += " COMPRESS " + name + " " + std::to_string(field.FBLOBCompressionMode);
  }
  return text;
}

// "COLUMN=VALUE" of --where and --set: the column's number and its value, nullopt for NULL
// (nothing after '='). False with a message when the column or the value is wrong.
bool ParseAssignment(std::string_view command, std::string_view option, const std::string& text,
                     TVEVTableCursor& table, int32_t& fieldNo, std::optional<TValueBytes>& value) {
  // Only the first '=' splits the text, so the value may itself hold '='. For example Note=a=b
  // gives column Note and value text a=b.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    std::fprintf(stderr, "adbtool %.*s: %.*s takes COLUMN=VALUE, not '%s'\n",
                 static_cast<int>(command.size()), command.data(), static_cast<int>(option.size()),
                 option.data(), text.c_str());
    return false;
  }
  // The name is everything before '=', used as written with no trimming, so a space before '='
  // becomes part of the column name that is looked up.
  const std::string name = text.substr(0, equals);
  fieldNo = table.FieldNo(Utf8ToUtf16(name));
  if (fieldNo < 0) {
    std::fprintf(stderr, "adbtool %.*s: table %s has no column '%s'\n",
                 static_cast<int>(command.size()), command.data(),
                 Utf16ToUtf8(table.TableName()).c_str(), name.c_str());
    return false;
  }
  // The optional is reset before the empty-value test, so a NULL assignment leaves it empty even
  // when the caller passed one already holding a value.
  value.reset();
  const std::string_view valueText = std::string_view(text).substr(equals + 1);
  // "COLUMN=" with nothing after it means NULL: the optional stays empty and the call succeeds.
  if (valueText.empty()) return true;
  const TVEVFieldDef& field = *table.Fields().GetDef(fieldNo);
  std::string error;
  // emplace gives ParseValue an empty buffer to fill. When parsing fails the optional is left
  // engaged, and the false return is what tells the caller not to use it.
  if (!ParseValue(field, valueText, value.emplace(), error)) {
    std::fprintf(stderr, "adbtool %.*s: %.*s %s: %s\n", static_cast<int>(command.size()),
                 command.data(), static_cast<int>(option.size()), option.data(),
                 ColumnName(field).c_str(), error.c_str());
    return false;
  }
  return true;
}

// Singular only for exactly one; zero takes the plural, as in "0 rows imported".
const char* Rows(int64_t n) { return n == 1 ? "row" : "rows"; }

// Maps a foreign key action to the word the constraint listing shows. cfkaDefault is shown as
// restrict.
const char* ActionName(TVEVConstraintForeignKeyAction action) {
  switch (action) {
    case cfkaDefault:
      return "restrict";
    case cfkaCascade:
      return "cascade";
    case cfkaSetNull:
      return "set-null";
    case cfkaSetDefault:
      return "set-default";
    case cfkaNoAction:
      return "none";
  }
  // Reached only when the action holds a value that is none of the listed enumerators.
  return "unknown";
}

// Joins the constraint's column names with ", ", quoting each one that is not plain. An empty list
// gives an empty string.
std::string ColumnNames(const std::vector<TVEVConstraintColumn>& columns) {
  std::string text;
  for (const TVEVConstraintColumn& column : columns) {
    if (!text.empty()) text += ", ";
    text += ColumnListName(Utf16ToUtf8(column.ColumnName));
  }
  return text;
}

// One line of the constraint listing: its name, kind and what it holds.
std::string ConstraintDescription(const TVEVConstraintDef& def) {
  // Every line starts with the constraint's name, quoted when it is not plain, followed by a space
  // and its kind.
  std::string text = ColumnListName(Utf16ToUtf8(def.Name())) + " ";
  switch (def.ConstraintType()) {
    case ctPK:
    case ctUnique: {
      // Primary key and unique constraints share one definition type, which holds the key columns
      // and the name of the index that enforces them.
      const auto& key = static_cast<const TVEVConstraintDefUnique&>(def);
      text += (def.ConstraintType() == ctPK ? "primary key (" : "unique (") +
              ColumnNames(key.Columns) + ") index " + ColumnListName(Utf16ToUtf8(key.FIndexName));
      break;
    }
    case ctNotNull:
      text += "not null (" +
              ColumnListName(
                  Utf16ToUtf8(static_cast<const TVEVConstraintDefColumn&>(def).FColumnName)) +
              ")";
      break;
    case ctCheck: {
      const auto& check = static_cast<const TVEVConstraintDefCheck&>(def);
      // The check line shows only the bounds that are set. For example a check on Price with MIN 0
      // and no MAX reads check (Price MIN 0).
      text += "check (" + ColumnListName(Utf16ToUtf8(check.FColumnName));
      if (!check.FMinValue.IsNull()) text += " MIN " + AnsiToUtf8(check.FMinValue.AsString());
      if (!check.FMaxValue.IsNull()) text += " MAX " + AnsiToUtf8(check.FMaxValue.AsString());
      text += ")";
      break;
    }
    case ctFK:
    case ctFKAction: {
      // Both foreign key kinds are read through the action definition. ctFK is listed from the
      // child side, and ctFKAction as the entry naming the table that refers to this one and its
      // foreign key.
      const auto& link = static_cast<const TVEVConstraintDefForeignKeyAction&>(def);
      static constexpr const char* kMatch[] = {"default", "full", "partial"};
      // kMatch is indexed by FMatchType only when FMatchType is at most cfkmtPartial; any larger
      // value is shown as unknown. Its three words follow the enumerator order.
      const char* match = link.FMatchType <= cfkmtPartial ? kMatch[link.FMatchType] : "unknown";
      if (def.ConstraintType() == ctFK) {
        text += "foreign key (" + ColumnNames(link.Columns) + ") references " +
                ColumnListName(Utf16ToUtf8(link.FReferencedTableName));
      } else {
        text += "referenced by " + ColumnListName(Utf16ToUtf8(link.FReferencedTableName)) + " (" +
                ColumnNames(link.Columns) + ") through " +
                ColumnListName(Utf16ToUtf8(link.FReferencedFKName));
      }
      // Match type and both actions end every foreign key line, for example "… match default on
      // delete restrict on update cascade".
      text += std::string(" match ") + match + " on delete " + ActionName(link.FDeleteAction) +
              " on update " + ActionName(link.FUpdateAction);
      break;
    }
  }
  // A constraint type that the switch does not handle leaves only its name and a trailing space.
  return text;
}

// ---- tables

const char* FileTypeName(uint8_t type) {
  // Names the kinds of system directory entry; any other file ID prints as unknown.
  switch (type) {
    case dbftTablesList:
      return "table list";
    case dbftActiveSessionsList:
      return "active sessions";
    case dbftStoredFunctionManager:
      return "stored functions";
    default:
      return "unknown";
  }
}

// Row count and columns of one table; false (with the reason printed) when it cannot be opened.
bool DescribeTable(TVEVTableSession& session, const std::u16string& name) {
  // Exceptions from opening or reading the table are caught here, so one table that cannot be
  // opened does not stop the listing of the others.
  try {
    TVEVTableCursor table(session, name, {.ReadOnly = true});
    // NOT NULL flags come from the table data's constraints and are gathered once, before any
    // column is printed.
    const std::vector<bool> notNull = NotNullColumns(table);
    const TVEVFieldDefs& fields = table.Fields();
    std::printf("        rows %lld, columns %d:\n", static_cast<long long>(table.RecordCount()),
                fields.Count());
    // width is the widest column name as printed, quotes included, so the descriptions line up.
    // For example, names ID and "Added on" give a width of 10.
    size_t width = 0;
    for (int32_t i = 0; i < fields.Count(); ++i)
      width = std::max(width, ColumnListName(ColumnName(*fields.GetDef(i))).size());
    for (int32_t i = 0; i < fields.Count(); ++i) {
      const TVEVFieldDef& field = *fields.GetDef(i);
      std::printf("          %-*s  %s\n", static_cast<int>(width),
                  ColumnListName(ColumnName(field)).c_str(),
                  ColumnDescription(field, notNull[static_cast<size_t>(i)]).c_str());
    }
    // Index lines show their columns with DESC and NOCASE as create-index takes them, then the
    // kind, then the root page.
    const TVEVIndexDefs& indexes = table.Indexes();
    if (indexes.Count() > 0) std::printf("        indexes %d:\n", indexes.Count());
    for (int32_t i = 0; i < indexes.Count(); ++i) {
      const TVEVIndexDef& index = *indexes.GetDef(i);
      std::string columns;
      for (const TVEVIndexColumn& column : index.FIndexColumns) {
        if (!columns.empty()) columns += ", ";
        columns += ColumnListName(Utf16ToUtf8(column.FFieldName));
        if (column.FDescending) columns += " DESC";
        if (column.FCaseInsensitive) columns += " NOCASE";
      }
      std::printf("          %s (%s)%s root page %d\n",
                  ColumnListName(Utf16ToUtf8(index.Name())).c_str(), columns.c_str(),
                  index.FPrimary ? " primary" : (index.FUnique ? " unique" : ""),
                  index.FRootPageNo);
    }
    const TVEVConstraintDefs& constraints = table.Constraints();
    if (constraints.Count() > 0) std::printf("        constraints %d:\n", constraints.Count());
    for (int32_t i = 0; i < constraints.Count(); ++i) {
      std::printf("          %s\n", ConstraintDescription(*constraints.GetDef(i)).c_str());
    }
    return true;
  } catch (const EVEVException& e) {
    std::printf("        cannot be opened: %s\n", e.what());
    return false;
  }
}

// Lists the system directory, then every catalogue entry. Names found in the table list are
// described as tables; any other name is printed as a view.
int RunTables(std::span<const std::string> args) {
  TCommandLine line;
  // A usage mistake returns 2 before the database file is opened.
  if (!ParseCommandLine("tables", args, {}, false, "FILE", line)) return 2;
  TVEVTableSession session(OpenParams(line, true));
  TVEVDiskDatabaseStorage& db = session.Storage();
  std::printf("system directory (page 3):\n");
  for (const TVEVSystemDirectoryListItem& item : db.SystemDirectory()->Items())
    std::printf("  %-17s first page %d\n", FileTypeName(item.FileID), item.FirstPageNo);
  // One entry per table or view of the catalogue; the loop below tells the two apart through the
  // table list.
  const std::vector<TVEVTableInfo> infos = db.GetTablesInfo(false);
  std::printf("tables and views: %zu\n", infos.size());
  int status = 0;
  for (const TVEVTableInfo& info : infos) {
    TVEVTableListItem item;
    const std::string name = Utf16ToUtf8(info.TableName);
    bool found = false;
    // The shared lock on the table list lives only for this lookup. When the lock is not obtained,
    // found stays false and the entry is printed as a view.
    if (TVEVReservedLock lock = db.InternalLockTableList(TVEVLockMode::Shared)) {
      // The table list is searched by the name's checksum together with the name itself.
      found = db.GetTableItemIfExists(NameChecksum(info.TableName), info.TableName, item);
    }
    if (found) {
      // Shows the table's identifier, its creation date, its table and metadata states as two
      // numbers, and the page number and item number of its state slot.
      std::printf("  table %-24s id %-11d created %.6f state %u/%u slot %d:%u\n", name.c_str(),
                  item.TableID, item.CreationDate, info.TableState.TableState,
                  info.TableState.TableMetaDataState, item.TableStateAddress.PageNo,
                  item.TableStateAddress.PageItemNo);
    } else {
      std::printf("  view  %-24s created %.6f\n", name.c_str(), info.CreationDate);
    }
    if (!info.Comment.empty())
      std::printf("        comment: %s\n", Utf16ToUtf8(info.Comment).c_str());
    // Only tables are described. A table that fails makes the final status 2, but the loop goes on
    // with the rest.
    if (found && !DescribeTable(session, info.TableName)) status = 2;
  }
  // The list loads without views when their definitions cannot be read: the listing lacks them.
  const std::string& viewsFailure = db.TableListFile()->ViewsLoadFailure();
  // Non-empty text means the views were not loaded. The status is then 2 even when every table was
  // described.
  if (!viewsFailure.empty()) {
    std::printf("views not loaded: %s\n", viewsFailure.c_str());
    return 2;
  }
  return status;
}

// ---- catalogue changes

int RunCreateTable(std::span<const std::string> args) {
  TCommandLine line;
  // The three positionals are FILE, TABLE and COLUMNS; a usage mistake returns 2.
  if (!ParseCommandLine("create-table", args, {}, true, "FILE TABLE COLUMNS", line)) return 2;
  TVEVFieldDefs fields;
  TVEVConstraintDefs constraints;
  try {
    // The column list is parsed before the file is opened, so a mistake in it returns status 2
    // without touching the database.
    ParseColumnSpec(line.Positional[2], fields, constraints);
  } catch (const EVEVException& e) {
    std::fprintf(stderr, "adbtool create-table: %s\n", e.Message().c_str());
    return 2;
  }
  TVEVTableSession session(OpenParams(line, false));
  // The table is created without indexes (the empty braces); keys come later from create-index.
  // Exceptions from CreateTable are not caught here.
  session.CreateTable(Utf8ToUtf16(line.Positional[1]), fields, {}, constraints);
  return 0;
}

int RunRenameTable(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("rename-table", args, {}, true, "FILE OLD NEW", line)) return 2;
  // Like every changing command in this file, the session is opened with OpenParams' second
  // argument false; read-only commands pass true.
  TVEVTableSession session(OpenParams(line, false));
  session.RenameTable(Utf8ToUtf16(line.Positional[1]), Utf8ToUtf16(line.Positional[2]));
  return 0;
}

int RunEmptyTable(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("empty-table", args, {}, true, "FILE TABLE", line)) return 2;
  TVEVTableSession session(OpenParams(line, false));
  session.EmptyTable(Utf8ToUtf16(line.Positional[1]));
  return 0;
}

int RunDropTable(std::span<const std::string> args) {
  TCommandLine line;
  // --cascade is passed in the last argument, apart from the value options, and is tested only for
  // its presence through Option() != nullptr.
  if (!ParseCommandLine("drop-table", args, {}, true, "FILE TABLE", line, {"--cascade"})) return 2;
  TVEVTableSession session(OpenParams(line, false));
  session.DropTable(Utf8ToUtf16(line.Positional[1]), line.Option("--cascade") != nullptr);
  return 0;
}

// ---- import

// Closes a file that is not standard input.
struct TInputFile {
  // Stays null when fopen fails, in which case the destructor closes nothing.
  std::FILE* File = nullptr;
  ~TInputFile() {
    // Standard input is never closed, so "-" can be used as the input name.
    if (File && File != stdin) std::fclose(File);
  }
};

int RunImport(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("import", args, {"--batch"}, true, "FILE TABLE IN.csv", line)) return 2;
  // Rows per transaction when --batch is not given.
  int64_t batch = 1000;
  if (const std::string* text = line.Option("--batch")) {
    // from_chars must consume the whole text. For example "10k" stops early and is refused, "0"
    // and "-5" fail the batch < 1 test, and "+5" is not accepted by from_chars at all.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), batch);
    if (error != std::errc() || end != text->data() + text->size() || batch < 1) {
      std::fprintf(stderr, "adbtool import: --batch must be a positive number of rows\n");
      return 2;
    }
  }
  const std::string& csvName = line.Positional[2];
  TInputFile input;
  // "-" reads standard input. The file is opened in binary mode so that CRLF line ends reach the
  // CSV reader unchanged.
  input.File = csvName == "-" ? stdin : std::fopen(csvName.c_str(), "rb");
  if (!input.File) {
    std::fprintf(stderr, "adbtool import: cannot open %s\n", csvName.c_str());
    // A missing or unreadable input file is status 1; usage mistakes are 2.
    return 1;
  }
  TVEVTableSession session(OpenParams(line, false));
  TVEVTableCursor table(session, Utf8ToUtf16(line.Positional[1]));
  const TVEVFieldDefs& fields = table.Fields();
  const std::vector<bool> notNull = NotNullColumns(table);

  // The progress line is drawn only when standard error is a terminal.
  const bool progress = isatty(STDERR_FILENO) != 0;
  bool progressShown = false;
  int64_t imported = 0;  // committed
  // CSV line of the first record of the batch not yet committed, or 0 between batches. Failure
  // messages use it to say where the rollback starts.
  int64_t batchLine = 0;
  // Every failure names the line and, where there is one, the column; the batch under way is
  // rolled back and what was committed before stays.
  auto fail = [&](int64_t at, const std::string& column, const std::string& what) {
    // Rolls back only when a transaction is open; header failures come before any transaction
    // starts.
    if (session.InTransaction()) session.Rollback();
    // Progress output uses \r without a newline, so it is ended first and the message starts on
    // its own line.
    if (progressShown) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "adbtool import: %s line %lld%s%s: %s\n", csvName.c_str(),
                 static_cast<long long>(at), column.empty() ? "" : ", column ", column.c_str(),
                 what.c_str());
    if (imported > 0) {
      std::fprintf(stderr,
                   "adbtool import: the %lld %s before line %lld stay imported; the rows from "
                   "line %lld on are rolled back\n",
                   static_cast<long long>(imported), Rows(imported),
                   static_cast<long long>(batchLine), static_cast<long long>(batchLine));
    } else {
      std::fprintf(stderr, "adbtool import: no rows imported\n");
    }
    // Every failure, header ones included, ends the import with status 1.
    return 1;
  };

  // Next fills record and sets count. record may keep entries left over from earlier rows, so only
  // the first count entries are read.
  TCsvReader reader(input.File);
  std::vector<TCsvField> record;
  size_t count = 0;
  TCsvReader::TStatus status = reader.Next(record, count);
  if (status == TCsvReader::TStatus::End) return fail(1, "", "no header row");
  if (status == TCsvReader::TStatus::Error) return fail(1, "", reader.ErrorText());
  // columns[i] is the field number of CSV column i; named marks fields already given, to catch a
  // column named twice.
  std::vector<int32_t> columns;  // field number of each CSV column
  std::vector<bool> named(static_cast<size_t>(fields.Count()), false);
  for (size_t i = 0; i < count; ++i) {
    const int32_t fieldNo = table.FieldNo(Utf8ToUtf16(record[i].Text));
    if (fieldNo < 0) {
      return fail(
          1, "",
          "table " + Utf16ToUtf8(table.TableName()) + " has no column '" + record[i].Text + "'");
    }
    if (named[static_cast<size_t>(fieldNo)])
      return fail(1, "", "column " + record[i].Text + " is named twice");
    named[static_cast<size_t>(fieldNo)] = true;
    columns.push_back(fieldNo);
  }
  for (int32_t f = 0; f < fields.Count(); ++f) {
    const TVEVFieldDef& field = *fields.GetDef(f);
    if (notNull[static_cast<size_t>(f)] && !named[static_cast<size_t>(f)] && !field.IsAutoInc() &&
        field.FDefaultValue.IsNull())
      return fail(1, "", "column " + ColumnName(field) + " is NOT NULL but not in the header");
  }

  // value and error are reused for every field of every row.
  TValueBytes value;
  std::string error;
  int64_t inBatch = 0;
  for (;;) {
    status = reader.Next(record, count);
    if (status == TCsvReader::TStatus::End) break;
    // Set from the first record after each commit, before any check, so even a batch whose first
    // record fails has a start line to report.
    if (batchLine == 0) batchLine = reader.RecordLine();
    // A transaction starts at the first record after each commit, so input with only a header
    // opens none.
    if (!session.InTransaction()) session.StartTransaction();
    const int64_t at = reader.RecordLine();
    if (status == TCsvReader::TStatus::Error) {
      // ErrorField is the index of the CSV field the reader failed on. When it is past the
      // header's columns, no column name is given.
      const size_t i = reader.ErrorField();
      return fail(at, i < columns.size() ? ColumnName(*fields.GetDef(columns[i])) : "",
                  reader.ErrorText());
    }
    // Every record must have exactly as many fields as the header names; a short or long row stops
    // the import.
    if (count != columns.size()) {
      return fail(at, "",
                  std::to_string(count) + (count == 1 ? " field" : " fields") +
                      ", but the header names " + std::to_string(columns.size()) + " columns");
    }
    table.NewRecord();
    // i is declared outside the try so the catch can name the column being set when the exception
    // is thrown. After the loop i equals count, so a failure in Insert names no column.
    size_t i = 0;
    try {
      for (; i < count; ++i) {
        const int32_t fieldNo = columns[i];
        const TVEVFieldDef& field = *fields.GetDef(fieldNo);
        // Only an unquoted empty field is set to NULL directly; a quoted empty field ("") goes
        // through ParseValue.
        if (!record[i].Quoted && record[i].Text.empty()) {
          table.SetField(fieldNo, nullptr);
        } else {
          // fail returns from RunImport straight out of the try block; it rolls back the open
          // batch itself.
          if (!ParseValue(field, record[i].Text, value, error))
            return fail(at, ColumnName(field), error);
          StoreValue(table, fieldNo, &value);
        }
        // Empty text is NULL too.
        if (notNull[static_cast<size_t>(fieldNo)] && !field.IsAutoInc() && table.IsNull(fieldNo))
          return fail(at, ColumnName(field), "the column is NOT NULL, the value is missing");
      }
      // A constraint refusal from Insert arrives as an EVEVException and goes through fail below.
      table.Insert();
    } catch (const EVEVException& e) {
      return fail(at, i < count ? ColumnName(*fields.GetDef(columns[i])) : "", e.what());
    }
    // A commit follows every batch rows. With --batch 1000, commits happen after the 1000th,
    // 2000th and later records.
    if (++inBatch < batch) continue;
    try {
      session.Commit();
    } catch (const EVEVException& e) {
      // A failed commit is reported at the line of the batch's last record.
      return fail(at, "", std::string("the batch cannot be committed: ") + e.what());
    }
    // imported counts committed rows only, so the messages and the final count never include rows
    // that were rolled back.
    imported += inBatch;
    inBatch = 0;
    batchLine = 0;
    if (progress) {
      progressShown = true;
      // \r redraws the same terminal line with the new total.
      std::fprintf(stderr, "\radbtool import: %lld rows", static_cast<long long>(imported));
      std::fflush(stderr);
    }
  }
  // Commits the last, partial batch. No transaction is open when the row count is an exact
  // multiple of the batch size.
  if (session.InTransaction()) {
    try {
      session.Commit();
    } catch (const EVEVException& e) {
      return fail(reader.RecordLine(), "",
                  std::string("the batch cannot be committed: ") + e.what());
    }
    imported += inBatch;
  }
  if (progressShown) std::fprintf(stderr, "\n");
  // The final count goes to standard output; progress and errors go to standard error.
  std::printf("%lld %s imported\n", static_cast<long long>(imported), Rows(imported));
  return 0;
}

// ---- export

// Standard output through a large buffer; false when a write failed.
class TOutput {
 public:
  // Callers append to the buffer directly and call FlushIfFull after each row.
  std::string& Text() { return FText; }
  // Writes only once the buffer holds at least 1 << 20 bytes (1,048,576). Below that it returns
  // true without writing.
  bool FlushIfFull() { return FText.size() < (1 << 20) || Flush(); }
  // On a short write the buffer is kept and false is returned; an empty buffer writes nothing but
  // still flushes stdout.
  bool Flush() {
    if (!FText.empty() && std::fwrite(FText.data(), 1, FText.size(), stdout) != FText.size())
      return false;
    FText.clear();
    // The fflush result is checked too, so a write error that shows only on flush still fails the
    // export.
    return std::fflush(stdout) == 0;
  }

 private:
  std::string FText;
};

// Writes the rows `next` moves the cursor to (in one read scope) as CSV or JSON lines; the exit
// status.
int WriteRows(std::string_view command, TVEVTableCursor& table, bool json,
              const std::function<bool()>& next) {
  // Column names and JSON kinds are worked out once, before the rows are read.
  const TVEVFieldDefs& fields = table.Fields();
  const int32_t n = fields.Count();
  std::vector<std::string> names;
  std::vector<TJsonKind> kinds;
  for (int32_t i = 0; i < n; ++i) {
    names.push_back(ColumnName(*fields.GetDef(i)));
    kinds.push_back(JsonKindOf(*fields.GetDef(i)));
  }
  TOutput output;
  std::string& out = output.Text();
  // Only CSV has a header row, listing every column in table order. Its names are never marked
  // NULL, hence the false.
  if (!json) {
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      AppendCsvField(names[static_cast<size_t>(i)], false, out);
    }
    out += '\n';
  }
  TValueBytes value;
  std::string text;
  bool written = true;
  {
    // All rows are read inside one read scope; the final flush below runs after the scope ends.
    TVEVTableCursor::TReadScope scope(table);
    // Stops at the first failed flush or when next reports no further row.
    while (written && next()) {
      if (json) out += '{';
      for (int32_t i = 0; i < n; ++i) {
        const TVEVFieldDef& field = *fields.GetDef(i);
        // LoadValue returns false for NULL, and text stays empty for it.
        const bool present = LoadValue(table, i, value);
        text.clear();
        if (present) AppendValueText(field, value, text);
        if (!json) {
          if (i > 0) out += ',';
          // The NULL flag lets AppendCsvField tell a NULL apart from empty text, matching how
          // import reads an unquoted empty field.
          AppendCsvField(text, !present, out);
          continue;
        }
        if (i > 0) out += ',';
        AppendJsonString(names[static_cast<size_t>(i)], out);
        out += ':';
        // Number text containing 'i' or 'n' (such as inf or nan) is written as a JSON string.
        // Digit forms such as 2.5 or -1e10 contain neither letter and go out bare.
        const TJsonKind kind = kinds[static_cast<size_t>(i)];
        if (!present) {
          out += "null";
        } else if (kind == TJsonKind::String ||
                   (kind == TJsonKind::Number && text.find_first_of("in") != std::string::npos)) {
          // Infinities and NaN have no JSON number.
          AppendJsonString(text, out);
        } else {
          out += text;
        }
      }
      out += json ? "}\n" : "\n";
      // A failed flush stops the loop at the next test and turns into status 1 below.
      written = output.FlushIfFull();
    }
  }
  // The final Flush writes whatever remains; it is skipped when an earlier write already failed.
  if (!written || !output.Flush()) {
    std::fprintf(stderr, "adbtool %.*s: cannot write to standard output\n",
                 static_cast<int>(command.size()), command.data());
    return 1;
  }
  return 0;
}

// The value of --format (csv when absent); false with a message for another one.
bool ParseRowFormat(std::string_view command, const TCommandLine& line, bool& json) {
  const std::string* format = line.Option("--format");
  // Only the exact word jsonl selects JSON lines. An absent --format means csv, and a word such as
  // JSONL is refused below.
  json = format && *format == "jsonl";
  if (format && !json && *format != "csv") {
    std::fprintf(stderr, "adbtool %.*s: unknown format '%s' (csv or jsonl)\n",
                 static_cast<int>(command.size()), command.data(), format->c_str());
    return false;
  }
  return true;
}

// Puts the cursor in the order of --index when given; false with a message when the table has
// no such index.
bool ApplyIndexOption(std::string_view command, const TCommandLine& line, TVEVTableCursor& table) {
  const std::string* index = line.Option("--index");
  if (!index) return true;
  // The name is looked up first, so an unknown index gives a message and status 2 rather than
  // whatever SetIndex would do.
  if (!table.Indexes().GetIndexDefByName(Utf8ToUtf16(*index))) {
    std::fprintf(stderr, "adbtool %.*s: table %s has no index '%s'\n",
                 static_cast<int>(command.size()), command.data(),
                 Utf16ToUtf8(table.TableName()).c_str(), index->c_str());
    return false;
  }
  // Sets the cursor's order for the First and Next calls that follow.
  table.SetIndex(Utf8ToUtf16(*index));
  return true;
}

int RunExport(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("export", args, {"--format", "--index"}, false, "FILE TABLE", line))
    return 2;
  bool json = false;
  if (!ParseRowFormat("export", line, json)) return 2;
  TVEVTableSession session(OpenParams(line, true));
  TVEVTableCursor table(session, Utf8ToUtf16(line.Positional[1]), {.ReadOnly = true});
  if (!ApplyIndexOption("export", line, table)) return 2;
  // The first call of next runs First, then Next; every call returns Next's result. First
  // therefore runs inside the read scope that WriteRows opens.
  bool started = false;
  return WriteRows("export", table, json, [&] {
    if (!started) table.First();
    started = true;
    return table.Next();
  });
}

// ---- indexes

// "Field1[ DESC][ NOCASE], Field2": the columns of an index. False with a message on a mistake.
bool ParseIndexColumns(std::string_view command, const std::string& text, TVEVIndexDef& index) {
  // Every mistake in the column list is a usage error, and the caller returns status 2.
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "adbtool %.*s: in the column list: %s\n", static_cast<int>(command.size()),
                 command.data(), what.c_str());
    return false;
  };
  size_t at = 0;
  // The test is <= so the piece after the last comma is parsed as well. For example, text "A,"
  // ends with an empty piece and fails as a missing name, and empty text fails the same way.
  while (at <= text.size()) {
    // Pieces are split at each comma found from at; quote state is tracked only inside a piece.
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (size_t i = at; i < comma; ++i) {
      const char c = text[i];
      // Double quotes switch quoting on and off and are dropped. Spaces inside them stay in the
      // word, so "Added on" DESC gives the name Added on and the option DESC.
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
        // std::exchange moves the word into words and leaves word empty for the next one.
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    if (quoted) return fail("a quote is left open");
    if (!word.empty()) words.push_back(word);
    if (words.empty()) return fail("a column name is missing");
    // The first word is the column name; any later words are options.
    TVEVIndexColumn column(Utf8ToUtf16(words[0]));
    for (size_t i = 1; i < words.size(); ++i) {
      std::string option = words[i];
      // Options are upper-cased before comparing, so desc and Desc are accepted; the message
      // repeats the word as it was written.
      for (char& c : option) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Later options override earlier ones, so "A DESC ASC" ends up ascending.
      if (option == "DESC") {
        column.FDescending = true;
      } else if (option == "ASC") {
        column.FDescending = false;
      } else if (option == "NOCASE") {
        column.FCaseInsensitive = true;
      } else if (option == "CASE") {
        column.FCaseInsensitive = false;
      } else {
        return fail("unknown option '" + words[i] + "' of column " + words[0] +
                    " (DESC, ASC, NOCASE or CASE)");
      }
    }
    index.FIndexColumns.push_back(column);
    // After the last piece comma equals text.size(), so at becomes size + 1 and the loop ends.
    at = comma + 1;
  }
  return true;
}

int RunCreateIndex(std::span<const std::string> args) {
  std::vector<std::string> rest;
  bool unique = false, primary = false;
  // --unique and --primary take no value and are taken out before ParseCommandLine, so they may
  // appear anywhere among the arguments.
  for (const std::string& a : args) {
    if (a == "--unique") {
      unique = true;
    } else if (a == "--primary") {
      primary = true;
    } else {
      rest.push_back(a);
    }
  }
  TCommandLine line;
  if (!ParseCommandLine("create-index", rest, {}, true, "FILE TABLE NAME COLUMNS", line)) return 2;
  TVEVIndexDef index;
  index.SetName(Utf8ToUtf16(line.Positional[2]));
  // A primary index is always unique as well.
  index.FUnique = unique || primary;
  index.FPrimary = primary;
  // The column list is checked before the file is opened, so a mistake returns 2 with the database
  // untouched.
  if (!ParseIndexColumns("create-index", line.Positional[3], index)) return 2;
  TVEVTableSession session(OpenParams(line, false));
  // The column names are passed to AddIndex as written; this command does not check them against
  // the table.
  session.AddIndex(Utf8ToUtf16(line.Positional[1]), index);
  return 0;
}

int RunDropIndex(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("drop-index", args, {}, true, "FILE TABLE NAME", line)) return 2;
  TVEVTableSession session(OpenParams(line, false));
  session.DropIndex(Utf8ToUtf16(line.Positional[1]), Utf8ToUtf16(line.Positional[2]));
  return 0;
}

// Key values given as text, one per leading column of the cursor's index, in a key buffer.
// False with a message when there are more values than columns or one does not parse.
bool KeyFromValues(std::string_view command, TVEVTableCursor& table,
                   std::span<const std::string> values, TVEVTableCursor::TKeyBound& bound) {
  // The index is the cursor's current one, found by IndexID, so ApplyIndexOption must have set it
  // first.
  const TVEVIndexDef& index = *table.Indexes().GetDefByObjectId(table.IndexID());
  // Fewer values than index columns is allowed and gives a key prefix; only more values than
  // columns is refused.
  if (values.size() > index.FIndexColumns.size()) {
    std::fprintf(stderr, "adbtool %.*s: index %s has %zu columns, %zu values given\n",
                 static_cast<int>(command.size()), command.data(),
                 Utf16ToUtf8(index.Name()).c_str(), index.FIndexColumns.size(), values.size());
    return false;
  }
  // Each call makes a new key buffer, so the start and end bounds of a range get separate buffers.
  bound.KeyBuffer = table.NewKeyBuffer();
  // Only this many leading key columns are compared. For example, two values for an index on
  // (Title, Added, ID) bound Title and Added only.
  bound.KeyFieldCount = static_cast<int32_t>(values.size());
  TValueBytes value;
  std::string error;
  for (size_t i = 0; i < values.size(); ++i) {
    const int32_t fieldNo = table.FieldNo(index.FIndexColumns[i].FFieldName);
    const TVEVFieldDef& field = *table.Fields().GetDef(fieldNo);
    // An empty value sets nothing, leaving that key field as the new buffer holds it.
    if (values[i].empty()) continue;  // NULL
    if (!ParseValue(field, values[i], value, error)) {
      std::fprintf(stderr, "adbtool %.*s: %s: %s\n", static_cast<int>(command.size()),
                   command.data(), ColumnName(field).c_str(), error.c_str());
      return false;
    }
    // The buffer FieldSource returns is a temporary that lives until the end of this statement,
    // which is long enough for SetKeyField to read it.
    table.SetKeyField(bound.KeyBuffer, fieldNo, FieldSource(field, value).data());
  }
  return true;
}

int RunFind(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("find", args, {"--index", "--from", "--to", "--format"}, false,
                        "FILE TABLE [VALUE...]", line)) {
    return 2;
  }
  const std::vector<std::string>& positional = line.Positional;
  // --index is mandatory even though ParseCommandLine accepts it as an option.
  if (!line.Option("--index")) {
    std::fprintf(stderr,
                 "adbtool find: expected FILE TABLE --index NAME [VALUE...] (see --help)\n");
    return 2;
  }
  bool json = false;
  if (!ParseRowFormat("find", line, json)) return 2;
  // Positionals after FILE and TABLE are the key values that must be equal.
  std::vector<std::string> equal(positional.begin() + 2, positional.end());
  std::vector<std::string> from, to;
  // Options keep the order in which they were given, so repeated --from or --to values fill the
  // index's leading columns in order. For example, --from 2020 --from 5 bounds the first two
  // columns.
  for (const auto& [option, value] : line.Options) {
    if (option == "--from") from.push_back(value);
    if (option == "--to") to.push_back(value);
  }
  // Equality values and a range are mutually exclusive: using both is a usage error.
  if (!equal.empty() && (!from.empty() || !to.empty())) {
    std::fprintf(stderr, "adbtool find: give key values or --from/--to, not both\n");
    return 2;
  }
  TVEVTableSession session(OpenParams(line, true));
  TVEVTableCursor table(session, Utf8ToUtf16(positional[1]), {.ReadOnly = true});
  // The index must be set before KeyFromValues, which reads the cursor's current index.
  if (!ApplyIndexOption("find", line, table)) return 2;
  TVEVTableCursor::TKeyBound start, end;
  bool hasEnd = false;
  if (!equal.empty()) {
    if (!KeyFromValues("find", table, equal, start)) return 2;
    start.Condition = scEqual;
  } else {
    // Called even when --from was not given; it then yields a buffer with zero key fields.
    if (!KeyFromValues("find", table, from, start)) return 2;
    // Without --from the start bound carries scNone; with it, the range includes its lower end.
    start.Condition = from.empty() ? scNone : scGreaterEqual;
    if (!to.empty()) {
      if (!KeyFromValues("find", table, to, end)) return 2;
      // The end bound includes its own key, so the range is closed at both ends.
      end.Condition = scLowerEqual;
      hasEnd = true;
    }
  }
  // With only --to, start is still passed, carrying scNone. With no values and no bounds both
  // pointers are null and the scan covers the whole index.
  const bool bounded = !equal.empty() || !from.empty() || hasEnd;
  TVEVTableCursor::TIndexScan scan(table, bounded ? &start : nullptr, hasEnd ? &end : nullptr);
  // Each scan.Next moves the cursor to the next row in index order, and WriteRows reads the fields
  // from the cursor.
  return WriteRows("find", table, json, [&] { return scan.Next(); });
}

// ---- update and delete

// The records whose column `fieldNo` holds `value` (NULL when there is none), in one read.
std::vector<TVEVRecordID> MatchingRecords(TVEVTableCursor& table, int32_t fieldNo,
                                          const std::optional<TValueBytes>& value) {
  // Compares the column in every row in physical order, without any index.
  const TVEVFieldDef& field = *table.Fields().GetDef(fieldNo);
  std::vector<TVEVRecordID> ids;
  TValueBytes current;
  // IDs are collected inside the read scope so that callers change or delete rows only after the
  // scope ends.
  TVEVTableCursor::TReadScope scope(table);
  for (table.First(); table.Next();) {
    const bool present = LoadValue(table, fieldNo, current);
    // A value matches rows that are not NULL and hold the same value; nullopt matches NULL rows
    // only. So --where Price= finds rows with no price, and --where Price=0 does not.
    if (value ? present && SameValue(field, current, *value) : !present)
      ids.push_back(table.RecordID());
  }
  return ids;
}

int RunUpdate(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("update", args, {"--where", "--set"}, true, "FILE TABLE", line)) return 2;
  const std::string* where = line.Option("--where");
  // Options keep every repeat. The loop counts the --set entries separately from all the others,
  // and the test below needs exactly one of the others.
  size_t sets = 0, wheres = 0;
  for (const auto& [option, value] : line.Options) (option == "--set" ? sets : wheres) += 1;
  if (!where || wheres != 1 || sets == 0) {
    std::fprintf(stderr, "adbtool update: one --where and at least one --set are needed\n");
    return 2;
  }
  TVEVTableSession session(OpenParams(line, false));
  TVEVTableCursor table(session, Utf8ToUtf16(line.Positional[1]));
  // NOT NULL flags are needed before the --set values are checked.
  const std::vector<bool> notNull = NotNullColumns(table);
  int32_t whereField = -1;
  std::optional<TValueBytes> whereValue;
  if (!ParseAssignment("update", "--where", *where, table, whereField, whereValue)) return 2;
  std::vector<std::pair<int32_t, std::optional<TValueBytes>>> changes;
  for (const auto& [option, text] : line.Options) {
    if (option != "--set") continue;
    // A pair is appended first and then filled in place by ParseAssignment.
    auto& [fieldNo, value] = changes.emplace_back();
    if (!ParseAssignment("update", "--set", text, table, fieldNo, value)) return 2;
    const TVEVFieldDef& field = *table.Fields().GetDef(fieldNo);
    // A NULL or empty value for a NOT NULL column is refused before anything changes.
    if (notNull[static_cast<size_t>(fieldNo)] && (!value || value->empty())) {
      std::fprintf(stderr, "adbtool update: column %s is NOT NULL\n", ColumnName(field).c_str());
      return 2;
    }
  }
  // The transaction starts only after every option has been checked, and all matching rows change
  // within it.
  session.StartTransaction();
  int64_t updated = 0;
  // Matching IDs come from a full scan first; each row is then revisited by ID to be edited.
  for (const TVEVRecordID& id : MatchingRecords(table, whereField, whereValue)) {
    table.GotoRecord(id);
    // A row for which Refresh returns false is skipped and not counted.
    if (!table.Refresh()) continue;
    table.Edit();
    for (const auto& [fieldNo, value] : changes)
      StoreValue(table, fieldNo, value ? &*value : nullptr);
    table.Post();
    ++updated;
  }
  session.Commit();
  std::printf("%lld %s updated\n", static_cast<long long>(updated), Rows(updated));
  return 0;
}

int RunDelete(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("delete", args, {"--where"}, true, "FILE TABLE", line)) return 2;
  // Exactly one option is allowed, and Options[0] is read as the --where text.
  if (line.Options.size() != 1) {
    std::fprintf(stderr, "adbtool delete: one --where is needed\n");
    return 2;
  }
  TVEVTableSession session(OpenParams(line, false));
  TVEVTableCursor table(session, Utf8ToUtf16(line.Positional[1]));
  int32_t whereField = -1;
  std::optional<TValueBytes> whereValue;
  if (!ParseAssignment("delete", "--where", line.Options[0].second, table, whereField, whereValue))
    return 2;
  session.StartTransaction();
  int64_t deleted = 0;
  for (const TVEVRecordID& id : MatchingRecords(table, whereField, whereValue)) {
    table.GotoRecord(id);
    // A row for which Refresh returns false is skipped and not counted in the total.
    if (!table.Refresh()) continue;
    table.Delete();
    ++deleted;
  }
  session.Commit();
  std::printf("%lld %s deleted\n", static_cast<long long>(deleted), Rows(deleted));
  return 0;
}

// ---- single large values

// The one row of TABLE whose --where column equals the value, and the BLOB or memo column
// --column names; false (with a message and `status`) otherwise.
bool FindBlobCell(std::string_view command, const TCommandLine& line, TVEVTableCursor& table,
                  int32_t& fieldNo, int& status) {
  const std::string* where = line.Option("--where");
  const std::string* column = line.Option("--column");
  // Usage mistakes keep status 2; row-matching problems below switch it to 1.
  status = 2;
  // Counts how many times an option name was given, so repeated --where or --column options are
  // refused.
  const auto count = [&](std::string_view name) {
    return std::count_if(line.Options.begin(), line.Options.end(),
                         [&](const auto& option) { return option.first == name; });
  };
  if (!where || !column || count("--where") != 1 || count("--column") != 1) {
    std::fprintf(stderr, "adbtool %.*s: one --where and one --column are needed\n",
                 static_cast<int>(command.size()), command.data());
    return false;
  }
  int32_t whereField = -1;
  std::optional<TValueBytes> whereValue;
  if (!ParseAssignment(command, "--where", *where, table, whereField, whereValue)) return false;
  fieldNo = table.FieldNo(Utf8ToUtf16(*column));
  // The column must exist and have a BLOB field type according to IsBLOBFieldType.
  if (fieldNo < 0 || !IsBLOBFieldType(table.Fields().GetDef(fieldNo)->FBaseFieldType)) {
    std::fprintf(stderr, "adbtool %.*s: table %s has no BLOB or memo column '%s'\n",
                 static_cast<int>(command.size()), command.data(),
                 Utf16ToUtf8(table.TableName()).c_str(), column->c_str());
    return false;
  }
  const std::vector<TVEVRecordID> ids = MatchingRecords(table, whereField, whereValue);
  // Zero rows or several rows both fail with status 1. The verb in the message depends on the
  // command.
  if (ids.size() != 1) {
    std::fprintf(stderr, "adbtool %.*s: %zu rows match %s; the value of exactly one is %s\n",
                 static_cast<int>(command.size()), command.data(), ids.size(), where->c_str(),
                 command == "put-blob" ? "replaced" : "written");
    status = 1;
    return false;
  }
  // On success the cursor is left on the one matching row, ready for the caller.
  table.GotoRecord(ids[0]);
  // Refresh returning false means the matched row is gone, and that is status 1.
  if (!table.Refresh()) {
    std::fprintf(stderr, "adbtool %.*s: the row went meanwhile\n", static_cast<int>(command.size()),
                 command.data());
    status = 1;
    return false;
  }
  return true;
}

int RunPutBlob(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("put-blob", args, {"--where", "--column"}, true, "FILE TABLE IN", line))
    return 2;
  const std::string& in = line.Positional[2];
  // "-" reads standard input.
  std::FILE* source = in == "-" ? stdin : std::fopen(in.c_str(), "rb");
  if (!source) {
    std::fprintf(stderr, "adbtool put-blob: cannot open %s\n", in.c_str());
    return 1;
  }
  // The input file is closed on every return path below, except when it is standard input.
  TVEVScopeExit closeSource([&] {
    if (source != stdin) std::fclose(source);
  });
  TVEVTableSession session(OpenParams(line, false));
  TVEVTableCursor table(session, Utf8ToUtf16(line.Positional[1]));
  int32_t fieldNo = -1;
  int status = 0;
  if (!FindBlobCell("put-blob", line, table, fieldNo, status)) return status;
  // The row is put in edit mode before its BLOB is opened and replaced.
  table.Edit();
  // The value goes into its compressed stream a chunk at a time: only its compressed form is
  // held, in memory or in a temporary file.
  std::unique_ptr<TVEVBlobValue> value = table.OpenBlob(fieldNo, true);
  // The input is read 1 << 20 bytes (1 MiB) at a time.
  std::vector<uint8_t> chunk(size_t{1} << 20);
  while (true) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), source);
    if (got > 0) value->Stream().Write(chunk.data(), static_cast<int64_t>(got));
    // A short read ends the loop, whether from end of file or an error; ferror below tells the two
    // apart.
    if (got < chunk.size()) break;
  }
  if (std::ferror(source)) {
    // Cancel drops the edit, so the row keeps its old value when the input could not be read.
    table.Cancel();
    std::fprintf(stderr, "adbtool put-blob: cannot read %s\n", in.c_str());
    return 1;
  }
  // The written value is put into the row's field before Post stores the row.
  table.WriteBlob(fieldNo, *value);
  table.Post();
  // The count printed is whatever the value's Size() reports after the write.
  std::printf("%lld bytes stored\n", static_cast<long long>(value->Size()));
  return 0;
}

int RunGetBlob(std::span<const std::string> args) {
  TCommandLine line;
  if (!ParseCommandLine("get-blob", args, {"--where", "--column"}, false, "FILE TABLE OUT", line))
    return 2;
  // Opened with the same OpenParams argument as tables and export.
  TVEVTableSession session(OpenParams(line, true));
  TVEVTableCursor table(session, Utf8ToUtf16(line.Positional[1]));
  int32_t fieldNo = -1;
  int status = 0;
  if (!FindBlobCell("get-blob", line, table, fieldNo, status)) return status;
  std::unique_ptr<TVEVBlobValue> value = table.OpenBlob(fieldNo, false);
  // Written beside OUT and renamed once complete, so a failure leaves no partial file.
  const std::string& out = line.Positional[2];
  // With "-" there is no .part file, and the bytes go straight to standard output.
  const std::string part = out == "-" ? std::string() : out + ".part";
  std::FILE* target = out == "-" ? stdout : std::fopen(part.c_str(), "wb");
  if (!target) {
    // The message names the .part path, which is the file that could not be created.
    std::fprintf(stderr, "adbtool get-blob: cannot create %s\n", part.c_str());
    return 1;
  }
  bool done = false;
  // On every exit the file is closed, and the .part file is removed unless done was set.
  TVEVScopeExit finish([&] {
    if (target == stdout) return;
    std::fclose(target);
    if (!done) std::remove(part.c_str());
  });
  // Reads go one block at a time, sized by the column's BLOB block size.
  std::vector<uint8_t> chunk(static_cast<size_t>(table.Fields().GetDef(fieldNo)->FBLOBBlockSize));
  // Reading starts from the beginning of the value's stream.
  value->Stream().Seek(0, TVEVSeekOrigin::soBeginning);
  while (true) {
    const int64_t got = value->Stream().Read(chunk.data(), static_cast<int64_t>(chunk.size()));
    // A read returning zero or less ends the copy.
    if (got <= 0) break;
    if (std::fwrite(chunk.data(), 1, static_cast<size_t>(got), target) !=
        static_cast<size_t>(got)) {
      std::fprintf(stderr, "adbtool get-blob: cannot write %s\n", out.c_str());
      // done is still false here, so the exit handler removes the .part file.
      return 1;
    }
  }
  // Standard output is only flushed. A file is flushed and then renamed over OUT; a non-zero
  // rename result is a failure.
  if (std::fflush(target) != 0 || (target != stdout && std::rename(part.c_str(), out.c_str()))) {
    std::fprintf(stderr, "adbtool get-blob: cannot write %s\n", out.c_str());
    return 1;
  }
  // done is set only after the rename, so the exit handler keeps the finished file.
  done = true;
  return 0;
}

// ---- registration

const TAdbCommandRegistrar kTables({
    "tables",
    "list the system directory, and the tables with their rows and columns",
    "usage: adbtool tables FILE\n"
    "Prints the system directory entries, then every table (identifier, creation date, state\n"
    "and state slot, row count, each column with its type, NOT NULL and compression, each\n"
    "index with its columns, uniqueness and root page, and each constraint: primary key,\n"
    "unique, not null, check with its bounds, foreign key with its parent, match and actions,\n"
    "and the companion a foreign key leaves in its parent) and\n"
    "view of the catalogue. When the view definitions cannot be read the tables are listed\n"
    "without views, the reason is printed and the exit status is 2; so is it when a table\n"
    "cannot be opened (the reason is shown in its place). The file is opened read-only.\n",
    RunTables,
});

// Each registrar is built from the command's name, a one-line summary, its help text and the
// function that runs it.
const TAdbCommandRegistrar kCreateTable({
    "create-table",
    "create a table from a column list",
    "usage: adbtool create-table FILE TABLE COLUMNS [--sync off|normal|full]\n"
    "Creates TABLE in FILE. COLUMNS lists the columns, separated by commas, each a name, an\n"
    "SQL type name in any case with its size where it has one, then options:\n"
    "  \"ID AUTOINC, Title VARCHAR(200) NOT NULL, Added DATE, Photo BLOB COMPRESS ZLIB 6\"\n"
    "Text types default to 255 characters; BYTES and VARBYTES need a size. Options: NOT NULL;\n"
    "DEFAULT value (what a new row gets when the column is not given); CHECK (MIN a MAX b), the\n"
    "values a row may hold, bounds included, either bound may be left out, NULL passes;\n"
    "COMPRESS ZLIB|BZIP2|PPMD [1-9] for long text and BLOB values. A value is a bare word\n"
    "(42, 2.5, 2026-12-17) or a text in single quotes ('it''s'). A name that is not a plain\n"
    "word goes in double quotes. A mistake in the list is a usage error (status 2). Keys:\n"
    "adbtool create-index (--primary) and add-foreign-key.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunCreateTable,
});

const TAdbCommandRegistrar kRenameTable({
    "rename-table",
    "rename a table",
    "usage: adbtool rename-table FILE OLD NEW [--sync off|normal|full]\n"
    "Renames table OLD to NEW; its rows, columns and identifier stay. Refused while the table\n"
    "is in use or when NEW names another table (in any letter case).\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunRenameTable,
});

const TAdbCommandRegistrar kEmptyTable({
    "empty-table",
    "delete every row of a table",
    "usage: adbtool empty-table FILE TABLE [--sync off|normal|full]\n"
    "Deletes every row of TABLE and releases its pages; the table and its columns stay.\n"
    "Refused while the table is in use.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunEmptyTable,
});

const TAdbCommandRegistrar kDropTable({
    "drop-table",
    "delete a table",
    "usage: adbtool drop-table FILE TABLE [--cascade] [--sync off|normal|full]\n"
    "Deletes TABLE with its rows and releases its pages. Refused while the table is in use,\n"
    "and when it has foreign keys or other tables' foreign keys refer to it, unless --cascade:\n"
    "then those foreign keys go too (the other tables' rows stay).\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunDropTable,
});

// The help's failure rules follow fail in RunImport: status 1, the open batch rolled back, and
// earlier batches kept.
const TAdbCommandRegistrar kImport({
    "import",
    "add rows to a table from CSV",
    "usage: adbtool import FILE TABLE IN.csv [--batch N] [--sync off|normal|full]\n"
    "Adds the rows of IN.csv (- for standard input) to TABLE. The first row names the columns\n"
    "it gives values for, in any order and any letter case; the other columns take their\n"
    "DEFAULT value or are NULL, and an\n"
    "AUTOINC column left out or empty is numbered by the table (a value given is kept).\n"
    "CSV: comma-separated, LF or CRLF line ends, fields in double quotes may hold commas, line\n"
    "ends and quotes written twice. An unquoted empty field is NULL; empty text is stored as\n"
    "NULL too.\n"
    "Values: integers and floats in decimal, booleans true or false, dates YYYY-MM-DD, times\n"
    "HH:MM:SS[.mmm], date-times YYYY-MM-DD HH:MM:SS[.mmm], text and MEMO as text (UTF-8; CHAR,\n"
    "VARCHAR and MEMO hold Windows-1252 characters only), BLOB and BYTES as \\x and hex digits\n"
    "(BYTES shorter than the column are padded with zero bytes).\n"
    "Each transaction adds N rows (--batch, default 1000). The first bad row (a value not of\n"
    "its column's type or too long for it, a missing NOT NULL value, a wrong number of fields,\n"
    "a quote left open, a row a constraint of the table refuses, named in the message) stops\n"
    "the import with its line and column and status 1: the batch it\n"
    "belongs to is rolled back, the batches before it stay. A progress line is shown on\n"
    "standard error when it is a terminal; the number of rows added is printed at the end.\n"
    "--sync: how far each batch is flushed (see adbtool create --help).\n",
    RunImport,
});

const TAdbCommandRegistrar kExport({
    "export",
    "write a table's rows as CSV or JSON lines",
    "usage: adbtool export FILE TABLE [--format csv|jsonl] [--index NAME]\n"
    "Writes every row of TABLE, in physical order (in the order of index NAME with --index\n"
    "NAME), to standard output, in the value forms of\n"
    "adbtool import --help. csv (default): a header row with every column in table order, a\n"
    "field quoted only when it holds a comma, a quote, CR or LF, NULL as an empty unquoted\n"
    "field, lines ending with LF; importing the output into an empty table of the same columns\n"
    "gives the same rows. jsonl: one object per row with the columns in table order, numbers\n"
    "as numbers, booleans as true or false, NULL as null, everything else as strings. The file\n"
    "is opened read-only and the table is read in one consistent pass.\n",
    RunExport,
});

const TAdbCommandRegistrar kCreateIndex({
    "create-index",
    "add an index to a table",
    "usage: adbtool create-index FILE TABLE NAME COLUMNS [--unique|--primary]\n"
    "                           [--sync off|normal|full]\n"
    "Adds the index NAME to TABLE and builds it over the rows already stored. COLUMNS lists\n"
    "the key columns in order, separated by commas, each optionally followed by DESC (that\n"
    "column descending) and NOCASE (text compared ignoring letter case):\n"
    "  \"Title NOCASE, Added DESC\"\n"
    "--unique refuses two rows with equal keys (two NULL keys are equal); --primary is a unique\n"
    "index that is the table's primary key (one per table). Stored rows with equal keys make a\n"
    "unique index fail, and nothing changes. BLOB, MEMO and BYTES columns cannot be keys; a key\n"
    "must leave room for two entries on a page. Refused while the table is in use.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunCreateIndex,
});

const TAdbCommandRegistrar kDropIndex({
    "drop-index",
    "delete an index of a table",
    "usage: adbtool drop-index FILE TABLE NAME [--sync off|normal|full]\n"
    "Deletes the index NAME of TABLE and releases its pages; the rows stay. Refused while the\n"
    "table is in use.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunDropIndex,
});

// The two usage forms match RunFind's rule: key values or --from/--to, never both.
const TAdbCommandRegistrar kFind({
    "find",
    "write the rows of a key or a key range, in index order",
    "usage: adbtool find FILE TABLE --index NAME [VALUE...] [--format csv|jsonl]\n"
    "       adbtool find FILE TABLE --index NAME [--from VALUE]... [--to VALUE]...\n"
    "Writes the rows of TABLE whose key in index NAME equals the VALUEs, in index order, as\n"
    "adbtool export does. The values are those of the index's leading columns, as many as\n"
    "given (fewer than the columns: a prefix of the key); an empty VALUE is NULL; text columns\n"
    "marked NOCASE match in any letter case. --from and --to (each repeated for the leading\n"
    "columns) give a range instead, both ends included; either may be left out. Without\n"
    "values or bounds every row is written in index order.\n",
    RunFind,
});

// Exactly one --where and at least one --set are enforced in RunUpdate, not by ParseCommandLine.
const TAdbCommandRegistrar kUpdate({
    "update",
    "change the rows whose column equals a value",
    "usage: adbtool update FILE TABLE --where COLUMN=VALUE --set COLUMN=VALUE [--set ...]\n"
    "                     [--sync off|normal|full]\n"
    "Sets the columns named by --set in every row whose --where column equals VALUE, compared\n"
    "as values of the column's type (text exactly, numbers by value); COLUMN= with nothing\n"
    "after it is NULL, both in --where and in --set. Values are written as adbtool import\n"
    "--help shows. All rows change in one transaction; the number of rows is printed.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunUpdate,
});

const TAdbCommandRegistrar kDelete({
    "delete",
    "delete the rows whose column equals a value",
    "usage: adbtool delete FILE TABLE --where COLUMN=VALUE [--sync off|normal|full]\n"
    "Deletes every row whose COLUMN equals VALUE (see adbtool update --help; COLUMN= matches\n"
    "NULL) in one transaction and prints the number of rows deleted.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunDelete,
});

const TAdbCommandRegistrar kPutBlob({
    "put-blob",
    "store a file as the BLOB or memo value of one row",
    "usage: adbtool put-blob FILE TABLE --where COLUMN=VALUE --column NAME IN "
    "[--sync off|normal|full]\n"
    "Replaces the value of the BLOB or memo column NAME in the one row whose COLUMN equals\n"
    "VALUE (see adbtool update --help) with the bytes of the file IN (- for standard input),\n"
    "compressed as the column says; an empty file makes it NULL. The file is read in pieces:\n"
    "only its compressed form is held meanwhile. Status 1 when no row or more than one\n"
    "matches.\n",
    RunPutBlob,
});

// The status 1 cases are those FindBlobCell sets; usage mistakes give status 2.
const TAdbCommandRegistrar kGetBlob({
    "get-blob",
    "write the BLOB or memo value of one row to a file",
    "usage: adbtool get-blob FILE TABLE --where COLUMN=VALUE --column NAME OUT\n"
    "Writes the value of the BLOB or memo column NAME of the one row whose COLUMN equals VALUE\n"
    "to OUT (- for standard output; a NULL value gives an empty file), one block at a time.\n"
    "OUT appears only once it is complete. Status 1 when no row or more than one matches.\n",
    RunGetBlob,
});

}  // namespace
}  // namespace vev::adbtool
