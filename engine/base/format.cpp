#include "engine/base/format.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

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

}  // namespace

bool FormatMessage(std::string_view format, TVEVFormatArgs args, std::string& result) {
  std::vector<const TVEVFormatArg*> argv;
  argv.reserve(args.size());
  for (const TVEVFormatArg& a : args) argv.push_back(&a);
  size_t next = 0;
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
    bool leftAlign = false;
    if (i < format.size() && format[i] == '-') {
      leftAlign = true;
      ++i;
    }
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && width < 10000) {
      width = width * 10 + (format[i++] - '0');
    }
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && precision < 10000) {
        precision = precision * 10 + (format[i++] - '0');
      }
    }
    if (i >= format.size()) return false;
    const char type = format[i++];
    if (next >= argv.size()) return false;
    const TVEVFormatArg::Value& v = argv[next++]->Get();

    std::string body;
    switch (type) {
      case 'd':
      case 'D':
      case 'u':
      case 'U':
      case 'x':
      case 'X': {
        char buf[32];
        const bool hex = type == 'x' || type == 'X';
        const bool unsig = type == 'u' || type == 'U';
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
        body = ZeroExtend(buf, precision);
        break;
      }
      case 's':
      case 'S': {
        const auto* s = std::get_if<std::string>(&v);
        if (!s) return false;
        body = *s;
        if (precision >= 0 && body.size() > static_cast<size_t>(precision)) {
          body.resize(static_cast<size_t>(precision));
        }
        break;
      }
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'e':
      case 'E': {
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
        char directive[8] = {'%', '.', '*', static_cast<char>(type | 0x20), 0};
        char buf[512];
        std::snprintf(buf, sizeof buf, directive,
                      precision < 0 ? ((type | 0x20) == 'g' ? 15 : 2) : std::min(precision, 300),
                      d);
        body = buf;
        break;
      }
      default:
        return false;
    }
    Pad(result, body, width, leftAlign);
  }
  return true;
}

std::string Format(std::string_view format, TVEVFormatArgs args) {
  std::string result;
  if (FormatMessage(format, args, result)) return result;
  return std::string(format) + " Arguments are invalid!";
}

}  // namespace vev
