// Message formatting with the engine's format strings.
//
// Supported directives: "%%", and "%[-][width][.precision]type" with type
//   d  signed or unsigned integer; the precision is the minimum number of digits (zero-padded)
//   u  unsigned integer (a negative argument is shown as its 32-bit two's complement)
//   x  integer in upper-case hexadecimal; the precision is the minimum number of digits
//   s  text (UTF-8); the precision is the maximum number of characters
//   f, g, e  floating point (an integer argument is accepted)
// Width pads with blanks, on the left unless "-" is given.
//
// A directive whose argument is missing or of the wrong kind makes the whole format fail:
// FormatMessage returns false and leaves the result unspecified. Extra arguments are ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vev {

class TVEVFormatArg {
 public:
  using Value = std::variant<int64_t, uint64_t, double, std::string>;

  template <typename T>
  requires std::is_integral_v<T> && std::is_signed_v<T> TVEVFormatArg(T v)
      : FValue(static_cast<int64_t>(v)) {}
  template <typename T>
  requires std::is_integral_v<T> && std::is_unsigned_v<T> &&
      (!std::is_same_v<T, bool>)TVEVFormatArg(T v)
      : FValue(static_cast<uint64_t>(v)) {}
  TVEVFormatArg(bool v) : FValue(static_cast<int64_t>(v ? 1 : 0)) {}
  TVEVFormatArg(double v) : FValue(v) {}
  TVEVFormatArg(std::string v) : FValue(std::move(v)) {}
  TVEVFormatArg(std::string_view v) : FValue(std::string(v)) {}
  TVEVFormatArg(const char* v) : FValue(std::string(v ? v : "")) {}

  const Value& Get() const { return FValue; }

 private:
  Value FValue;
};

using TVEVFormatArgs = std::initializer_list<TVEVFormatArg>;

// Formats `format` with `args` into `result`. Returns false when the arguments do not fit.
bool FormatMessage(std::string_view format, TVEVFormatArgs args, std::string& result);

// Formats, or returns the format followed by " Arguments are invalid!" when it cannot.
std::string Format(std::string_view format, TVEVFormatArgs args);

}  // namespace vev
