// Text conversions between the three encodings the system meets.
//
// * UTF-8 (std::string): file names, messages, the console, ini files.
// * UTF-16 (std::u16string): the engine's wide strings; stored wide text is UTF-16LE.
// * "ANSI" (std::string holding Windows-1252 bytes): the engine's narrow strings, stored text
//   of the narrow field types, and the ANSI form of names shown in messages.
//
// Conversions never fail: malformed UTF-8 or unpaired surrogates become U+FFFD, and characters
// without a Windows-1252 code become '?', as the Windows converters do without best-fit.
#pragma once

#include <string>
#include <string_view>

namespace vev {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view text);

std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view text);

// Simple 1:1 upper-casing of each UTF-16 unit, independent of any locale; the length never
// changes. This is the case folding of every name look-up.
std::u16string UpperCaseName(std::u16string_view name);

}  // namespace vev
