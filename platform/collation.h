// Locale-aware text ordering for index keys and value comparison.
//
// Every comparison goes through one collation with a fixed locale ("en_US"), never the user's
// environment: index key order is stored on disk and must not change when the locale does.
// Punctuation and spaces count as ordinary characters (no "ignore punctuation" sorting).
// Case-sensitive comparison distinguishes case (and accents); case-insensitive comparison
// ignores case but still distinguishes accents.
//
// Each thread has its own collators, created on first use; the functions are thread-safe.
// Results are -1, 0 or 1.
#pragma once

#include <string_view>

namespace vev {

int CollateCompare(std::u16string_view left, std::u16string_view right, bool caseInsensitive);
// ANSI (Windows-1252) text, widened before comparison.
int CollateCompareAnsi(std::string_view left, std::string_view right, bool caseInsensitive);

}  // namespace vev
