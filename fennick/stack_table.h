// The stack table: every call stack fennick records is stored once and named
// by a small id, which the metadata entries hold instead of the frames. Id 0
// is the empty stack.
//
// The table has two halves, one of them current: new stacks go into the
// current half, and the top bit of an id says which half holds it. When the
// current half runs full, the recycler's thread renews the table: the other
// half, emptied, becomes current, and every entry's ids are moved into it
// (stack_table_move), so that the stacks no entry names any more are given
// up with the old half at the next renewal. Memory stays bounded by the
// stacks entries name (two per entry), not by all the program ever had.
//
// Insertion is lock-free (a compare-and-swap on the head of a hash chain),
// so it needs no fork handler and never waits. Reading a stack by its id
// takes no lock and allocates nothing: the fault report reads it from a
// signal handler. A stale id (of a half emptied since) reads as whatever
// that half holds now, never as a fault.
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

struct heapobj_stack_half {
  heapobj_stack_record* records = nullptr;
  std::atomic<uint32_t>* buckets = nullptr;
  std::atomic<uint32_t> used{0};  // lowest record never handed out
};

struct heapobj_stack_table {
  // Constant initialisers: the process's table is in its empty state before
  // any constructor runs, and then every id reads as the empty stack.
  uint32_t capacity = 0;  // records per half, record 0 included
  uint32_t bucket_mask = 0;
  heapobj_stack_half halves[2];
  // Renewals so far; its lowest bit is the current half. Read in order
  // with the busy bit taken before it (stack_table_is_current).
  alignas(64) std::atomic<uint32_t> generation{0};
  std::atomic<uint64_t> not_recorded{0};  // stacks dropped: the current half was full
  std::atomic<bool> moved_all{true};      // every entry's ids were moved at the last renewal
};

constexpr uint32_t kStackIdHalfBit = 0x80000000u;

// The process's table.
extern heapobj_stack_table& __stack_table;

// Maps two halves of `capacity` records each (record 0 of each unused) and
// a chain head per bucket (`buckets`, a power of two). The memory is
// touched only where stacks are stored. Not for signal handlers (mmap,
// log). Leaves the table empty when the mapping fails: every stack then
// records as the empty one.
void stack_table_init(heapobj_stack_table* table, uint32_t capacity, uint32_t buckets);

// The id of `stack` (its first frames, up to HEAPOBJ_BACKTRACE_FRAMES) in
// the half of `generation` (stack_table_generation), storing it when it is
// new; 0 for an empty stack, or when that half is full (logged once). Lock-free, no heap use. Two
// threads storing the same new stack at once may each store a copy; both
// ids name the same frames.
uint32_t stack_table_intern(heapobj_stack_table* table, const heapobj_backtrace& stack, uint32_t generation);

// The stack of `id`; the empty stack for 0 or an id never handed out. No
// lock, no heap: async-signal-safe.
const heapobj_backtrace& stack_table_get(const heapobj_stack_table* table, uint32_t id);

// The table's generation: a stack stored at generation g keeps its id
// only while the generation is still g. The hooks take it before they
// store a stack and ask stack_table_is_current after taking the object's
// busy bit: after a renewal the stack must be stored again, or the renewal,
// which may have passed the object already, would miss it. Both loads are
// ordered with the bit's compare-and-swap as the renewal's switch is with
// its walk.
inline uint32_t stack_table_generation(const heapobj_stack_table* table) {
  return table->generation.load(std::memory_order_seq_cst);
}
inline bool stack_table_is_current(const heapobj_stack_table* table, uint32_t generation) {
  return table->generation.load(std::memory_order_seq_cst) == generation;
}

// Stacks stored in the current half so far.
inline uint32_t stack_table_stored(const heapobj_stack_table* table) {
  const heapobj_stack_half& half = table->halves[table->generation.load(std::memory_order_relaxed) & 1];
  const uint32_t used = half.used.load(std::memory_order_relaxed);
  return used > 0 ? used - 1 : 0;
}

// True when the current half is three quarters full, or the last renewal
// could not move every entry's ids: time to renew.
bool stack_table_wants_renewal(const heapobj_stack_table* table);

// Renewal, first step: empties the other half (its memory goes back to the
// system) and makes it current, unless the last renewal is still to be
// finished (then the current half stays). The recycler's thread only; then
// it moves every entry's ids with stack_table_move under the entries' busy
// bits, and says with stack_table_renewed whether it reached them all.
void stack_table_begin_renewal(heapobj_stack_table* table);
// Stores the stack `*id` names in the current half and sets `*id` to its
// new id; ids of the current half and 0 stay.
void stack_table_move(heapobj_stack_table* table, uint32_t* id);
void stack_table_renewed(heapobj_stack_table* table, bool moved_all);

#endif  // TERNIX_FENNICK_STACK_TABLE_H
