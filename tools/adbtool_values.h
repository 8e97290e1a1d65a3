// Column values as text, shared by import, export, update and delete.
//
// One text form per column type, the same in both directions:
//   integers, AUTOINC        decimal, range-checked against the column's width
//   SINGLE, FLOAT, EXTENDED  decimal or exponent form; printed in the shortest form that reads
//                            back to the same value ("inf", "-inf" and "nan" for the others)
//   CURRENCY                 decimal with at most four decimals
//   BOOLEAN                  true or false (any case on input)
//   DATE                     YYYY-MM-DD
//   TIME                     HH:MM:SS, or HH:MM:SS.mmm when there are milliseconds (one to
//                            three digits on input)
//   DATETIME, TIMESTAMP      YYYY-MM-DD HH:MM:SS[.mmm] (a date alone is read as midnight)
//   text, MEMO, WIDEMEMO     the text itself in UTF-8. Narrow columns (CHAR, VARCHAR, MEMO) hold
//                            Windows-1252: text with characters outside it is refused, as is
//                            text longer than the column or holding a NUL character
//   BLOB, GRAPHIC, BYTES     \x and two lowercase hex digits per byte (either case on input);
//                            BYTES values shorter than the column are padded with zero bytes
// NULL has no text form here: each caller writes it its own way. Empty text and an empty BLOB
// are stored by the engine as NULL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table_cursor.h"
#include "engine/types/field_defs.h"

namespace vev::adbtool {

// How a value appears in JSON.
enum class TJsonKind { Number, Boolean, String };
TJsonKind JsonKindOf(const TVEVFieldDef& field);

// A value of one column as the engine holds it: fixed-size types their in-memory bytes, text
// its encoded characters without a terminator (Windows-1252 bytes, or UTF-16LE units for the
// wide types), BLOB types their content.
using TValueBytes = std::vector<uint8_t>;

// Reads `text` as a value of `field`. False with a message (naming the value, not the column)
// when the text is not a value of that type or does not fit.
bool ParseValue(const TVEVFieldDef& field, std::string_view text, TValueBytes& value,
                std::string& error);
// Appends the text form of `value` to `out`.
void AppendValueText(const TVEVFieldDef& field, std::span<const uint8_t> value, std::string& out);

// The bytes a cursor's SetField takes for a value of `field` (not BLOB): text terminated,
// short fixed-size values padded to the field.
TValueBytes FieldSource(const TVEVFieldDef& field, const TValueBytes& value);
// Writes a value into the record buffer of `table` (nullptr: NULL).
void StoreValue(TVEVTableCursor& table, int32_t fieldNo, const TValueBytes* value);
// Reads the field of the current record; false when it is NULL.
bool LoadValue(TVEVTableCursor& table, int32_t fieldNo, TValueBytes& value);

// Whether two values of `field` are equal as values of its type: numbers by value (0 and -0
// are equal, NaN equals nothing), booleans by truth, everything else byte for byte.
bool SameValue(const TVEVFieldDef& field, std::span<const uint8_t> a, std::span<const uint8_t> b);

// A value as it may be quoted in a message: at most about 40 characters, controls escaped.
std::string QuoteForMessage(std::string_view text);

}  // namespace vev::adbtool
