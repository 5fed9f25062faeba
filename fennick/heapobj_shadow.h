// The shadow memory pool: for every mapping that holds the allocator's heap,
// an anonymous mapping with one 32-bit shadow word per heap granule, made on
// the first lookup of an address in it. A word holds the index of the
// metadata entry of the object that starts in its granule, and a busy bit
// that serialises all work on that object. Regions and their mappings are
// never removed, so a word's address stays valid for the life of the process.
//
// Beside the words, each region has a bitmap with one "has entry" bit per
// word (1/32 of the words' size: 64 KiB per 8 MiB of heap, small enough to
// stay in cache). Most heap events of a process whose list is full are on
// objects that have no entry; the bit tells the hooks so without loading the
// word, which is most often a cache miss. The rules:
//   - The bit is set, with the word's bit held, when an index is stored in a
//     word (shadow_note_entry, right after shadow_store_index) and cleared,
//     with the word's bit held, when the index is taken away (the recycler:
//     shadow_note_no_entry, right after the word loses its index). Nothing
//     else changes either.
//   - A set bit over a word without an index costs a word load, nothing
//     else; a clear bit over a word that names an entry must never be seen
//     by a hook that has to find that entry.
//   - Order. The bit is set (a relaxed read-modify-write of its 64-bit cell:
//     neighbouring bits belong to other objects) before the word's release
//     and before the allocation returns the object to the program. Every
//     later event that must find the entry — the object's free, a second
//     free, an allocation that gets the same granule again — is ordered
//     after that return by the program's own synchronisation or glibc's (the
//     same thread, the arena's lock, the thread cache), so by coherence its
//     relaxed load of the cell reads the set bit or a later value, and the
//     only later change that clears it comes with the loss of the index. A
//     hook that reads the bit clear while the recycler is between its two
//     stores is concurrent with the take and acts as if it came after it.
//   - A hook without a bitmap for its word (cell null) takes the full way.
// The fault handler and the crash dump read the words only.
#ifndef TERNIX_FENNICK_HEAPOBJ_SHADOW_H
#define TERNIX_FENNICK_HEAPOBJ_SHADOW_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "fennick/region_index.h"
#include "host/callstack.h"
#include "host/malloc_dispatch.h"
#include "platform/export.h"

// Shadow word encoding.
constexpr uint32_t SHADOW_INDEX_MASK = 0x0FFFFFFF;
constexpr uint32_t SHADOW_BUSY = 0x10000000;
constexpr uint32_t SHADOW_BUSY_BITS = 0xF0000000;  // any of these set: busy

struct heapobj_shadow_mem {
  uint64_t base;         // start of the heap range covered
  uint64_t length;       // bytes of heap covered
  uint64_t shadow;       // start of the shadow mapping
  uint64_t shadow_size;  // bytes of shadow in use
  uint64_t vma_start;    // the heap mapping the region was made in
  uint64_t vma_size;
  uint64_t first_addr;   // the address whose lookup made the region
  uint64_t bits;         // the "has entry" bitmap: one bit per word
};

struct heapobj_shadow_mempool {
  // Every field has a constant initialiser: the process's pool is ready
  // before any constructor runs.
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;  // guards regions
  std::vector<heapobj_shadow_mem> regions;  // newest first
  int32_t scale = 0;                        // bytes of shadow per granule: 4
  malloc_dispatch_allocator_t* allocator = nullptr;
  pthread_key_t hint_key = 0;               // per thread: index of its last region found
  std::atomic<uint64_t> creates{0};         // lookups that took the slow path
  // The same regions, sorted, for lookups without the lock.
  region_index index;
};

// A word and its "has entry" bit.
struct shadow_ref {
  uint32_t* word = nullptr;
  std::atomic<uint64_t>* cell = nullptr;  // the bitmap's 64-bit cell that holds the bit
  uint64_t mask = 0;
};

// Set-up, once, from malloc_dispatch_onStart. No heap use.
TERNIX_EXPORT void mempool_initialize(heapobj_shadow_mempool* pool, void* allocator);

// The word of `address` among the existing regions, or null. No lock (the
// region index) unless the index cannot tell, then the read lock; no
// allocation. The heap hooks' fast path.
TERNIX_EXPORT uint32_t* mempool_addr2shadow(heapobj_shadow_mempool* pool, void* address);

// The same with the word's bit.
shadow_ref mempool_lookup_ref(heapobj_shadow_mempool* pool, void* address);

