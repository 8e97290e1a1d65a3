// Carry-less range coder of the PPM codec (D. Subbotin's scheme as used by PPMd variant G).
//
// State: `low` and `range`, both unsigned 32-bit, start at 0 and 2^32 - 1. A symbol with the
// cumulative counts [lo, hi) out of `scale` narrows the range to range / scale * (hi - lo) at
// low + range / scale * lo (binary contexts divide by 2^14 with a shift instead). After each
// step the coder renormalises: while the top bytes of low and low + range differ by less than
// kTop, or the range fell below kBot (then the range is cut to the next multiple of kBot above
// low, which is what makes the coder carry-less), the top byte of low goes out and both shift
// left by 8. The encoder ends with 4 flush bytes: the top byte of low, four times.
//
// The decoder mirrors the encoder exactly: its low and range take the same values as the
// encoder's, so it reads exactly the bytes the encoder wrote. Reading past the end of the input
// yields 0xFF bytes and is counted; a sound stream never needs that, so the caller treats any
// overrun as truncation. Every division is guarded: a range that reaches 0 or a scale
// larger than the range marks the coder failed instead of dividing by zero or looping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vev {

inline constexpr uint32_t kPpmdRangeTop = 1u << 24;
inline constexpr uint32_t kPpmdRangeBot = 1u << 15;

class TVEVPpmdRangeEncoder {
 public:
  // Appends to `out` up to `capacity` bytes in all; bytes beyond are dropped and mark an
  // overflow. Appending (the caller reserves the capacity) touches only the pages the output
  // fills, where sizing the vector first would zero the whole capacity.
  TVEVPpmdRangeEncoder(std::vector<uint8_t>& out, size_t capacity)
      : FOut(out), FCapacity(capacity) {}

  void Encode(uint32_t lo, uint32_t hi, uint32_t scale) {
    if (scale == 0 || FRange < scale || hi <= lo) {
      FFailed = true;
      return;
    }
    FRange /= scale;
    FLow += lo * FRange;
    FRange *= hi - lo;
  }

  void EncodeShift(uint32_t lo, uint32_t hi, unsigned shift) {
    FRange >>= shift;
    FLow += lo * FRange;
    FRange *= hi - lo;
    if (FRange == 0) FFailed = true;
  }

  void Normalize() {
    while ((FLow ^ (FLow + FRange)) < kPpmdRangeTop ||
           (FRange < kPpmdRangeBot && ((FRange = (0u - FLow) & (kPpmdRangeBot - 1)), true))) {
      if (FRange == 0) {  // cannot happen in a consistent coder; never spin on it
        FFailed = true;
        return;
      }
      Put(static_cast<uint8_t>(FLow >> 24));
      FRange <<= 8;
      FLow <<= 8;
    }
  }

  void Flush() {
    for (int i = 0; i < 4; i++) {
      Put(static_cast<uint8_t>(FLow >> 24));
      FLow <<= 8;
    }
  }

  size_t Size() const { return FOut.size(); }
  bool Overflow() const { return FOverflow; }
  bool Failed() const { return FFailed; }

 private:
  void Put(uint8_t b) {
    if (FOut.size() < FCapacity) {
      FOut.push_back(b);
    } else {
      FOverflow = true;
    }
  }

  std::vector<uint8_t>& FOut;
  size_t FCapacity;
  uint32_t FLow = 0;
  uint32_t FRange = 0xFFFFFFFFu;
  bool FOverflow = false;
  bool FFailed = false;
};

class TVEVPpmdRangeDecoder {
 public:
  TVEVPpmdRangeDecoder(const uint8_t* in, size_t size) : FIn(in), FSize(size) {
    for (int i = 0; i < 4; i++) FCode = (FCode << 8) | Next();
  }

  // The count of the current symbol within [0, scale); divides the range by scale.
  uint32_t GetCount(uint32_t scale) {
    if (scale == 0 || FRange < scale) {
      FFailed = true;
      return 0;
    }
    FRange /= scale;
    return (FCode - FLow) / FRange;
  }

  uint32_t GetShiftCount(unsigned shift) {
    FRange >>= shift;
    if (FRange == 0) {
      FFailed = true;
      return 0;
    }
    return (FCode - FLow) / FRange;
  }

  // Removes the decoded symbol's sub-range [lo, hi) (in units of the divided range).
  void Decode(uint32_t lo, uint32_t hi) {
    if (hi <= lo) {
      FFailed = true;
      FRange = 0;
      return;
    }
    FLow += FRange * lo;
    FRange *= hi - lo;
  }

  void Normalize() {
    if (FFailed) return;
    while ((FLow ^ (FLow + FRange)) < kPpmdRangeTop ||
           (FRange < kPpmdRangeBot && ((FRange = (0u - FLow) & (kPpmdRangeBot - 1)), true))) {
      if (FRange == 0) {
        FFailed = true;
        return;
      }
      FCode = (FCode << 8) | Next();
      FRange <<= 8;
      FLow <<= 8;
    }
  }

  bool Failed() const { return FFailed; }
  // Bytes read past the end of the input (each read as 0xFF).
  size_t Overrun() const { return FOverrun; }

 private:
  uint32_t Next() {
    if (FPos < FSize) return FIn[FPos++];
    ++FOverrun;
    return 0xFF;
  }

  const uint8_t* FIn;
  size_t FSize;
  size_t FPos = 0;
  size_t FOverrun = 0;
  uint32_t FLow = 0;
  uint32_t FCode = 0;
  uint32_t FRange = 0xFFFFFFFFu;
  bool FFailed = false;
};

}  // namespace vev
