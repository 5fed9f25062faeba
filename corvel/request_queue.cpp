#include "corvel/request_queue.h"

#include <sched.h>

namespace {

// A producer writes its slot right after claiming it; a consumer that finds
// the slot still empty looks again a few times, then leaves it for the
// producer's wake-up.
constexpr int kSlotLooks = 1000;

}  // namespace

bool signal_request_queue::push(int sig) {
  uint32_t tail = tail_.load(std::memory_order_seq_cst);
  do {
    if (tail - head_.load(std::memory_order_seq_cst) >= kCapacity) return false;
  } while (!tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_seq_cst));
  slots_[tail % kCapacity].store(sig, std::memory_order_seq_cst);
  return true;
}

int signal_request_queue::pop() {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_seq_cst)) return 0;
  std::atomic<int>& slot = slots_[head % kCapacity];
  for (int look = 0; look < kSlotLooks; ++look) {
    const int sig = slot.exchange(0, std::memory_order_seq_cst);
    if (sig != 0) {
      head_.store(head + 1, std::memory_order_seq_cst);
      return sig;
    }
    sched_yield();
  }
  return 0;
}

void signal_request_queue::reset() {
  for (std::atomic<int>& slot : slots_) slot.store(0, std::memory_order_relaxed);
  head_.store(0, std::memory_order_relaxed);
  tail_.store(0, std::memory_order_seq_cst);
}
