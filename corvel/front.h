// The per-thread front of the accounting: each thread that makes heap
// events keeps, per call stack it allocates on, the bytes and blocks it has
// added and taken away since it last handed them to the shared stack
// record (a stack delta), so that the common event changes memory of its
// own thread instead of a stack record every thread writes.
//
// A delta pins its stack record (track_stackref::pins): the record stays
// while any front has changes pending for it, so a delta always has a
// record to go to. The debit of a block always goes to the front that
// credited it (the front's index travels in the block's pool header), so a
// record never receives a block's debit before its credit. A front hands
// its deltas over (settles them) when its table has no room for a new
// stack, when its thread ends, before a report reads the stack records, and
// in a forked child for the threads the child does not have.
//
// A front also keeps its thread's latest blocks (a small set-associative
// cache by address): a block its thread frees while it is there never
// reaches memref_map. The oldest block of a full set goes to memref_map,
// and all of them when the front settles. A thread that frees a block it
// finds neither in its own cache nor in memref_map looks in the other
// fronts' caches, then in memref_map once more (a block handed over
// meanwhile is there).
//
// Locking: each front has a spin lock that its thread takes for the short
// front step of each of its events; reporters, forks and threads freeing
// another thread's blocks take it too. Lock order: a front, then a
// memref_map slot, then a stackref_map slot, then pool locks. A thread
// holding one front only tries another's lock.
// Fronts live in anonymous mappings of their own and are never unmapped; a
// front whose thread ended is taken by a later thread.
#ifndef TERNIX_CORVEL_FRONT_H
#define TERNIX_CORVEL_FRONT_H

#include <stdint.h>

#include "corvel/records.h"

// One stack's pending changes in a front.
struct stack_delta {
  uint64_t key;          // stack key; 0: the entry is empty
  track_stackref* rec;   // the pinned record
  uint64_t added;        // bytes of the blocks credited (applied modulo 2^32)
  uint64_t taken;        // bytes of the blocks debited (applied after them, never below zero)
  int64_t count;         // blocks credited minus blocks debited
  uint32_t seen_size;    // the record's size at this front's last step on it
  uint32_t stamp;        // the record's stamp
  uint32_t captured;     // the record had frames (it keeps them while pinned)
  uint32_t until_exact;  // allocations before the next step on the record itself
};

// A block the front's thread allocated lately, not yet in memref_map: its
// credit is in the front's deltas like any other.
struct recent_block {
  uintptr_t addr;  // 0: the way is empty
  uint64_t key;
  uint32_t size;
  uint32_t seq;    // when it came: the oldest of a set leaves first
};

constexpr uint32_t kRecentSets = 1024;  // sets of the recent-block cache (a power of 2)
constexpr uint32_t kRecentWays = 4;     // blocks of a set
constexpr uint32_t kCacheWindow = 4096;
constexpr uint32_t kCacheWorth = 512;
constexpr uint32_t kCacheRest = 65536;
constexpr uint32_t kFrontDeltas = 512;  // entries of a front's table (a power of 2)
constexpr uint32_t kFrontProbes = 8;    // entries looked at for one key
constexpr uint32_t kMaxFronts = 1024;   // threads with a front at once; later ones go without
constexpr uint32_t kExactEvery = 64;    // an uncaptured stack's allocations between two steps on its record

struct corvel_front {
  uint32_t lock;                  // 1 while held (atomic)
  uint32_t index;                 // position in the registry
  uint32_t used;                  // entries in use
  uint32_t owned;                 // 1 while a thread has it (atomic)
  uint32_t recent_n;              // blocks in `recent` (atomic: read without the lock)
  uint32_t recent_seq;
  // Whether the cache pays: of each kCacheWindow blocks it took, how many
  // its thread freed there; below kCacheWorth it is left out for the next
  // kCacheRest allocations. Its thread's only.
  uint32_t window_taken;
  uint32_t window_freed;
  uint32_t resting;
  stack_delta deltas[kFrontDeltas];
  recent_block recent[kRecentSets][kRecentWays];
};

// The calling thread's front, claimed at its first event; null when it
// has none (no room, its thread is ending, or the front could not be made)
// and while a report reads the books.
// Maps memory and registers a thread-exit key at the first call; no lock
// of the accounting.
corvel_front* corvel_front_mine();
// The front of registry position `index`, or null (none, or not made
// yet); positions below corvel_front_count() may hold one. No lock.
corvel_front* corvel_front_at(uint32_t index);
uint32_t corvel_front_count();

