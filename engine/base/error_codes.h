// The engine's error codes: one table of every code with its name and message text.
//
// Every error the engine raises is an entry of engine/base/error_codes.def:
//
//   VEV_ERROR(Name, code, "message text")
//
// and is raised by name: `throw EVEVException(err::CacheChangeInProgress, {sessionID, ...})`.
// The message text is a format for the arguments (engine/base/format.h). Tests compare against
// `err::Name.Code`, never against a bare number.
//
// A code normally has exactly one entry, so that a code seen in a report names one place and one
// text. A few codes are raised with several texts on purpose (the same failure reported by
// related operations); each such code is listed once with VEV_SHARED_CODE(code, "why") and may
// then appear in several entries. The base tests check both rules.
#pragma once

#include <span>
#include <string_view>

namespace vev {

struct TVEVErrorDef {
  int Code;
  std::string_view Name;
  std::string_view Text;
};

namespace err {
#define VEV_ERROR(name, code, text) inline constexpr TVEVErrorDef name{code, #name, text};
#define VEV_SHARED_CODE(code, why)
#include "engine/base/error_codes.def"
#undef VEV_SHARED_CODE
#undef VEV_ERROR
}  // namespace err

// Every entry of the table, in table order.
std::span<const TVEVErrorDef> AllErrorDefs();

struct TVEVSharedCode {
  int Code;
  std::string_view Why;
};
// The codes listed as raised with several texts on purpose.
std::span<const TVEVSharedCode> SharedErrorCodes();

}  // namespace vev
