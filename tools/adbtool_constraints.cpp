// adbtool commands on constraints:
//   add-foreign-key  a foreign key from a child table to its parent's primary key
//   drop-constraint  a constraint of a table (a foreign key with its companion in the parent)
#include <cstdio>
#include <string>

#include "engine/base/exception.h"
#include "engine/table_session.h"
#include "platform/text.h"
#include "tools/adbtool.h"
#include "tools/adbtool_command_line.h"

namespace vev::adbtool {
namespace {

// Pairs a word accepted by --on-delete and --on-update with the engine action it selects;
// ParseAction searches kActions in order.
struct TActionName {
  std::string_view Name;
  TVEVConstraintForeignKeyAction Action;
};
// "restrict" refuses the parent's change while children refer to it; "none" lets it happen.
constexpr TActionName kActions[] = {
    {"restrict", cfkaDefault},       {"cascade", cfkaCascade}, {"set-null", cfkaSetNull},
    {"set-default", cfkaSetDefault}, {"none", cfkaNoAction},
};

// Matches text exactly, letter case included, against kActions and stores the action. When nothing
// matches it prints the accepted words with the option's name and leaves action unchanged.
bool ParseAction(const std::string& option, const std::string& text,
                 TVEVConstraintForeignKeyAction& action) {
  for (const TActionName& entry : kActions) {
    if (entry.Name == text) {
      action = entry.Action;
      return true;
    }
  }
  std::fprintf(stderr,
               "adbtool add-foreign-key: %s takes restrict, cascade, set-null, set-default or "
               "none, not '%s'\n",
               option.c_str(), text.c_str());
  return false;
}

// "A, B" -> the names, trimmed; false when one is empty.
bool ParseColumnNames(const std::string& text, std::vector<TVEVConstraintColumn>& columns) {
  // Walks the text comma by comma. Each piece, from start up to the next comma or the end, is
  // trimmed of spaces and tabs and appended with -1 as its second member. Example: "A, B" gives A
  // then B. "A,,B" and "A," each meet an empty piece and answer false, with the names before it
  // already appended.
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string name =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = name.find_first_not_of(" \t");
    const size_t last = name.find_last_not_of(" \t");
    // A piece of only spaces or tabs, or of nothing, has no first non-blank character, so first is
    // npos.
    if (first == std::string::npos) return false;
    columns.push_back({Utf8ToUtf16(name.substr(first, last - first + 1)), -1});
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

int RunAddForeignKey(std::span<const std::string> args) {
  TCommandLine line;
  // Positional holds FILE, CHILD, NAME, COLUMNS and PARENT at indices 0 to 4; passing true lets
  // --sync set line.Sync.
  if (!ParseCommandLine("add-foreign-key", args, {"--match", "--on-delete", "--on-update"}, true,
                        "FILE CHILD NAME COLUMNS PARENT", line)) {
    return 2;
  }
  TVEVConstraintDefForeignKey fk;
  // Names are converted from the UTF-8 command line to the UTF-16 the definition holds.
  fk.SetName(Utf8ToUtf16(line.Positional[2]));
  fk.FReferencedTableName = Utf8ToUtf16(line.Positional[4]);
  if (!ParseColumnNames(line.Positional[3], fk.Columns)) {
    std::fprintf(stderr, "adbtool add-foreign-key: COLUMNS lists column names: \"A, B\"\n");
    return 2;
  }
  // Options are applied in command-line order, so a repeated --match, --on-delete or --on-update
  // keeps its last value; options that are absent leave the defaults of
  // TVEVConstraintDefForeignKey.
  for (const auto& [option, value] : line.Options) {
    if (option == "--match") {
      if (value == "default") {
        fk.FMatchType = cfkmtDefault;
      } else if (value == "full") {
        fk.FMatchType = cfkmtFull;
      } else if (value == "partial") {
        fk.FMatchType = cfkmtPartial;
      } else {
        std::fprintf(stderr, "adbtool add-foreign-key: --match takes default, full or partial\n");
        return 2;
      }
    } else if (!ParseAction(option, value,
                            option == "--on-delete" ? fk.FDeleteAction : fk.FUpdateAction)) {
      return 2;
    }
  }
  // Reached only once every argument has been checked, so a bad command line never opens the file;
  // it is opened for writing with the line's sync mode and key.
  TVEVTableSession session(OpenParams(line, false));
  session.AddForeignKey(Utf8ToUtf16(line.Positional[1]), fk);
  return 0;
}

int RunDropConstraint(std::span<const std::string> args) {
  TCommandLine line;
  // --cascade takes no value; because a flag is recorded with an empty value, its presence is
  // tested below by Option() returning non-null.
  if (!ParseCommandLine("drop-constraint", args, {}, true, "FILE TABLE NAME", line,
                        {"--cascade"})) {
    return 2;
  }
  TVEVTableSession session(OpenParams(line, false));
  session.DeleteConstraint(Utf8ToUtf16(line.Positional[1]), Utf8ToUtf16(line.Positional[2]),
                           line.Option("--cascade") != nullptr);
  return 0;
}

// Registers add-foreign-key with the help shown by --help.
const TAdbCommandRegistrar kAddForeignKey({
    "add-foreign-key",
    "add a foreign key from a child table to its parent's primary key",
    "usage: adbtool add-foreign-key FILE CHILD NAME COLUMNS PARENT [--match default|full|partial]\n"
    "                              [--on-delete ACTION] [--on-update ACTION]\n"
    "                              [--sync off|normal|full]\n"
    "Adds the foreign key NAME to table CHILD: its COLUMNS (\"A, B\") refer to the primary key\n"
    "of table PARENT, column by column in order, with types that compare. Every row CHILD holds\n"
    "must meet it, or nothing changes. A row meets it when the parent has a row with that key,\n"
    "or by its NULLs: --match default (a NULL in any column), full (every column NULL; some\n"
    "NULL and some not is refused), partial (every column NULL; otherwise the columns that are\n"
    "not NULL must match a parent row). What deleting a parent row, or changing its key, does to\n"
    "the rows that refer to it (ACTION): restrict (default: refused while such rows exist),\n"
    "cascade (they go too / take the new key), set-null, set-default (their columns become NULL\n"
    "or the column defaults), none (nothing). The parent's change and every action are one\n"
    "change. Refused while either table is in use.\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunAddForeignKey,
});

// Registers drop-constraint with the help shown by --help.
const TAdbCommandRegistrar kDropConstraint({
    "drop-constraint",
    "delete a constraint of a table",
    "usage: adbtool drop-constraint FILE TABLE NAME [--cascade] [--sync off|normal|full]\n"
    "Deletes the constraint NAME of TABLE (adbtool tables lists them). A foreign key goes with\n"
    "its companion in the parent, and the other way round. A primary key goes with its index;\n"
    "while foreign keys refer to it only with --cascade, which deletes those too. A unique\n"
    "constraint's index stays (and no longer refuses equal keys).\n"
    "--sync: how far the change is flushed (see adbtool create --help).\n",
    RunDropConstraint,
});

}  // namespace
}  // namespace vev::adbtool
