#include "fennick/counters.h"

namespace {

std::atomic<int> next_shard{0};
__thread int thread_shard __attribute__((tls_model("initial-exec"))) = -1;

}  // namespace

int counter_shard_of_thread() {
  int shard = thread_shard;
  if (shard < 0) thread_shard = shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
  return shard;
}
