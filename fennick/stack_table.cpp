#include "fennick/stack_table.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "fennick/counters.h"
#include "fennick/fennick_log.h"
#include "platform/bionic.h"

namespace {

const heapobj_backtrace kEmptyStack{};

// Two independent 64-bit hashes of a stack's depth and frames.
struct stack_hash {
  uint64_t a;
  uint64_t b;
};

stack_hash hash_of(const heapobj_backtrace& stack) {
  uint64_t a = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(stack.depth);
  uint64_t b = 0xC2B2AE3D27D4EB4Full + static_cast<uint64_t>(stack.depth);
  for (int i = 0; i < stack.depth; ++i) {
    a = (a ^ stack.frames[i]) * 0xFF51AFD7ED558CCDull;
    a ^= a >> 32;
    b = (b + stack.frames[i]) * 0xC4CEB9FE1A85EC53ull;
    b ^= b >> 29;
  }
  return {a, b};
}

// Each of the process's first threads (the ones with a counter shard of
// their own, counters.h) remembers the stacks it recorded last, so that a
// stack it meets again costs no read of the shared table: a stack is known
// by its depth and both hashes (two different stacks that agree in all
// three, at odds below 1 in 10^26 for a million stacks, would share an id).
// Written by that thread only; a thread that ends leaves its cache unused.
struct cached_stack {
  uint64_t a;
  uint64_t b;
  int32_t depth;
  uint32_t id;
  uint32_t generation;  // of the table when stored: a renewal since makes it stale
};
constexpr int kCachedStacks = 128;
struct alignas(64) stack_cache {
  const heapobj_stack_table* table;  // whose ids the cache holds
  cached_stack slots[kCachedStacks];
};
stack_cache caches[kExclusiveShards];

// The calling thread's own cache for `table`, or null.
stack_cache* cache_of_thread(const heapobj_stack_table* table) {
  const int state = counter_shard_state();
  if ((state & 1) == 0) return nullptr;  // a shard shared with other threads
  stack_cache* cache = &caches[state >> 1];
  if (cache->table != table) {
    memset(cache->slots, 0, sizeof cache->slots);
    cache->table = table;
  }
  return cache;
}

bool same_frames(const heapobj_stack_record& record, uint64_t hash, const heapobj_backtrace& stack) {
  return record.hash == hash && record.stack.depth == stack.depth &&
         memcmp(record.stack.frames, stack.frames, sizeof stack.frames[0] * static_cast<size_t>(stack.depth)) == 0;
}

// The record in the chain starting at `local` that holds `stack`, or 0.
uint32_t find_in_chain(const heapobj_stack_half& half, uint32_t local, uint64_t hash, const heapobj_backtrace& stack) {
  while (local != 0) {
    const heapobj_stack_record& record = half.records[local];
    if (same_frames(record, hash, stack)) return local;
    local = record.next.load(std::memory_order_acquire);
  }
  return 0;
}

// The lowest record never handed out, or 0 when the half is full.
uint32_t take_fresh(heapobj_stack_half& half, uint32_t capacity) {
  uint32_t used = half.used.load(std::memory_order_relaxed);
  do {
    if (used >= capacity) return 0;
  } while (!half.used.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  return used;
}

void* map_named(size_t length, const char* name) {
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, map, length, name);
  return map;
}

size_t records_length(const heapobj_stack_table* table) {
  return static_cast<size_t>(table->capacity) * sizeof(heapobj_stack_record);
}
size_t buckets_length(const heapobj_stack_table* table) {
  return static_cast<size_t>(table->bucket_mask + 1) * sizeof(uint32_t);
}

bool map_half(heapobj_stack_table* table, heapobj_stack_half* half) {
  void* records = map_named(records_length(table), "heapobj:stack table");
  void* heads = records != nullptr ? map_named(buckets_length(table), "heapobj:stack table") : nullptr;
  if (heads == nullptr) {
    if (records != nullptr) munmap(records, records_length(table));
    return false;
  }
  half->records = static_cast<heapobj_stack_record*>(records);
  half->buckets = static_cast<std::atomic<uint32_t>*>(heads);
  half->used.store(1, std::memory_order_relaxed);
  return true;
}

// The id of `stack` in `half` (number `which`), storing it when it is new;
// 0 when the half is full.
uint32_t intern_in_half(heapobj_stack_table* table, uint32_t which, const heapobj_backtrace& stack, uint64_t hash) {
  heapobj_stack_half& half = table->halves[which];
  std::atomic<uint32_t>& head = half.buckets[hash & table->bucket_mask];
  uint32_t first = head.load(std::memory_order_acquire);
  uint32_t local = find_in_chain(half, first, hash, stack);
  if (local == 0) {
    local = take_fresh(half, table->capacity);
    if (local == 0) {
      if (table->not_recorded.fetch_add(1, std::memory_order_relaxed) == 0)
        FENNICK_LOGW("%s: the stack table is full (%u stacks): stacks not seen before are recorded empty\n",
                     "stack_table_intern", table->capacity - 1);
      return 0;
    }
    heapobj_stack_record& record = half.records[local];
    record.hash = hash;
    record.stack.depth = stack.depth;
    memcpy(record.stack.frames, stack.frames, sizeof stack.frames[0] * static_cast<size_t>(stack.depth));
    // Pushed at the head: chains only grow at their start, so a reader that
    // walks one while it grows still reaches its end.
    do {
      record.next.store(first, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(first, local, std::memory_order_release, std::memory_order_acquire));
  }
  return local | (which != 0 ? kStackIdHalfBit : 0);
}

}  // namespace

void stack_table_init(heapobj_stack_table* table, uint32_t capacity, uint32_t buckets) {
  if (capacity < 2 || capacity >= kStackIdHalfBit || buckets == 0 || (buckets & (buckets - 1)) != 0) return;
  table->capacity = capacity;
  table->bucket_mask = buckets - 1;
  if (!map_half(table, &table->halves[0]) || !map_half(table, &table->halves[1])) {
    FENNICK_LOGE("%s: cannot create the stack table: %s\n", __func__, strerror(errno));
    table->capacity = 0;
    return;
  }
  // Ids the threads remember are of the table's earlier life, if any.
  for (stack_cache& cache : caches) cache.table = nullptr;
  table->generation.store(0, std::memory_order_relaxed);
  table->not_recorded.store(0, std::memory_order_relaxed);
  table->moved_all.store(true, std::memory_order_relaxed);
  // Published last: a thread that sees the capacity sees the mappings.
  __atomic_store_n(&table->capacity, capacity, __ATOMIC_RELEASE);
}

uint32_t stack_table_intern(heapobj_stack_table* table, const heapobj_backtrace& stack, uint32_t generation) {
  if (stack.depth <= 0 || __atomic_load_n(&table->capacity, __ATOMIC_ACQUIRE) == 0) return 0;
  const heapobj_backtrace* source = &stack;
  heapobj_backtrace clipped;
  if (stack.depth > HEAPOBJ_BACKTRACE_FRAMES) {
    clipped = stack;
    clipped.depth = HEAPOBJ_BACKTRACE_FRAMES;
    source = &clipped;
  }
  const stack_hash hash = hash_of(*source);
  stack_cache* cache = cache_of_thread(table);
  cached_stack* slot = cache != nullptr ? &cache->slots[hash.b % kCachedStacks] : nullptr;
  if (slot != nullptr && slot->id != 0 && slot->generation == generation && slot->a == hash.a &&
      slot->b == hash.b && slot->depth == source->depth)
    return slot->id;
  const uint32_t id = intern_in_half(table, generation & 1, *source, hash.a);
  if (slot != nullptr && id != 0) *slot = {hash.a, hash.b, source->depth, id, generation};
  return id;
}

const heapobj_backtrace& stack_table_get(const heapobj_stack_table* table, uint32_t id) {
  const uint32_t local = id & ~kStackIdHalfBit;
  const uint32_t capacity = __atomic_load_n(&table->capacity, __ATOMIC_ACQUIRE);
  if (local == 0 || local >= capacity) return kEmptyStack;
  const heapobj_stack_half& half = table->halves[id >> 31];
  if (local >= half.used.load(std::memory_order_acquire)) return kEmptyStack;
  return half.records[local].stack;
}

bool stack_table_wants_renewal(const heapobj_stack_table* table) {
  const uint32_t capacity = __atomic_load_n(&table->capacity, __ATOMIC_ACQUIRE);
  if (capacity == 0) return false;
  if (!table->moved_all.load(std::memory_order_relaxed)) return true;
  return stack_table_stored(table) >= capacity / 4 * 3;
}

void stack_table_begin_renewal(heapobj_stack_table* table) {
  if (!table->moved_all.load(std::memory_order_relaxed)) return;  // finish moving into the current half
  const uint32_t next = table->generation.load(std::memory_order_relaxed) + 1;
  heapobj_stack_half& half = table->halves[next & 1];
  // No entry names this half's stacks since the last renewal moved them all;
  // a report still printing one reads zeros, the empty stack.
  half.used.store(1, std::memory_order_relaxed);
  madvise(half.buckets, buckets_length(table), MADV_DONTNEED);
  madvise(half.records, records_length(table), MADV_DONTNEED);
  table->not_recorded.store(0, std::memory_order_relaxed);
  // Until stack_table_renewed says otherwise, the old half may still be
  // named (a child forked meanwhile finishes the moving first).
  table->moved_all.store(false, std::memory_order_relaxed);
  table->generation.store(next, std::memory_order_seq_cst);
}

void stack_table_move(heapobj_stack_table* table, uint32_t* id) {
  const uint32_t generation = table->generation.load(std::memory_order_relaxed);
  if (*id == 0 || (*id >> 31) == (generation & 1)) return;
  *id = stack_table_intern(table, stack_table_get(table, *id), generation);
}

void stack_table_renewed(heapobj_stack_table* table, bool moved_all) {
  table->moved_all.store(moved_all, std::memory_order_relaxed);
  FENNICK_LOGI("%s: stack table renewed (%u): %u stacks in use%s\n", "__recycle_routine",
               table->generation.load(std::memory_order_relaxed), stack_table_stored(table),
               moved_all ? "" : ", some entries were busy: to be finished");
}
