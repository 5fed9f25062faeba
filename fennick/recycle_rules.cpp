#include "fennick/recycle_rules.h"

#include <stdlib.h>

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

bool recycle_draw_hits(int level, long now_s, int seq) {
  if (level < 1 || level > 5) return false;
  srand(static_cast<unsigned>(static_cast<uint32_t>(now_s) + static_cast<uint32_t>(seq)));
  const int draw = rand();
  return level == 1 ? draw % 3 == 0 : draw % 2 == 0;
}
