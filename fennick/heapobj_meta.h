// The object metadata list: one fixed-capacity array of entries, mapped once
// at start, so that the heap hooks never allocate for them and a fault
// handler can read them at any moment. A shadow word (heapobj_shadow.h)
// holds the index of its object's entry.
#ifndef TERNIX_FENNICK_HEAPOBJ_META_H
#define TERNIX_FENNICK_HEAPOBJ_META_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <sstream>
#include <vector>

#include "fennick/counters.h"
#include "fennick/stack_table.h"
#include "host/callstack.h"
#include "platform/export.h"

// Status codes of an entry.
enum : uint32_t {
  HEAPOBJ_NOT_USED = 0,
  HEAPOBJ_DEALLOCATED = 0x5A,
  HEAPOBJ_RESERVED = 0x99,
  HEAPOBJ_LIVE = 0xA5,
};

// No entry; also the bound of every list's capacity, so a shadow word whose
// index bits are all ones never names an entry.
constexpr uint32_t HEAPOBJ_NO_INDEX = 0x0FFFFFFF;

// One cache line per entry: the hooks' one miss on an entry brings all of
// it. The stacks are ids in the stack table (stack_table.h), which stores
// each call stack once however many entries name it.
struct alignas(64) heapobj_meta_enty {
  uint32_t index;        // own position in the list; never changes
  void* address;         // the object, untagged
  uint32_t status;       // HEAPOBJ_*
  uint32_t alloc_size;   // 0 after a free
  uint32_t free_size;    // size at the last free
  uint64_t alloc_time;   // microseconds since the epoch; 0 when not recorded
  int32_t alloc_tid;
  uint32_t alloc_stack;  // id of the allocation's call stack; 0: none
  uint64_t free_time;    // 0 when never freed
  int32_t free_tid;
  uint32_t free_stack;   // id of the last free's call stack; 0: none
};
static_assert(sizeof(heapobj_meta_enty) == 64, "one cache line");

// The frames of an entry's stacks (the empty stack for id 0). No lock, no
// heap: the fault report reads them in its signal handler.
inline const heapobj_backtrace& heapobj_alloc_stack(const heapobj_meta_enty& entry) {
  return stack_table_get(&__stack_table, entry.alloc_stack);
}
inline const heapobj_backtrace& heapobj_free_stack(const heapobj_meta_enty& entry) {
  return stack_table_get(&__stack_table, entry.free_stack);
}

struct heapobj_meta_list {
  // Constant initialisers throughout: the process's list is in its zero
  // state before any constructor runs.
  uint32_t capacity = 0;                 // entries, entry 0 included
  // The locks and what they guard sit on lines of their own, away from the
  // fields every heap event reads (capacity, entries).
  alignas(64) pthread_spinlock_t used_lock = 0;  // kept for the layout; `used` moves by compare-and-swap
  std::atomic<uint32_t> used{0};         // lowest index never handed out
  alignas(64) heapobj_meta_enty* entries = nullptr;
  alignas(64) pthread_spinlock_t free_lock = 0;  // guards free_indices and free_count's changes
  std::vector<uint32_t> free_indices;    // released indices, a stack
  std::atomic<uint32_t> free_count{0};   // free_indices.size(), readable without the lock
  std::atomic<uint64_t> recycles{0};     // rounds started; written by the recycler only
  sharded_counter alive;                 // entries in state Live
  sharded_counter dealloc;               // entries in state Deallocated
};

// Maps `capacity` entries (entry 0 reserved). Aborts when capacity is
// HEAPOBJ_NO_INDEX or more; leaves the list empty when the mapping fails.
// Allocates nothing on the heap; not for signal handlers (logs, mmap).
TERNIX_EXPORT void heapobj_meta_list_init(heapobj_meta_list* list, int capacity);

// A free entry, or null when none is left. Last released first, then fresh
// ones. Called from the heap hooks under an object's busy bit: takes the two
// spin locks (never both at once), no allocation.
TERNIX_EXPORT heapobj_meta_enty* heapobj_meta_allocate(heapobj_meta_list* list);

// Gives an index back. May grow free_indices on the heap: the recycler's
// thread only (its heap calls are not delivered).
TERNIX_EXPORT void heapobj_meta_release(heapobj_meta_list* list, unsigned index);

// Clears an entry's contents but its `index` (the stacks become none).
TERNIX_EXPORT heapobj_meta_enty* heapobj_meta_reset(heapobj_meta_enty* entry);

// Seven lines of text about an entry. Reads without a lock.
TERNIX_EXPORT void heapobj_meta_dump(std::ostringstream& os, heapobj_meta_enty* entry);

// "YYYY-mm-dd HH:MM:SS.uuuuuu" in local time; `out` holds at least 48 bytes.
// Local time is UTC shifted by the offset heapobj_take_utc_offset took (UTC
// before that), like the log's time stamps: no localtime, no lock, no heap,
// so fault reports may call it (a daylight saving change since is not
// followed).
TERNIX_EXPORT void format_time(char* out, unsigned long usec);

// Takes the local UTC offset of now for format_time (localtime_r: not in a
// signal handler). At start-up, before the fault handler is installed.
void heapobj_take_utc_offset(void);

// Momentary counts, readable from any thread without holding up the hooks.
inline uint32_t heapobj_meta_used(const heapobj_meta_list* list) {
  return list->used.load(std::memory_order_relaxed);
}
inline uint32_t heapobj_meta_released(const heapobj_meta_list* list) {
  return list->free_count.load(std::memory_order_relaxed);
}

// False when the list has certainly nothing to hand out at this moment
// (a hint: the recycler may release entries right after). No lock.
inline bool heapobj_meta_may_allocate(const heapobj_meta_list* list) {
  return heapobj_meta_released(list) != 0 || heapobj_meta_used(list) < list->capacity;
}

// Text of a status code ("Live object", "<unknown>", ...).
const char* heapobj_status_text(uint32_t status);

// Writes an address as 0x-prefixed hexadecimal (0x0 for null), leaves the
// stream in decimal.
inline void heapobj_write_pointer(std::ostream& os, const void* p) {
  os << "0x" << std::hex << reinterpret_cast<uintptr_t>(p) << std::dec;
}

// A counter decrement; the counter never shows below zero.
inline void heapobj_counter_dec(sharded_counter& counter) { counter.add(-1); }
inline void heapobj_counter_inc(sharded_counter& counter) { counter.add(1); }

#endif  // TERNIX_FENNICK_HEAPOBJ_META_H
