#include "fennick/heapobj_shadow.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "fennick/fennick_log.h"
#include "platform/android_base.h"
#include "platform/bionic.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kIndexCapacity = 65536;
// How much of an inaccessible reserve after a heap mapping a region takes
// in: glibc's thread heaps reserve 64 MiB. Larger reservations (a
// collector's, a JIT's) are not heap and would only lengthen every walk.
constexpr uint64_t kMaxReserveCovered = 64ull << 20;

// The calling thread's last position in the region index.
__thread uint32_t index_hint __attribute__((tls_model("initial-exec"))) = 0;

uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

std::atomic<mempool_maps_source> maps_source{nullptr};

void visit_process_maps(const std::function<bool(vma_desc_t*)>& visitor) {
  mempool_maps_source source = maps_source.load(std::memory_order_acquire);
  if (source != nullptr) {
    source(visitor);
  } else {
    visit_maps(visitor);
  }
}

uint64_t granule_of(const heapobj_shadow_mempool* pool) {
  const int32_t g = pool->allocator != nullptr ? pool->allocator->granule : 16;
  return g > 0 ? static_cast<uint64_t>(g) : 16;
}

bool covers(const heapobj_shadow_mem& region, uint64_t a) { return region.base <= a && a - region.base < region.length; }

// The word and bit of `a` in the region at `base` with words at `shadow`
// and bitmap at `bits`.
shadow_ref ref_at(const heapobj_shadow_mempool* pool, uint64_t base, uint64_t shadow, uint64_t bits, uint64_t a) {
  const uint64_t granule = (a - base) / granule_of(pool);
  shadow_ref ref;
  ref.word = reinterpret_cast<uint32_t*>(shadow + granule * static_cast<uint64_t>(pool->scale));
  if (bits != 0) {
    ref.cell = reinterpret_cast<std::atomic<uint64_t>*>(bits) + granule / 64;
    ref.mask = 1ull << (granule % 64);
  }
  return ref;
}

shadow_ref ref_of(const heapobj_shadow_mempool* pool, const heapobj_shadow_mem& region, uint64_t a) {
  return ref_at(pool, region.base, region.shadow, region.bits, a);
}

uint64_t now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// Shadow memory comes from large reservations, carved in page-sized steps
// under the pool's write lock: a few mappings for all regions instead of one
// per region keep the process's map list short, and with it every later
// visit_maps. Backed only where words are touched. A region larger than a
// reservation maps its own.
constexpr uint64_t kArenaBytes = 256ull << 20;  // the shadow of 1 GiB of heap at granule 16
//
// Small pages only: the shadow is touched sparsely. A block that glibc maps
// on its own is a region of its own, and only its first word is ever
// written; on huge pages each such block would make up to 2 MiB resident
// (200 live blocks of 4 MiB: over 200 MB instead of under 2 MB).
struct shadow_arena {
  uint64_t next = 0;
  uint64_t end = 0;
};
shadow_arena arena;

void* map_named(uint64_t length, int extra_flags) {
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  if (area != MAP_FAILED) prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area, length, "heapobj:shadow-mem");
  return area;
}

void* map_shadow(uint64_t length) {
  if (length > kArenaBytes / 4) return map_named(length, 0);
  if (arena.end - arena.next < length) {
    void* area = map_named(kArenaBytes, MAP_NORESERVE);
    if (area == MAP_FAILED) return map_named(length, 0);
    arena.next = reinterpret_cast<uint64_t>(area);
    arena.end = arena.next + kArenaBytes;
  }
  const uint64_t at = arena.next;
  arena.next += length;
  return reinterpret_cast<void*>(at);
}

// The bitmaps, carved in 64-byte steps from their own reservations, so
// that the bitmaps of small regions (a block glibc maps alone) share pages.
constexpr uint64_t kBitsArenaBytes = 8ull << 20;  // the bits of 1 GiB of heap at granule 16
constexpr uint64_t kBitsStep = 64;
shadow_arena bits_arena;

void* map_bits(uint64_t length) {
  length = round_up(length, kBitsStep);
  if (length > kBitsArenaBytes / 4) return map_named(round_up(length, kPage), 0);
  if (bits_arena.end - bits_arena.next < length) {
    void* area = map_named(kBitsArenaBytes, MAP_NORESERVE);
    if (area == MAP_FAILED) return map_named(round_up(length, kPage), 0);
    bits_arena.next = reinterpret_cast<uint64_t>(area);
    bits_arena.end = bits_arena.next + kBitsArenaBytes;
  }
  const uint64_t at = bits_arena.next;
  bits_arena.next += length;
  return reinterpret_cast<void*>(at);
}

