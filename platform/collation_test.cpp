#include "platform/collation.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace vev {
namespace {

struct Case {
  std::u16string_view left, right;
  int caseSensitive, caseInsensitive;
};

// Expected results in the fixed collation, whatever the environment says.
const Case kCases[] = {
    {u"a", u"B", -1, -1},                                    // alphabetic, not code-point order
    {u"abc", u"ABC", -1, 0},                                 // lower case first; equal without case
    {u"ABC", u"abd", -1, -1},      {u"\u00e9", u"e", 1, 1},  // accents count even without case
    {u"\u00e9", u"f", -1, -1},     {u"a-b", u"ab", -1, -1},  // punctuation is an ordinary character
    {u"a b", u"ab", -1, -1},       {u"", u"a", -1, -1},
    {u"i", u"I", -1, 0},            // not the Turkish dotless i
    {u"\u00f6", u"z", -1, -1},      // not the Swedish order
    {u"e\u0301", u"\u00e9", 0, 0},  // canonically equivalent
};

void CheckAll() {
  for (const auto& c : kCases) {
    EXPECT_EQ(CollateCompare(c.left, c.right, false), c.caseSensitive);
    EXPECT_EQ(CollateCompare(c.right, c.left, false), -c.caseSensitive);
    EXPECT_EQ(CollateCompare(c.left, c.right, true), c.caseInsensitive);
  }
}

TEST(Collation, FixedOrder) { CheckAll(); }

TEST(Collation, AnsiIsWindows1252) {
  EXPECT_EQ(CollateCompareAnsi("\xe9", "f", false), -1);             // é before f
  EXPECT_EQ(CollateCompareAnsi("\x80", "\xe2\x82\xac", false), -1);  // € is one character
  EXPECT_EQ(CollateCompareAnsi("\x8a", "S", true), 1);               // Š after S
  EXPECT_EQ(CollateCompareAnsi("ABC", "abc", true), 0);
  EXPECT_EQ(CollateCompareAnsi("ABC", "abc", false), 1);
}

TEST(Collation, IgnoresTheEnvironmentsLocale) {
  // A Turkish or Swedish user must see the same key order: set both the environment and the
  // library default, then compare on fresh threads (whose collators are created now).
  for (const char* locale : {"tr_TR", "sv_SE"}) {
    SCOPED_TRACE(locale);
    const std::string posix = std::string(locale) + ".UTF-8";
    setenv("LANG", posix.c_str(), 1);
    setenv("LC_ALL", posix.c_str(), 1);
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(locale, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::thread t(CheckAll);
    t.join();
  }
  unsetenv("LC_ALL");
  unsetenv("LANG");
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("en_US", &status);
}

TEST(Collation, ThreadsCompareConcurrently) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int round = 0; round < 200; ++round) CheckAll();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vev
