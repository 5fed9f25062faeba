// Event counters that many threads bump at once: each thread adds to its
// own cache line (one of a fixed set of shards), readers sum the shards.
// Every heap event changes several counters; one shared line per counter
// made eight threads wait on each other for most of an event.
//
// The first threads of the process get a shard each that no other thread
// ever writes: they add with a plain load and store, without the locked
// read-modify-write (each of which also waits for the thread's pending
// stores, several per heap event). Later threads share the remaining shards
// and add atomically.
//
// Deltas are signed; a reader sees the sum, and never a value below zero
// (decrements that outnumber increments show as 0).
#ifndef TERNIX_FENNICK_COUNTERS_H
#define TERNIX_FENNICK_COUNTERS_H

#include <stdint.h>

#include <atomic>

constexpr int kCounterShards = 32;
constexpr int kExclusiveShards = 16;  // shards 0-15: one writer each

// The calling thread's shard and whether it writes it alone, packed:
// shard * 2 + exclusive, or -1 before its first count.
extern __thread int fennick_thread_shard __attribute__((tls_model("initial-exec")));

// Assigns the calling thread's shard on its first count. No allocation, no
// lock.
int counter_assign_shard();

// No allocation, no lock; initial-exec TLS.
inline int counter_shard_state() {
  const int state = fennick_thread_shard;
  return state >= 0 ? state : counter_assign_shard();
}
inline int counter_shard_of_thread() { return counter_shard_state() >> 1; }

class sharded_counter {
 public:
  constexpr sharded_counter() = default;
  sharded_counter(const sharded_counter&) = delete;
  sharded_counter& operator=(const sharded_counter&) = delete;

  // Not from a signal handler that may interrupt the same thread's add (the
  // heap hooks are never nested on one thread).
  void add(int64_t delta) {
    const int state = counter_shard_state();
    std::atomic<int64_t>& value = shards_[state >> 1].value;
    if (state & 1) {
      value.store(value.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    } else {
      value.fetch_add(delta, std::memory_order_relaxed);
    }
  }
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
