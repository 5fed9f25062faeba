// The real allocator's mean cost per call, from the calls each thread makes
// while dispatching is on: all of its first ones, then a 1-in-N sample,
// each sample weighted by the calls it stands for. Each sample is corrected
// by the clock's own cost (measured at start-up); the correction is applied
// to every sample alike and never clamped, so the mean stays unbiased.
#include <atomic>

#include "platform/export.h"
#include "runtime/dispatch.h"

namespace ternix::runtime {
namespace {

struct CostSum {
  std::atomic<int64_t> ns{0};
  std::atomic<uint64_t> calls{0};
};
CostSum g_costs[2];
std::atomic<uint64_t> g_clock_ns{0};  // cost of one empty timed interval

float mean_us(const CostSum& sum) {
  uint64_t calls = sum.calls.load(std::memory_order_relaxed);
  if (calls == 0) return 0.0f;
  double mean_ns = static_cast<double>(sum.ns.load(std::memory_order_relaxed)) / static_cast<double>(calls);
  return mean_ns > 0 ? static_cast<float>(mean_ns / 1000.0) : 0.0f;
}

}  // namespace

// Lock-free, async-signal-safe.
void record_cost(CostKind kind, uint64_t elapsed_ns, uint32_t weight) {
  int64_t corrected = static_cast<int64_t>(elapsed_ns) -
                      static_cast<int64_t>(g_clock_ns.load(std::memory_order_relaxed));
  g_costs[kind].ns.fetch_add(corrected * static_cast<int64_t>(weight), std::memory_order_relaxed);
  g_costs[kind].calls.fetch_add(weight, std::memory_order_relaxed);
}

// Smallest of a few back-to-back readings: what one timed interval costs
// when the timed code takes no time.
void calibrate_cost_clock() {
  uint64_t best = UINT64_MAX;
  for (int i = 0; i < 64; ++i) {
    uint64_t t0 = monotonic_ns();
    uint64_t t1 = monotonic_ns();
    if (t1 - t0 < best) best = t1 - t0;
  }
  g_clock_ns.store(best, std::memory_order_relaxed);
}

}  // namespace ternix::runtime

// Fills both means (0 until a call was sampled). No lock, no allocation.
extern "C" TERNIX_EXPORT void malloc_dispatch_stats(malloc_dispatch_stats_t* stats) {
  if (stats == nullptr) return;
  stats->malloc_us = ternix::runtime::mean_us(ternix::runtime::g_costs[ternix::runtime::kCostAlloc]);
  stats->free_us = ternix::runtime::mean_us(ternix::runtime::g_costs[ternix::runtime::kCostFree]);
}
