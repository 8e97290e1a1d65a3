/*
 * Reads and writes settings in an ini file by loading the whole file into a vector of lines, each
 * keeping its text apart from its line ending. Find walks those lines to locate the first section
 * with the requested name, that section's last non-blank line and the first matching key inside
 * it. Reads take the value from the key line. Writes edit the vector in place, join it back into
 * text and replace the file through a temporary file and a rename. Nothing is cached: every call
 * reloads the file, so a write is seen by the next read.
 */
#include "framework/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/os.h"
#include "platform/text.h"

namespace vev {
namespace {

// One line of the file. Keeping the ending apart lets a rewrite reproduce "\r\n", "\r" or "\n"
// exactly as found; an empty Ending marks a last line that had none.
struct Line {
  std::string Text;  // without its line ending
  std::string Ending;
};

// Strips only blanks and tabs at both ends; any other whitespace stays part of the text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Text counts as valid when converting it to UTF-16 and back yields the same bytes.
bool IsValidUtf8(std::string_view s) {
  const std::u16string wide = Utf8ToUtf16(s);
  return Utf16ToUtf8(wide) == s;
}

// Names match when their UTF-16 forms agree after UpperCaseName, so "Main" and "MAIN" name one
// section.
bool SameIniName(std::string_view a, std::string_view b) {
  return UpperCaseName(Utf8ToUtf16(a)) == UpperCaseName(Utf8ToUtf16(b));
}

// Reads the file as lines; false when it does not exist or cannot be read.
bool LoadLines(const std::string& fileName, std::vector<Line>& lines) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  // Drops a leading UTF-8 byte-order mark before the validity check, so it never reaches the first
  // line's text.
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  // Text that fails the round trip goes through AnsiToUtf8, so every later step works on UTF-8.
  if (!IsValidUtf8(content)) content = AnsiToUtf8(content);
  size_t pos = 0;
  // Example: "a\r\nb\nc" gives {"a","\r\n"}, {"b","\n"} and {"c",""}. An empty file gives no lines
  // but still returns true.
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back({content.substr(pos), ""});
      break;
    }
    size_t next = end + 1;
    // A "\r" directly followed by "\n" is one ending; a lone "\r" or "\n" ends a line on its own.
    if (content[end] == '\r' && next < content.size() && content[next] == '\n') ++next;
    lines.push_back({content.substr(pos, end - pos), content.substr(end, next - end)});
    pos = next;
  }
  return true;
}

// The section name of a "[name]" line, or false.
bool SectionOf(std::string_view text, std::string& name) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return false;
  // Text after the first ']' is ignored, so "[ Main ] ; note" names section "Main"; "[]" yields an
  // empty name.
  const size_t close = text.find(']');
  if (close == std::string_view::npos) return false;
  name = std::string(Trim(text.substr(1, close - 1)));
  return true;
}

// Splits a "key=value" line; false for comments and lines without '='.
bool KeyOf(std::string_view text, std::string_view& key, std::string_view& value) {
  const std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';') return false;
  // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return true;
}

struct Location {
  long SectionLine = -1;  // index of the "[section]" line
  long LastLine = -1;     // last non-blank line of the section
  // Index of the first matching key line inside the section; all three fields stay -1 when nothing
  // is found.
  long KeyLine = -1;
};

// Scans once from the top. A later section with the same name is never consulted, and a key
// written twice is taken from its first line.
Location Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location loc;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (SectionOf(lines[i].Text, name)) {
      // Any section header after the matched one ends the search.
      if (inSection) break;  // only the first section of that name counts
      inSection = SameIniName(name, section);
      if (inSection) loc.SectionLine = loc.LastLine = static_cast<long>(i);
      continue;
    }
    if (!inSection) continue;
    // Blank lines do not move LastLine, so WriteString adds a key after the section's last content
    // line and before the blank lines that separate it from the next header.
    if (!Trim(lines[i].Text).empty()) loc.LastLine = static_cast<long>(i);
    std::string_view k, v;
    // KeyOf skips comments and lines without '='; the KeyLine < 0 test keeps the first match.
    if (loc.KeyLine < 0 && KeyOf(lines[i].Text, k, v) && SameIniName(k, key)) {
      loc.KeyLine = static_cast<long>(i);
    }
  }
  return loc;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string TIniFile::ProblemWithSection(std::string_view section) {
  // A line break would split the header over two lines, and a ']' would end it early when read
  // back.
  if (HasLineBreak(section)) return "a section name cannot contain a line break";
  if (section.find(']') != std::string_view::npos) return "a section name cannot contain ']'";
  return {};
}

std::string TIniFile::ProblemWithKey(std::string_view key) {
  if (HasLineBreak(key)) return "a key cannot contain a line break";
  // A '=' would move part of the key into the value when the line is read back.
  if (key.find('=') != std::string_view::npos) return "a key cannot contain '='";
  const std::string_view t = Trim(key);
  // A key starting with ';' would read as a comment, and one starting with '[' as a section
  // header.
  if (!t.empty() && (t.front() == ';' || t.front() == '[')) {
    return "a key cannot start with ';' or '['";
  }
  return {};
}