// The front's lock: a word of its own taken with one atomic exchange; a
// waiter reads it until it changes and yields now and then.
void corvel_front_wait(corvel_front* f);
inline bool corvel_front_try_lock(corvel_front* f) { return __atomic_exchange_n(&f->lock, 1u, __ATOMIC_ACQUIRE) == 0; }
inline void corvel_front_lock(corvel_front* f) {
  if (__builtin_expect(!corvel_front_try_lock(f), 0)) corvel_front_wait(f);
}
inline void corvel_front_unlock(corvel_front* f) { __atomic_store_n(&f->lock, 0u, __ATOMIC_RELEASE); }

// Starts loading the calling thread's cache set of `addr` (a hint: the
// allocation's walk hides the miss). Any thread; no lock, no allocation.
void corvel_front_prefetch(uintptr_t addr);

// Under the front's lock: the entry of `key`, or null.
stack_delta* corvel_front_find(corvel_front* f, uint64_t key);
// Under the front's lock: the entry of `key`, or a fresh one for it (rec
// null), made room for by settling another entry. Key 0: null.
stack_delta* corvel_front_entry(corvel_front* f, uint64_t key);
// Under the front's lock: gives back an entry that got no record.
void corvel_front_forget(corvel_front* f, stack_delta* d);

// Whether the thread's next allocation goes to its cache: not while the
// cache rests after a window in which its thread freed few of its blocks
// there. The front's own thread only.
inline bool corvel_front_caches(corvel_front* f) {
  if (__builtin_expect(f->resting == 0, 1)) return true;
  --f->resting;
  return false;
}
// Counts a block the cache took, and one its thread freed there.
inline void corvel_front_note_taken(corvel_front* f) {
  if (++f->window_taken < kCacheWindow) return;
  if (f->window_freed < kCacheWorth) f->resting = kCacheRest;
  f->window_taken = 0;
  f->window_freed = 0;
}
inline void corvel_front_note_freed(corvel_front* f) { ++f->window_freed; }

// Under the front's lock: the cached block at `addr` (non-zero), or null.
recent_block* corvel_front_recent_find(corvel_front* f, uintptr_t addr);
// Under the front's lock: an empty way for `addr`, made room for by
// handing the set's oldest block over to memref_map.
recent_block* corvel_front_recent_place(corvel_front* f, uintptr_t addr);
// Under the front's lock: empties a way.
void corvel_front_recent_drop(corvel_front* f, recent_block* b);

// While a report reads the books (between begin and end; nested), heap
// events leave the fronts alone and go to the shared tables at once, so
// the report's figures are as exact as block by block: the fronts settle
// at the begin, and nothing new gathers in them meanwhile. Any thread.
void corvel_front_pause_begin();
void corvel_front_pause_end();
class FrontPause {
 public:
  FrontPause() { corvel_front_pause_begin(); }
  ~FrontPause() { corvel_front_pause_end(); }
  FrontPause(const FrontPause&) = delete;
  FrontPause& operator=(const FrontPause&) = delete;
};

// > 0 while the calling thread hands its front over as it ends: its heap
// events meanwhile are corvel's own and are not accounted (the intake
// returns at once). Initial-exec; no lock.
extern __thread uint32_t t_front_settling __attribute__((tls_model("initial-exec")));

// Settles every front's deltas into the stack records, one front at a
// time under its lock (a thread in the middle of an event holds it only for
// its front step; a thread blocked elsewhere does not hold it). For
// reports; takes stackref_map slots and pool locks, may free frames.
void corvel_front_settle_all();

// fork: every front's lock (before the maps' slots), released in the parent; the child makes them afresh and
// settles and frees the fronts of the threads it does not have (and ends
// a pause of a report it will never finish).
void corvel_front_lock_all();
void corvel_front_unlock_all();
void corvel_front_after_fork_child();

// Forgets every delta without settling it (tests that build fresh tables).
void corvel_front_reset_all();

// Settles one entry into its record (defined by the accounting). Under the
// front's lock; takes the record's slot lock.
void stackref_settle(stack_delta* d);
// Enters a cached block into memref_map as a block of front `f` and
// empties its way (defined by the accounting). Under the front's lock;
// takes a memref_map slot and pool locks.
void memref_hand_over(corvel_front* f, recent_block* b);

#endif  // TERNIX_CORVEL_FRONT_H
