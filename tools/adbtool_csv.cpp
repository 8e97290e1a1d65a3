/*
 * Implements the CSV reader's buffered input and record splitting, and the CSV and JSON field
 * writers. Get and Peek call Fill to refill the 64 KiB buffer whenever it runs out. Next builds
 * one record's fields from them one byte at a time while counting lines. Fail stores the field
 * number and message that the caller reads back after an Error.
 */
#include "tools/adbtool_csv.h"

namespace vev::adbtool {

bool TCsvReader::Fill() {
  // Once a read error has been seen, no further read is tried, so every later Get and Peek sees
  // EOF.
  if (FReadError) return false;
  FPos = 0;
  FEnd = std::fread(FBuffer, 1, sizeof FBuffer, LIn);
  // fread returning 0 means either the end of the input or an error; ferror tells them apart, so
  // Next can report the error instead of End.
  if (FEnd == 0 && std::ferror(LIn)) FReadError = true;
  if (!FStarted) {
    FStarted = true;
    // Only the very first buffer can start with the byte order mark, and it is skipped only when
    // all three bytes arrived in that first read.
    if (FEnd >= 3 && FBuffer[0] == '\xEF' && FBuffer[1] == '\xBB' && FBuffer[2] == '\xBF') FPos = 3;
  }
  return FPos < FEnd;
}

TCsvReader::TStatus TCsvReader::Fail(size_t field, std::string text) {
  FErrorField = field;
  FErrorText = std::move(text);
  return TStatus::Error;
}

TCsvReader::TStatus TCsvReader::Next(std::vector<TCsvField>& fields, size_t& count) {
  count = 0;
  if (Peek() == EOF) {
    if (FReadError) return Fail(0, "the input cannot be read");
    return TStatus::End;
  }
  FRecordLine = FLine;
  for (;;) {
    // fields only grows and is reused from record to record, so callers must read just
    // fields[0..count).
    if (fields.size() <= count) fields.resize(count + 1);
    TCsvField& field = fields[count];
    field.Text.clear();
    field.Quoted = false;
    int c = 0;
    if (Peek() == '"') {
      Get();
      field.Quoted = true;
      for (;;) {
        c = Get();
        if (c == EOF) {
          if (FReadError) return Fail(count, "the input cannot be read");
          return Fail(count, "the quoted field is not closed before the end of the input");
        }
        if (c == '"') {
          // A doubled quote is one literal quote and a single quote closes the field: "a""b" gives
          // a"b.
          if (Peek() != '"') break;
          Get();
        } else if (c == '\n') {
          ++FLine;
        }
        field.Text += static_cast<char>(c);
      }
      c = Get();
      // After the closing quote only a comma, LF, CRLF or the end may follow, so "ab"c is refused.
      if (c != ',' && c != '\n' && c != EOF && !(c == '\r' && Peek() == '\n'))
        return Fail(count, "text follows the closing quote of a quoted field");
    } else {
      for (;;) {
        c = Get();
        // A CR that is not followed by LF stays in an unquoted field's text; only CRLF ends the
        // record that way.
        if (c == ',' || c == '\n' || c == EOF || (c == '\r' && Peek() == '\n')) break;
        if (c == '"') {
          return Fail(count,
                      "a quote inside an unquoted field (quote the whole field and write the "
                      "quote twice)");
        }
        field.Text += static_cast<char>(c);
      }
    }
    ++count;
    if (c == ',') continue;
    // Consumes the LF of a CRLF ending, so the next record starts on the following line.
    if (c == '\r') Get();
    if (c != EOF) ++FLine;
    if (c == EOF && FReadError) return Fail(count - 1, "the input cannot be read");
    return TStatus::Record;
  }
}

// Example: a"b is written as "a""b", empty text as "", and null appends nothing, which is the
// empty unquoted field.
void AppendCsvField(std::string_view text, bool null, std::string& out) {
  if (null) return;
  // Empty text is quoted so that it is not read back as NULL.
  if (!text.empty() && text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace vev::adbtool
