// Which heap events the hooks time for their cost sums, and how a timed
// event counts. A clock read can cost more than a hook's own work, so after
// a while only one event in `period` is timed, and it counts `period`
// times; a thread's first kFullyTimedEvents events are all timed and count
// once. The sums are unbiased estimates of the true totals at every count,
// and a short run (or a thread that makes few calls) has exact sums rather
// than none.
//
// Times are taken in nanoseconds and summed in whole microseconds; what is
// left below a microsecond is carried (per thread and per figure) to the
// next timed event, so rounding loses nothing (a thread's sums lag the
// truth by less than a microsecond each).
//
// Everything here is per thread state the caller keeps in initial-exec
// thread-locals: no allocation, no lock, async-signal-safe.
#ifndef TERNIX_PLATFORM_COST_SAMPLING_H
#define TERNIX_PLATFORM_COST_SAMPLING_H

#include <stdint.h>
#include <time.h>

namespace cost_sampling {

constexpr uint32_t kFullyTimedEvents = 1024;

// The weight of the next event seen by a thread whose count is `seen`: 0
// when it is not timed, else how many events its time stands for.
inline uint32_t next_weight(uint32_t& seen, uint32_t period) {
  const uint32_t n = seen;
  // Past the wrap the count goes on after the fully timed ones, on the
  // same phase (kFullyTimedEvents is a multiple of every period used).
  seen = n + 1 != 0 ? n + 1 : kFullyTimedEvents;
  if (n < kFullyTimedEvents) return 1;
  return n % period == 0 ? period : 0;
}

inline uint64_t clock_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Adds one timed event of `elapsed_ns` that stands for `weight` events and
// returns the whole microseconds now due, keeping the rest in `carry_ns`.
inline uint64_t take_us(uint64_t& carry_ns, uint64_t elapsed_ns, uint32_t weight) {
  carry_ns += elapsed_ns * weight;
  const uint64_t us = carry_ns / 1000;
  carry_ns -= us * 1000;
  return us;
}

// From `start_ns` to now, as a weighted sum in microseconds.
inline uint64_t take_us_since(uint64_t& carry_ns, uint64_t start_ns, uint32_t weight,
                              clockid_t clock = CLOCK_MONOTONIC) {
  const uint64_t now = clock_ns(clock);
  return take_us(carry_ns, now > start_ns ? now - start_ns : 0, weight);
}

}  // namespace cost_sampling

#endif  // TERNIX_PLATFORM_COST_SAMPLING_H
