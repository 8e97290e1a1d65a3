/*
 * A PPM order-N model with a built-in range-coding step, kept entirely in one private anonymous
 * mapping. Contexts and states are addressed by 32-bit offsets into FArea, and offset 0 means
 * none. A sub-allocator hands out 12-byte units in 38 size classes: contexts are taken downward
 * from FHiUnit, state arrays upward from FLoUnit, and freed blocks go onto per-class free lists.
 * Encode and Decode each start the model afresh. For every symbol they code it in FMinContext, or
 * escape through shorter suffix contexts with already-tried symbols masked, then call the same
 * AfterSymbol update. This keeps the decoder's model in step with the encoder's. Running out of
 * units restarts the model.
 */
#include "blob/ppmd_model.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vev {

namespace {

// One unit holds a context record or two 6-byte states, so 256 states fill 128 units.
constexpr uint32_t kUnitSize = 12;
constexpr unsigned kIndexCount = 38;
constexpr int kIntBits = 7;
constexpr int kPeriodBits = 7;
constexpr int kInterval = 1 << kIntBits;
constexpr int kBinScale = kInterval << kPeriodBits;  // binary contexts code in 1/2^14 steps
// When a found state's frequency passes 124, Rescale halves the frequencies of its context.
constexpr int kMaxFreq = 124;
constexpr int kMaxOrder = 16;
constexpr int kEndMark = -1;  // the symbol coded after the data: matches no state

// Block sizes of the 38 size classes, in units, and the class of every block size 1..128.
constexpr std::array<uint8_t, kIndexCount> kIndx2Units = [] {
  std::array<uint8_t, kIndexCount> t{};
  unsigned i = 0, k = 1;
  for (; i < 4; i++, k += 1) t[i] = static_cast<uint8_t>(k);
  for (k++; i < 8; i++, k += 2) t[i] = static_cast<uint8_t>(k);
  for (k++; i < 12; i++, k += 3) t[i] = static_cast<uint8_t>(k);
  for (k++; i < kIndexCount; i++, k += 4) t[i] = static_cast<uint8_t>(k);
  return t;
}();
// Maps a unit count (minus 1) to the smallest class that holds it. For example, 5 units map to
// class 4, which holds 6.
constexpr std::array<uint8_t, 128> kUnits2Indx = [] {
  std::array<uint8_t, 128> t{};
  unsigned i = 0;
  for (unsigned k = 0; k < 128; k++) {
    i += (kIndx2Units[i] < k + 1);
    t[k] = static_cast<uint8_t>(i);
  }
  return t;
}();
static_assert(kIndx2Units[kIndexCount - 1] == 128 && kUnits2Indx[127] == kIndexCount - 1);

// Column of the binary-context table by the suffix's symbol count (minus 1).
constexpr std::array<uint8_t, 256> kNS2BSIndx = [] {
  std::array<uint8_t, 256> t{};
  unsigned i = 0;
  for (; i < 6; i++) t[i] = static_cast<uint8_t>(2 * i);
  for (; i < 50; i++) t[i] = 12;
  for (; i < 256; i++) t[i] = 14;
  return t;
}();
// Row of the SEE table by the number of unmasked symbols (minus 1).
constexpr std::array<uint8_t, 256> kNS2Indx = [] {
  std::array<uint8_t, 256> t{};
  unsigned i = 0;
  for (; i < 4; i++) t[i] = static_cast<uint8_t>(i);
  for (; i < 4 + 8; i++) t[i] = static_cast<uint8_t>(4 + ((i - 4) >> 1));
  for (; i < 4 + 8 + 32; i++) t[i] = static_cast<uint8_t>(4 + 4 + ((i - 4 - 8) >> 2));
  for (; i < 256; i++) t[i] = static_cast<uint8_t>(4 + 4 + 8 + ((i - 4 - 8 - 32) >> 3));
  return t;
}();
static_assert(kNS2Indx[255] == 42);

// Row i of FBinSumm starts at kBinScale minus entry k divided by i + 2 (see StartModel).
constexpr uint16_t kInitBinEsc[16] = {15581, 7999,  22975, 18675, 24571, 21829, 25553, 23965,
                                      25761, 23228, 26162, 24657, 26870, 21659, 27594, 15024};
// Initial escape estimate after a binary context escaped, by its probability's top 4 bits.
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Bytes in a block of class indx; for example, class 4 gives 6 units, which is 72 bytes.
inline unsigned I2B(unsigned indx) { return kUnitSize * kIndx2Units[indx]; }

// Rounded summ / 128: the step by which a binary probability moves towards its latest outcome.
inline int BinMean(int summ) { return (summ + (1 << (kPeriodBits - 2))) >> kPeriodBits; }

// Returns summ >> shift, kept to 10 bits and at least 1, and takes the unmasked value off summ.
// For example, summ 100 with shift 3 returns 12 and leaves 88.
inline uint32_t See2Mean(uint16_t& summ, uint8_t shift) {
  uint32_t r = static_cast<uint32_t>(summ >> shift);
  summ = static_cast<uint16_t>(summ - r);
  r &= 0x03FF;
  return r + (r == 0);
}

// Every count uses it doubles summ and raises shift by one, keeping the mean about the same while
// each later step moves it less. Once shift reaches 7 it stops adapting.
inline void See2Update(uint16_t& summ, uint8_t& shift, uint8_t& count) {
  if (shift < kPeriodBits && --count == 0) {
    summ = static_cast<uint16_t>(summ + summ);
    count = static_cast<uint8_t>(3 << shift++);
  }
}

}  // namespace

