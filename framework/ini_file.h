// Ini files with the profile semantics the installer relies on:
//
// * section and key names are compared without regard to case (simple case mapping);
// * a missing file, section or key gives the default; a value that is not a whole number gives
//   the integer default;
// * names and values are trimmed of blanks and tabs; a value enclosed in a pair of matching
//   quotes loses them;
// * a write creates the file, the section and the key as needed and keeps every other line of
//   the file as it was (comments, blank lines, unknown lines, their order and line endings);
// * files are read as UTF-8 (a leading byte-order mark is skipped); a file that is not valid
//   UTF-8 is taken as Windows-1252, the code page such files were written in. Writes are UTF-8.
//
// A write replaces the file atomically (a temporary file in the same folder, then a rename), so
// a failed write leaves the old content. A name or value that the format cannot hold raises
// EIniFileError instead of damaging the file: a section name with ']' or a line break, a key with
// '=' or a line break or starting with ';' or '[', a value with a line break.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vev {

class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  bool SectionExists(std::string_view section) const;

  // What the format cannot hold; empty when `name` is a valid section name, key or value.
  static std::string ProblemWithSection(std::string_view section);
  static std::string ProblemWithKey(std::string_view key);
  static std::string ProblemWithValue(std::string_view value);

 private:
  std::string FFileName;
};

// Parses a whole number as the profile functions do: optional sign, decimal digits, or hex with
// a "$" or "0x" prefix, surrounding blanks allowed. False for anything else or out of range.
bool ParseIniInteger(std::string_view text, int32_t& value);

}  // namespace vev
