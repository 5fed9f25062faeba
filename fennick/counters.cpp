#include "fennick/counters.h"

__thread int fennick_thread_shard __attribute__((tls_model("initial-exec"))) = -1;

namespace {

std::atomic<int> next_thread{0};

}  // namespace

int counter_assign_shard() {
  const int n = next_thread.fetch_add(1, std::memory_order_relaxed);
  int state;
  if (n >= 0 && n < kExclusiveShards) {
    state = n * 2 + 1;
  } else {
    // Shared by every later thread, spread over the other shards; n wraps
    // negative only after two thousand million threads.
    const unsigned later = static_cast<unsigned>(n) - kExclusiveShards;
    state = static_cast<int>(kExclusiveShards + later % (kCounterShards - kExclusiveShards)) * 2;
  }
  fennick_thread_shard = state;
  return state;
}
