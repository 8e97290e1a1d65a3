#include "blob/compression.h"

#include <bzlib.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "blob/ppmd.h"
#include "engine/base/memory_manager.h"
#include "engine/base/scope_exit.h"

namespace vev {
namespace {

constexpr size_t RoundUp256(size_t n) { return (n + 255) & ~size_t{255}; }

// First output estimate of zlib and bzip2: n + n div 10 + 12, rounded up to 256.
constexpr size_t CompressEstimate(size_t n) { return RoundUp256(n + n / 10 + 12); }

// The libraries count in unsigned int; larger buffers are refused rather than split.
bool FitsCodec(size_t n) { return n <= UINT_MAX; }

// Deflate's largest expansion: a 258-byte match coded in one bit of length code and one bit of
// distance code, so no input byte yields more than 1032 output bytes.
constexpr size_t kZlibMaxRatio = 1032;

// bzip2 decodes a block of at most 100000 x (the digit of its "BZh" header) bytes, and its first
// run-length stage turns five of those bytes (four equal bytes and a count up to 255) into at
// most 259: at most 5180000 output bytes per 100000 of block size. The smallest block the
// library accepts (block magic and CRC, origin pointer, a symbol map, two coding tables, one
// selector, the end-of-block symbol) takes over 170 bits, so a stream of n bytes holds fewer
// than n / 16 + 1 blocks.
constexpr size_t kBzipOutputPer100k = 5180000;
constexpr size_t kBzipMinBlockBytes = 16;

size_t ZlibSizeBound(size_t inSize) {
  return inSize > kMaxDecompressedSize / kZlibMaxRatio ? kMaxDecompressedSize
                                                       : inSize * kZlibMaxRatio;
}

size_t BzipSizeBound(std::span<const uint8_t> in) {
  if (in.size() < 4 || in[0] != 'B' || in[1] != 'Z' || in[2] != 'h' || in[3] < '1' || in[3] > '9') {
    return 0;  // not a bzip2 stream: nothing decodes from it
  }
  const size_t perBlock = static_cast<size_t>(in[3] - '0') * kBzipOutputPer100k;
  const size_t blocks = in.size() / kBzipMinBlockBytes + 1;
  return blocks > kMaxDecompressedSize / perBlock ? kMaxDecompressedSize : blocks * perBlock;
}

// How much output one decompression may produce and how much room it reserves first. A length
// the input can really produce is reserved at once, so the output never moves while it grows;
// any other length (none, or a lie that the format cannot back) starts near the input's likely
// output and grows only as data arrives. Either way the reservation is address space: pages are
// touched only when output is written into them, so a lying length costs no memory.
struct TOutputPlan {
  size_t Limit;
  size_t Reserve;
};

TOutputPlan PlanOutput(size_t inSize, size_t expectedSize, size_t bound) {
  const size_t cap = std::min(bound, kMaxDecompressedSize);
  if (expectedSize > 0 && expectedSize <= cap) return {expectedSize, expectedSize};
  const size_t guess = std::max<size_t>(RoundUp256(inSize) * 4, 65536);
  return {cap, std::min(cap, guess)};
}

// The codecs write into a scratch area of this size that stays in the cache, and every piece is
// appended to the output: the output is written once, never zero-filled first.
constexpr size_t kScratchSize = size_t{256} << 10;

// A large output is faulted in one large page at a time instead of 512 small ones, which is most
// of what writing fresh memory costs. Advice only, on the whole large pages inside the area: a
// refusal leaves normal pages.
void AdviseLargePages(uint8_t* area, size_t size) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  if (size < 2 * kLargePage) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(area) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(area) + size) & ~(kLargePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Collects a codec's output under a plan.
class TOutputSink {
 public:
  TOutputSink(std::vector<uint8_t>& out, const TOutputPlan& plan)
      : FOut(out),
        FLimit(plan.Limit),
        FScratchSize(std::min(kScratchSize, plan.Limit + 1)),
        FScratch(new uint8_t[FScratchSize]) {
    FOut.clear();
    FOut.reserve(plan.Reserve);
    AdviseLargePages(FOut.data(), FOut.capacity());
  }

  // Plain bytes of an encrypted database leave no copy behind in freed memory.
  ~TOutputSink() {
    if (IsWipeFlagSet()) SecureZero(FScratch.get(), FScratchSize);
  }
  TOutputSink(const TOutputSink&) = delete;
  TOutputSink& operator=(const TOutputSink&) = delete;

  // Room for the codec's next piece: up to the scratch size, and never more than the limit
  // allows, except one spare byte at the limit, where the stream may still end (trailer only)
  // and any output means it is longer than allowed.
  uint8_t* Room() const { return FScratch.get(); }
  size_t RoomSize() const {
    return std::max<size_t>(1, std::min(FScratchSize, FLimit - FOut.size()));
  }

  // Appends `n` bytes written into the room; false when they pass the limit.
  bool Take(size_t n) {
    if (n > FLimit - FOut.size()) return false;
    if (FOut.size() + n > FOut.capacity()) {
      std::vector<uint8_t> larger;
      larger.reserve(std::min(FLimit, std::max(FOut.capacity() * 2, FOut.size() + n)));
      AdviseLargePages(larger.data(), larger.capacity());
      larger.assign(FOut.begin(), FOut.end());
      if (IsWipeFlagSet() && !FOut.empty()) SecureZero(FOut.data(), FOut.size());
      FOut.swap(larger);
    }
    FOut.insert(FOut.end(), FScratch.get(), FScratch.get() + n);
    return true;
  }

 private:
  std::vector<uint8_t>& FOut;
  size_t FLimit;
  size_t FScratchSize;
  std::unique_ptr<uint8_t[]> FScratch;
};

bool CompressZlib(uint8_t mode, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (mode > 9 || !FitsCodec(in.size())) return false;
  z_stream zs{};
  if (deflateInit2(&zs, mode, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  TVEVScopeExit end([&zs] { deflateEnd(&zs); });
  out.resize(CompressEstimate(in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    out.resize(out.size() + 256);
  }
  out.resize(zs.total_out);
  return true;
}

bool DecompressZlib(std::span<const uint8_t> in, size_t expectedSize, std::vector<uint8_t>& out) {
  if (!FitsCodec(in.size())) return false;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  TVEVScopeExit end([&zs] { inflateEnd(&zs); });
  TOutputSink sink(out, PlanOutput(in.size(), expectedSize, ZlibSizeBound(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    const size_t room = sink.RoomSize();
    zs.next_out = sink.Room();
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (!sink.Take(room - zs.avail_out)) return false;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Input used up with room left for output: the stream was cut short.
    if (zs.avail_out > 0) return false;
  }
}

bool CompressBzip(uint8_t mode, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (mode < 1 || mode > 9 || !FitsCodec(in.size())) return false;
  bz_stream bs{};
  if (BZ2_bzCompressInit(&bs, mode, 0, 0) != BZ_OK) return false;
  TVEVScopeExit end([&bs] { BZ2_bzCompressEnd(&bs); });
  out.resize(CompressEstimate(in.size()));
  bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  bs.avail_in = static_cast<unsigned>(in.size());
  size_t produced = 0;
  for (;;) {
    bs.next_out = reinterpret_cast<char*>(out.data() + produced);
    bs.avail_out = static_cast<unsigned>(out.size() - produced);
    unsigned before = bs.avail_out;
    int rc = BZ2_bzCompress(&bs, BZ_FINISH);
    produced += before - bs.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_FINISH_OK) return false;
    out.resize(out.size() + 256);
  }
  out.resize(produced);
  return true;
}

bool DecompressBzip(std::span<const uint8_t> in, size_t expectedSize, std::vector<uint8_t>& out) {
  if (!FitsCodec(in.size())) return false;
  const size_t bound = BzipSizeBound(in);
  if (bound == 0) return false;
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return false;
  TVEVScopeExit end([&bs] { BZ2_bzDecompressEnd(&bs); });
  TOutputSink sink(out, PlanOutput(in.size(), expectedSize, bound));
  bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  bs.avail_in = static_cast<unsigned>(in.size());
  for (;;) {
    const size_t room = sink.RoomSize();
    bs.next_out = reinterpret_cast<char*>(sink.Room());
    bs.avail_out = static_cast<unsigned>(room);
    int rc = BZ2_bzDecompress(&bs);
    if (!sink.Take(room - bs.avail_out)) return false;
    if (rc == BZ_STREAM_END) return true;
    if (rc != BZ_OK) return false;
    if (bs.avail_out > 0 && bs.avail_in == 0) return false;  // cut short
  }
}

bool CompressPpm(uint8_t mode, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  int order = 0;
  int memoryMiB = 0;
  if (!PpmParamsForMode(mode, order, memoryMiB)) return false;
  size_t capacity = in.size() + in.size() / 20 + 50;
  std::vector<uint8_t> coded;
  if (!PpmdCompress(in, order, memoryMiB, coded, capacity - 4)) return false;
  if (coded.size() > capacity - 4) return false;
  uint32_t word = PpmdParamWord(order, memoryMiB);
  out.resize(4 + coded.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
  std::copy(coded.begin(), coded.end(), out.begin() + 4);
  return true;
}

bool DecompressPpm(std::span<const uint8_t> in, size_t expectedSize, std::vector<uint8_t>& out) {
  if (in.size() < 4 || expectedSize == 0 || expectedSize > kMaxDecompressedSize) return false;
  uint32_t word =
      uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
  int order = 0;
  int memoryMiB = 0;
  if ((word >> 12) != 6 || !PpmdParseParamWord(word, order, memoryMiB)) return false;
  if (!PpmdDecompress(in.subspan(4), order, memoryMiB, expectedSize, out)) return false;
  return out.size() <= expectedSize;
}

}  // namespace

bool PpmParamsForMode(int mode, int& order, int& memoryMiB) {
  if (mode < 1 || mode > kMaxCompressionMode) return false;
  order = kPpmModes[mode - 1].Order;
  memoryMiB = kPpmModes[mode - 1].MemoryMiB;
  return true;
}

namespace {

// Runs one codec call: an empty input, a failure or an exception gives false with an empty
// output, so the dispatcher never raises.
template <typename Call>
bool Guarded(std::span<const uint8_t> in, std::vector<uint8_t>& out, Call&& call) noexcept {
  bool ok = false;
  BestEffort("a codec's exception means the buffer does not code: the caller gets false", [&] {
    out.clear();
    ok = !in.empty() && call();
  });
  if (!ok || out.empty()) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

bool CompressBuffer(TVEVCompressionAlgorithm algorithm, uint8_t mode, std::span<const uint8_t> in,
                    std::vector<uint8_t>& out) noexcept {
  return Guarded(in, out, [&] {
    switch (algorithm) {
      case acaZLIB:
        return CompressZlib(mode, in, out);
      case acaBZIP:
        return CompressBzip(mode, in, out);
      case acaPPM:
        return CompressPpm(mode, in, out);
      default:
        return false;
    }
  });
}

bool DecompressBuffer(TVEVCompressionAlgorithm algorithm, std::span<const uint8_t> in,
                      size_t expectedSize, std::vector<uint8_t>& out) noexcept {
  return Guarded(in, out, [&] {
    switch (algorithm) {
      case acaZLIB:
        return DecompressZlib(in, expectedSize, out);
      case acaBZIP:
        return DecompressBzip(in, expectedSize, out);
      case acaPPM:
        return DecompressPpm(in, expectedSize, out);
      default:
        return false;
    }
  });
}

size_t DecompressedSizeBound(TVEVCompressionAlgorithm algorithm,
                             std::span<const uint8_t> in) noexcept {
  switch (algorithm) {
    case acaZLIB:
      return ZlibSizeBound(in.size());
    case acaBZIP:
      return BzipSizeBound(in);
    case acaPPM:
      return kMaxDecompressedSize;
    default:
      return 0;
  }
}

TVEVCompressionAlgorithm CompressionAlgorithmFromName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "ZLIB") return acaZLIB;
  if (upper == "BZIP") return acaBZIP;
  if (upper == "PPM") return acaPPM;
  return acaNone;
}

std::string CompressionAlgorithmName(TVEVCompressionAlgorithm algorithm) {
  switch (algorithm) {
    case acaZLIB:
      return "ZLIB";
    case acaBZIP:
      return "BZIP";
    case acaPPM:
      return "PPM";
    default:
      return "NONE";
  }
}

}  // namespace vev
