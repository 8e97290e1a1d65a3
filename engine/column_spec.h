// Table definitions written as text, for the tools and the tests:
//
//   "ID AUTOINC, Title VARCHAR(200) NOT NULL, Added DATE, Photo BLOB COMPRESS ZLIB 6"
//
// One column per comma-separated item: a name (letters, digits and '_', or any text in double
// quotes), an SQL type name of the type table in any case, a size in parentheses where the type
// has one (text types default to 255 characters, byte types need one), then options:
//   NOT NULL                   a not-null constraint on the column
//   DEFAULT value              the value a new row takes when none is given
//   CHECK (MIN a MAX b)        a check constraint: a <= value <= b (either bound may be left
//                              out; NULL passes)
//   COMPRESS ALGORITHM [MODE]  how long text and BLOB values are stored (ZLIB, BZIP2, PPMD;
//                              mode 1 to 9, default 6)
// A value is a single-quoted text ('' for a quote) or a bare word (numbers, dates as
// 2026-12-17, times as 10:30:00), read as the column's type. Anything else is refused with
// ColumnSpecInvalid, naming the column and what was wrong.
#pragma once

#include <string_view>

#include "engine/types/constraint_defs.h"
#include "engine/types/field_defs.h"

namespace vev {

void ParseColumnSpec(std::string_view text, TVEVFieldDefs& fields, TVEVConstraintDefs& constraints);

// The column's type as a column list may name it: the type's first SQL name and its size
// ("STRING(200)", "AUTOINC").
std::string ColumnTypeText(const TVEVFieldDef& field);

}  // namespace vev
