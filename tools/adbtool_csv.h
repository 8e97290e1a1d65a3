// CSV as import reads it and export writes it, and JSON strings for export's JSON lines.
//
// CSV: fields separated by commas, records ended by LF or CRLF (the last one may have no end).
// A field in double quotes may hold commas, line ends and quotes written twice; a quote inside
// an unquoted field, or text after a closing quote, is an error. A UTF-8 byte order mark at the
// start is skipped. The writer quotes a field only when it holds a comma, a quote, CR or LF, and
// ends every record with LF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vev::adbtool {

struct TCsvField {
  std::string Text;
  bool Quoted = false;  // an empty quoted field is empty text, an empty unquoted one is NULL
};

class TCsvReader {
 public:
  // Reads `in` (borrowed) from its current position.
  explicit TCsvReader(std::FILE* in) : LIn(in) {}

  enum class TStatus { Record, End, Error };
  // Reads the next record: its fields are fields[0..count). At the end of the input answers End;
  // on malformed input or a read error answers Error, with ErrorText() and ErrorField() (the
  // field being read, 0-based).
  TStatus Next(std::vector<TCsvField>& fields, size_t& count);
  // The line (1-based) on which the last record read began.
  int64_t RecordLine() const { return FRecordLine; }
  const std::string& ErrorText() const { return FErrorText; }
  size_t ErrorField() const { return FErrorField; }

 private:
  int Get() {
    if (FPos == FEnd && !Fill()) return EOF;
    return static_cast<unsigned char>(FBuffer[FPos++]);
  }
  int Peek() {
    if (FPos == FEnd && !Fill()) return EOF;
    return static_cast<unsigned char>(FBuffer[FPos]);
  }
  bool Fill();
  TStatus Fail(size_t field, std::string text);

  std::FILE* LIn;
  char FBuffer[65536];
  size_t FPos = 0;
  size_t FEnd = 0;
  bool FStarted = false;
  bool FReadError = false;
  int64_t FLine = 1;
  int64_t FRecordLine = 0;
  std::string FErrorText;
  size_t FErrorField = 0;
};

// Appends one CSV field; `null` writes the empty unquoted field.
void AppendCsvField(std::string_view text, bool null, std::string& out);

// Appends `text` (UTF-8) as a JSON string with its quotes.
void AppendJsonString(std::string_view text, std::string& out);

}  // namespace vev::adbtool
