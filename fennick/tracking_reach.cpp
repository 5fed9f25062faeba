#include "fennick/tracking_reach.h"

#include <atomic>

#include "fennick/fennick.h"
#include "fennick/fennick_log.h"

namespace {

std::atomic<uint64_t> untracked{0};
std::atomic<uint64_t> untracked_since_us{0};
std::atomic<uint64_t> last_untracked_us{0};
std::atomic<uint64_t> recycled_freed{0};
std::atomic<uint64_t> recycled_live{0};

}  // namespace

void tracking_note_untracked(void) {
  // The time of the last one tells the write-after-free check whether an
  // object it cannot see may have used a freed block's memory since.
  const uint64_t now = fennick_now_us();
  last_untracked_us.store(now, std::memory_order_relaxed);
  if (untracked.fetch_add(1, std::memory_order_relaxed) != 0) return;
  uint64_t none = 0;
  untracked_since_us.compare_exchange_strong(none, now, std::memory_order_relaxed);
  FENNICK_LOGW("%s: the metadata list is full (%u entries): new objects go untracked until the recycler "
               "takes entries back; a fault on them finds no tracked object\n",
               "heapobj_meta_allocate", __meta_list.capacity);
}

uint64_t tracking_last_untracked_us(void) { return last_untracked_us.load(std::memory_order_relaxed); }

void tracking_note_recycled(bool live) { (live ? recycled_live : recycled_freed).fetch_add(1, std::memory_order_relaxed); }

fault_tracking_state tracking_state(void) {
  fault_tracking_state s;
  s.untracked = untracked.load(std::memory_order_relaxed);
  s.untracked_since_us = untracked_since_us.load(std::memory_order_relaxed);
  s.recycled_freed = recycled_freed.load(std::memory_order_relaxed);
  s.recycled_live = recycled_live.load(std::memory_order_relaxed);
  s.rounds = __meta_list.recycles.load(std::memory_order_relaxed);
  return s;
}

void tracking_reset(void) {
  untracked.store(0);
  untracked_since_us.store(0);
  last_untracked_us.store(0);
  recycled_freed.store(0);
  recycled_live.store(0);
}
