#include "corvel/corvel_core.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "corvel/counters.h"
#include "corvel/front.h"
#include "corvel/thresholds.h"
#include "host/track_request.h"
#include "platform/android_base.h"
#include "platform/android_log.h"
#include "platform/export.h"

FreeListPool* memref_pool = nullptr;
ConcurrentMap* memref_map = nullptr;
FreeListPool* stackref_pool = nullptr;
ConcurrentMap* stackref_map = nullptr;

corvel_counter __cb_malloc_success{0};
corvel_counter __cb_malloc_mr_reuse{0};
corvel_counter __cb_malloc_failure{0};
corvel_counter __cb_malloc_failure2{0};
corvel_counter __cb_malloc_failure3{0};
corvel_counter __cb_malloc_largesz{0};
corvel_counter __memref_consume{0};
corvel_counter __memspace_consume{0};
corvel_counter __stackref_consume{0};
corvel_counter __cb_free_failure{0};

namespace {

constexpr const char* kTag = "TERNIX corvel";

corvel_unwind_fn unwind_call = callstack_unwind;
corvel_refresh_fn refresh_call = callstack_refresh_maps;

// Capture rate limit of the unwinder's map refresh.
std::atomic<uint64_t> acquisition_stamp{0};
std::atomic<uint32_t> acquisition_mutex{0};

uint64_t stack_key_of(const track_request* request) {
  const char* record = static_cast<const char*>(request->stack);
  if (record == nullptr) return 0;
  uint64_t key;
  memcpy(&key, record + 168, sizeof(key));
  return key;
}

// Refreshes the unwinder's maps at most once per kRefreshInterval; a thread
// that finds the refresh taken goes on without it.
inline __attribute__((always_inline)) void refresh_maps_if_due() {
  uint64_t now = corvel_now_seconds();
  if (now - acquisition_stamp.load(std::memory_order_relaxed) < kRefreshInterval) return;
  uint32_t expected = 0;
  if (!acquisition_mutex.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  __atomic_load_n(&refresh_call, __ATOMIC_RELAXED)();
  acquisition_stamp.store(now, std::memory_order_relaxed);
  acquisition_mutex.store(0, std::memory_order_release);
}

// The capture steps, inlined into their callers so that callstack_unwind
// is called from the caller's own frame (the skip count depends on it).
inline __attribute__((always_inline)) track_frames* capture_frames() {
  refresh_maps_if_due();
  track_frames* buffer = static_cast<track_frames*>(malloc(sizeof(track_frames)));
  if (buffer == nullptr) return nullptr;
  memset(buffer, 0, sizeof(track_frames));
  buffer->count = CORVEL_FRAME_CAPACITY;
  int result = __atomic_load_n(&unwind_call, __ATOMIC_RELAXED)(kCaptureSkip, buffer->frames, &buffer->count);
  if ((result & 1) == 0 || buffer->count < 0) {
    free(buffer);
    return nullptr;
  }
  if (buffer->count > CORVEL_FRAME_CAPACITY) buffer->count = CORVEL_FRAME_CAPACITY;
  return buffer;
}

int64_t age_of(const track_stackref* rec) {
  return static_cast<int64_t>(corvel_now_seconds()) - static_cast<int64_t>(rec->stamp);
}

void give_back_stackref(void* stackref) {
  if (stackref != nullptr) stackref_pool->release(stackref);
}

// The front a block's credit went to travels in its record's pool header:
// its registry position + 1, 0 for none.
uint32_t owner_tag(corvel_front* f) { return f != nullptr ? f->index + 1 : 0; }

// Takes a released block off its stack: into the pending changes of the
// front that credited it when that front has the stack's entry (so the
// record never gets the debit before the credit), else off the record
// itself (the front has handed every credit of that stack over). A caller
// that holds front `held` only tries another front's lock (a busy one: the
// record itself). Takes a front's lock, then a stackref_map slot.
void debit_block(const track_memref* memref, uint32_t tag, corvel_front* held) {
  if (corvel_front* f = tag != 0 ? corvel_front_at(tag - 1) : nullptr) {
    bool locked = f == held;
    if (!locked) locked = held == nullptr ? (corvel_front_lock(f), true) : corvel_front_try_lock(f);
    if (locked) {
      stack_delta* d = corvel_front_find(f, memref->stack_key);
      const bool pending = d != nullptr && d->rec != nullptr;
      if (pending) {
        d->taken += memref->size;
        d->count -= 1;
      }
      if (f != held) corvel_front_unlock(f);
      if (pending) return;
    }
  }
  give_back_stackref(stackref_map->remove(memref->stack_key, stackref_decr_refcnt, const_cast<track_memref*>(memref)));
}

// A block in front `f`'s cache leaves it, taken off its stack. Under the
// front's lock.
void release_cached(corvel_front* f, recent_block* b) {
  const track_memref gone{1, b->size, b->key};
  corvel_front_recent_drop(f, b);
  debit_block(&gone, owner_tag(f), f);
}

// The block is in another front's cache (its thread allocated it lately):
// taken from there. False when no other front holds it.
bool release_from_other_fronts(uintptr_t addr, corvel_front* mine) {
  for (uint32_t i = 0, n = corvel_front_count(); i < n; ++i) {
    corvel_front* f = corvel_front_at(i);  // null: not made yet, so it holds no block
    if (f == nullptr || f == mine || __atomic_load_n(&f->recent_n, __ATOMIC_RELAXED) == 0) continue;
    corvel_front_lock(f);
    recent_block* b = corvel_front_recent_find(f, addr);
    if (b != nullptr) release_cached(f, b);
    corvel_front_unlock(f);
    if (b != nullptr) return true;
  }
  return false;
}

bool release_from_map(uintptr_t addr) {
  void* memref = memref_map->remove(addr, memref_remove_at, nullptr);
  if (memref == nullptr) return false;
  debit_block(static_cast<track_memref*>(memref), *FreeListPool::tagOf(memref), nullptr);
  memref_pool->release(memref);
  return true;
}

// A released block is looked for in this thread's cache, then in
// memref_map, then in the other threads' caches, and then in memref_map
// again: a block handed over from a cache between the first two looks is
// in the map by then (the hand-over holds its front's lock). The thread
// keeps its front's lock for the map's look, so its own blocks are debited
// under one lock.
void account_release(const track_request* request) {
  if (request->addr == 0) {  // logged by the map
    release_from_map(0);
    return;
  }
  corvel_front* front = corvel_front_mine();
  if (front == nullptr) {  // its blocks may still be in a cache, its own too
    if (!release_from_map(request->addr) && !release_from_other_fronts(request->addr, nullptr)) {
      release_from_map(request->addr);
    }
    return;
  }
  corvel_front_lock(front);
  if (__atomic_load_n(&front->recent_n, __ATOMIC_RELAXED) != 0) {
    if (recent_block* b = corvel_front_recent_find(front, request->addr)) {
      release_cached(front, b);
      corvel_front_note_freed(front);
      corvel_front_unlock(front);
      return;
    }
  }
  void* memref = memref_map->remove(request->addr, memref_remove_at, nullptr);
  if (memref != nullptr) {
    const uint32_t tag = *FreeListPool::tagOf(memref);
    const bool own = tag == owner_tag(front);
    if (own) debit_block(static_cast<track_memref*>(memref), tag, front);
    corvel_front_unlock(front);
    if (!own) debit_block(static_cast<track_memref*>(memref), tag, nullptr);
    memref_pool->release(memref);
    return;
  }
  corvel_front_unlock(front);
  if (release_from_other_fronts(request->addr, front)) return;
  release_from_map(request->addr);
}

// Whether this allocation's credit must go to the stack record at once
// rather than into the front's entry: the capture test needs the record
// (a large allocation; bytes that may have reached the qualified size on a
// stack old enough), and now and then an uncaptured stack's entry learns
// the record's figures afresh. A captured record keeps its frames while
// pinned, so its allocations never need it.
bool needs_record(stack_delta* d, uint32_t size) {
  if (d->captured != 0) return false;
  if (size >= static_cast<uint32_t>(corvel_threshold(CORVEL_CHARACTER_ALLOCSZ))) return true;
  if (--d->until_exact == 0) return true;
  const int64_t estimate = static_cast<int64_t>(d->seen_size) + static_cast<int64_t>(d->added) -
                           static_cast<int64_t>(d->taken) + size;
  if (estimate < static_cast<int64_t>(kQualifiedSize)) return false;
  return static_cast<int64_t>(corvel_now_seconds()) - static_cast<int64_t>(d->stamp) > kCaptureAge;
}

// Credits the block's stack through the front (when there is one): into
// the front's entry of the stack, or with the entry's pending changes to the
// record itself when the record is needed. Inlined into corvel_stats: the
// stackref_map find must be called from corvel_stats' own frame. Under the
// front's lock when there is a front.
inline __attribute__((always_inline)) void* credit_through(corvel_front* front, stack_credit* credit) {
  if (front == nullptr) return stackref_map->find(credit->memref.stack_key, stackref_credit, credit);
  stack_delta* d = corvel_front_entry(front, credit->memref.stack_key);
  if (d != nullptr && d->rec != nullptr && !needs_record(d, credit->memref.size)) {
    d->added += credit->memref.size;
    d->count += 1;
    return d->rec;
  }
  credit->delta = d;
  void* credited = stackref_map->find(credit->memref.stack_key, stackref_credit, credit);
  if (d != nullptr && d->rec == nullptr) corvel_front_forget(front, d);
  return credited;
}

// A block the front may keep in its cache: one whose release is seen by
// address and whose stack is credited without a capture of its own.
bool cacheable(const track_memref& m, uintptr_t addr) {
  return addr != 0 && m.stack_key != 0 && m.size < static_cast<uint32_t>(corvel_threshold(CORVEL_CHARACTER_ALLOCSZ));
}

// A live-block record of `content`, credited through front `owner` (null:
// none); null when no mapping could be made.
track_memref* make_memref(const track_memref& content, corvel_front* owner) {
  track_memref* memref = static_cast<track_memref*>(memref_pool->allocate());
  if (memref == nullptr) return nullptr;
  *memref = content;
  *FreeListPool::tagOf(memref) = owner_tag(owner);
  return memref;
}

// The insert found the address live: the incoming record now carries the
// old block's content (memref_insert_at traded them), which is taken off
// its stack before the record goes back to the pool.
void release_reused(track_memref* incoming, corvel_front* held) {
  debit_block(incoming, *FreeListPool::tagOf(incoming), held);
  memref_pool->release(incoming);
}

// An allocation's outcome is counted; when it is timed, its three parts too:
// the live-block record (t0 to t1), memref_map (t1 to t2, nothing for a
// block the front keeps) and the stack (t2 to now).
void count_outcome(bool credited, uint32_t weight, uint64_t t0, uint64_t t1, uint64_t t2) {
  if (!credited) {
    counter_add(__cb_malloc_failure2, 1);
    return;
  }
  counter_add(__cb_malloc_success, 1);
  if (weight == 0) return;
  const uint64_t t3 = corvel_now_ns();
  counter_add(__memref_consume, corvel_timed_us<TimedFigure::kMemref>(t0, t1, weight));
  counter_add(__memspace_consume, corvel_timed_us<TimedFigure::kMemspace>(t1, t2, weight));
  counter_add(__stackref_consume, corvel_timed_us<TimedFigure::kStackref>(t2, t3, weight));
}

inline __attribute__((always_inline)) void account_alloc(const track_request* request) {
  const uint32_t weight = corvel_timing_weight<TimingSite::kAccounting>();
  const bool timed = weight != 0;
  uint64_t t0 = timed ? corvel_now_ns() : 0;
  corvel_front* front = corvel_front_mine();
  stack_credit credit{{1, static_cast<uint32_t>(request->size), stack_key_of(request)},
                      static_cast<const stacktrack_record*>(request->stack), nullptr};
  if (front != nullptr && cacheable(credit.memref, request->addr) && corvel_front_caches(front)) {
    corvel_front_lock(front);
    recent_block* b = corvel_front_recent_find(front, request->addr);
    if (b != nullptr) {  // still cached: its release was never seen
      release_cached(front, b);
      counter_add(__cb_malloc_mr_reuse, 1);
    }
    uint64_t t1 = timed ? corvel_now_ns() : 0;
    void* credited = credit_through(front, &credit);
    if (credited != nullptr) {
      corvel_front_note_taken(front);
      b = corvel_front_recent_place(front, request->addr);
      b->addr = request->addr;
      b->key = credit.memref.stack_key;
      b->size = credit.memref.size;
    }
    corvel_front_unlock(front);
    count_outcome(credited != nullptr, weight, t0, t1, t1);
    return;
  }

  track_memref* memref = make_memref(credit.memref, front);
  if (memref == nullptr) {  // no mapping could be made: the event is given up
    counter_add(__cb_malloc_failure, 1);
    return;
  }
  uint64_t t1 = timed ? corvel_now_ns() : 0;

  int inserted = memref_map->insert(request->addr, memref, ConcurrentMap::kTry, nullptr, memref_insert_at, memref);
  if (inserted < 0) {
    memref_pool->release(memref);
    counter_add(__cb_malloc_failure, 1);
    return;
  }
  if (inserted == 0) release_reused(memref, nullptr);  // the stored record now holds the new content
  uint64_t t2 = timed ? corvel_now_ns() : 0;

  void* credited;
  if (front != nullptr) {
    corvel_front_lock(front);
    credited = credit_through(front, &credit);
    corvel_front_unlock(front);
  } else {
    credited = credit_through(nullptr, &credit);
  }
  count_outcome(credited != nullptr, weight, t0, t1, t2);
}

}  // namespace

void corvel_set_unwinder(corvel_unwind_fn unwind, corvel_refresh_fn refresh) {
  __atomic_store_n(&unwind_call, unwind ? unwind : callstack_unwind, __ATOMIC_RELAXED);
  __atomic_store_n(&refresh_call, refresh ? refresh : callstack_refresh_maps, __ATOMIC_RELAXED);
}

void corvel_build_tables() {
  memref_pool = new FreeListPool(0, 32, 30000);
  ConcurrentMap* mm = new ConcurrentMap("memref_map", 10007);
  mm->init();
  memref_map = mm;
  stackref_pool = new FreeListPool(1, 40, 20000, sizeof(track_stackaddrs));
  ConcurrentMap* sm = new ConcurrentMap("stackref_map", 3001);
  sm->init();
  stackref_map = sm;
  corvel_front_reset_all();
}

namespace {

// fork(): a lock another thread holds at the fork would stay taken in the
// child, whose heap events go on being accounted. The preparation takes
// every lock of the tables in the accounting's order (the fronts,
// memref_map slots, stackref_map slots, then the pools); the host holds heap events back
// meanwhile, so only corvel's own threads can hold them. The parent
// releases them; the child, whose one thread took them all, makes them
// afresh. Spin locks and reader-writer locks only; no allocation.
void fork_prepare() {
  corvel_front_lock_all();
  memref_map->lockAll();
  stackref_map->lockAll();
  memref_pool->lockAll();
  stackref_pool->lockAll();
}

void fork_parent() {
  stackref_pool->unlockAll();
  memref_pool->unlockAll();
  stackref_map->unlockAll();
  memref_map->unlockAll();
  corvel_front_unlock_all();
}

void fork_child() {
  stackref_pool->reinitLocks();
  memref_pool->reinitLocks();
  stackref_map->reinitLocks();
  memref_map->reinitLocks();
  // A refresh of the unwinder's maps that another thread had begun ends
  // nowhere here.
  acquisition_mutex.store(0, std::memory_order_relaxed);
  // The other threads' fronts hand their changes over; their threads are
  // not in the child.
  corvel_front_after_fork_child();
}

}  // namespace

extern "C" TERNIX_EXPORT void corvel_init(void) {
  static std::atomic<bool> built{false};
  if (built.exchange(true)) return;
  corvel_build_tables();
  pthread_atfork(fork_prepare, fork_parent, fork_child);
}

extern "C" TERNIX_EXPORT __attribute__((noinline)) long corvel_stats(void* request) {
  const track_request* r = static_cast<const track_request*>(request);
  if (r->action == TRACK_ALLOC) {
    account_alloc(r);
  } else if (r->action == TRACK_RELEASE) {
    account_release(r);
  }
  return 0;
}

void memref_insert_at(bool inserted, void* existing, void* incoming) {
  if (existing == nullptr) {
    LOG_TO(FATAL, kTag) << "invalid existence when memref insert-at";
    return;
  }
  if (incoming == nullptr) {
    LOG_TO(FATAL, kTag) << "invalid argument when memref insert-at";
    return;
  }
  if (inserted) return;
  // The old block's release was never seen: its stack loses it. The
  // records trade contents: the incoming one, which the caller gives back,
  // carries the old block out of the slot, and the caller takes it off its
  // stack (the debit may wait for a front's lock, which is taken before
  // memref_map slots, never under one).
  counter_add(__cb_malloc_mr_reuse, 1);
  track_memref old;
  memcpy(&old, existing, sizeof(track_memref));
  memcpy(existing, incoming, sizeof(track_memref));
  memcpy(incoming, &old, sizeof(track_memref));
  uint32_t* old_tag = FreeListPool::tagOf(existing);
  uint32_t* new_tag = FreeListPool::tagOf(incoming);
  const uint32_t tag = *old_tag;
  *old_tag = *new_tag;
  *new_tag = tag;
}

bool memref_remove_at(void*, void*) { return true; }

track_stackaddrs* stackref_addrs(const track_stackref* rec) {
  return static_cast<track_stackaddrs*>(stackref_pool->companion(const_cast<track_stackref*>(rec)));
}

namespace {

// A new record keeps the return addresses of the stack that made it.
void keep_addrs(track_stackref* rec, const stacktrack_record* stack) {
  track_stackaddrs* addrs = stackref_addrs(rec);
  if (addrs == nullptr) return;
  uint32_t depth = 0;
  if (stack != nullptr && stack->depth > 0) {
    constexpr uint32_t kCapacity = CORVEL_STACK_ADDRS;
    depth = static_cast<uint32_t>(stack->depth) < kCapacity ? static_cast<uint32_t>(stack->depth) : kCapacity;
    memcpy(addrs->ret, stack->frames, depth * sizeof(uint64_t));
  }
  addrs->depth = depth;
}

// A front's pending changes: the credited bytes (modulo 2^32), then the
// debited ones (never below zero, as block by block), and the blocks.
void apply_pending(track_stackref* rec, const stack_delta* d) {
  const uint32_t size = rec->size + static_cast<uint32_t>(d->added);
  rec->size = size > d->taken ? size - static_cast<uint32_t>(d->taken) : 0;
  rec->refcnt += static_cast<uint32_t>(d->count);
}

// The front's entry learns the record's figures; a fresh entry pins it.
void note_record(stack_delta* delta, track_stackref* rec) {
  if (delta->rec != rec) {
    rec->pins += 1;
    delta->rec = rec;
  }
  delta->added = 0;
  delta->taken = 0;
  delta->count = 0;
  delta->seen_size = rec->size;
  delta->stamp = rec->stamp;
  delta->captured = rec->frames != nullptr ? 1 : 0;
  delta->until_exact = kExactEvery;
}

// Both callbacks of the find: inlined, so that callstack_unwind is called
// from the callback's own frame (the skip count depends on it).
inline __attribute__((always_inline)) void* credit_stack(void* found, const track_memref* mr,
                                                         const stacktrack_record* stack, stack_delta* delta) {
  track_stackref* rec = static_cast<track_stackref*>(found);
  if (rec != nullptr) {
    if (delta != nullptr && delta->rec == rec) apply_pending(rec, delta);  // they came first
    rec->size += mr->size;
    rec->refcnt += 1;
  } else {
    rec = static_cast<track_stackref*>(stackref_pool->allocate());
    if (rec == nullptr) return nullptr;  // no mapping could be made: counted by the caller
    memset(rec, 0, sizeof(*rec));
    rec->size = mr->size;
    rec->refcnt = 1;
    rec->stamp = static_cast<uint32_t>(corvel_now_seconds());
    if (mr->stack_key == 0) {
      __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "[concurrent %s] map \"%s\" inserts key %lx\n",
                              "insert", stackref_map->mapName(), 0ul);
      __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "%s: failed to insert stackref\n",
                              "stackref_incr_refcnt");
      stackref_pool->release(rec);
      counter_add(__cb_malloc_failure3, 1);
      return nullptr;
    }
    int slot = stackref_map->slotOf(mr->stack_key);
    void* stored = nullptr;
    if (!stackref_map->__insert(stackref_map->backendOf(slot), mr->stack_key, rec, &stored)) {
      __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag,
                              "%s: is it possible?? stackref %lx exists when find-then-insert\n",
                              "stackref_incr_refcnt", static_cast<unsigned long>(mr->stack_key));
      stackref_pool->release(rec);
      counter_add(__cb_malloc_failure3, 10000);
      rec = static_cast<track_stackref*>(stored);
    } else {
      keep_addrs(rec, stack);
    }
  }
  if (rec->frames == nullptr) {
    bool capture = false;
    if (rec->size >= kQualifiedSize && age_of(rec) > kCaptureAge) {
      capture = true;
    } else if (mr->size >= static_cast<uint32_t>(corvel_threshold(CORVEL_CHARACTER_ALLOCSZ))) {
      counter_add(__cb_malloc_largesz, 1);
      capture = true;
    }
    if (capture) rec->frames = capture_frames();
  }
  if (delta != nullptr) note_record(delta, rec);
  return rec;
}

}  // namespace

