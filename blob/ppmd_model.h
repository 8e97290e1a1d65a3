// Context model of the PPM codec: PPMd variant G with its sub-allocator.
//
// Bit-exactness. Output must equal the published variant G coder's for the same order and
// memory, so every constant, table and update rule below follows that coder, including its
// integer widths (frequencies are bytes, context sums and SEE sums are 16-bit and wrap), the
// order in which the model is updated and the moment the model restarts when memory runs out.
//
// Memory. The model lives in one area of `memory` bytes (plus one reserved unit at its start),
// handed out in 12-byte units. Every link inside the model is a 32-bit offset into that area, 0
// meaning none, so the layout is the 32-bit layout of the published coder whatever the pointer
// size of this build, and memory runs out at exactly the same symbol:
//
//   context, 12 bytes:  OFFSET | SIZE | MEANING
//                       0      | 2    | NumStats (0 = a context not yet filled)
//                       2      | 2    | SummFreq; with NumStats 1 bytes 2..7 hold the one state
//                       4      | 4    | Stats: offset of the state array (2 states per unit)
//                       8      | 4    | Suffix: offset of the context one symbol shorter
//   state, 6 bytes:     0 Symbol (1) | 1 Freq (1) | 2 Successor (4)
//
// The sub-allocator: the first 128 * 128 units are a reserve ("last breath") released into the
// free lists only when the area is otherwise exhausted; free blocks sit in 38 lists by size
// class (1, 2, 3, 4, 6 .. 12 step 2, 15 .. 24 step 3, 28 .. 128 step 4 units), linked through
// their first 4 bytes; contexts are cut from the top of the area, state arrays from the bottom.
// When an allocation fails the model restarts from scratch (RestartModel).
//
// Invariants the coder relies on (and the encoder and decoder keep identically):
// * Every context but the order-0 one has a suffix that holds all of its symbols; the order-0
//   context holds all 256 symbols at all times, so its escape (scale 1) is only the end mark.
// * Frequencies are at least 1 and a context's SummFreq exceeds the sum of its frequencies (the
//   escape count), so no coded interval is empty.
// * A restart resets the tables, the masks and every context, but not InitEsc, which carries
//   over as in the published coder. The symbol mask is valid for the current FEscCount only; the
//   8-bit count wraps to 0 every 255 escapes or at a restart, and then the masks are cleared.
// * Order 2 or more: the start-up chain of one-state contexts for symbol 0 needs it.
//
// Safety. The model changes only through the symbols coded. The decoder turns any input into
// some symbol sequence (a count outside the coded interval selects the escape), and the encoder
// accepts every byte sequence, so decoding hostile input can only reach model states that
// encoding some input reaches. The remaining hazards are arithmetic ones, and the range coder
// guards them (a zero range or an oversized scale fails the call); table indexes computed from
// model values are clamped and symbol searches stop at NumStats. Work per symbol is bounded by the
// order, so decoding n bytes is O(n) whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "blob/ppmd_range_coder.h"

namespace vev {

// Hidden visibility: the library is built position-independent, and a member function that
// another module could interpose is never inlined. Without it every field access of the hot
// paths below would be a call.
class [[gnu::visibility("hidden")]] TVEVPpmdModel {
 public:
  // order 2..16 (shorter orders break the start-up context chain); memory in bytes. Check Valid():
  // the area may not be available. `hugePages` asks the system to back the area with large pages,
  // which saves page faults and TLB misses on long inputs but costs a few MiB of zeroing on short
  // ones.
  TVEVPpmdModel(int order, uint32_t memory, bool hugePages);
  ~TVEVPpmdModel();
  TVEVPpmdModel(const TVEVPpmdModel&) = delete;
  TVEVPpmdModel& operator=(const TVEVPpmdModel&) = delete;

  bool Valid() const { return FArea != nullptr; }

  // Codes all of `in`, then the end mark, then flushes the coder. False when the coder failed
  // or its output overflowed (the caller checks Overflow()).
  bool Encode(std::span<const uint8_t> in, TVEVPpmdRangeEncoder & coder);

  // Decodes up to the end mark into `out`. False on a decoding failure, on more symbols than
  // out.size() or on a large read past the input; `produced` is the count written.
  bool Decode(TVEVPpmdRangeDecoder & coder, std::span<uint8_t> out, size_t & produced);

 private:
  struct TSee2Context {
    uint16_t Summ;
    uint8_t Shift;
    uint8_t Count;
  };
  struct TStateImage {  // a state copied out of the area
    uint8_t Bytes[6];
  };

  // Field access inside the area (offsets as laid out above).
  uint16_t NumStats(uint32_t ctx) const { return Load16(ctx); }
  void SetNumStats(uint32_t ctx, unsigned v) { Store16(ctx, static_cast<uint16_t>(v)); }
  uint16_t SummFreq(uint32_t ctx) const { return Load16(ctx + 2); }
  void SetSummFreq(uint32_t ctx, unsigned v) { Store16(ctx + 2, static_cast<uint16_t>(v)); }
  uint32_t Stats(uint32_t ctx) const { return Load32(ctx + 4); }
  void SetStats(uint32_t ctx, uint32_t v) { Store32(ctx + 4, v); }
  uint32_t Suffix(uint32_t ctx) const { return Load32(ctx + 8); }
  void SetSuffix(uint32_t ctx, uint32_t v) { Store32(ctx + 8, v); }
  static uint32_t OneState(uint32_t ctx) { return ctx + 2; }