// How long the fault report waits for the pool's read lock: a writer may be
// stuck for good behind a lock the faulting thread holds (glibc's arena, in
// a region's growth); the report then goes on without the walk. Once a
// wait has run out, later ones only try: the report asks many times.
constexpr long kFaultLockWaitMs = 2000;
std::atomic<bool> fault_lock_wait_ran_out{false};

bool read_lock_within(pthread_rwlock_t* lock, long ms) {
  if (fault_lock_wait_ran_out.load(std::memory_order_relaxed)) return pthread_rwlock_tryrdlock(lock) == 0;
  struct timespec deadline;  // the real-time clock: what every checker knows of rwlock waits
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  const int rc = pthread_rwlock_timedrdlock(lock, &deadline);
  if (rc == ETIMEDOUT) fault_lock_wait_ran_out.store(true, std::memory_order_relaxed);
  return rc == 0;
}

// Unlocks the pool's lock when it goes out of scope. `bounded`: for the
// fault report, which must not wait for long (false: not held).
struct read_guard {
  pthread_rwlock_t* lock;
  bool held;
  explicit read_guard(pthread_rwlock_t* l, bool bounded = false)
      : lock(l), held(bounded ? read_lock_within(l, kFaultLockWaitMs) : pthread_rwlock_rdlock(l) == 0) {}
  ~read_guard() {
    if (held) pthread_rwlock_unlock(lock);
  }
};

// The heap mapping that holds `a`, found through the process's mappings.
// A readable and writable mapping without the allocator's name means someone
// else owns memory the allocator handed out: that cannot go on.
//
// `reserve_end` is the end of an inaccessible anonymous mapping (unnamed,
// or named as the heap's) right after it (where an allocator's heap grows by changing protections, as glibc's
// thread arenas do), else the mapping's end: a region may cover that
// reserve too, so that each growth of the heap does not make a region of
// its own.
// How many times a mapping is looked for before an address is given up as
// not the heap's.
constexpr int kMappingReads = 8;

bool find_heap_mapping(const heapobj_shadow_mempool* pool, uint64_t a, vma_desc_t* found, uint64_t* reserve_end) {
  const char* vma_name = pool->allocator != nullptr && pool->allocator->vma_name != nullptr
                             ? pool->allocator->vma_name : "";
  bool hit = false;
  visit_process_maps([&](vma_desc_t* vma) {
    if (hit) {  // the mapping after the heap's
      if (vma->start == found->end && vma->perms[0] == '-' && vma->perms[1] == '-' && vma->perms[2] == '-' &&
          (vma->name[0] == '\0' || strcmp(vma->name, found->name) == 0))
        *reserve_end = vma->end;
      return false;
    }
    if (a < vma->start || a >= vma->end || vma->perms[0] != 'r' || vma->perms[1] != 'w') return true;
    if (strstr(vma->name, vma_name) != nullptr) {
      *found = *vma;
      *reserve_end = vma->end;
      hit = true;
      return true;
    }
    LOG_TO(ERROR, FENNICK_TAG) << "wtf!! who holds address " << reinterpret_cast<void*>(a) << ": " << vma->name
                               << ", [" << reinterpret_cast<void*>(vma->start) << ", "
                               << reinterpret_cast<void*>(vma->end) << ")";
    kill(getpid(), SIGKILL);
    return false;
  });
  return hit;
}

// Makes the region around `a` inside [start, reserve_end): the largest
// range that overlaps no region yet. Under the write lock. Returns its position or -1.
long create_region(heapobj_shadow_mempool* pool, uint64_t a, const vma_desc_t& vma, uint64_t reserve_end) {
  uint64_t lo = vma.start;
  uint64_t hi = reserve_end - vma.end > kMaxReserveCovered ? vma.end + kMaxReserveCovered : reserve_end;
  for (size_t i = 0; i < pool->regions.size(); ++i) {
    const heapobj_shadow_mem& r = pool->regions[i];
    if (covers(r, a)) {
      FENNICK_LOGI("%s: weird!! unnecessary to create shadow mem for addr %p\n", "mempool_create_shadow",
                   reinterpret_cast<void*>(a));
      return static_cast<long>(i);
    }
    const uint64_t r_end = r.base + r.length;
    if (a < r.base && static_cast<int64_t>(r.base - a) < static_cast<int64_t>(hi - a)) hi = r.base;
    if (r_end <= a && static_cast<int64_t>(a - r_end) < static_cast<int64_t>(a - lo)) lo = r_end;
  }
  const uint64_t length = hi - lo;
  const uint64_t need = round_up(length, kPage) / granule_of(pool) * static_cast<uint64_t>(pool->scale);
  const uint64_t map_length = round_up(need, kPage);
  void* shadow = map_shadow(map_length);
  if (shadow == MAP_FAILED) {
    FENNICK_LOGE("%s: cannot create the shadow for map %p with %lx bytes: %s\n", "mempool_create_shadow",
                 reinterpret_cast<void*>(lo), static_cast<unsigned long>(length), strerror(errno));
    return -1;
  }
  // One bit per word, in 64-bit cells. Without a bitmap the region's
  // hooks take the full way.
  const uint64_t words = need / static_cast<uint64_t>(pool->scale);
  void* bits = map_bits((words + 63) / 64 * 8);
  const uint64_t bits_at = bits == MAP_FAILED ? 0 : reinterpret_cast<uint64_t>(bits);
  const heapobj_shadow_mem region = {lo, length, reinterpret_cast<uint64_t>(shadow), need,
                                     vma.start, vma.end - vma.start, a, bits_at};
  pool->regions.insert(pool->regions.begin(), region);
  region_index_insert(&pool->index, lo, length, region.shadow, region.bits);
  return 0;
}

}  // namespace

