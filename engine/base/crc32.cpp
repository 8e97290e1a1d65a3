#include "engine/base/crc32.h"

#include <array>
#include <cstring>

#include "platform/text.h"

namespace vev {
namespace {

// Slicing by eight for a reflected polynomial: kSlices[k][b] is the register after byte b
// followed by k zero bytes, so eight bytes are folded in with eight look-ups instead of eight
// dependent steps.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeSlices(uint32_t polynomial) {
  std::array<std::array<uint32_t, 256>, 8> slices{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ polynomial : r >> 1;
    slices[0][i] = r;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      slices[k][i] = (slices[k - 1][i] >> 8) ^ slices[0][slices[k - 1][i] & 0xFF];
  return slices;
}

constexpr auto kSlices = MakeSlices(0xEDB88320u);

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr auto kCastagnoliSlices = MakeSlices(0x82F63B78u);

// The register after `data`, by a table of MakeSlices.
uint32_t SliceBy8(const std::array<std::array<uint32_t, 256>, 8>& t, uint32_t reg, const uint8_t* p,
                  size_t size) {
  for (; size >= 8; size -= 8, p += 8) {
    const uint32_t low = reg ^ Load32(p);
    const uint32_t high = Load32(p + 4);
    reg = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
          t[0][high >> 24];
  }
  for (; size > 0; --size, ++p) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
  return reg;
}

#if defined(__x86_64__)
// The same with the SSE 4.2 instruction, eight bytes a step.
__attribute__((target("sse4.2"))) uint64_t Crc32CWord(uint64_t reg, const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return __builtin_ia32_crc32di(reg, word);
}

// The register moved past `Bytes` zero bytes, by four look-ups: the step is linear, so a
// register's move is the sum of its bytes' moves (Table[k][b]: byte b at position k).
template <size_t Bytes>
struct TZeroShift {
  std::array<std::array<uint32_t, 256>, 4> Table;
  __attribute__((target("sse4.2"))) TZeroShift() {
    for (size_t k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint64_t reg = uint64_t{b} << (8 * k);
        for (size_t i = 0; i < Bytes; i += 8) reg = __builtin_ia32_crc32di(reg, 0);
        Table[k][b] = static_cast<uint32_t>(reg);
      }
    }
  }
  uint32_t operator()(uint32_t reg) const {
    return Table[0][reg & 0xFF] ^ Table[1][(reg >> 8) & 0xFF] ^ Table[2][(reg >> 16) & 0xFF] ^
           Table[3][reg >> 24];
  }
};

// Three streams of `Bytes` each at once (the instruction's latency is three steps, its
// throughput one), joined by moving the earlier registers past the later streams.
template <size_t Bytes>
__attribute__((target("sse4.2"))) uint32_t Crc32CThreeWay(uint32_t reg, const uint8_t*& p,
                                                          size_t& size) {
  static_assert(Bytes % 8 == 0);
  static const TZeroShift<Bytes> shift;
  for (; size >= 3 * Bytes; size -= 3 * Bytes, p += 3 * Bytes) {
    uint64_t a = reg, b = 0, c = 0;
    for (size_t i = 0; i < Bytes; i += 8) {
      a = Crc32CWord(a, p + i);
      b = Crc32CWord(b, p + Bytes + i);
      c = Crc32CWord(c, p + 2 * Bytes + i);
    }
    reg = shift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
    reg = shift(reg) ^ static_cast<uint32_t>(c);
  }
  return reg;
}

__attribute__((target("sse4.2"))) uint32_t Crc32CHardware(uint32_t reg, const uint8_t* p,
                                                          size_t size) {
  reg = Crc32CThreeWay<1024>(reg, p, size);
  reg = Crc32CThreeWay<128>(reg, p, size);
  uint64_t wide = reg;
  for (; size >= 8; size -= 8, p += 8) wide = Crc32CWord(wide, p);
  reg = static_cast<uint32_t>(wide);
  for (; size > 0; --size, ++p) reg = __builtin_ia32_crc32qi(reg, *p);
  return reg;
}

const bool kHardwareCrc32C = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32CByTable(uint32_t crc, const void* data, size_t size) {
  return ~SliceBy8(kCastagnoliSlices, ~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t Crc32C(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t reg = ~crc;
#if defined(__x86_64__)
  if (kHardwareCrc32C) return ~Crc32CHardware(reg, p, size);
#endif
  return ~SliceBy8(kCastagnoliSlices, reg, p, size);
}

uint32_t VEVCrc32(uint32_t crc, const void* data, size_t size) {
  return SliceBy8(kSlices, crc, static_cast<const uint8_t*>(data), size);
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
