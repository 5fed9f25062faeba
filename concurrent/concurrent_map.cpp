/*
 * Spreads the entries of a map over independently locked slots and leaves their storage to a
 * backend reached through virtual calls. An operation on a key rejects key 0, picks the slot from
 * the key, takes its spin lock, calls the backend and runs the caller's callback before unlocking.
 * Whole-map walks go through the slots in index order. The constructor only allocates zeroed
 * slots, so init() must run before the first operation. The default backend at the end forwards to
 * SortedChunks.
 */
#include "concurrent/concurrent_map.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "concurrent/sorted_chunks.h"
#include "concurrent/spin_wait.h"
#include "platform/android_base.h"
#include "platform/android_log.h"

namespace {
constexpr const char* kTag = "TERNIX corvel";
}

// The name is cut to 31 characters plus the terminator.
ConcurrentMap::ConcurrentMap(const char* name_, int nslots_)
    : nslots(nslots_),
      slots(static_cast<Slot*>(aligned_alloc(alignof(Slot), static_cast<size_t>(nslots_) * sizeof(Slot)))) {
  memset(slots, 0, static_cast<size_t>(nslots_) * sizeof(Slot));
  strncpy(name, name_, sizeof(name) - 1);
  name[sizeof(name) - 1] = '\0';
}

// Kept out of the constructor because a virtual call there would not reach a derived class's
// __construct. construct_into offers each slot's own storage in turn and is null again afterwards.
void ConcurrentMap::init() {
  for (int i = 0; i < nslots; ++i) {
    pthread_spin_init(&slots[i].lock, PTHREAD_PROCESS_PRIVATE);
    construct_into = slots[i].storage;
    slots[i].backend = __construct();
  }
  construct_into = nullptr;
}

// Only the first letter of the operation selects the verb: 'i' inserts, 'f' finds, anything else
// removes.
void ConcurrentMap::logKeyZero(const char* operation) {
  const char* verb = operation[0] == 'i' ? "inserts" : operation[0] == 'f' ? "finds" : "removes";
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "[concurrent %s] map \"%s\" %s key %lx\n", operation,
                          name, verb, 0ul);
}

void ConcurrentMap::lock(int slot) {
  if (concurrent::spin_lock_yielding(&slots[slot].lock) != 0) {
    LOG_TO(FATAL, kTag) << "concurrent locking failure";
  }
}

__attribute__((noinline)) int ConcurrentMap::insert(unsigned long key, void* value, int mode, void** out, InsertFn fn,
                                                    void* ctx) {
  if (key == 0) {
    logKeyZero("insert");
    return -1;
  }
  int slot = slotOf(key);
  if (mode > 0) {
    lock(slot);
  } else if (mode == 0) {
    int attempts = 0;
    // Gives up at the 10000th failed try with the map untouched and the callback not run. On the
    // way it yields at tries 1024, 2048 and so on up to 9216, nine times.
    while (pthread_spin_trylock(&slots[slot].lock) != 0) {
      if (++attempts >= kTryAttempts) return -1;
      // A holder that lost its processor gets a chance to finish.
      if (attempts % 1024 == 0) sched_yield();
    }
  }
  void* stored = nullptr;
  bool inserted = __insert(slots[slot].backend, key, value, &stored);
  if (out != nullptr) *out = stored;
  // Runs for a new and for an already present key alike, still under the lock. In kHeld mode the
  // slot stays locked on return, since the caller took it.
  if (fn != nullptr) fn(inserted, stored, ctx);
  if (mode >= 0) unlock(slot);
  return inserted ? 1 : 0;
}

// noinline: the callback runs from this frame, one frame above the caller;
// the accounting counts on exactly that when it captures stacks.
__attribute__((noinline)) void* ConcurrentMap::find(unsigned long key, FindFn fn, void* ctx) {
  if (key == 0) {
    logKeyZero("find");
    return nullptr;
  }
  int slot = slotOf(key);
  lock(slot);
  void* result = __find(slots[slot].backend, key);
  // The callback also runs when the key is absent, with null, and its return value replaces the
  // result.
  if (fn != nullptr) result = fn(result, ctx);
  unlock(slot);
  return result;
}

