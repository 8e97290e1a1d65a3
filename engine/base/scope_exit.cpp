/*
 * Keeps the process-wide count of errors that BestEffort dropped, as a relaxed atomic counter any
 * thread may bump or read.
 */
#include "engine/base/scope_exit.h"

#include <atomic>

namespace vev {

namespace {
std::atomic<unsigned long> gBestEffortFailures{0};
}  // namespace

unsigned long BestEffortFailures() noexcept {
  return gBestEffortFailures.load(std::memory_order_relaxed);
}

void detail::CountBestEffortFailure() noexcept {
  gBestEffortFailures.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vev
