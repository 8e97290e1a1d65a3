/*
 * Supplies the random and clock-based pieces of generated object names and the retry loop that
 * makes a name unique. RandomBelow draws from a Mersenne Twister that each thread seeds once from
 * std::random_device. TickCount reads the monotonic clock in milliseconds. SequenceName assembles
 * a base name, then UniqueName keeps appending random tails until the caller's predicate reports
 * the name free.
 */
#include "engine/types/generated_names.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "platform/text.h"

namespace vev {
namespace {

std::mt19937& Generator() {
  // thread_local gives each thread its own generator state, so no lock is needed.
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

uint32_t RandomBelow(uint32_t limit) {
  // Bounds are inclusive, so RandomBelow(65535) yields 0 through 65534.
  return std::uniform_int_distribution<uint32_t>(0, limit - 1)(Generator());
}

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Truncated to 32 bits, so the count wraps roughly every 49.7 days; it is only mixed in by xor.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

std::u16string Decimal(uint64_t value) { return Utf8ToUtf16(std::to_string(value)); }

}  // namespace

std::u16string RandomNameTail() { return Decimal(RandomBelow(65535)); }

std::u16string ForeignKeyNameTail() {
  const uint32_t r1 = RandomBelow(2147483647);
  const uint32_t t1 = TickCount();
  const uint32_t r2 = RandomBelow(2147483647);
  const uint32_t t2 = TickCount();
  return Decimal(r1 ^ t1 ^ r2 ^ t2) + u"_" + Decimal(static_cast<uint64_t>(syscall(SYS_gettid)));
}

std::u16string UniqueName(const std::u16string& base,
                          const std::function<bool(std::u16string_view)>& taken) {
  std::u16string candidate = base;
  while (taken(candidate)) candidate = base + RandomNameTail();
  return candidate;
}

std::u16string SequenceName(bool autoInc, std::u16string_view tableName,
                            std::u16string_view columnName,
                            const std::function<bool(std::u16string_view)>& taken) {
  std::u16string base = autoInc ? u"$S_Autoinc$" : u"$S_Linked$";
  base.append(tableName);
  base.append(u"$");
  base.append(columnName);
  return UniqueName(base, taken);
}

}  // namespace vev
