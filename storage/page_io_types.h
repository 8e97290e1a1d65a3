// Words for the page-level operations that go past the cache: how a byte lock is taken and
// whether the bytes of part of a page travel through the database cipher.
#pragma once

#include <cstdint>

namespace vev {

// A shared lock coexists with other shared locks of the same byte; an exclusive one with none.
enum class TVEVLockMode : uint8_t { Shared, Exclusive };

// Enciphered: the bytes are enciphered on the way to the file and deciphered on the way back
// (when the database is encrypted at all). Plain: they are stored as they are; the exempt pages
// (allocation maps, lock files, active sessions) and internal files that cipher whole blocks
// themselves use it.
enum class TVEVPageCipher : uint8_t { Enciphered, Plain };

}  // namespace vev
