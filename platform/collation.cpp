#include "platform/collation.h"

#include <unicode/ucol.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vev {

namespace {

struct TCollatorCloser {
  void operator()(UCollator* c) const noexcept { ucol_close(c); }
};
using TCollatorPtr = std::unique_ptr<UCollator, TCollatorCloser>;

// The locale is fixed: index key order is stored on disk.
constexpr const char* kCollationLocale = "en_US";

TCollatorPtr OpenCollator(UColAttributeValue strength) {
  UErrorCode status = U_ZERO_ERROR;
  TCollatorPtr c(ucol_open(kCollationLocale, &status));
  if (U_FAILURE(status) || !c) throw std::runtime_error("cannot open the text collation");
  ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  ucol_setAttribute(c.get(), UCOL_STRENGTH, strength, &status);
  // Canonical equivalents compare equal (precomposed and decomposed accents).
  ucol_setAttribute(c.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  if (U_FAILURE(status)) throw std::runtime_error("cannot set up the text collation");
  return c;
}

// One pair of collators per thread: a collator is not safe for concurrent use.
struct TThreadCollators {
  TCollatorPtr CaseSensitive = OpenCollator(UCOL_TERTIARY);
  TCollatorPtr CaseInsensitive = OpenCollator(UCOL_SECONDARY);
  std::u16string LeftBuffer, RightBuffer;  // widened ANSI text, reused
};

TThreadCollators& Collators() {
  thread_local TThreadCollators collators;
  return collators;
}

// Windows-1252 bytes 0x80-0x9F; the five unassigned ones map to the C1 control of the same
// number, as the system converter does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void Widen(std::string_view ansi, std::u16string& out) {
  out.resize(ansi.size());
  for (size_t i = 0; i < ansi.size(); ++i) {
    const auto b = static_cast<unsigned char>(ansi[i]);
    out[i] = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
  }
}

int Collate(UCollator* c, std::u16string_view left, std::u16string_view right) {
  const UCollationResult r = ucol_strcoll(c, left.data(), static_cast<int32_t>(left.size()),
                                          right.data(), static_cast<int32_t>(right.size()));
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace

int CollateCompare(std::u16string_view left, std::u16string_view right, bool caseInsensitive) {
  auto& t = Collators();
  return Collate(caseInsensitive ? t.CaseInsensitive.get() : t.CaseSensitive.get(), left, right);
}

int CollateCompareAnsi(std::string_view left, std::string_view right, bool caseInsensitive) {
  auto& t = Collators();
  Widen(left, t.LeftBuffer);
  Widen(right, t.RightBuffer);
  return Collate(caseInsensitive ? t.CaseInsensitive.get() : t.CaseSensitive.get(), t.LeftBuffer,
                 t.RightBuffer);
}

}  // namespace vev
