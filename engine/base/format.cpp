#include "engine/base/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vev {
namespace {

void Pad(std::string& out, std::string_view body, int width, bool leftAlign) {
  const int fill = width - static_cast<int>(body.size());
  if (fill > 0 && !leftAlign) out.append(static_cast<size_t>(fill), ' ');
  out.append(body);
  if (fill > 0 && leftAlign) out.append(static_cast<size_t>(fill), ' ');
}

std::string ZeroExtend(std::string digits, int precision) {
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  if (precision > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  }
  return negative ? "-" + digits : digits;
}

// Width and precision stop growing here: a format can never ask for more padding than this.
constexpr int kMaxDirectiveNumber = 10000;

// One directive after its '%': [-][width][.precision]type.
struct TDirective {
  bool LeftAlign = false;
  int Width = 0;
  int Precision = -1;  // -1: none given
  char Type = 0;
};

int ParseNumber(std::string_view format, size_t& i) {
  int n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < kMaxDirectiveNumber) {
    n = n * 10 + (format[i++] - '0');
  }
  return n;
}

// Reads the directive starting at `i` (just past the '%'); false when the format ends inside it.
bool ParseDirective(std::string_view format, size_t& i, TDirective& directive) {
  if (i < format.size() && format[i] == '-') {
    directive.LeftAlign = true;
    ++i;
  }
  directive.Width = ParseNumber(format, i);
  if (i < format.size() && format[i] == '.') {
    ++i;
    directive.Precision = ParseNumber(format, i);
  }
  if (i >= format.size()) return false;
  directive.Type = format[i++];
  return true;
}

// %d %u %x: signed, unsigned (a negative value shown as its 32-bit pattern) and upper-case
// hexadecimal; the precision is a minimum digit count.
bool FormatInteger(const TDirective& directive, const TVEVFormatArg::Value& v, std::string& body) {
  char buf[32];
  const char type = static_cast<char>(directive.Type | 0x20);
  const bool hex = type == 'x';
  const bool unsig = type == 'u';
  if (const auto* s = std::get_if<int64_t>(&v)) {
    if (hex) {
      std::snprintf(buf, sizeof buf, "%" PRIX64, static_cast<uint64_t>(*s));
    } else if (unsig && *s < 0) {
      std::snprintf(buf, sizeof buf, "%" PRIu32, static_cast<uint32_t>(*s));
    } else {
      std::snprintf(buf, sizeof buf, "%" PRId64, *s);
    }
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    std::snprintf(buf, sizeof buf, hex ? "%" PRIX64 : "%" PRIu64, *u);
  } else {
    return false;
  }
  body = ZeroExtend(buf, directive.Precision);
  return true;
}

// %s: the precision is a maximum length.
bool FormatText(const TDirective& directive, const TVEVFormatArg::Value& v, std::string& body) {
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return false;
  body = *s;
  if (directive.Precision >= 0 && body.size() > static_cast<size_t>(directive.Precision)) {
    body.resize(static_cast<size_t>(directive.Precision));
  }
  return true;
}

// %f %g %e of a number of any kind; without a precision, 15 significant digits for %g and two
// decimals otherwise.
bool FormatFloat(const TDirective& directive, const TVEVFormatArg::Value& v, std::string& body) {
  double d;
  if (const auto* f = std::get_if<double>(&v)) {
    d = *f;
  } else if (const auto* s = std::get_if<int64_t>(&v)) {
    d = static_cast<double>(*s);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    d = static_cast<double>(*u);
  } else {
    return false;
  }
  const char type = static_cast<char>(directive.Type | 0x20);
  char cFormat[8] = {'%', '.', '*', type, 0};
  char buf[512];
  const int precision =
      directive.Precision < 0 ? (type == 'g' ? 15 : 2) : std::min(directive.Precision, 300);
  std::snprintf(buf, sizeof buf, cFormat, precision, d);
  body = buf;
  return true;
}

// The text of one argument under `directive`, before padding; false when the argument's kind does
// not fit the directive or the directive is unknown.
bool FormatArgument(const TDirective& directive, const TVEVFormatArg::Value& v, std::string& body) {
  switch (directive.Type) {
    case 'd':
    case 'D':
    case 'u':
    case 'U':
    case 'x':
    case 'X':
      return FormatInteger(directive, v, body);
    case 's':
    case 'S':
      return FormatText(directive, v, body);
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
      return FormatFloat(directive, v, body);
    default:
      return false;
  }
}

}  // namespace

bool FormatMessage(std::string_view format, TVEVFormatArgs args, std::string& result) {
  auto nextArg = args.begin();
  result.clear();
  result.reserve(format.size() + 16);

  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      result.push_back(c);
      continue;
    }
    if (i < format.size() && format[i] == '%') {
      result.push_back('%');
      ++i;
      continue;
    }
    TDirective directive;
    if (!ParseDirective(format, i, directive) || nextArg == args.end()) return false;
    std::string body;
    if (!FormatArgument(directive, (nextArg++)->Get(), body)) return false;
    Pad(result, body, directive.Width, directive.LeftAlign);
  }
  return true;
}

std::string Format(std::string_view format, TVEVFormatArgs args) {
  std::string result;
  if (FormatMessage(format, args, result)) return result;
  return std::string(format) + " Arguments are invalid!";
}

}  // namespace vev
