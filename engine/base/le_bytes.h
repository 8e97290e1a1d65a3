// Little-endian reads and writes at exact offsets of stored records. Every stored integer and
// double goes through these; raw file bytes are never cast onto a struct.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace vev {

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t GetLE64(const uint8_t* p) {
  return uint64_t{GetLE32(p)} | uint64_t{GetLE32(p + 4)} << 32;
}
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  PutLE32(p, static_cast<uint32_t>(v));
  PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Any integer or floating-point type, by its size.
template <typename T>
T GetLE(const uint8_t* p) {
  static_assert(std::is_arithmetic_v<T> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1) {
    return std::bit_cast<T>(p[0]);
  } else if constexpr (sizeof(T) == 2) {
    return std::bit_cast<T>(GetLE16(p));
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(GetLE32(p));
  } else {
    return std::bit_cast<T>(GetLE64(p));
  }
}

template <typename T>
void PutLE(uint8_t* p, T value) {
  static_assert(std::is_arithmetic_v<T> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) == 1) {
    p[0] = std::bit_cast<uint8_t>(value);
  } else if constexpr (sizeof(T) == 2) {
    PutLE16(p, std::bit_cast<uint16_t>(value));
  } else if constexpr (sizeof(T) == 4) {
    PutLE32(p, std::bit_cast<uint32_t>(value));
  } else {
    PutLE64(p, std::bit_cast<uint64_t>(value));
  }
}

}  // namespace vev
