#include "fennick/tracking_reach.h"

#include <atomic>

#include "fennick/fennick.h"
#include "fennick/fennick_log.h"

namespace {

// Once the list is full, every new object of every thread goes untracked:
// the count and the time of the last one are kept per shard of threads, as
// the event counters are (counters.h), so that those threads do not all
// write one line.
constinit sharded_counter untracked;
std::atomic<bool> warned{false};
std::atomic<uint64_t> untracked_since_us{0};
struct alignas(64) last_time {
  std::atomic<uint64_t> us{0};
};
last_time last_untracked_us[kCounterShards];

// Raises the calling thread's shard's last time to `now`.
void note_last_untracked(uint64_t now) {
  const int state = counter_shard_state();
  std::atomic<uint64_t>& last = last_untracked_us[state >> 1].us;
  uint64_t seen = last.load(std::memory_order_relaxed);
  if (state & 1) {  // this thread's alone
    if (seen < now) last.store(now, std::memory_order_relaxed);
    return;
  }
  while (seen < now && !last.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
std::atomic<uint64_t> recycled_freed{0};
std::atomic<uint64_t> recycled_live{0};

}  // namespace

void tracking_note_untracked(void) {
  // The time of the last one tells the write-after-free check whether an
  // object it cannot see may have used a freed block's memory since.
  const uint64_t now = fennick_now_us();
  note_last_untracked(now);
  untracked.add(1);
  if (warned.load(std::memory_order_relaxed) || warned.exchange(true, std::memory_order_relaxed)) return;
  uint64_t none = 0;
  untracked_since_us.compare_exchange_strong(none, now, std::memory_order_relaxed);
  FENNICK_LOGW("%s: the metadata list is full (%u entries): new objects go untracked until the recycler "
               "takes entries back; a fault on them finds no tracked object\n",
               "heapobj_meta_allocate", __meta_list.capacity);
}

uint64_t tracking_last_untracked_us(void) {
  uint64_t latest = 0;
  for (const last_time& t : last_untracked_us) {
    const uint64_t us = t.us.load(std::memory_order_relaxed);
    if (us > latest) latest = us;
  }
  return latest;
}

void tracking_note_recycled(bool live) { (live ? recycled_live : recycled_freed).fetch_add(1, std::memory_order_relaxed); }

fault_tracking_state tracking_state(void) {
  fault_tracking_state s;
  s.untracked = untracked.load();
  s.untracked_since_us = untracked_since_us.load(std::memory_order_relaxed);
  s.recycled_freed = recycled_freed.load(std::memory_order_relaxed);
  s.recycled_live = recycled_live.load(std::memory_order_relaxed);
  s.rounds = __meta_list.recycles.load(std::memory_order_relaxed);
  return s;
}

void tracking_reset(void) {
  untracked.store(0);
  warned.store(false);
  untracked_since_us.store(0);
  for (last_time& t : last_untracked_us) t.us.store(0);
  recycled_freed.store(0);
  recycled_live.store(0);
}
