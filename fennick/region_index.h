// A lock-free index of the shadow pool's regions for the heap hooks' fast
// path: the regions sorted by base address in a fixed-capacity table,
// changed only by the pool's writer (under its write lock) and read under a
// sequence count, so lookups from many threads share no written cache line.
// Regions are never removed; a table that is full stops taking new ones and
// lookups of their addresses fall back to the pool's locked path.
#ifndef TERNIX_FENNICK_REGION_INDEX_H
#define TERNIX_FENNICK_REGION_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct region_index_entry {
  std::atomic<uint64_t> base;
  std::atomic<uint64_t> length;
  std::atomic<uint64_t> shadow;
  std::atomic<uint64_t> bits;  // the region's "has entry" bitmap (heapobj_shadow.h)
};

struct region_index {
  std::atomic<uint64_t> sequence{0};  // odd while the writer changes the table
  std::atomic<uint32_t> count{0};
  uint32_t capacity = 0;
  bool overflowed = false;            // some region is not in the table
  region_index_entry* entries = nullptr;
};

enum class region_lookup { found, absent, unknown };

// Maps the table (anonymous, backed only where used). False when it cannot.
bool region_index_init(region_index* index, uint32_t capacity);

// Adds a region; the caller holds the pool's write lock. No allocation.
void region_index_insert(region_index* index, uint64_t base, uint64_t length, uint64_t shadow, uint64_t bits = 0);

// Looks up `address`: `found` with the region's base, shadow and bitmap
// (when `bits` is given), `absent`
// when no region covers it, `unknown` when the table cannot tell (a writer
// kept changing it, or it overflowed). `hint` is the caller's last position.
// No lock, no allocation, no write to shared memory.
region_lookup region_index_find(const region_index* index, uint64_t address, uint32_t* hint, uint64_t* base,
                                uint64_t* shadow, uint64_t* bits = nullptr);

#endif  // TERNIX_FENNICK_REGION_INDEX_H
