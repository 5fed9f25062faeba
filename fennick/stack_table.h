// The stack table: every call stack fennick records is stored once and named
// by a small id, which the metadata entries hold instead of the frames. Ids
// are positions in one array mapped at start; id 0 is the empty stack.
//
// Insertion is lock-free (a compare-and-swap on the head of a hash chain),
// so it needs no fork handler and never waits. Reading a stack by its id
// takes no lock and allocates nothing: the fault report reads it from a
// signal handler. Records are never moved or freed, so an id, once handed
// out, names the same frames for the life of the process.
#ifndef TERNIX_FENNICK_STACK_TABLE_H
#define TERNIX_FENNICK_STACK_TABLE_H

#include <stdint.h>

#include <atomic>

#include "host/callstack.h"

struct alignas(64) heapobj_stack_record {
  std::atomic<uint32_t> next{0};  // next id in the hash chain; 0 ends it
  uint32_t reserved = 0;
  uint64_t hash = 0;              // of depth and frames
  heapobj_backtrace stack{};
};
static_assert(sizeof(heapobj_stack_record) == 192, "three cache lines");

struct heapobj_stack_table {
  // Constant initialisers: the process's table is in its empty state before
  // any constructor runs, and then every id reads as the empty stack.
  uint32_t capacity = 0;  // records, id 0 included
  uint32_t bucket_mask = 0;
  heapobj_stack_record* records = nullptr;
  std::atomic<uint32_t>* buckets = nullptr;
  alignas(64) std::atomic<uint32_t> used{0};  // lowest id never handed out
  std::atomic<uint64_t> not_recorded{0};      // stacks dropped: the table was full
};

// The process's table.
extern heapobj_stack_table& __stack_table;

// Maps `capacity` records (id 0 included) and a chain head per bucket
// (`buckets`, a power of two). The memory is touched only where stacks are
// stored. Not for signal handlers (mmap, log). Leaves the table empty when
// the mapping fails: every stack then records as the empty one.
void stack_table_init(heapobj_stack_table* table, uint32_t capacity, uint32_t buckets);

// The id of `stack` (its first `depth` frames), storing it when it is new;
// 0 for an empty stack, or when the table is full (logged once). Lock-free,
// no heap use; not async-signal-safe only in that it may log once. Two
// threads storing the same new stack at once may each store a copy; both
// ids name the same frames.
uint32_t stack_table_intern(heapobj_stack_table* table, const heapobj_backtrace& stack);

// The stack of `id`; the empty stack for 0 or an id never handed out. No
// lock, no heap: async-signal-safe.
const heapobj_backtrace& stack_table_get(const heapobj_stack_table* table, uint32_t id);

// Stacks stored so far.
inline uint32_t stack_table_stored(const heapobj_stack_table* table) {
  const uint32_t used = table->used.load(std::memory_order_relaxed);
  return used > 0 ? used - 1 : 0;
}

#endif  // TERNIX_FENNICK_STACK_TABLE_H
