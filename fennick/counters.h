// Event counters that many threads bump at once: each thread adds to its
// own cache line (one of a fixed set of shards), readers sum the shards.
// Every heap event changes several counters; one shared line per counter
// made eight threads wait on each other for most of an event.
//
// Deltas are signed; a reader sees the sum, and never a value below zero
// (decrements that outnumber increments show as 0).
#ifndef TERNIX_FENNICK_COUNTERS_H
#define TERNIX_FENNICK_COUNTERS_H

#include <stdint.h>

#include <atomic>

constexpr int kCounterShards = 32;

// The calling thread's shard, assigned on its first count. No allocation,
// no lock; initial-exec TLS.
int counter_shard_of_thread();

class sharded_counter {
 public:
  constexpr sharded_counter() = default;
  sharded_counter(const sharded_counter&) = delete;
  sharded_counter& operator=(const sharded_counter&) = delete;

  void add(int64_t delta) { shards_[counter_shard_of_thread()].value.fetch_add(delta, std::memory_order_relaxed); }
  // A momentary sum, clamped at zero.
  uint64_t load() const {
    int64_t sum = 0;
    for (const shard& s : shards_) sum += s.value.load(std::memory_order_relaxed);
    return sum > 0 ? static_cast<uint64_t>(sum) : 0;
  }
  // Sets the value (set-up and tests; not while others count).
  void store(uint64_t value) {
    for (shard& s : shards_) s.value.store(0, std::memory_order_relaxed);
    shards_[0].value.store(static_cast<int64_t>(value), std::memory_order_relaxed);
  }
  sharded_counter& operator=(uint64_t value) {
    store(value);
    return *this;
  }

 private:
  struct alignas(64) shard {
    std::atomic<int64_t> value{0};
  };
  shard shards_[kCounterShards];
};

#endif  // TERNIX_FENNICK_COUNTERS_H