__attribute__((noinline)) void* stackref_incr_refcnt(void* found, void* memref) {
  if (memref == nullptr) {
    LOG_TO(FATAL, kTag) << "invalid argument when stackref incr-refcnt";
    return nullptr;
  }
  return credit_stack(found, static_cast<const track_memref*>(memref), nullptr, nullptr);
}

__attribute__((noinline)) void* stackref_credit(void* found, void* credit) {
  const stack_credit* c = static_cast<const stack_credit*>(credit);
  return credit_stack(found, &c->memref, c->stack, c->delta);
}

namespace {

// A record whose last block went and that no front pins leaves the map.
bool retire_if_unused(track_stackref* rec) {
  if (rec->refcnt != 0 || rec->pins != 0) return false;
  if (rec->size != 0) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "%s: mismatched stack size %u when refcnt is zero\n",
                            "stackref_decr_refcnt", rec->size);
    rec->size = 0;
  }
  rec->stamp = 0;
  if (rec->frames != nullptr) {
    free(rec->frames);
    rec->frames = nullptr;
  }
  return true;
}

}  // namespace

bool stackref_decr_refcnt(void* stackref, void* memref) {
  if (stackref == nullptr) return false;
  if (memref == nullptr) {
    LOG_TO(FATAL, kTag) << "invalid argument when stackref decr-refcnt";
    return false;
  }
  track_stackref* rec = static_cast<track_stackref*>(stackref);
  uint32_t size = static_cast<const track_memref*>(memref)->size;
  rec->size = rec->size > size ? rec->size - size : 0;
  rec->refcnt -= 1;
  return retire_if_unused(rec);
}

