#include "blob/ppmd.h"

#include <memory>
#include <new>

#include "blob/ppmd_model.h"
#include "blob/ppmd_range_coder.h"
#include "engine/base/memory_manager.h"

namespace vev {

namespace {

bool ValidParams(int order, int memoryMiB) {
  return order >= kPpmdMinOrder && order <= kPpmdMaxOrder && memoryMiB >= kPpmdMinMemoryMiB &&
         memoryMiB <= kPpmdMaxMemoryMiB;
}

uint32_t MemoryBytes(int memoryMiB) { return static_cast<uint32_t>(memoryMiB) << 20; }

// Large pages pay for their zeroing only when the model grows well beyond a few MiB.
constexpr size_t kHugePageThreshold = size_t{256} << 10;

}  // namespace

bool PpmdCompress(std::span<const uint8_t> in, int order, int memoryMiB, std::vector<uint8_t>& out,
                  size_t outCapacity) {
  out.clear();
  if (!ValidParams(order, memoryMiB)) return false;
  try {
    TVEVPpmdModel model(order, MemoryBytes(memoryMiB), in.size() >= kHugePageThreshold);
    if (!model.Valid()) return false;
    // Compressible data fits the capacity the caller names; never allocate more than that.
    out.reserve(outCapacity);
    TVEVPpmdRangeEncoder coder(out, outCapacity);
    if (!model.Encode(in, coder)) {
      out.clear();
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

bool PpmdDecompress(std::span<const uint8_t> in, int order, int memoryMiB, size_t expectedSize,
                    std::vector<uint8_t>& out) {
  out.clear();
  if (!ValidParams(order, memoryMiB)) return false;
  try {
    TVEVPpmdModel model(order, MemoryBytes(memoryMiB), expectedSize >= kHugePageThreshold);
    if (!model.Valid()) return false;
    // The symbols go to an area that is not zero-filled first, so a length word that lies costs
    // address space only: pages are touched as symbols arrive, and a stream that ends early
    // touches no more than it decodes.
    std::unique_ptr<uint8_t[]> area(new uint8_t[expectedSize]);
    TVEVPpmdRangeDecoder coder(in.data(), in.size());
    size_t produced = 0;
    const bool ok = model.Decode(coder, std::span<uint8_t>(area.get(), expectedSize), produced) &&
                    produced == expectedSize;
    if (ok) out.assign(area.get(), area.get() + expectedSize);
    if (IsWipeFlagSet() && produced > 0) SecureZero(area.get(), produced);
    return ok;
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

uint32_t PpmdParamWord(int order, int memoryMiB) {
  return (static_cast<uint32_t>(order - 1) & 0x0F) |
         ((static_cast<uint32_t>(memoryMiB - 1) & 0xFF) << 4) | (kPpmdVariantG << 12);
}

bool PpmdParseParamWord(uint32_t word, int& order, int& memoryMiB) {
  if ((word >> 12) != kPpmdVariantG) return false;
  order = static_cast<int>(word & 0x0F) + 1;
  memoryMiB = static_cast<int>((word >> 4) & 0xFF) + 1;
  return true;
}

}  // namespace vev