  uint8_t& Symbol(uint32_t st) { return FArea[st]; }
  uint8_t& Freq(uint32_t st) { return FArea[st + 1]; }
  uint32_t Successor(uint32_t st) const { return Load32(st + 2); }
  void SetSuccessor(uint32_t st, uint32_t v) { Store32(st + 2, v); }
  TStateImage GetState(uint32_t st) const;
  void PutState(uint32_t st, const TStateImage& s);
  void SwapStates(uint32_t a, uint32_t b);
  void CopyState(uint32_t dst, uint32_t src);

  uint16_t Load16(uint32_t off) const;
  uint32_t Load32(uint32_t off) const;
  void Store16(uint32_t off, uint16_t v);
  void Store32(uint32_t off, uint32_t v);

  // Sub-allocator.
  void InitSubAllocator();
  void InsertNode(uint32_t p, unsigned indx);
  uint32_t RemoveNode(unsigned indx);
  void SplitBlock(uint32_t p, unsigned oldIndx, unsigned newIndx);
  uint32_t AllocUnitsRare(unsigned nu);
  uint32_t AllocContext();
  uint32_t ExpandUnits(uint32_t oldPtr, unsigned oldNU);
  uint32_t ShrinkUnits(uint32_t oldPtr, unsigned oldNU, unsigned newNU);
  void FreeUnits(uint32_t p, unsigned oldNU);

  // Model. The per-symbol steps are forced inline into the coding loops (all of them are defined
  // in ppmd_model.cpp, the only user): each runs once per symbol, most from one call site, and the
  // calls cost a few percent of the instructions. Rare steps (Rescale, MakeRoot, restarts and the
  // sub-allocator's slow paths) stay out of line.
  void StartModel();
  void RestartModel();
  void ClearMask();
  void Rescale(uint32_t ctx);
  bool MakeRoot(unsigned skipCount, uint32_t p1);
  [[gnu::always_inline]] inline void UpdateModel();
  [[gnu::always_inline]] inline void Update1(uint32_t ctx, uint32_t p);
  [[gnu::always_inline]] inline void Update2(uint32_t ctx, uint32_t p);
  inline TSee2Context* MakeEscFreq2(uint32_t ctx, int diff, uint32_t& scale);
  uint16_t& BinSummFor(uint32_t ctx, uint32_t st);
  [[gnu::always_inline]] inline void AfterSymbol();
  void PrefetchContext(uint32_t ctx) const;
  // The context that follows a state is the next symbol's first read and usually a cache miss;
  // asking for it as soon as the state is known overlaps the miss with the coding and the update.
  // A prefetch never faults, so an offset of 0 or a state that ends up not chosen costs nothing.
  void PrefetchSuccessor(uint32_t st) const { __builtin_prefetch(FArea + Successor(st)); }
  // The update that follows a found symbol starts by searching the suffix context's states and
  // then walks on to the suffix's suffix. The suffix itself was asked for with the context
  // (PrefetchContext), so by the time a symbol is found the next two can be asked for too.
  void PrefetchSuffixStats(uint32_t ctx) const {
    const uint32_t suffix = Suffix(ctx);
    if (suffix == 0) return;
    if (NumStats(suffix) != 1) __builtin_prefetch(FArea + Stats(suffix));
    __builtin_prefetch(FArea + Suffix(suffix));
  }

  [[gnu::always_inline]] inline void EncodeBinSymbol(int symbol, TVEVPpmdRangeEncoder& coder);
  // The escape path of a context with more than one symbol: all of them become masked.
  void MaskAllSymbols(uint32_t ctx, uint32_t last);
  [[gnu::always_inline]] inline void EncodeSymbol1(int symbol, TVEVPpmdRangeEncoder& coder);
  [[gnu::always_inline]] inline void EncodeSymbol2(int symbol, TVEVPpmdRangeEncoder& coder);
  [[gnu::always_inline]] inline void DecodeBinSymbol(TVEVPpmdRangeDecoder & coder);
  [[gnu::always_inline]] inline void DecodeSymbol1(TVEVPpmdRangeDecoder & coder);
  [[gnu::always_inline]] inline void DecodeSymbol2(TVEVPpmdRangeDecoder & coder);

  static constexpr unsigned kIndexCount = 38;

  void* FMapping = nullptr;  // the anonymous mapping holding the area (zero-filled on demand)
  size_t FMappingSize = 0;
  uint8_t* FArea = nullptr;
  uint32_t FAreaSize = 0;  // bytes of model memory (without the reserved first unit)
  int FMaxOrder;

  uint32_t FHeapStart = 0, FLoUnit = 0, FHiUnit = 0, FLastBreath = 0;
  uint32_t FFreeList[kIndexCount] = {};

  uint32_t FMinContext = 0, FMedContext = 0, FMaxContext = 0;
  uint32_t FFoundState = 0;
  int FNumMasked = 0, FInitEsc = 0, FOrderFall = 0;
  uint8_t FEscCount = 0, FPrevSuccess = 0;
  uint8_t FCharMask[256] = {};
  uint16_t FBinSumm[128][16] = {};
  TSee2Context FSee2[44][8] = {};  // row 43: the fixed escape of a context with all 256 symbols
};

}  // namespace vev
