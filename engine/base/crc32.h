// The engine's CRC-32: the bit-reflected table-driven CRC of polynomial 0xEDB88320, with the
// register starting at 0 and no final inversion. It is not the usual CRC-32 (which starts at and
// ends with 0xFFFFFFFF): the checksum of "abc" is 0xCA6598D0. Stored in BLOB block headers, the
// crypto header and the name checksums of every catalogue, so it must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vev {

// Continues a checksum over `data`; every caller starts from 0.
uint32_t VEVCrc32(uint32_t crc, const void* data, size_t size);

inline uint32_t VEVCrc32(std::span<const uint8_t> data) {
  return VEVCrc32(0, data.data(), data.size());
}

// CRC-32C (Castagnoli, polynomial 0x82F63B78 reflected), register starting at 0xFFFFFFFF and
// inverted at the end, as iSCSI and ext4 use it: "123456789" gives 0xE3069283. Computed with
// the processor's CRC32 instruction where there is one. For checksums of the engine's own files
// that are not part of the stored format (the journal); `crc` continues an earlier result.
uint32_t Crc32C(uint32_t crc, const void* data, size_t size);
// The same by table only, without the instruction (the tests hold the two against each other).
uint32_t Crc32CByTable(uint32_t crc, const void* data, size_t size);

// Checksum of a name for case-insensitive look-up: the CRC of the UTF-16LE bytes of the name
// upper-cased unit by unit.
uint32_t NameChecksum(std::u16string_view name);
// The same for a UTF-8 name.
uint32_t NameChecksumUtf8(std::string_view name);

// True when two names are equal apart from case, by the same folding as NameChecksum.
bool SameName(std::u16string_view a, std::u16string_view b);

}  // namespace vev
