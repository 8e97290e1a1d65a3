/*
 * Parses a comma-separated column list into field definitions and constraint definitions, and
 * writes a field's type back as text. A small cursor, TSpecReader, hands out punctuation, words
 * and values, skipping spaces before each. ParseColumnSpec drives it column by column: it looks
 * the type name up in kSQLFieldTypes, reads an optional size, then reads options until a comma or
 * the end of the text. NOT NULL and CHECK become entries in the constraint list, while DEFAULT and
 * COMPRESS set values on the field itself. Field offsets are computed once, after every column is
 * in, and every refusal goes through Invalid, which raises ColumnSpecInvalid with the column name
 * and a reason.
 */
#include "engine/column_spec.h"

#include <cctype>
#include <string>
#include <vector>

#include "blob/compression.h"
#include "engine/base/exception.h"
#include "engine/types/field_types.h"
#include "platform/text.h"

namespace vev {

namespace {

// Keeps one position into the text that only moves forward; every reading method skips leading
// spaces first, so callers never skip them themselves.
class TSpecReader {
 public:
  explicit TSpecReader(std::string_view text) : FText(text) {}

  void SkipSpaces() {
    while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos]))) ++FPos;
  }
  bool AtEnd() {
    SkipSpaces();
    return FPos >= FText.size();
  }
  // '\0' stands for the end of the text, which the option loop uses as one of its two stops.
  char Peek() {
    SkipSpaces();
    return FPos < FText.size() ? FText[FPos] : '\0';
  }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++FPos;
    return true;
  }
  // A value: a single-quoted text ('' stands for one quote) or a bare run of characters up to a
  // space, comma or parenthesis. False when there is none.
  bool Value(std::string& value) {
    SkipSpaces();
    value.clear();
    // Example: the text 'it''s' yields it's; a quote with no closing partner returns false and
    // leaves the position at the opening quote.
    if (FPos < FText.size() && FText[FPos] == '\'') {
      for (size_t i = FPos + 1; i < FText.size(); ++i) {
        if (FText[i] != '\'') {
          value += FText[i];
        } else if (i + 1 < FText.size() && FText[i + 1] == '\'') {
          value += '\'';
          ++i;
        } else {
          FPos = i + 1;
          return true;
        }
      }
      return false;
    }
    // A bare value stops before ',', '(' or ')', so 2026-12-17 or 10:30:00 is read whole while the
    // punctuation is left for Take.
    while (FPos < FText.size() && !std::isspace(static_cast<unsigned char>(FText[FPos])) &&
           FText[FPos] != ',' && FText[FPos] != '(' && FText[FPos] != ')') {
      value += FText[FPos++];
    }
    return !value.empty();
  }
  // A bare word (letters, digits, '_') or a double-quoted name; empty when there is none.
  std::string Word() {
    SkipSpaces();
    std::string word;
    // A double-quoted name is taken as written, spaces included, with no escape for a quote
    // inside; an unclosed one gives an empty word and leaves the position unchanged.
    if (FPos < FText.size() && FText[FPos] == '"') {
      const size_t end = FText.find('"', FPos + 1);
      if (end == std::string_view::npos) return {};
      word = std::string(FText.substr(FPos + 1, end - FPos - 1));
      FPos = end + 1;
      return word;
    }
    while (FPos < FText.size() &&
           (std::isalnum(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '_')) {
      word += FText[FPos++];
    }
    return word;
  }

 private:
  std::string_view FText;
  size_t FPos = 0;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

[[noreturn]] void Invalid(const std::string& column, const std::string& what) {
  throw EVEVException(err::ColumnSpecInvalid, {column, what});
}

// Only these six types take a size in parentheses; ParseColumnSpec refuses a size on any other
// type, and ColumnTypeText prints none for them.
bool TypeHasSize(TVEVBaseFieldType type) {
  switch (type) {
    case bftChar:
    case bftWideChar:
    case bftVarchar:
    case bftWideVarchar:
    case bftBytes:
    case bftVarBytes:
      return true;
    default:
      return false;
  }
}

// The value of a DEFAULT or a CHECK bound, in the column's type.
TVEVVariant ColumnValue(TSpecReader& reader, const TVEVFieldDef& field, const std::string& column,
                        const char* what) {
  std::string text;
  if (!reader.Value(text)) Invalid(column, std::string("a value was expected after ") + what);
  if (IsBLOBFieldType(field.FBaseFieldType)) {
    Invalid(column, std::string(what) + " is not allowed on a BLOB or memo column");
  }
  TVEVVariant value(field.FBaseFieldType);
  // The text goes to UTF-16 or to the ANSI code page depending on the column's text kind, then
  // through the variant's string setter; an engine error from either step becomes a message that
  // names the text.
  try {
    if (IsWideStringFieldType(field.FBaseFieldType)) {
      value.SetAsWideString(Utf8ToUtf16(text));
    } else {
      value.SetAsString(Utf8ToAnsi(text));
    }
  } catch (const EVEVException&) {
    Invalid(column, "'" + text + "' is not a value of the column's type");
  }
  return value;
}

}  // namespace

