/*
 * Checks the conversions of platform/text.h: UTF-8 and UTF-16 round trips, U+FFFD for malformed
 * input, the Windows-1252 mapping with '?' for unmapped characters, and upper-casing that keeps
 * the length.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace vev {
namespace {

TEST(Text, RoundTripsAndReplacements) {
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Grüße € 𝄞")), "Grüße € 𝄞");
  // A character outside the BMP takes a surrogate pair, two units.
  EXPECT_EQ(Utf8ToUtf16("𝄞").size(), 2u);
  EXPECT_EQ(Utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  // A lone lead surrogate becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // Windows-1252: the euro sign and the 0x80..0x9F block, every byte round-trips.
  EXPECT_EQ(Utf8ToAnsi("€ é"), "\x80 \xE9");
  EXPECT_EQ(AnsiToUtf8("\x80\x9F"), "€Ÿ");
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Utf16ToAnsi(AnsiToUtf16(one)), one) << b;
  }
  EXPECT_EQ(Utf8ToAnsi("Ωx𝄞"), "?x?");
}

TEST(Text, UpperCaseNameIsSimpleAndKeepsLength) {
  EXPECT_EQ(UpperCaseName(u"col00012"), u"COL00012");
  EXPECT_EQ(UpperCaseName(u"ß"), u"ß");  // no expansion to "SS"
  EXPECT_EQ(UpperCaseName(u"ıé"), u"IÉ");
  const std::u16string clef = Utf8ToUtf16("𝄞");
  EXPECT_EQ(UpperCaseName(clef), clef);
}

}  // namespace
}  // namespace vev
