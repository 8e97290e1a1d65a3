// Conversion of a value from one base type to another.
//
// ConvertValue produces a freshly allocated value of the target type from the bytes of a value
// of the source type, by the engine's conversion rules (text parses and prints, integers extend
// by their signedness and are cut to the target width, floats truncate toward zero, dates and
// times convert through their day and millisecond numbers). The caller owns the result.
//
// Failures raise "Cannot cast from '%s' to '%s'" with the SQL names of both types:
//   CastStepFailed      a step failed: a parse error, a value out of range, an allocation
//                       failure;
//   CastNotConvertible  the pair does not convert (numbers or dates to BLOBs, anything to or from
//                       the byte array types, ...), or the result would be empty text.
//
// Text forms are fixed and locale-independent: "." is the decimal separator everywhere; floats
// print in the general form with up to 15 significant digits; currency prints rounded to 4
// decimals without trailing zeros; dates and times use the forms of date_time.h.
#pragma once

#include <cstdint>

#include "engine/base/memory_manager.h"
#include "engine/types/field_types.h"

namespace vev {

struct TVEVConvertedValue {
  TVEVMemPtr Data;   // from TVEVMemoryManager; wiped on free while the wipe flag is set
  int32_t Size = 0;  // bytes of the value (text with its terminator)
};

// `source` holds `sourceSize` bytes of a value of `sourceType`: fixed-size types their size,
// text its bytes including (or without) a terminator (read up to the first zero unit), BLOB
// types their whole content.
TVEVConvertedValue ConvertValue(const uint8_t* source, int32_t sourceSize,
                                TVEVBaseFieldType sourceType, TVEVBaseFieldType targetType);

}  // namespace vev