// The word and bit of `address` when the region index knows a region that
// covers it (else an empty ref, and the caller takes the full lookup). No
// lock, no allocation, no write to shared memory.
shadow_ref mempool_find_ref(heapobj_shadow_mempool* pool, void* address);

// The word of `address`, making a region when no region covers it yet (slow
// path: write lock, visit_maps, mmap, heap growth of `regions`; runs inside a
// delivered heap event, whose own heap calls are not delivered). Null when
// the address is not in the native heap or the shadow cannot be mapped.
TERNIX_EXPORT uint32_t* mempool_retrieve_shadow(heapobj_shadow_mempool* pool, void* address);
shadow_ref mempool_retrieve_ref(heapobj_shadow_mempool* pool, void* address);

// The recycler's walk over every word: fn(word, seq, now_s, level, &recycled)
// under the read lock.
TERNIX_EXPORT void mempool_recycle_iterate(heapobj_shadow_mempool* pool, int level,
                                           const std::function<void(void*, int, long, int, int*)>& fn);

// The fault report's walk: fn(ctx, word, visited) for every word; false
// leaves the region. Read lock, waited for at most 2 s (no walk without
// it); the words are handed over without their bit.
TERNIX_EXPORT void mempool_iterate_each(heapobj_shadow_mempool* pool,
                                        const std::function<bool(void*, void*, int)>& fn, void* ctx);

// Calls fn(word) for every word of every region, under the read lock, and
// logs nothing: the stack table's renewal (fennick_renew_stack_table).
void shadow_visit_words(heapobj_shadow_mempool* pool, const std::function<void(uint32_t*)>& fn);

// Logs the region table.
TERNIX_EXPORT void mempool_verbose(heapobj_shadow_mempool* pool);

// True when `address` lies in a region (the heap candidate test where heap
// pointers carry no tag). Read lock, waited for at most 2 s (false without
// it), no allocation; used by the fault handler.
bool mempool_covers(heapobj_shadow_mempool* pool, uint64_t address);

// The source of the process's mappings for the slow path: visit_maps unless
// a test hands in its own.
using mempool_maps_source = void (*)(const std::function<bool(vma_desc_t*)>& visitor);
void mempool_set_maps_source(mempool_maps_source source);

// Busy-bit protocol.
inline std::atomic<uint32_t>* shadow_atomic(void* word) { return reinterpret_cast<std::atomic<uint32_t>*>(word); }

// One attempt; false when the word is busy or changed under us.
inline bool shadow_try_acquire(uint32_t* word) {
  uint32_t seen = shadow_atomic(word)->load(std::memory_order_relaxed);
  if ((seen & SHADOW_BUSY_BITS) != 0) return false;
  // Sequentially consistent: the hooks' later look at the stack table's
  // generation (stack_table_is_current) must not come before it.
  return shadow_atomic(word)->compare_exchange_strong(seen, seen | SHADOW_BUSY, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed);
}

// Repeats until the bit is ours, yielding once per 10000 failed attempts.
inline void shadow_acquire(uint32_t* word) {
  unsigned long failures = 10000;
  while (!shadow_try_acquire(word)) {
    ++failures;
    if (failures % 10000 == 0) sched_yield();
  }
}

// Reads the word and the index bits while holding the bit.
inline uint32_t shadow_load(uint32_t* word) { return shadow_atomic(word)->load(std::memory_order_relaxed); }
inline void shadow_store_index(uint32_t* word, uint32_t index) {
  shadow_atomic(word)->store((shadow_load(word) & SHADOW_BUSY_BITS) | (index & SHADOW_INDEX_MASK),
                             std::memory_order_relaxed);
}

// The "has entry" bit (see the top of this file). False only when the word
// names no entry that the caller must see.
inline bool shadow_may_name_entry(const shadow_ref& ref) {
  return ref.cell == nullptr || (ref.cell->load(std::memory_order_relaxed) & ref.mask) != 0;
}
// With the word's bit held, right after its index was stored or taken away.
inline void shadow_note_entry(const shadow_ref& ref) {
  if (ref.cell != nullptr && (ref.cell->load(std::memory_order_relaxed) & ref.mask) == 0)
    ref.cell->fetch_or(ref.mask, std::memory_order_relaxed);
}
inline void shadow_note_no_entry(const shadow_ref& ref) {
  if (ref.cell != nullptr) ref.cell->fetch_and(~ref.mask, std::memory_order_relaxed);
}

// One compare-and-swap clearing the bit; logs when the word changed under
// its owner and leaves it as it is.
void shadow_release(uint32_t* word);

#endif  // TERNIX_FENNICK_HEAPOBJ_SHADOW_H
