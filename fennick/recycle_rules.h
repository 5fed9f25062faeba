// The recycler's decisions, as pure functions: which entries a pass at a
// given level may take, and which words its sampling examines.
#ifndef TERNIX_FENNICK_RECYCLE_RULES_H
#define TERNIX_FENNICK_RECYCLE_RULES_H

#include "fennick/heapobj_meta.h"

// A round starts below this availability and ends at or above the other.
constexpr double kRecyclePressure = 0.12;
constexpr double kRecycleEnough = 0.4;

// Whole seconds from a microsecond stamp to now_s, as a signed 32-bit value.
int32_t recycle_age(long now_s, uint64_t stamp_us);

// True when the level's rule takes the entry (Live or Deallocated).
bool recycle_rule_takes(const heapobj_meta_enty& entry, int level, long now_s);

// The sampling draw for the word numbered `seq` of a pass started at
// now_s: the first number rand() would give after srand(now_s + seq), from
// a generator of our own, so the program's rand() sequence is left alone.
// Pure; any thread.
bool recycle_draw_hits(int level, long now_s, int seq);
// That first number for a seed. Pure.
int recycle_first_draw(unsigned seed);

#endif  // TERNIX_FENNICK_RECYCLE_RULES_H
