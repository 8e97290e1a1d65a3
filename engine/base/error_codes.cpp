/*
 * Builds the two tables behind AllErrorDefs and SharedErrorCodes by expanding error_codes.def
 * twice, each pass keeping one macro and making the other expand to nothing.
 */
#include "engine/base/error_codes.h"

namespace vev {

namespace {

constexpr TVEVErrorDef kAllErrors[] = {
#define VEV_ERROR(name, code, text) err::name,
#define VEV_SHARED_CODE(code, why)
#include "engine/base/error_codes.def"
#undef VEV_SHARED_CODE
#undef VEV_ERROR
};

constexpr TVEVSharedCode kSharedCodes[] = {
#define VEV_ERROR(name, code, text)
#define VEV_SHARED_CODE(code, why) {code, why},
#include "engine/base/error_codes.def"
#undef VEV_SHARED_CODE
#undef VEV_ERROR
    {0, ""}};

}  // namespace

std::span<const TVEVErrorDef> AllErrorDefs() { return kAllErrors; }

std::span<const TVEVSharedCode> SharedErrorCodes() {
  // The trailing {0, ""} entry keeps the array non-empty when no shared code is listed; the span
  // leaves it out.
  return std::span(kSharedCodes, std::size(kSharedCodes) - 1);
}

}  // namespace vev