// The order is clamped to 2..16 whatever the caller passes. If mmap fails, the constructor returns
// before FMapping and FArea are set.
TVEVPpmdModel::TVEVPpmdModel(int order, uint32_t memory, bool hugePages)
    : FMaxOrder(std::clamp(order, 2, kMaxOrder)) {
  // One reserved unit in front keeps offset 0 free to mean "none". An anonymous mapping reads
  // as zeros and costs nothing for the pages the model never reaches.
  constexpr size_t kHugePage = size_t{2} << 20;
  // The heap begins one unit into the area, so the mapping needs memory plus 12 bytes.
  const size_t need = size_t{memory} + kUnitSize;
  FMappingSize = hugePages ? need + kHugePage : need;
  void* m = mmap(nullptr, FMappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  FMapping = m;
  FArea = static_cast<uint8_t*>(m);
  if (hugePages) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    // The start is rounded up to a 2 MiB boundary; the extra 2 MiB mapped above ensures that need
    // bytes still fit after the shift.
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    FArea = static_cast<uint8_t*>(m) + (aligned - start);
    madvise(FArea, need, MADV_HUGEPAGE);  // advice only: failure leaves normal pages
  }
  FAreaSize = memory;
  FHeapStart = kUnitSize;
}

TVEVPpmdModel::~TVEVPpmdModel() {
  // Unmaps the whole mapping from its own start, not from the aligned FArea.
  if (FMapping != nullptr) munmap(FMapping, FMappingSize);
}

// ---- Field access ------------------------------------------------------------------------------

uint16_t TVEVPpmdModel::Load16(uint32_t off) const {
  // Offsets are multiples of 6 or 12, not of 4, so loads and stores go through memcpy rather than
  // typed pointers.
  uint16_t v;
  std::memcpy(&v, FArea + off, 2);
  return v;
}
uint32_t TVEVPpmdModel::Load32(uint32_t off) const {
  uint32_t v;
  std::memcpy(&v, FArea + off, 4);
  return v;
}
void TVEVPpmdModel::Store16(uint32_t off, uint16_t v) { std::memcpy(FArea + off, &v, 2); }
void TVEVPpmdModel::Store32(uint32_t off, uint32_t v) { std::memcpy(FArea + off, &v, 4); }

// A state is 6 bytes: the symbol, its frequency, then a 32-bit successor offset.
TVEVPpmdModel::TStateImage TVEVPpmdModel::GetState(uint32_t st) const {
  TStateImage s;
  std::memcpy(s.Bytes, FArea + st, 6);
  return s;
}
void TVEVPpmdModel::PutState(uint32_t st, const TStateImage& s) {
  std::memcpy(FArea + st, s.Bytes, 6);
}
void TVEVPpmdModel::SwapStates(uint32_t a, uint32_t b) {
  TStateImage t = GetState(a);
  std::memcpy(FArea + a, FArea + b, 6);
  PutState(b, t);
}
void TVEVPpmdModel::CopyState(uint32_t dst, uint32_t src) {
  std::memmove(FArea + dst, FArea + src, 6);
}

// ---- Sub-allocator -----------------------------------------------------------------------------

void TVEVPpmdModel::InitSubAllocator() {
  // The top is FAreaSize rounded down to whole units. The first 16384 units above the heap start
  // are held back as a reserve (FLastBreath), released only when the bump region runs out.
  std::fill(std::begin(FFreeList), std::end(FFreeList), 0u);
  FHiUnit = FHeapStart + kUnitSize * (FAreaSize / kUnitSize);
  FLastBreath = FHeapStart;
  FLoUnit = FHeapStart + 128 * 128 * kUnitSize;
}

// Free lists are singly linked: the first 4 bytes of a free block hold the next block's offset,
// and 0 ends the list.
void TVEVPpmdModel::InsertNode(uint32_t p, unsigned indx) {
  Store32(p, FFreeList[indx]);
  FFreeList[indx] = p;
}

uint32_t TVEVPpmdModel::RemoveNode(unsigned indx) {
  uint32_t p = FFreeList[indx];
  FFreeList[indx] = Load32(p);
  return p;
}

// Returns the tail of an oldIndx block beyond newIndx to the free lists, split in two when no
// class fits it exactly. For example, class 37 (128 units) cut to class 4 (6 units) leaves 122:
// class 35 (120 units) and class 1 (2 units).
void TVEVPpmdModel::SplitBlock(uint32_t p, unsigned oldIndx, unsigned newIndx) {
  unsigned uDiff = kIndx2Units[oldIndx] - kIndx2Units[newIndx];
  p += I2B(newIndx);
  unsigned i = kUnits2Indx[uDiff - 1];
  if (kIndx2Units[i] != uDiff) {
    InsertNode(p, --i);
    p += I2B(i);
    uDiff -= kIndx2Units[i];
  }
  InsertNode(p, kUnits2Indx[uDiff - 1]);
}