void mempool_set_maps_source(mempool_maps_source source) { maps_source.store(source, std::memory_order_release); }

void shadow_release(uint32_t* word) {
  // Nobody but the owner writes a word whose bit is set, so a plain store
  // (with release order) clears it as a compare-and-swap would; unlike the
  // swap, it does not wait for the hook's earlier stores (the entry, the
  // poison), most of them to lines still on their way.
  const uint32_t seen = shadow_load(word);
  if ((seen & SHADOW_BUSY) == 0) {
    FENNICK_LOGI("%s: shadow %p was released\n", "__release_shadow_addr", static_cast<void*>(word));
    return;
  }
  shadow_atomic(word)->store(seen & ~SHADOW_BUSY, std::memory_order_release);
}

void mempool_initialize(heapobj_shadow_mempool* pool, void* allocator) {
  pthread_rwlock_init(&pool->lock, nullptr);
  pool->regions.clear();
  pool->allocator = static_cast<malloc_dispatch_allocator_t*>(allocator);
  pool->scale = 4;
  pool->creates.store(0, std::memory_order_relaxed);
  pthread_key_create(&pool->hint_key, nullptr);
  region_index_init(&pool->index, kIndexCapacity);
}

shadow_ref mempool_find_ref(heapobj_shadow_mempool* pool, void* address) {
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  uint64_t base = 0;
  uint64_t shadow = 0;
  uint64_t bits = 0;
  if (region_index_find(&pool->index, a, &index_hint, &base, &shadow, &bits) != region_lookup::found) return {};
  return ref_at(pool, base, shadow, bits, a);
}

shadow_ref mempool_lookup_ref(heapobj_shadow_mempool* pool, void* address) {
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  uint64_t base = 0;
  uint64_t shadow = 0;
  uint64_t bits = 0;
  switch (region_index_find(&pool->index, a, &index_hint, &base, &shadow, &bits)) {
    case region_lookup::found:
      return ref_at(pool, base, shadow, bits, a);
    case region_lookup::absent:
      return {};
    case region_lookup::unknown:
      break;
  }
  read_guard guard(&pool->lock);
  if (!guard.held) return {};
  const size_t count = pool->regions.size();
  const size_t hint = reinterpret_cast<uintptr_t>(pthread_getspecific(pool->hint_key));
  if (hint < count && covers(pool->regions[hint], a)) return ref_of(pool, pool->regions[hint], a);
  for (size_t i = 0; i < count; ++i) {
    if (i == hint || !covers(pool->regions[i], a)) continue;
    pthread_setspecific(pool->hint_key, reinterpret_cast<void*>(i));
    return ref_of(pool, pool->regions[i], a);
  }
  return {};
}

uint32_t* mempool_addr2shadow(heapobj_shadow_mempool* pool, void* address) {
  return mempool_lookup_ref(pool, address).word;
}