void ParseColumnSpec(std::string_view text, TVEVFieldDefs& fields,
                     TVEVConstraintDefs& constraints) {
  TSpecReader reader(text);
  // Both outputs are cleared first, so afterwards they hold only what this text declares.
  fields.Clear();
  constraints.Clear();
  if (reader.AtEnd()) Invalid("", "no columns were given");
  for (;;) {
    const std::string name = reader.Word();
    if (name.empty()) Invalid("", "a column name was expected");
    const std::string typeName = Upper(reader.Word());
    if (typeName.empty()) Invalid(name, "a type was expected");
    const TSQLFieldType* type = nullptr;
    // The upper-cased type name must equal a row's SqlName exactly; the first matching row wins.
    for (const TSQLFieldType& row : kSQLFieldTypes) {
      if (row.SqlName == typeName) {
        type = &row;
        break;
      }
    }
    if (!type) Invalid(name, "unknown type " + typeName);
    int32_t size = 0;
    if (reader.Take('(')) {
      const std::string number = reader.Word();
      // The size must be all digits and at most six of them, so std::stoi cannot overflow; "(0)"
      // passes this test and is refused below as not positive.
      if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
          number.size() > 6 || !reader.Take(')')) {
        Invalid(name, "a size in parentheses was expected");
      }
      size = std::stoi(number);
      if (!TypeHasSize(type->BaseFieldType)) Invalid(name, typeName + " has no size");
      if (size <= 0) Invalid(name, "the size must be positive");
    } else if (TypeHasSize(type->BaseFieldType)) {
      if (type->BaseFieldType == bftBytes || type->BaseFieldType == bftVarBytes) {
        Invalid(name, typeName + " needs a size");
      }
      size = 255;
    }
    auto field = std::make_unique<TVEVFieldDef>();
    field->SetName(Utf8ToUtf16(name));
    field->SetFieldDefDataType(type->AdvancedFieldType, size);
    if (field->IsAutoInc()) field->FAutoincInitialValue = 0;
    for (;;) {
      const char next = reader.Peek();
      // The options end at a comma or at the end of the text; any other token that is not a known
      // option word, including a stray parenthesis, falls to the last branch.
      if (next == ',' || next == '\0') break;
      const std::string option = Upper(reader.Word());
      if (option == "NOT") {
        if (Upper(reader.Word()) != "NULL") Invalid(name, "NOT must be followed by NULL");
        // NOT NULL is recorded as a separate constraint tied to the column by its name, not as a
        // flag on the field.
        constraints.AddNotNull().SetNames(Utf8ToUtf16(name));
      } else if (option == "DEFAULT") {
        field->FDefaultValue = ColumnValue(reader, *field, name, "DEFAULT");
      } else if (option == "CHECK") {
        if (!reader.Take('(')) Invalid(name, "CHECK must be followed by (MIN value MAX value)");
        TVEVConstraintDefCheck& check = constraints.AddCheck();
        check.SetNames(Utf8ToUtf16(name));
        // Both bounds start as plain variants of the column's type; a bound that is not given
        // keeps that value, and a repeated MIN or MAX overwrites the earlier one.
        check.FMinValue = TVEVVariant(field->FBaseFieldType);
        check.FMaxValue = TVEVVariant(field->FBaseFieldType);
        bool any = false;
        // Reaching the end of the text inside the parentheses reads an empty word, which is
        // refused, so this loop cannot run past the text.
        while (!reader.Take(')')) {
          const std::string bound = Upper(reader.Word());
          if (bound == "MIN") {
            check.FMinValue = ColumnValue(reader, *field, name, "MIN");
          } else if (bound == "MAX") {
            check.FMaxValue = ColumnValue(reader, *field, name, "MAX");
          } else {
            Invalid(name, "CHECK takes (MIN value MAX value), either may be left out");
          }
          any = true;
        }
        if (!any) Invalid(name, "CHECK needs MIN or MAX");
        // The bounds are compared only when both are set; for example, MIN 10 MAX 5 is refused.
        if (!check.FMinValue.IsNull() && !check.FMaxValue.IsNull() &&
            check.FMinValue.Compare(check.FMaxValue) == cmprGreater) {
          Invalid(name, "the CHECK minimum is above its maximum");
        }
      } else if (option == "COMPRESS") {
        const std::string algorithm = Upper(reader.Word());
        const TVEVCompressionAlgorithm value =
            CompressionAlgorithmFromName(algorithm == "BZIP2"  ? "BZIP"
                                         : algorithm == "PPMD" ? "PPM"
                                                               : algorithm);
        if (value == acaNone) Invalid(name, "unknown compression " + algorithm);
        field->FBLOBCompressionAlgorithm = static_cast<uint8_t>(value);
        field->FBLOBCompressionMode = 6;
        // The mode is optional: only a following digit from 1 to 9 is read as one, and a longer
        // word that starts with such a digit, such as 12, is refused.
        const char digit = reader.Peek();
        if (digit >= '1' && digit <= '9') {
          const std::string mode = reader.Word();
          if (mode.size() != 1) Invalid(name, "the compression mode is 1 to 9");
          field->FBLOBCompressionMode = static_cast<uint8_t>(mode[0] - '0');
        }
      } else {
        Invalid(name, option.empty() ? "unexpected text" : "unknown option " + option);
      }
    }
    // The duplicate-name test runs after the options, so a column named twice is reported only
    // once its whole item has been read.
    if (fields.GetDefByName(field->Name())) Invalid(name, "the column is named twice");
    fields.Add(std::move(field));
    // After each column the text must end or continue with a comma; a trailing comma leads to "a
    // column name was expected".
    if (reader.AtEnd()) break;
    if (!reader.Take(',')) Invalid(name, "a comma was expected");
  }
  fields.RecalcFieldOffsets();
}

// The first SQL name of the field's advanced type, followed by "(size)" only for the six sized
// types.
std::string ColumnTypeText(const TVEVFieldDef& field) {
  std::string text(AdvancedFieldTypeToSQLName(field.FAdvancedFieldType));
  if (TypeHasSize(field.FBaseFieldType)) {
    text.push_back('(');
    text.append(std::to_string(field.FFieldSize));
    text.push_back(')');
  }
  return text;
}

}  // namespace vev
