#include "engine/base/crc32.h"

#include <array>

#include "platform/text.h"

namespace vev {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[i] = r;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t VEVCrc32(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF];
  return crc;
}

uint32_t NameChecksum(std::u16string_view name) {
  uint32_t crc = 0;
  for (char16_t unit : UpperCaseName(name)) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
    crc = VEVCrc32(crc, bytes, 2);
  }
  return crc;
}

uint32_t NameChecksumUtf8(std::string_view name) { return NameChecksum(Utf8ToUtf16(name)); }

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && UpperCaseName(a) == UpperCaseName(b);
}

}  // namespace vev