shadow_ref mempool_retrieve_ref(heapobj_shadow_mempool* pool, void* address) {
  const shadow_ref found = mempool_lookup_ref(pool, address);
  if (found.word != nullptr) return found;
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  pthread_rwlock_wrlock(&pool->lock);
  pool->creates.fetch_add(1, std::memory_order_relaxed);
  vma_desc_t vma;
  uint64_t reserve_end = 0;
  // A mappings list read while other threads map and unmap can miss a
  // mapping for a moment (qemu-user's emulated list does, more often the
  // busier the machine): look again, letting the other threads go on.
  bool mapped = find_heap_mapping(pool, a, &vma, &reserve_end);
  for (int attempt = 1; !mapped && attempt < kMappingReads; ++attempt) {
    sched_yield();
    mapped = find_heap_mapping(pool, a, &vma, &reserve_end);
  }
  if (!mapped) {
    FENNICK_LOGE("%s: are u sure address %p in native heap?? cannot identify it!!\n", "mempool_retrieve_shadow",
                 address);
    pthread_rwlock_unlock(&pool->lock);
    return {};
  }
  const long position = create_region(pool, a, vma, reserve_end);
  const shadow_ref ref = position < 0 ? shadow_ref{} : ref_of(pool, pool->regions[position], a);
  pthread_rwlock_unlock(&pool->lock);
  if (ref.word == nullptr)
    FENNICK_LOGE("%s: failed to retrieve address %p's shadow\n", "mempool_retrieve_shadow", address);
  return ref;
}

uint32_t* mempool_retrieve_shadow(heapobj_shadow_mempool* pool, void* address) {
  return mempool_retrieve_ref(pool, address).word;
}

namespace {

// Calls visit(word) for every shadow word of every region, under the pool's
// read lock; a false result ends the walk of that region only. Returns the
// number of regions (0 when the lock could not be taken).
template <typename Visit>
size_t walk_shadow_words(heapobj_shadow_mempool* pool, Visit visit, bool bounded = false) {
  read_guard guard(&pool->lock, bounded);
  if (!guard.held) return 0;
  const uint64_t step = static_cast<uint64_t>(pool->scale);
  for (const heapobj_shadow_mem& r : pool->regions) {
    for (uint64_t w = r.shadow; w < r.shadow + r.shadow_size; w += step) {
      if (!visit(reinterpret_cast<void*>(w))) break;
    }
  }
  return pool->regions.size();
}

}  // namespace

void mempool_recycle_iterate(heapobj_shadow_mempool* pool, int level,
                             const std::function<void(void*, int, long, int, int*)>& fn) {
  const uint64_t t0 = now_ms();
  const long now_s = static_cast<long>(t0 / 1000);
  int recycled = 0;
  int seq = 0;
  size_t count = 0;
  count = walk_shadow_words(pool, [&](void* word) {
    fn(word, seq, now_s, level, &recycled);
    ++seq;
    return true;
  });
  FENNICK_LOGI("%s: %u mempool iterated, %u recycled during %u ms\n", __func__, static_cast<unsigned>(count),
               static_cast<unsigned>(recycled), static_cast<unsigned>(now_ms() - t0));
}

void shadow_visit_words(heapobj_shadow_mempool* pool, const std::function<void(uint32_t*)>& fn) {
  walk_shadow_words(pool, [&](void* word) {
    fn(static_cast<uint32_t*>(word));
    return true;
  });
}

void mempool_iterate_each(heapobj_shadow_mempool* pool, const std::function<bool(void*, void*, int)>& fn,
                          void* ctx) {
  struct timeval t0;
  gettimeofday(&t0, nullptr);
  int visited = 0;
  size_t count = 0;
  count = walk_shadow_words(
      pool,
      [&](void* word) {
        if (!fn(ctx, word, visited)) return false;
        ++visited;
        return true;
      },
      /*bounded=*/true);
  struct timeval t1;
  gettimeofday(&t1, nullptr);
  const long ms = (t1.tv_sec - t0.tv_sec) * 1000 + t1.tv_usec / 1000 - t0.tv_usec / 1000;
  FENNICK_LOGI("%s: %u mempool iterated, %u visited during %u ms\n", __func__, static_cast<unsigned>(count),
               static_cast<unsigned>(visited), static_cast<unsigned>(ms));
}

void mempool_verbose(heapobj_shadow_mempool* pool) {
  FENNICK_LOGI("shadow mapping map:\n");
  read_guard guard(&pool->lock);
  if (!guard.held) return;
  for (const heapobj_shadow_mem& r : pool->regions) {
    FENNICK_LOGI(" addr %p in [%p, %p): shadow addr %p, %lx bytes -> [%p, %p)\n",
                 reinterpret_cast<void*>(r.first_addr), reinterpret_cast<void*>(r.vma_start),
                 reinterpret_cast<void*>(r.vma_start + r.vma_size), reinterpret_cast<void*>(r.shadow),
                 static_cast<unsigned long>(r.shadow_size), reinterpret_cast<void*>(r.base),
                 reinterpret_cast<void*>(r.base + r.length));
  }
}

bool mempool_covers(heapobj_shadow_mempool* pool, uint64_t address) {
  read_guard guard(&pool->lock, /*bounded=*/true);
  if (!guard.held) return false;
  for (const heapobj_shadow_mem& r : pool->regions)
    if (covers(r, address)) return true;
  return false;
}