__attribute__((noinline)) void* ConcurrentMap::remove(unsigned long key, RemoveFn fn, void* ctx) {
  if (key == 0) {
    logKeyZero("remove");
    return nullptr;
  }
  int slot = slotOf(key);
  lock(slot);
  // The callback goes down to the backend because it decides whether the entry is removed at all.
  void* result = __remove(slots[slot].backend, key, fn, ctx);
  unlock(slot);
  return result;
}

// Holds one slot at a time, so this is no snapshot: other threads can change slots not being
// visited. The slot is unlocked before an early return.
bool ConcurrentMap::iterate(IterateFn fn, void* ctx) {
  for (int i = 0; i < nslots; ++i) {
    lock(i);
    bool go_on = __iterate(slots[i].backend, static_cast<unsigned long>(i), fn, ctx);
    unlock(i);
    if (!go_on) return false;
  }
  return true;
}

// The fixed ascending order keeps two threads that both lock the whole map from deadlocking on
// each other.
void ConcurrentMap::lockAll() {
  for (int i = 0; i < nslots; ++i) lock(i);
}

void ConcurrentMap::unlockAll() {
  for (int i = 0; i < nslots; ++i) unlock(i);
}

// Resets the locks only; backends and entries stay as they are.
void ConcurrentMap::reinitLocks() {
  for (int i = 0; i < nslots; ++i) pthread_spin_init(&slots[i].lock, PTHREAD_PROCESS_PRIVATE);
}

// Takes two passes because the classes depend on the largest size, and slots may change in
// between. With a largest of 1000, a slot of 500 is healthy, one of 99 starved and one of 300
// neither. The healthy test comes first: with a largest of 150, a slot of 80 is healthy although
// it is below 100.
void ConcurrentMap::stats(std::ostringstream& os, bool verbose) {
  uint64_t largest = 0;
  for (int i = 0; i < nslots; ++i) {
    lock(i);
    uint64_t s = __size(slots[i].backend);
    unlock(i);
    if (s > largest) largest = s;
  }
  uint64_t total = 0;
  int healthy = 0, starved = 0, zero_sized = 0;
  for (int i = 0; i < nslots; ++i) {
    lock(i);
    uint64_t s = __size(slots[i].backend);
    unlock(i);
    if (s == 0) {
      ++zero_sized;
    } else if (s >= largest / 2) {
      ++healthy;
    } else if (s < 100) {
      ++starved;
    }
    total += s;
  }
  os << "Map \"" << name << "\" has " << total << " items";
  if (verbose) {
    os << " spread in " << nslots << " slots:\n";
  } else {
    os << ":\n";
  }
  os << "  - largest size of slot: " << largest << "\n";
  if (verbose) {
    os << "  - healthy (>=Largest/2) slots " << healthy << ", starved (<100) slots " << starved << ", zero-sz slots "
       << zero_sized << "\n";
  }
}

// Default backend: sorted chunks.

static_assert(sizeof(SortedChunks) <= 112, "the default backend fits in its slot");

// Builds in the slot's storage during init() and on the heap at any other time.
void* ConcurrentMap::__construct() {
  return construct_into != nullptr ? new (construct_into) SortedChunks() : new SortedChunks();
}

bool ConcurrentMap::__insert(void* backend, unsigned long key, void* value, void** out) {
  return static_cast<SortedChunks*>(backend)->insert(key, value, out);
}

void* ConcurrentMap::__remove(void* backend, unsigned long key, RemoveFn fn, void* ctx) {
  return static_cast<SortedChunks*>(backend)->remove(key, fn, ctx);
}

void* ConcurrentMap::__find(void* backend, unsigned long key) { return static_cast<SortedChunks*>(backend)->find(key); }

bool ConcurrentMap::__iterate(void* backend, unsigned long slot, IterateFn fn, void* ctx) {
  return static_cast<SortedChunks*>(backend)->visit(slot, fn, ctx);
}

uint64_t ConcurrentMap::__size(void* backend) { return static_cast<SortedChunks*>(backend)->size(); }