std::string TIniFile::ProblemWithValue(std::string_view value) {
  if (HasLineBreak(value)) return "a value cannot contain a line break";
  return {};
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  std::vector<Line> lines;
  // A file that cannot be read, an absent section and an absent key all give the default.
  if (!LoadLines(FFileName, lines)) return std::string(defaultValue);
  const Location loc = Find(lines, section, key);
  if (loc.KeyLine < 0) return std::string(defaultValue);
  std::string_view k, v;
  KeyOf(lines[static_cast<size_t>(loc.KeyLine)].Text, k, v);
  // Only a matching pair is removed: "\"a b\"" reads as a b, while "'x\"" or a lone quote stays as
  // written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t defaultValue) const {
  int32_t value;
  // A missing key reads as empty text, which ParseIniInteger rejects, so it falls back to the
  // default like any non-numeric value.
  return ParseIniInteger(ReadString(section, key, ""), value) ? value : defaultValue;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // All three names are checked before the file is touched, so invalid input throws and leaves the
  // file unchanged.
  for (const std::string& problem :
       {ProblemWithSection(section), ProblemWithKey(key), ProblemWithValue(value)}) {
    if (!problem.empty()) {
      throw EIniFileError("Cannot write to '" + FFileName + "': " + problem);
    }
  }
  std::vector<Line> lines;
  // The result is ignored: a missing or unreadable file is treated as empty and gets created.
  LoadLines(FFileName, lines);
  std::string eol = "\n";
  // The first line that has an ending decides the ending for new lines; a file without one gets
  // "\n".
  for (const Line& l : lines) {
    if (!l.Ending.empty()) {
      eol = l.Ending;
      break;
    }
  }
  // The key is written trimmed and the value as given; ProblemWithValue has already rejected line
  // breaks.
  const std::string entry = std::string(Trim(key)) + "=" + std::string(value);
  const Location loc = Find(lines, section, key);
  if (loc.KeyLine >= 0) {
    // Replacing only Text keeps the line's position and its original ending.
    lines[static_cast<size_t>(loc.KeyLine)].Text = entry;
  } else if (loc.SectionLine >= 0) {
    const auto at = static_cast<size_t>(loc.LastLine);
    // When the section's last line is the file's unterminated last line, it gets an ending first,
    // or the new entry would be glued onto it.
    if (lines[at].Ending.empty()) lines[at].Ending = eol;
    lines.insert(lines.begin() + static_cast<long>(at) + 1, Line{entry, eol});
  } else {
    if (!lines.empty() && lines.back().Ending.empty()) lines.back().Ending = eol;
    std::string header(1, '[');
    header.append(Trim(section)).push_back(']');
    lines.push_back({std::move(header), eol});
    lines.push_back({entry, eol});
  }

  std::string content;
  for (const Line& l : lines) content += l.Text + l.Ending;

  // mkstemp replaces the trailing XXXXXX with a unique suffix. The temporary file sits next to the
  // target, so the rename stays within one file system.
  const std::string tmp = FFileName + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    throw EIniFileError("Cannot write to '" + FFileName + "': " + ErrnoText(errno));
  }
  // The new file takes the permission bits of the file it replaces, or 0644 when there is none.
  struct stat st;
  ::fchmod(fd, ::stat(FFileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  size_t done = 0;
  bool ok = true;
  // write may take only part of the buffer or be interrupted; the loop resumes after EINTR and
  // treats zero or an error as failure.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The errno of a failed write is saved, because fsync, close and rename may overwrite it.
  const int error = ok ? 0 : errno;
  // fsync runs before the rename, so the replacement content is on disk when it takes over the
  // file's name.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary file is unlinked and the original stays as it was.
  if (!ok || ::rename(name.data(), FFileName.c_str()) != 0) {
    const std::string reason = ErrnoText(error ? error : errno);
    ::unlink(name.data());
    throw EIniFileError("Cannot write to '" + FFileName + "': " + reason);
  }
}

bool TIniFile::SectionExists(std::string_view section) const {
  std::vector<Line> lines;
  // An empty key is passed, and only SectionLine of the result is used.
  return LoadLines(FFileName, lines) && Find(lines, section, {}).SectionLine >= 0;
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

// Worked cases: "-$10" gives -16; "$FFFFFFFF" reaches 4294967295 and becomes -1; "2147483648" is
// out of range and fails, while "-2147483648" fits; "$", "0x" and "+" leave no digits and fail.
bool ParseIniInteger(std::string_view text, int32_t& value) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * base + digit;
    // Stopping as soon as v exceeds 32 bits keeps v * base far from int64 overflow, whatever the
    // length of the input.
    if (v > 0xFFFFFFFFLL) return false;
  }
  // Negation comes before the two's complement step, so "-$FFFFFFFF" becomes -4294967295 and is
  // rejected as below INT32_MIN.
  if (negative) v = -v;
  // Hexadecimal may spell a negative number in two's complement ($FFFFFFFF is -1).
  if (base == 16 && v > INT32_MAX) v -= 0x100000000LL;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace vev
