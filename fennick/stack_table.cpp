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

// The id in the chain starting at `id` whose record holds `stack`, or 0.
uint32_t find_in_chain(const heapobj_stack_table* table, uint32_t id, uint64_t hash, const heapobj_backtrace& stack) {
  while (id != 0) {
    const heapobj_stack_record& record = table->records[id];
    if (same_frames(record, hash, stack)) return id;
    id = record.next.load(std::memory_order_acquire);
  }
  return 0;
}

// The lowest id never handed out, or 0 when the table is full.
uint32_t take_fresh(heapobj_stack_table* table) {
  uint32_t used = table->used.load(std::memory_order_relaxed);
  do {
    if (used >= table->capacity) return 0;
  } while (!table->used.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  return used;
}

void* map_named(size_t length, const char* name) {
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, map, length, name);
  return map;
}

}  // namespace

void stack_table_init(heapobj_stack_table* table, uint32_t capacity, uint32_t buckets) {
  if (capacity < 2 || buckets == 0 || (buckets & (buckets - 1)) != 0) return;
  const size_t records_length = static_cast<size_t>(capacity) * sizeof(heapobj_stack_record);
  const size_t buckets_length = static_cast<size_t>(buckets) * sizeof(uint32_t);
  void* records = map_named(records_length, "heapobj:stack table");
  void* heads = records != nullptr ? map_named(buckets_length, "heapobj:stack table") : nullptr;
  if (heads == nullptr) {
    FENNICK_LOGE("%s: cannot create the stack table: %s\n", __func__, strerror(errno));
    if (records != nullptr) munmap(records, records_length);
    return;
  }
  // Ids the threads remember are of the table's earlier life, if any.
  for (stack_cache& cache : caches) cache.table = nullptr;
  table->records = static_cast<heapobj_stack_record*>(records);
  table->buckets = static_cast<std::atomic<uint32_t>*>(heads);
  table->bucket_mask = buckets - 1;
  table->used.store(1, std::memory_order_relaxed);
  table->not_recorded.store(0, std::memory_order_relaxed);
  // Published last: a thread that sees the capacity sees the mappings.
  __atomic_store_n(&table->capacity, capacity, __ATOMIC_RELEASE);
}

namespace {

// The id of `stack` in the shared table, storing it when it is new; 0 when
// the table is full.
uint32_t intern_shared(heapobj_stack_table* table, const heapobj_backtrace& stack, uint64_t hash) {
  std::atomic<uint32_t>& head = table->buckets[hash & table->bucket_mask];
  uint32_t first = head.load(std::memory_order_acquire);
  if (uint32_t id = find_in_chain(table, first, hash, stack)) return id;
  const uint32_t id = take_fresh(table);
  if (id == 0) {
    if (table->not_recorded.fetch_add(1, std::memory_order_relaxed) == 0)
      FENNICK_LOGW("%s: the stack table is full (%u stacks): stacks not seen before are recorded empty\n",
                   "stack_table_intern", table->capacity - 1);
    return 0;
  }
  heapobj_stack_record& record = table->records[id];
  record.hash = hash;
  record.stack.depth = stack.depth;
  memcpy(record.stack.frames, stack.frames, sizeof stack.frames[0] * static_cast<size_t>(stack.depth));
  // Pushed at the head: chains only grow at their start, so a reader that
  // walks one while it grows still reaches its end.
  do {
    record.next.store(first, std::memory_order_relaxed);
  } while (!head.compare_exchange_weak(first, id, std::memory_order_release, std::memory_order_acquire));
  return id;
}

}  // namespace

uint32_t stack_table_intern(heapobj_stack_table* table, const heapobj_backtrace& stack) {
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
  if (slot != nullptr && slot->id != 0 && slot->a == hash.a && slot->b == hash.b && slot->depth == source->depth)
    return slot->id;
  const uint32_t id = intern_shared(table, *source, hash.a);
  if (slot != nullptr && id != 0) *slot = {hash.a, hash.b, source->depth, id};
  return id;
}

const heapobj_backtrace& stack_table_get(const heapobj_stack_table* table, uint32_t id) {
  if (id == 0 || id >= table->used.load(std::memory_order_acquire) ||
      id >= __atomic_load_n(&table->capacity, __ATOMIC_ACQUIRE))
    return kEmptyStack;
  return table->records[id].stack;
}