// Tries, in order: the exact free list, bumping FLoUnit, releasing the reserve once onto the
// 128-unit list, then splitting the smallest larger free block. Returns 0 when all of these fail.
uint32_t TVEVPpmdModel::AllocUnitsRare(unsigned nu) {
  unsigned indx = kUnits2Indx[nu - 1];
  if (FFreeList[indx] != 0) return RemoveNode(indx);
  uint32_t ret = FLoUnit;
  FLoUnit += I2B(indx);
  if (FLoUnit <= FHiUnit) return ret;
  if (FLastBreath != 0) {
    for (int i = 0; i < 128; i++) {
      InsertNode(FLastBreath, kIndexCount - 1);
      FLastBreath += 128 * kUnitSize;
    }
    FLastBreath = 0;
  }
  // The bump went past FHiUnit, so it is undone before falling back to the free lists.
  FLoUnit -= I2B(indx);
  unsigned i = indx;
  do {
    if (++i == kIndexCount) return 0;
  } while (FFreeList[i] == 0);
  ret = RemoveNode(i);
  SplitBlock(ret, i, indx);
  return ret;
}

uint32_t TVEVPpmdModel::AllocContext() {
  // Contexts come off the top one unit at a time until the top meets FLoUnit.
  if (FHiUnit != FLoUnit) return FHiUnit -= kUnitSize;
  return AllocUnitsRare(1);
}

// Grows a state array by one unit. When both sizes share a class the block already has room; for
// example, 5 and 6 units are both class 4. Returns 0 on failure, and the old block is then still
// in place.
uint32_t TVEVPpmdModel::ExpandUnits(uint32_t oldPtr, unsigned oldNU) {
  unsigned i0 = kUnits2Indx[oldNU - 1], i1 = kUnits2Indx[oldNU];
  if (i0 == i1) return oldPtr;
  uint32_t p = AllocUnitsRare(oldNU + 1);
  if (p != 0) {
    std::memcpy(FArea + p, FArea + oldPtr, I2B(i0));
    InsertNode(oldPtr, i0);
  }
  return p;
}

// Prefers moving into a free block of the smaller class, so the freed block stays whole; otherwise
// it splits the block in place.
uint32_t TVEVPpmdModel::ShrinkUnits(uint32_t oldPtr, unsigned oldNU, unsigned newNU) {
  unsigned i0 = kUnits2Indx[oldNU - 1], i1 = kUnits2Indx[newNU - 1];
  if (i0 == i1) return oldPtr;
  if (FFreeList[i1] != 0) {
    uint32_t p = RemoveNode(i1);
    std::memcpy(FArea + p, FArea + oldPtr, I2B(i1));
    InsertNode(oldPtr, i0);
    return p;
  }
  SplitBlock(oldPtr, i0, i1);
  return oldPtr;
}

void TVEVPpmdModel::FreeUnits(uint32_t p, unsigned oldNU) { InsertNode(p, kUnits2Indx[oldNU - 1]); }

// ---- Model -------------------------------------------------------------------------------------

// The initial model: an order-0 context holding all 256 symbols with frequency 1, and a chain
// of one-state contexts for the symbol 0 up to the maximum order, whose last one is left empty.
void TVEVPpmdModel::StartModel() {
  InitSubAllocator();
  uint32_t root = AllocContext();
  // 256 states of frequency 1, plus 1.
  SetNumStats(root, 256);
  SetSummFreq(root, 257);
  SetSuffix(root, 0);
  // 256 states of 6 bytes fill 128 units.
  uint32_t stats = AllocUnitsRare(256 / 2);
  SetStats(root, stats);
  for (unsigned i = 0; i < 256; i++) {
    uint32_t st = stats + 6 * i;
    Symbol(st) = static_cast<uint8_t>(i);
    Freq(st) = 1;
    SetSuccessor(st, 0);
  }
  FPrevSuccess = 0;
  FMaxContext = root;
  uint32_t p = stats;
  FOrderFall = 1;
  // Builds contexts of order 1 up to FMaxOrder, each the successor of the previous one's state for
  // symbol 0. The last one gets no state of its own.
  for (int i = 1;; i++) {
    uint32_t ctx = AllocContext();
    SetNumStats(ctx, 1);
    SetSuffix(ctx, FMaxContext);
    SetSuccessor(p, ctx);
    FMaxContext = ctx;
    if (i == FMaxOrder) break;
    p = OneState(ctx);
    Symbol(p) = 0;
    Freq(p) = 1;
  }
  // A state count of 0 marks the longest context as empty; UpdateModel later fills its inline
  // state.
  SetNumStats(FMaxContext, 0);
  // Coding starts one order below the empty longest context.
  FMedContext = FMinContext = Suffix(FMaxContext);

  for (int i = 0; i < 128; i++) {
    for (int k = 0; k < 16; k++) {
      FBinSumm[i][k] = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
    }
  }
  for (int i = 0; i < 43; i++) {
    for (int k = 0; k < 8; k++) {
      FSee2[i][k].Shift = kPeriodBits - 4;
      // With shift 3, the first See2Mean on row i yields 4i + 10.
      FSee2[i][k].Summ = static_cast<uint16_t>((4 * i + 10) << FSee2[i][k].Shift);
      FSee2[i][k].Count = 3;
    }
  }
  FSee2[43][0].Shift = kPeriodBits;  // never adapts
  std::memset(FCharMask, 0, sizeof(FCharMask));
  FEscCount = 1;
}

// Memory ran out: start afresh; the zero escape count makes the caller clear the masks.
void TVEVPpmdModel::RestartModel() {
  StartModel();
  FEscCount = 0;
}