bool stackref_apply_delta(void* stackref, void* delta) {
  if (stackref == nullptr) return false;
  track_stackref* rec = static_cast<track_stackref*>(stackref);
  const stack_delta* d = static_cast<const stack_delta*>(delta);
  apply_pending(rec, d);
  if (rec->pins != 0) rec->pins -= 1;
  return retire_if_unused(rec);
}

void memref_hand_over(corvel_front* f, recent_block* b) {
  const track_memref block{1, b->size, b->key};
  const uintptr_t addr = b->addr;
  corvel_front_recent_drop(f, b);
  track_memref* memref = make_memref(block, f);
  if (memref == nullptr) {  // no mapping could be made: the block leaves the books
    debit_block(&block, owner_tag(f), f);
    counter_add(__cb_malloc_failure, 1);
    return;
  }
  if (memref_map->insert(addr, memref, ConcurrentMap::kWait, nullptr, memref_insert_at, memref) == 0) {
    release_reused(memref, f);
  }
}

void stackref_settle(stack_delta* d) {
  if (d->rec != nullptr) give_back_stackref(stackref_map->remove(d->key, stackref_apply_delta, d));
  *d = stack_delta{};
}

extern "C" TERNIX_EXPORT __attribute__((noinline)) void* acquire_stack(void) { return capture_frames(); }

extern "C" TERNIX_EXPORT void release_stack(void* buffer) { free(buffer); }
