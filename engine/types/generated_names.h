// Names the engine makes up for objects the user left unnamed: sequences of auto-increment
// fields and constraints. Random parts come from a per-thread generator seeded from the
// system; only their ranges matter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vev {

// Decimal of a random number below 65535.
std::u16string RandomNameTail();
// Decimal of (r1 xor t1 xor r2 xor t2) + "_" + decimal of the thread identifier, where r1, r2
// are random numbers below 2147483647 and t1, t2 two readings of the millisecond tick count.
std::u16string ForeignKeyNameTail();
// `base` while it is free, else `base` + RandomNameTail() until free.
std::u16string UniqueName(const std::u16string& base,
                          const std::function<bool(std::u16string_view)>& taken);
// "$S_Autoinc$" + table + "$" + column (or "$S_Linked$..." for other sequences), made unique.
std::u16string SequenceName(bool autoInc, std::u16string_view tableName,
                            std::u16string_view columnName,
                            const std::function<bool(std::u16string_view)>& taken);

}  // namespace vev