void TVEVPpmdModel::ClearMask() {
  // Masks compare equal to FEscCount, so restarting the count at 1 over a zeroed array unmasks
  // every symbol.
  FEscCount = 1;
  std::memset(FCharMask, 0, sizeof(FCharMask));
}

// Halves the frequencies of a context whose found symbol grew too frequent, keeps the states
// sorted by frequency, drops states that fall to 0 and turns a context left with one state
// into a binary one.
void TVEVPpmdModel::Rescale(uint32_t ctx) {
  const unsigned oldNS = NumStats(ctx);
  int i = static_cast<int>(oldNS) - 1;
  const uint32_t stats = Stats(ctx);
  uint32_t p = FFoundState;
  // Swaps the found state to the front first, so the sort below starts from it.
  for (; p != stats; p -= 6) SwapStates(p, p - 6);
  Freq(stats) = static_cast<uint8_t>(Freq(stats) + 4);
  SetSummFreq(ctx, SummFreq(ctx) + 4);
  int escFreq = SummFreq(ctx) - Freq(p);
  // Halving with adder 1 rounds up, so no frequency falls to 0 unless FOrderFall is 0.
  const int adder = (FOrderFall != 0);
  Freq(p) = static_cast<uint8_t>((Freq(p) + adder) >> 1);
  unsigned summ = Freq(p);
  do {
    p += 6;
    escFreq -= Freq(p);
    Freq(p) = static_cast<uint8_t>((Freq(p) + adder) >> 1);
    summ += Freq(p);
    // Insertion step: a state whose halved frequency now exceeds its predecessor's moves up,
    // keeping frequencies in descending order.
    if (Freq(p) > Freq(p - 6)) {
      TStateImage tmp = GetState(p);
      uint32_t p1 = p;
      do {
        CopyState(p1, p1 - 6);
        p1 -= 6;
      } while (p1 != stats && tmp.Bytes[1] > Freq(p1 - 6));
      PutState(p1, tmp);
    }
  } while (--i);
  SetSummFreq(ctx, summ);
  // Zeroed states sit at the tail; i counts how many are dropped, and their count is added to the
  // escape share.
  if (Freq(p) == 0) {
    do {
      i++;
      p -= 6;
    } while (Freq(p) == 0);
    escFreq += i;
    SetNumStats(ctx, NumStats(ctx) - i);
    // A context left with one state moves it into the inline slot, halving its frequency while the
    // escape share halves down to 1, and frees the stats block.
    if (NumStats(ctx) == 1) {
      TStateImage tmp = GetState(stats);
      do {
        tmp.Bytes[1] = static_cast<uint8_t>(tmp.Bytes[1] - (tmp.Bytes[1] >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      FreeUnits(stats, (oldNS + 1) >> 1);
      FFoundState = OneState(ctx);
      PutState(FFoundState, tmp);
      return;
    }
  }
  escFreq -= escFreq >> 1;
  SetSummFreq(ctx, SummFreq(ctx) + escFreq);
  // Two states per unit; for example, 5 states use 3 units and 4 use 2, so dropping the fifth
  // shrinks the block.
  unsigned n0 = (oldNS + 1) >> 1, n1 = (NumStats(ctx) + 1u) >> 1;
  if (n0 != n1) SetStats(ctx, ShrinkUnits(stats, n0, n1));
  FFoundState = Stats(ctx);
}

// Creates the chain of contexts that follows the found symbol from the longer contexts whose
// successor for it is still the empty context `UpBranch`. False when memory ran out.
bool TVEVPpmdModel::MakeRoot(unsigned skipCount, uint32_t p1) {
  uint32_t pc = FMinContext;
  const uint32_t upBranch = Successor(FFoundState);
  const uint8_t fsSymbol = Symbol(FFoundState);
  uint32_t ps[kMaxOrder + 2];
  unsigned n = 0;
  uint32_t p = 0;
  bool loop = true;
  // skipCount 0 also gives the found state itself a new context; skipCount 2 starts one suffix
  // further down.
  if (skipCount == 0) {
    ps[n++] = FFoundState;
    if (Suffix(pc) == 0) loop = false;
  } else if (skipCount == 2) {
    pc = Suffix(pc);
  }
  // Climbs suffixes, collecting the states for the symbol whose successor is still upBranch. The
  // first state with another successor ends the climb, and that successor becomes the new
  // contexts' suffix.
  if (loop) {
    bool entry = false;
    if (p1 != 0) {
      p = p1;
      pc = Suffix(pc);
      entry = true;
    }
    do {
      if (!entry) {
        pc = Suffix(pc);
        if (NumStats(pc) != 1) {
          p = Stats(pc);
          for (unsigned left = NumStats(pc); Symbol(p) != fsSymbol; p += 6) {
            if (--left == 0) return false;  // the suffix lacks the symbol: corrupt model
          }
        } else {
          p = OneState(pc);
        }
      }
      entry = false;
      if (Successor(p) != upBranch) {
        pc = Successor(p);
        break;
      }
      if (n == std::size(ps)) return false;
      ps[n++] = p;
    } while (Suffix(pc) != 0);
  }

  const uint32_t upState = OneState(upBranch);
  if (NumStats(pc) != 1) {
    const uint8_t sym = Symbol(upState);
    p = Stats(pc);
    for (unsigned left = NumStats(pc); Symbol(p) != sym; p += 6) {
      if (--left == 0) return false;
    }
    // Sets the new state's frequency from the symbol's share cf against the rest s0. For example,
    // cf 3 and s0 10 give f 1, a frequency of 2; cf 9 and s0 4 give (18 + 12 - 1) / 8 = 3, a
    // frequency of 4.
    uint32_t cf = Freq(p) - 1u;
    uint32_t s0 = SummFreq(pc) - NumStats(pc) - cf;
    uint32_t f;
    if (2 * cf <= s0) {
      f = (5 * cf > s0);
    } else {
      f = (2 * cf + 3 * s0 - 1) / (2 * std::max<uint32_t>(s0, 1));
    }
    Freq(upState) = static_cast<uint8_t>(1 + f);
  } else {
    Freq(upState) = Freq(OneState(pc));
  }
  const TStateImage up = GetState(upState);
  // Pops from the shortest order to the longest, so each new context's suffix is the one built
  // just before it.
  while (n > 0) {
    uint32_t ctx = AllocContext();
    if (ctx == 0) return false;
    SetNumStats(ctx, 1);
    SetSuffix(ctx, pc);
    SetSuccessor(ps[--n], ctx);
    PutState(OneState(ctx), up);
    pc = ctx;
  }
  if (FOrderFall == 0) {
    SetNumStats(upBranch, 1);
    SetSuffix(upBranch, pc);
  }
  return true;
}

// Adds the found symbol to the contexts between the longest one and the one it was found in,
// updates its frequency in the suffix, and moves to the next context.
void TVEVPpmdModel::UpdateModel() {
  const TStateImage fs = GetState(FFoundState);
  const uint8_t fsSymbol = fs.Bytes[0];
  const uint32_t fsFreq = fs.Bytes[1];
  uint32_t fsSuccessor;
  std::memcpy(&fsSuccessor, fs.Bytes + 2, 4);
  uint32_t p1 = 0;
  unsigned skipCount = 0;
  uint32_t successor;

  uint32_t pc = Suffix(FMinContext);
  // A rarely seen symbol (frequency below 31) is also credited in the suffix: +2 up to 108 in a
  // multi-state context, +1 up to 32 in a binary one, moving it one place forward if it now ties
  // or beats its neighbour.
  if (fsFreq < kMaxFreq / 4 && pc != 0) {
    if (NumStats(pc) != 1) {
      p1 = Stats(pc);
      if (Symbol(p1) != fsSymbol) {
        unsigned left = NumStats(pc);
        do {
          p1 += 6;
          if (--left == 0) return RestartModel();  // corrupt model: never run off the array
        } while (Symbol(p1) != fsSymbol);
        if (Freq(p1) >= Freq(p1 - 6)) {
          SwapStates(p1, p1 - 6);
          p1 -= 6;
        }
      }
      if (Freq(p1) < 7 * kMaxFreq / 8) {
        Freq(p1) = static_cast<uint8_t>(Freq(p1) + 2);
        SetSummFreq(pc, SummFreq(pc) + 2);
      }
    } else {
      p1 = OneState(pc);
      Freq(p1) = static_cast<uint8_t>(Freq(p1) + (Freq(p1) < 32));
    }
  }

  // Found in the longest context: only the missing roots are built, and coding moves on to its
  // successor.
  if (FOrderFall == 0) {
    if (!MakeRoot(2, 0)) return RestartModel();
    FMinContext = FMedContext = fsSuccessor;
    return;
  } else if (--FOrderFall == 0) {
    successor = fsSuccessor;
    skipCount = 1;
  } else {
    // Otherwise a fresh empty context becomes the successor of the symbol in every context that
    // lacked it.
    successor = AllocContext();
    if (successor == 0) return RestartModel();
    SetNumStats(successor, 0);
  }
  // An empty longest context stores the symbol and successor in its inline state; MakeRoot reads
  // them later as upState.
  if (NumStats(FMaxContext) == 0) {
    Symbol(OneState(FMaxContext)) = fsSymbol;
    SetSuccessor(OneState(FMaxContext), successor);
  }

  const uint32_t ns = NumStats(FMinContext);
  // s0 is the summed frequency of the other symbols of FMinContext, less one per state.
  const uint32_t s0 = SummFreq(FMinContext) - ns - (fsFreq - 1);
  // Every context from FMedContext down to, but not including, FMinContext escaped on this symbol,
  // so each one receives it.
  for (pc = FMedContext; pc != FMinContext; pc = Suffix(pc)) {
    uint32_t ns1 = NumStats(pc);
    if (ns1 != 1) {
      // An even count means the units are full, so the array grows by one unit before the new
      // state is added.
      if ((ns1 & 1) == 0) {
        uint32_t stats = ExpandUnits(Stats(pc), ns1 >> 1);
        if (stats == 0) return RestartModel();
        SetStats(pc, stats);
      }
      uint32_t sf = SummFreq(pc);
      SetSummFreq(pc, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
    } else {
      // A binary context becomes a one-unit array; its state's frequency is doubled, or set to 120
      // once it reaches 30.
      uint32_t p = AllocUnitsRare(1);
      if (p == 0) return RestartModel();
      CopyState(p, OneState(pc));
      SetStats(pc, p);
      if (Freq(p) < kMaxFreq / 4 - 1) {
        Freq(p) = static_cast<uint8_t>(Freq(p) + Freq(p));
      } else {
        Freq(p) = kMaxFreq - 4;
      }
      SetSummFreq(pc, Freq(p) + FInitEsc + (ns > 3));
    }
    // The new state's frequency grows with fsFreq against the combined totals. For example, fsFreq
    // 1, SummFreq 10 and s0 5 give cf 32 and sf 15, so cf becomes 2.
    uint32_t cf = 2 * fsFreq * (SummFreq(pc) + 6u);
    uint32_t sf = s0 + SummFreq(pc);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      SetSummFreq(pc, SummFreq(pc) + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      SetSummFreq(pc, SummFreq(pc) + cf);
    }
    uint32_t p = Stats(pc) + 6 * ns1;
    SetSuccessor(p, successor);
    Symbol(p) = fsSymbol;
    Freq(p) = static_cast<uint8_t>(cf);
    SetNumStats(pc, ++ns1);
  }

  if (fsSuccessor != 0) {
    // An empty successor context still needs its chain built before coding can move into it.
    if (NumStats(fsSuccessor) == 0 && !MakeRoot(skipCount, p1)) return RestartModel();
    FMinContext = Successor(FFoundState);
  } else {
    SetSuccessor(FFoundState, successor);
    // The symbol has no longer context yet; it now leads to the new one, one order further from
    // the longest.
    FOrderFall++;
  }
  FMedContext = FMinContext;
  FMaxContext = successor;
}

// Moves to the context of the next symbol, updating the model unless the found state already
// leads to a filled context of the longest order.
void TVEVPpmdModel::AfterSymbol() {
  const uint32_t next = Successor(FFoundState);
  if (FOrderFall == 0 && next != 0 && NumStats(next) != 0) {
    FMinContext = FMedContext = next;
  } else {
    if (next != 0) __builtin_prefetch(FArea + next);  // read again at the end of the update
    UpdateModel();
    // A restart during the update leaves the escape count at 0, and masks must then be cleared.
    if (FEscCount == 0) ClearMask();
  }
  PrefetchContext(FMinContext);
}

// The model is bound by memory latency: start loading what the next symbol reads first.
void TVEVPpmdModel::PrefetchContext(uint32_t ctx) const {
  if (NumStats(ctx) != 1) __builtin_prefetch(FArea + Stats(ctx));
  if (Suffix(ctx) != 0) __builtin_prefetch(FArea + Suffix(ctx));
}

uint16_t& TVEVPpmdModel::BinSummFor(uint32_t ctx, uint32_t st) {
  // The row comes from the state's frequency (capped at 128), the column from FPrevSuccess and the
  // suffix's symbol count.
  unsigned row = std::min(Freq(st) - 1u, 127u);
  unsigned col = FPrevSuccess + kNS2BSIndx[(NumStats(Suffix(ctx)) - 1u) & 0xFF];
  return FBinSumm[row][col & 15];
}

// For a state found after the first one: +4, and one swap forward if it now beats its neighbour.
// Rescale is checked only after a swap.
void TVEVPpmdModel::Update1(uint32_t ctx, uint32_t p) {
  FFoundState = p;
  Freq(p) = static_cast<uint8_t>(Freq(p) + 4);
  SetSummFreq(ctx, SummFreq(ctx) + 4);
  if (Freq(p) > Freq(p - 6)) {
    SwapStates(p, p - 6);
    FFoundState = p -= 6;
    if (Freq(p) > kMaxFreq) Rescale(ctx);
  }
}

// Raising FEscCount makes every existing mask entry stale at once, without clearing the array.
void TVEVPpmdModel::Update2(uint32_t ctx, uint32_t p) {
  FFoundState = p;
  Freq(p) = static_cast<uint8_t>(Freq(p) + 4);
  SetSummFreq(ctx, SummFreq(ctx) + 4);
  if (Freq(p) > kMaxFreq) Rescale(ctx);
  FEscCount++;
}

// SEE entry by the unmasked count diff. The column bits record diff below the suffix's extra
// symbols, a total below 11 per state, and more masked than unmasked symbols.
TVEVPpmdModel::TSee2Context* TVEVPpmdModel::MakeEscFreq2(uint32_t ctx, int diff, uint32_t& scale) {
  const int numStats = NumStats(ctx);
  if (numStats != 256) {
    TSee2Context* see = &FSee2[kNS2Indx[(diff - 1) & 0xFF]]
                              [(diff < NumStats(Suffix(ctx)) - numStats) +
                               2 * (SummFreq(ctx) < 11 * numStats) + 4 * (FNumMasked > diff)];
    scale = See2Mean(see->Summ, see->Shift);
    return see;
  }
  scale = 1;
  return &FSee2[43][0];
}

// ---- Encoding ----------------------------------------------------------------------------------

void TVEVPpmdModel::EncodeBinSymbol(int symbol, TVEVPpmdRangeEncoder& coder) {
  const uint32_t rs = OneState(FMinContext);
  PrefetchSuccessor(rs);
  PrefetchSuffixStats(FMinContext);
  uint16_t& bs = BinSummFor(FMinContext, rs);
  if (Symbol(rs) == symbol) {
    FFoundState = rs;
    Freq(rs) = static_cast<uint8_t>(Freq(rs) + (Freq(rs) < 128));
    coder.EncodeShift(0, bs, kIntBits + kPeriodBits);
    bs = static_cast<uint16_t>(bs + kInterval - BinMean(bs));
    FPrevSuccess = 1;
  } else {
    coder.EncodeShift(bs, kBinScale, kIntBits + kPeriodBits);
    bs = static_cast<uint16_t>(bs - BinMean(bs));
    // The top bits of the new escape probability pick the initial escape estimate for contexts
    // added by the coming update.
    FInitEsc = kExpEscape[(bs >> 10) & 15];
    FNumMasked = 1;
    FCharMask[Symbol(rs)] = FEscCount;
    FPrevSuccess = 0;
    // A found state of 0 tells Encode to escape to the suffix.
    FFoundState = 0;
  }
}

void TVEVPpmdModel::MaskAllSymbols(uint32_t ctx, uint32_t last) {
  // Every symbol of the context escaped: mask them all, from the last state back to the first.
  FCharMask[Symbol(last)] = FEscCount;
  FNumMasked = NumStats(ctx);
  int i = FNumMasked - 1;
  FFoundState = 0;
  do {
    FCharMask[Symbol(last -= 6)] = FEscCount;
  } while (--i);
}

void TVEVPpmdModel::EncodeSymbol1(int symbol, TVEVPpmdRangeEncoder& coder) {
  const uint32_t ctx = FMinContext;
  const uint32_t scale = SummFreq(ctx);
  uint32_t p = Stats(ctx);
  if (Symbol(p) == symbol) {
    PrefetchSuccessor(p);
    PrefetchSuffixStats(ctx);
    const uint32_t hi = Freq(p);
    // The previous symbol counts as a success when the first state held over half the total.
    FPrevSuccess = (2 * hi > scale);
    coder.Encode(0, hi, scale);
    FFoundState = p;
    Freq(p) = static_cast<uint8_t>(Freq(p) + 4);
    SetSummFreq(ctx, SummFreq(ctx) + 4);
    if (Freq(p) > kMaxFreq) Rescale(ctx);
    return;
  }
  FPrevSuccess = 0;
  uint32_t loCnt = Freq(p);
  int i = NumStats(ctx) - 1;
  while (Symbol(p += 6) != symbol) {
    loCnt += Freq(p);
    if (--i == 0) {
      // The escape interval is everything above the summed state frequencies, up to SummFreq.
      coder.Encode(loCnt, scale, scale);
      MaskAllSymbols(ctx, p);
      return;
    }
  }
  PrefetchSuccessor(p);
  PrefetchSuffixStats(ctx);
  coder.Encode(loCnt, loCnt + Freq(p), scale);
  Update1(ctx, p);
}

void TVEVPpmdModel::EncodeSymbol2(int symbol, TVEVPpmdRangeEncoder& coder) {
  const uint32_t ctx = FMinContext;
  // Only unmasked states take part; the SEE scale stands in for the escape frequency.
  int i = NumStats(ctx) - FNumMasked;
  uint32_t scale;
  TSee2Context* see = MakeEscFreq2(ctx, i, scale);
  uint32_t p = Stats(ctx) - 6;
  uint32_t hiCnt = 0;
  do {
    do {
      p += 6;
    } while (FCharMask[Symbol(p)] == FEscCount);
    hiCnt += Freq(p);
    if (Symbol(p) == symbol) {
      PrefetchSuccessor(p);
      PrefetchSuffixStats(ctx);
      const uint32_t lo = hiCnt - Freq(p), hi = hiCnt;
      // After a hit, the remaining unmasked states are summed too, because the total coded is the
      // SEE scale plus every unmasked frequency.
      if (--i) {
        uint32_t p1 = p;
        do {
          do {
            p1 += 6;
          } while (FCharMask[Symbol(p1)] == FEscCount);
          hiCnt += Freq(p1);
        } while (--i);
      }
      coder.Encode(lo, hi, scale + hiCnt);
      See2Update(see->Summ, see->Shift, see->Count);
      Update2(ctx, p);
      return;
    }
    // Every state passed over is masked, so after an escape all of them are masked.
    FCharMask[Symbol(p)] = FEscCount;
  } while (--i);
  scale += hiCnt;
  coder.Encode(hiCnt, scale, scale);
  see->Summ = static_cast<uint16_t>(see->Summ + scale);
  FNumMasked = NumStats(ctx);
}

bool TVEVPpmdModel::Encode(std::span<const uint8_t> in, TVEVPpmdRangeEncoder& coder) {
  StartModel();
  for (size_t pos = 0;; pos++) {
    // -1 matches no symbol byte, so it escapes every context down through order 0 and ends the
    // stream.
    const int c = pos < in.size() ? in[pos] : kEndMark;
    if (NumStats(FMinContext) != 1) {
      EncodeSymbol1(c, coder);
    } else {
      EncodeBinSymbol(c, coder);
    }
    while (FFoundState == 0) {
      // Normalizes after an escape's interval before coding in the suffix.
      coder.Normalize();
      do {
        FOrderFall++;
        FMinContext = Suffix(FMinContext);
        if (FMinContext == 0) {
          coder.Flush();
          // Past order 0 the end mark is coded: the coder flushes, and overflowing the capacity
          // makes the result false.
          return !coder.Failed() && !coder.Overflow();
        }
      } while (NumStats(FMinContext) == FNumMasked);
      EncodeSymbol2(c, coder);
    }
    AfterSymbol();
    coder.Normalize();
    if (coder.Failed() || coder.Overflow()) return false;
  }
}

// ---- Decoding ----------------------------------------------------------------------------------

void TVEVPpmdModel::DecodeBinSymbol(TVEVPpmdRangeDecoder& coder) {
  const uint32_t rs = OneState(FMinContext);
  PrefetchSuccessor(rs);
  PrefetchSuffixStats(FMinContext);
  uint16_t& bs = BinSummFor(FMinContext, rs);
  // A count below bs decodes the single symbol; otherwise it is an escape, mirroring
  // EncodeBinSymbol.
  if (coder.GetShiftCount(kIntBits + kPeriodBits) < bs) {
    FFoundState = rs;
    Freq(rs) = static_cast<uint8_t>(Freq(rs) + (Freq(rs) < 128));
    coder.Decode(0, bs);
    bs = static_cast<uint16_t>(bs + kInterval - BinMean(bs));
    FPrevSuccess = 1;
  } else {
    coder.Decode(bs, kBinScale);
    bs = static_cast<uint16_t>(bs - BinMean(bs));
    FInitEsc = kExpEscape[(bs >> 10) & 15];
    FNumMasked = 1;
    FCharMask[Symbol(rs)] = FEscCount;
    FPrevSuccess = 0;
    FFoundState = 0;
  }
}

void TVEVPpmdModel::DecodeSymbol1(TVEVPpmdRangeDecoder& coder) {
  const uint32_t ctx = FMinContext;
  const uint32_t scale = SummFreq(ctx);
  uint32_t p = Stats(ctx);
  const uint32_t count = coder.GetCount(scale);
  uint32_t hiCnt = Freq(p);
  if (count < hiCnt) {
    PrefetchSuccessor(p);
    PrefetchSuffixStats(ctx);
    FPrevSuccess = (2 * hiCnt > scale);
    coder.Decode(0, hiCnt);
    FFoundState = p;
    hiCnt += 4;
    Freq(p) = static_cast<uint8_t>(hiCnt);
    SetSummFreq(ctx, SummFreq(ctx) + 4);
    if (hiCnt > kMaxFreq) Rescale(ctx);
    return;
  }
  FPrevSuccess = 0;
  int i = NumStats(ctx) - 1;
  // Adds frequencies until the running sum passes the count; if the sum of every state stays at or
  // below it, it is an escape.
  while ((hiCnt += Freq(p += 6)) <= count) {
    if (--i == 0) {
      coder.Decode(hiCnt, scale);
      MaskAllSymbols(ctx, p);
      return;
    }
  }
  PrefetchSuccessor(p);
  PrefetchSuffixStats(ctx);
  coder.Decode(hiCnt - Freq(p), hiCnt);
  Update1(ctx, p);
}

void TVEVPpmdModel::DecodeSymbol2(TVEVPpmdRangeDecoder& coder) {
  const uint32_t ctx = FMinContext;
  int i = NumStats(ctx) - FNumMasked;
  uint32_t scale;
  TSee2Context* see = MakeEscFreq2(ctx, i, scale);
  uint32_t ps[256];
  unsigned n = 0;
  uint32_t p = Stats(ctx) - 6;
  uint32_t hiCnt = 0;
  do {
    do {
      p += 6;
    } while (FCharMask[Symbol(p)] == FEscCount);
    hiCnt += Freq(p);
    ps[n++] = p;
  } while (--i && n < 256);
  scale += hiCnt;
  const uint32_t count = coder.GetCount(scale);
  if (count < hiCnt) {
    unsigned k = 0;
    p = ps[0];
    hiCnt = Freq(p);
    while (hiCnt <= count) {
      p = ps[++k];
      hiCnt += Freq(p);
    }
    PrefetchSuccessor(p);
    PrefetchSuffixStats(ctx);
    coder.Decode(hiCnt - Freq(p), hiCnt);
    See2Update(see->Summ, see->Shift, see->Count);
    Update2(ctx, p);
  } else {
    coder.Decode(hiCnt, scale);
    // On an escape every collected state is masked, matching what EncodeSymbol2 leaves behind.
    for (unsigned k = 0; k < n; k++) FCharMask[Symbol(ps[k])] = FEscCount;
    see->Summ = static_cast<uint16_t>(see->Summ + scale);
    FNumMasked = NumStats(ctx);
  }
}

bool TVEVPpmdModel::Decode(TVEVPpmdRangeDecoder& coder, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  StartModel();
  for (;;) {
    if (NumStats(FMinContext) != 1) {
      DecodeSymbol1(coder);
    } else {
      DecodeBinSymbol(coder);
    }
    while (FFoundState == 0) {
      coder.Normalize();
      do {
        FOrderFall++;
        FMinContext = Suffix(FMinContext);
        // The end mark: a sound stream ends exactly with the bytes read so far.
        if (FMinContext == 0) return !coder.Failed() && coder.Overrun() == 0;
      } while (NumStats(FMinContext) == FNumMasked);
      DecodeSymbol2(coder);
    }
    if (produced == out.size()) return false;  // more data than the caller expects
    // The symbol is read from the found state before AfterSymbol updates the model.
    out[produced++] = Symbol(FFoundState);
    AfterSymbol();
    coder.Normalize();
    // A sound stream is read exactly to its last byte; any read past it means truncation.
    if (coder.Failed() || coder.Overrun() > 0) return false;
  }
}

}  // namespace vev
