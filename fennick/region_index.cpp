/*
 * Keeps address ranges sorted by base so that a lookup needs one binary search, or none when the
 * caller's hint still fits. Insertion makes the sequence odd, shifts and fills entries, then makes
 * it even again. A lookup reads optimistically and accepts its result only if the sequence was
 * even and unchanged around the reads. The fields are atomics accessed relaxed, so the ordering
 * comes from the sequence and its fences.
 */
#include "fennick/region_index.h"

#include <sys/mman.h>

#include "platform/bionic.h"

namespace {

constexpr int kReadAttempts = 8;

bool covers(const region_index_entry& e, uint64_t a, uint64_t* base, uint64_t* shadow, uint64_t* bits) {
  const uint64_t b = e.base.load(std::memory_order_relaxed);
  const uint64_t l = e.length.load(std::memory_order_relaxed);
  // Subtracting after the first test cannot wrap, whereas b + l could at the top of the address
  // space. The end is exclusive: base 100 and length 50 cover 149 but not 150.
  if (a < b || a - b >= l) return false;
  *base = b;
  *shadow = e.shadow.load(std::memory_order_relaxed);
  if (bits != nullptr) *bits = e.bits.load(std::memory_order_relaxed);
  return true;
}

// Position of the last entry whose base is at or below `a`, or -1.
long floor_position(const region_index* index, uint32_t count, uint64_t a) {
  long lo = 0;
  long hi = static_cast<long>(count) - 1;
  long found = -1;
  while (lo <= hi) {
    const long mid = lo + (hi - lo) / 2;
    if (index->entries[mid].base.load(std::memory_order_relaxed) <= a) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

}  // namespace

bool region_index_init(region_index* index, uint32_t capacity) {
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(region_index_entry);
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return false;
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, map, bytes, "heapobj:shadow-index");
  index->entries = static_cast<region_index_entry*>(map);
  index->capacity = capacity;
  return true;
}

void region_index_insert(region_index* index, uint64_t base, uint64_t length, uint64_t shadow, uint64_t bits) {
  const uint32_t count = index->count.load(std::memory_order_relaxed);
  // A table that was never mapped counts as full, so lookups then answer unknown instead of
  // absent.
  if (index->entries == nullptr || count >= index->capacity) {
    __atomic_store_n(&index->overflowed, true, __ATOMIC_RELEASE);
    return;
  }
  const uint64_t seq = index->sequence.load(std::memory_order_relaxed);
  index->sequence.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd sequence ahead of the entry stores: a reader that saw any of them finds the
  // sequence changed at its recheck.
  std::atomic_thread_fence(std::memory_order_release);
  uint32_t at = count;
  // Shifts from the end so no entry is overwritten before it is copied. Inserting 20 into 10, 30
  // moves 30 to slot 2 and puts 20 in slot 1.
  while (at > 0 && index->entries[at - 1].base.load(std::memory_order_relaxed) > base) {
    region_index_entry& to = index->entries[at];
    const region_index_entry& from = index->entries[at - 1];
    to.base.store(from.base.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.length.store(from.length.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.shadow.store(from.shadow.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.bits.store(from.bits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    --at;
  }
  index->entries[at].base.store(base, std::memory_order_relaxed);
  index->entries[at].length.store(length, std::memory_order_relaxed);
  index->entries[at].shadow.store(shadow, std::memory_order_relaxed);
  index->entries[at].bits.store(bits, std::memory_order_relaxed);
  index->count.store(count + 1, std::memory_order_relaxed);
  index->sequence.store(seq + 2, std::memory_order_release);
}

// The outputs may be written by an attempt that is then discarded, so they mean something only
// when found is returned.
region_lookup region_index_find(const region_index* index, uint64_t address, uint32_t* hint, uint64_t* base,
                                uint64_t* shadow, uint64_t* bits) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t seq = index->sequence.load(std::memory_order_acquire);
    if ((seq & 1) != 0) continue;
    const uint32_t count = index->count.load(std::memory_order_relaxed);
    bool hit = false;
    if (*hint < count && covers(index->entries[*hint], address, base, shadow, bits)) {
      hit = true;
    } else {
      const long at = floor_position(index, count, address);
      if (at >= 0 && covers(index->entries[at], address, base, shadow, bits)) {
        hit = true;
        *hint = static_cast<uint32_t>(at);
      }
    }
    // Keeps the entry reads before the second read of the sequence.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (index->sequence.load(std::memory_order_relaxed) != seq) continue;
    if (hit) return region_lookup::found;
    return __atomic_load_n(&index->overflowed, __ATOMIC_ACQUIRE) ? region_lookup::unknown : region_lookup::absent;
  }
  return region_lookup::unknown;
}
