// corvel's process-wide counters: unsigned 64-bit, atomic read-modify-write,
// never reset. Counters that only grow are striped: each thread adds to one
// of kStripes cells of its own cache line and a read sums the cells, so
// threads on different cores do not fight over one line on every event.
// The live-block count, which must never fall below zero, is striped the
// same way with cells that never fall below zero (corvel_level). The
// *_consume sums are microseconds; the hooks time one event
// in kTimingSample and add the measured time scaled by kTimingSample, an
// unbiased estimate of the full sum at a fraction of the clock reads.
#ifndef TERNIX_CORVEL_COUNTERS_H
#define TERNIX_CORVEL_COUNTERS_H

#include <stdint.h>

#include <atomic>

#include "platform/cost_sampling.h"

// The first kOwnedStripes threads own a stripe each and add to it with a
// plain load and store (one writer: no update is lost, a reader sees whole
// values); later threads share the remaining stripes with atomic adds.
constexpr unsigned kOwnedStripes = 16;
constexpr unsigned kSharedStripes = 8;
constexpr unsigned kStripes = kOwnedStripes + kSharedStripes;

// This thread's stripe, assigned on first use.
inline unsigned corvel_stripe() {
  static std::atomic<unsigned> next{0};
  static __thread unsigned mine __attribute__((tls_model("initial-exec")));
  if (mine == 0) {
    unsigned ticket = next.fetch_add(1, std::memory_order_relaxed);
    mine = (ticket < kOwnedStripes ? ticket : kOwnedStripes + ticket % kSharedStripes) + 1;
  }
  return mine - 1;
}

// One cell per stripe, each on a cache line of its own; a read sums them.
class corvel_cells {
 public:
  constexpr corvel_cells() = default;
  explicit constexpr corvel_cells(uint64_t initial) : cells_{Cell(initial)} {}
  uint64_t load(std::memory_order = std::memory_order_relaxed) const {
    uint64_t sum = 0;
    for (const Cell& c : cells_) sum += c.v.load(std::memory_order_relaxed);
    return sum;
  }

 protected:
  std::atomic<uint64_t>& cell(unsigned stripe) { return cells_[stripe].v; }

 private:
  struct alignas(64) Cell {
    constexpr Cell(uint64_t initial = 0) : v(initial) {}
    std::atomic<uint64_t> v;
  };
  Cell cells_[kStripes];
};

class corvel_counter : public corvel_cells {
 public:
  using corvel_cells::corvel_cells;
  void add(uint64_t n) {
    unsigned s = corvel_stripe();
    std::atomic<uint64_t>& c = cell(s);
    if (s < kOwnedStripes) {
      c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      c.fetch_add(n, std::memory_order_relaxed);
    }
  }
};

// The live-block count: mallocs add, frees take one away unless the count
// is 0. Every cell stays at or above zero, so the sum never falls below
// zero. A decrement takes from this thread's cell and, when that one is
// empty (the block came from another thread), from the first other cell
// that is not; it is dropped only when it finds every cell empty, as a
// single word would drop it at 0. A thread that frees what it allocated
// touches only its own cache line. Cells are changed by atomic operations
// only: other threads take from them. No allocation, no lock; signal-safe.
class corvel_level : public corvel_cells {
 public:
  using corvel_cells::corvel_cells;
  void add(uint64_t n) { cell(corvel_stripe()).fetch_add(n, std::memory_order_relaxed); }
  void decrement_floor() {
    unsigned first = corvel_stripe();
    for (unsigned i = 0; i < kStripes; ++i) {
      std::atomic<uint64_t>& c = cell((first + i) % kStripes);
      uint64_t v = c.load(std::memory_order_relaxed);
      while (v != 0) {
        if (c.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return;
      }
    }
  }
};

// Event intake (corvel_main.cpp).
extern corvel_level __alive_counter;
extern corvel_counter __malloc_counter;
extern corvel_counter __realloc_counter;
extern corvel_counter __memalign_counter;
extern corvel_counter __free_counter;
extern corvel_counter __malloc_track_consume;
extern corvel_counter __malloc_fpunwind_consume;
extern corvel_counter __malloc_stacksum_consume;
extern corvel_counter __malloc_callback_consume;
extern corvel_counter __free_track_consume;

// Accounting (corvel_core.cpp).
extern corvel_counter __cb_malloc_success;
extern corvel_counter __cb_malloc_mr_reuse;
extern corvel_counter __cb_malloc_failure;
extern corvel_counter __cb_malloc_failure2;
extern corvel_counter __cb_malloc_failure3;
extern corvel_counter __cb_malloc_largesz;
extern corvel_counter __memref_consume;
extern corvel_counter __memspace_consume;
extern corvel_counter __stackref_consume;
extern corvel_counter __cb_free_failure;

inline void counter_add(corvel_counter& c, uint64_t n) {
  if (n != 0) c.add(n);
}
inline void counter_add(corvel_level& c, uint64_t n) {
  if (n != 0) c.add(n);
}
// Decrements unless the count is 0, also when threads race at 0.
inline void counter_decrement_floor(corvel_level& c) { c.decrement_floor(); }

// Timing of sampled events.
constexpr uint32_t kTimingSample = 32;
static_assert(cost_sampling::kFullyTimedEvents % kTimingSample == 0, "the period keeps its phase");

// Where an event is timed; each site samples on its own.
enum class TimingSite { kMalloc, kFree, kAccounting };
// What is timed; each figure carries its own sub-microsecond rest.
enum class TimedFigure { kMallocTrack, kFreeTrack, kMemref, kMemspace, kStackref };

// How much this event of `site` on this thread counts in the sums: 0 when
// it is not timed. No allocation, no lock.
template <TimingSite site>
inline uint32_t corvel_timing_weight() {
  static __thread uint32_t seen __attribute__((tls_model("initial-exec")));
  return cost_sampling::next_weight(seen, kTimingSample);
}

inline uint64_t corvel_now_ns() { return cost_sampling::clock_ns(); }

// The weighted microseconds from `start_ns` to `end_ns` now due for `figure`.
template <TimedFigure figure>
inline uint64_t corvel_timed_us(uint64_t start_ns, uint64_t end_ns, uint32_t weight) {
  static __thread uint64_t carry_ns __attribute__((tls_model("initial-exec")));
  return cost_sampling::take_us(carry_ns, end_ns > start_ns ? end_ns - start_ns : 0, weight);
}

#endif  // TERNIX_CORVEL_COUNTERS_H
