#include "fennick/recycle_rules.h"


int32_t recycle_age(long now_s, uint64_t stamp_us) {
  return static_cast<int32_t>(now_s - static_cast<long>(stamp_us / 1000000));
}

namespace {

// Levels 3 to 5: older than a limit, by the stamp that fits the status.
bool older_than(const heapobj_meta_enty& entry, long now_s, int32_t limit) {
  const uint64_t stamp = entry.status == HEAPOBJ_LIVE ? entry.alloc_time : entry.free_time;
  return stamp != 0 && recycle_age(now_s, stamp) > limit;
}

// A freed object younger than this keeps its entry at the last levels,
// where live objects of any age give theirs up: a use after free is about
// freed objects, and most happen soon after the free.
constexpr int32_t kRecentlyFreedSeconds = 61;

bool recently_freed(const heapobj_meta_enty& entry, long now_s) {
  return entry.free_time != 0 && recycle_age(now_s, entry.free_time) < kRecentlyFreedSeconds;
}

}  // namespace

bool recycle_rule_takes(const heapobj_meta_enty& entry, int level, long now_s) {
  const bool live = entry.status == HEAPOBJ_LIVE;
  if (!live && entry.status != HEAPOBJ_DEALLOCATED) return false;
  switch (level) {
    case 5: return older_than(entry, now_s, 3600);
    case 4: return older_than(entry, now_s, 1800);
    case 3: return older_than(entry, now_s, 600);
    case 2: return live || (entry.alloc_tid == entry.free_tid && !recently_freed(entry, now_s));
    case 1: return live || entry.free_time == 0 || recycle_age(now_s, entry.free_time) >= 61;
    default: return false;
  }
}

int recycle_first_draw(unsigned seed) {
  // The additive generator behind the C library's rand(): 31 words seeded
  // by a multiplicative congruential step, 310 outputs thrown away, the
  // next one returned without its lowest bit.
  constexpr int kDegree = 31;
  constexpr int kSeparation = 3;
  int32_t state[kDegree];
  if (seed == 0) seed = 1;
  state[0] = static_cast<int32_t>(seed);
  int32_t word = static_cast<int32_t>(seed);
  for (int i = 1; i < kDegree; ++i) {
    const int64_t hi = word / 127773;
    const int64_t lo = word % 127773;
    word = static_cast<int32_t>(16807 * lo - 2836 * hi);
    if (word < 0) word += 2147483647;
    state[i] = word;
  }
  int front = kSeparation;
  int rear = 0;
  uint32_t value = 0;
  for (int step = 0; step <= kDegree * 10; ++step) {
    value = static_cast<uint32_t>(state[front]) + static_cast<uint32_t>(state[rear]);
    state[front] = static_cast<int32_t>(value);
    front = (front + 1) % kDegree;
    rear = (rear + 1) % kDegree;
  }
  return static_cast<int>(value >> 1);
}

bool recycle_draw_hits(int level, long now_s, int seq) {
  if (level < 1 || level > 5) return false;
  const int draw = recycle_first_draw(static_cast<uint32_t>(now_s) + static_cast<uint32_t>(seq));
  return level == 1 ? draw % 3 == 0 : draw % 2 == 0;
}
