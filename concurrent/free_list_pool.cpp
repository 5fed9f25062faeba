/*
 * Hands out fixed-size blocks from anonymous mappings, each block with a small header that lets a
 * bare pointer be traced back to its list. A request tries the thread's own cache first, then the
 * list that last succeeded, then every list in turn, and only then maps a new one. A release
 * clears the area, checks the header, flips the in-use flag and parks the block in the releasing
 * thread's cache or on its list's recycled stack. The flag exchange is what keeps one block from
 * being parked twice. The read-write lock orders expansions, while each list's two spin locks
 * guard its recycled and fresh blocks.
 */
#include "concurrent/free_list_pool.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/time.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "concurrent/spin_wait.h"
#include "platform/android_base.h"
#include "platform/android_log.h"
#include "platform/bionic.h"

namespace {

constexpr const char* kTag = "TERNIX corvel";
constexpr uint64_t kPage = 4096;

// The two indices are written once, when the block is first taken, and stay valid through every
// later reuse. Both release() and companion() depend on that to find the block's list from the
// area pointer alone.
struct BlockHeader {
  int32_t list_index;
  int32_t block_index;
  uint32_t in_use;
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == FreeListPool::kHeaderSize, "block header is 16 bytes");

// Microseconds of wall-clock time. Only the difference between two readings is used, to time an
// expansion.
uint64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

// Counts pools constructed and never goes down, so a slot number is not given to a second pool.
std::atomic<int> g_cached_pools{0};
// This thread's cache of each cached pool (null until its first release).
__thread void* g_thread_caches[FreeListPool::kCachedPools] __attribute__((tls_model("initial-exec")));

BlockHeader* header_of(void* area) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(area) - FreeListPool::kHeaderSize);
}

}  // namespace

FreeListPool::FreeListPool(int number, int blocksize_, int grow_blocks_, int companion_size_)
    : name(static_cast<char*>(malloc(64))),
      blocksize(blocksize_),
      companion_size(companion_size_ > 0 ? companion_size_ : 0),
      active_list(0),
      last_list(0),
      grow_blocks(grow_blocks_),
      expand_us(0),
      lists(static_cast<std::atomic<freeblist*>*>(calloc(kMaxLists, sizeof(std::atomic<freeblist*>)))),
      nlists(0) {
  snprintf(name, 64, "corvel:freelist-%d", number);
  // The first four pools get slots 0 to 3. A fifth draws 4, fails the range test before any key is
  // created, and runs with -1, which means no thread caches.
  cache_slot = g_cached_pools.fetch_add(1);
  if (cache_slot >= kCachedPools || pthread_key_create(&cache_key, flushCache) != 0) cache_slot = -1;
  pthread_rwlock_init(&lock, nullptr);
  // A failure here leaves zero lists and is not fatal: allocate() then finds nothing to search and
  // tries to expand by itself.
  expand(kFirstListBlocks);
  last_list.store(0, std::memory_order_relaxed);
}

int FreeListPool::expand(int blocks) {
  uint64_t t0 = now_us();
  int count = nlists.load(std::memory_order_acquire);
  if (blocks <= 0 || count >= kMaxLists) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "%s: cannot create freelist: %s\n", "expand",
                            strerror(blocks <= 0 ? EINVAL : ENOMEM));
    return -1;
  }
  uint64_t blocks_length = static_cast<uint64_t>(blocksize) * static_cast<uint64_t>(blocks);
  // Blocks are rounded up to whole pages first, so companions start on a page boundary. With 1000
  // blocks of 100 bytes and 8-byte companions, 100000 becomes 102400, the companions' offset, and
  // 110400 becomes 110592 bytes mapped.
  blocks_length = (blocks_length + kPage - 1) / kPage * kPage;
  uint64_t length = blocks_length + static_cast<uint64_t>(companion_size) * static_cast<uint64_t>(blocks);
  length = (length + kPage - 1) / kPage * kPage;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "%s: cannot create freelist: %s\n", "expand",
                            strerror(errno));
    return -1;
  }
  // The result is ignored because the name is only a label: the mapping works just as well without
  // it.
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, base, length, name);
#if defined(__SANITIZE_ADDRESS__)
  // Records in the pool point to heap buffers (captured frames): the leak
  // checker must look into the mapping for them.
  __lsan_register_root_region(base, length);
#endif

  freeblist* fl = new freeblist;
  pthread_spin_init(&fl->alloc_lock, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_init(&fl->free_lock, PTHREAD_PROCESS_PRIVATE);
  fl->capacity = static_cast<uint64_t>(blocks);
  fl->nbr.store(0, std::memory_order_relaxed);
  fl->base = static_cast<char*>(base);
  fl->companions = companion_size > 0 ? fl->base + blocks_length : nullptr;
  fl->length = length;
  // Room for every block up front: pushing an index never allocates, so a
  // release never reaches the heap while it holds the list's lock (a
  // thread's cache is given back outside any heap hook, where an
  // allocation would come back into the pool).
  fl->recycled = new std::vector<uint32_t>();
  fl->recycled->reserve(static_cast<size_t>(blocks));

  // Callers serialise expansions (the write lock, or construction), so the
  // entry at `count` is ours; the count is published after it.
  lists[count].store(fl, std::memory_order_release);
  // Readers load this count with acquire, so a thread that sees the new count also sees the
  // finished list entry behind it.
  nlists.store(count + 1, std::memory_order_release);
  active_list.store(count, std::memory_order_relaxed);
  expand_us.fetch_add(now_us() - t0, std::memory_order_relaxed);
  return count;
}

FreeListPool::ThreadCache* FreeListPool::threadCache() {
  // A null result, for a pool without a slot or after a failed malloc, is no error: callers fall
  // back to the shared lists.
  if (cache_slot < 0) return nullptr;
  void*& mine = g_thread_caches[cache_slot];
  if (mine == nullptr) {
    // The cache knows its pool through the key's value: [pool, cache].
    void** pair = static_cast<void**>(malloc(sizeof(void*) + sizeof(ThreadCache)));
    if (pair == nullptr) return nullptr;
    pair[0] = this;
    ThreadCache* cache = reinterpret_cast<ThreadCache*>(pair + 1);
    cache->n = 0;
    // A non-null key value is what makes the thread library call flushCache() at thread exit. It
    // holds the pair, not the cache, because the destructor receives nothing else to tell it the
    // pool.
    pthread_setspecific(cache_key, pair);
    mine = cache;
  }
  return static_cast<ThreadCache*>(mine);
}

// Thread exit: the cached blocks go back to their lists.
void FreeListPool::flushCache(void* value) {
  void** pair = static_cast<void**>(value);
  FreeListPool* pool = static_cast<FreeListPool*>(pair[0]);
  ThreadCache* cache = reinterpret_cast<ThreadCache*>(pair + 1);
  // Detached first: giving blocks back may allocate, and an allocation on
  // this thread must not take from the cache being emptied.
  if (pool->cache_slot >= 0) g_thread_caches[pool->cache_slot] = nullptr;
  for (uint32_t i = 0; i < cache->n; ++i) {
    // The indices need no check here: release() validated them and cleared the in-use flag before
    // the block entered the cache.
    BlockHeader* header = header_of(cache->areas[i]);
    pool->pushRecycled(pool->list(header->list_index), static_cast<uint32_t>(header->block_index));
  }
  free(pair);
}

void FreeListPool::pushRecycled(freeblist* fl, uint32_t b) {
  concurrent::spin_lock_yielding(&fl->free_lock);
  fl->recycled->push_back(b);
  pthread_spin_unlock(&fl->free_lock);
}

// The block must already belong to the caller alone, either popped from the recycled stack or
// claimed by advancing nbr. With 64-byte blocks, b = 3 starts at base + 192 and its area at base +
// 208.
void* FreeListPool::takeBlock(freeblist* fl, int index, uint32_t b) {
  // The hint is shared by all threads: written only when it changes.
  if (last_list.load(std::memory_order_relaxed) != index) last_list.store(index, std::memory_order_relaxed);
  char* block = fl->base + static_cast<uint64_t>(blocksize) * b;
  __atomic_store_n(&reinterpret_cast<BlockHeader*>(block)->in_use, 1u, __ATOMIC_RELAXED);
  return block + kHeaderSize;
}

void* FreeListPool::allocateInList(int index) {
  if (index < 0) index = active_list.load(std::memory_order_relaxed);
  // Also covers a pool with no lists, and a newest-list index seen before the matching count.
  if (index >= listCount()) return nullptr;
  freeblist* fl = list(index);

  // Recycled blocks are preferred to fresh ones. The two locks are taken one after the other,
  // never together, so this path cannot deadlock with lockAll(), which holds both.
  concurrent::spin_lock_yielding(&fl->free_lock);
  if (!fl->recycled->empty()) {
    uint32_t b = fl->recycled->back();
    fl->recycled->pop_back();
    void* area = takeBlock(fl, index, b);
    pthread_spin_unlock(&fl->free_lock);
    return area;
  }
  pthread_spin_unlock(&fl->free_lock);

  concurrent::spin_lock_yielding(&fl->alloc_lock);
  uint64_t b = fl->nbr.load(std::memory_order_relaxed);
  if (b >= fl->capacity) {
    pthread_spin_unlock(&fl->alloc_lock);
    return nullptr;
  }
  BlockHeader* header = reinterpret_cast<BlockHeader*>(fl->base + static_cast<uint64_t>(blocksize) * b);
  // The indices are stored before nbr is advanced with release order, so whoever sees the larger
  // nbr also sees a complete header. The rest of the block is still zero from the anonymous
  // mapping.
  header->list_index = index;
  header->block_index = static_cast<int32_t>(b);
  fl->nbr.store(b + 1, std::memory_order_release);
  pthread_spin_unlock(&fl->alloc_lock);
  return takeBlock(fl, index, static_cast<uint32_t>(b));
}

void* FreeListPool::allocate() {
  // The cache is touched by its own thread only, so neither a lock nor the last-list hint is
  // involved.
  if (ThreadCache* cache = threadCache(); cache != nullptr && cache->n > 0) {
    void* area = cache->areas[--cache->n];
    __atomic_store_n(&header_of(area)->in_use, 1u, __ATOMIC_RELAXED);
    return area;
  }
  // Another thread may drain the list this thread just saw grow, so the
  // search repeats until it finds a block or a mapping cannot be made.
  for (;;) {
    if (void* area = allocateInList(last_list.load(std::memory_order_relaxed))) return area;

    pthread_rwlock_rdlock(&lock);
    // Remembering the count under the read lock lets the write-locked step below tell whether
    // another thread expanded in between. If it did, no second mapping is made and the new list is
    // tried instead.
    int n = listCount();
    pthread_rwlock_unlock(&lock);
    for (int i = 0; i < n; ++i) {
      if (void* area = allocateInList(i)) return area;
    }

    pthread_rwlock_wrlock(&lock);
    if (listCount() == n && expand(grow_blocks) < 0) {
      pthread_rwlock_unlock(&lock);
      return nullptr;
    }
    pthread_rwlock_unlock(&lock);

    if (void* area = allocateInList(-1)) return area;
  }
}

void FreeListPool::release(void* area) {
  // Clearing on release is what lets allocate() return zeroed memory without clearing it again. It
  // must come before the block is parked, since another thread may take it straight afterwards.
  // The header is outside the range and keeps its indices and tag.
  memset(area, 0, static_cast<size_t>(blocksize - kHeaderSize));
  BlockHeader* header = header_of(area);
  int32_t li = header->list_index;
  int32_t bi = header->block_index;
  if (li < 0 || li >= listCount()) {
    LOG_TO(FATAL, kTag) << "invalid list index " << li << " from block " << static_cast<void*>(header);
    return;
  }
  freeblist* fl = list(li);
  // Only blocks already taken fresh have a valid header: with nbr at 10, indices 0 to 9 pass and
  // 10 is refused.
  if (bi < 0 || static_cast<uint64_t>(bi) >= fl->nbr.load(std::memory_order_acquire)) {
    LOG_TO(FATAL, kTag) << "invalid block index " << bi << " from block " << static_cast<void*>(header);
    return;
  }
  // The exchange lets exactly one of two racing releases see 1. Cached blocks carry 0 as well, so
  // a repeated release is caught while the block sits in a cache.
  if (__atomic_exchange_n(&header->in_use, 0u, __ATOMIC_ACQ_REL) == 1) {
    ThreadCache* cache = threadCache();
    // The block goes to the releasing thread's cache, whichever thread allocated it. With 32
    // already held, the next one goes to its list.
    if (cache != nullptr && cache->n < kCacheBlocks) {
      cache->areas[cache->n++] = area;
    } else {
      pushRecycled(fl, static_cast<uint32_t>(bi));
    }
    return;
  }
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "FreeListPool \"%s\": double free at block(%d, %d)\n",
                          name, li, bi);
}

// The header's indices are used unchecked, so the area must come from this pool. With 8-byte
// companions, block 5 has its own at offset 40 from the list's companions.
void* FreeListPool::companion(void* area) const {
  if (companion_size == 0) return nullptr;
  const BlockHeader* header = header_of(area);
  return list(header->list_index)->companions +
         static_cast<uint64_t>(companion_size) * static_cast<uint64_t>(header->block_index);
}

uint32_t* FreeListPool::tagOf(void* area) { return &header_of(area)->reserved; }

void FreeListPool::lockAll() {
  // Taking the write lock first stops expansion, so the list count cannot change before
  // unlockAll() walks the same lists.
  pthread_rwlock_wrlock(&lock);
  for (int i = 0, n = listCount(); i < n; ++i) {
    concurrent::spin_lock_yielding(&list(i)->alloc_lock);
    concurrent::spin_lock_yielding(&list(i)->free_lock);
  }
}

void FreeListPool::unlockAll() {
  for (int i = 0, n = listCount(); i < n; ++i) {
    pthread_spin_unlock(&list(i)->free_lock);
    pthread_spin_unlock(&list(i)->alloc_lock);
  }
  pthread_rwlock_unlock(&lock);
}

void FreeListPool::reinitLocks() {
  for (int i = 0, n = listCount(); i < n; ++i) {
    pthread_spin_init(&list(i)->free_lock, PTHREAD_PROCESS_PRIVATE);
    pthread_spin_init(&list(i)->alloc_lock, PTHREAD_PROCESS_PRIVATE);
  }
  pthread_rwlock_init(&lock, nullptr);
}

void FreeListPool::stats(std::ostringstream& os, bool verbose) {
  int n = listCount();
  // Each list stands for one successful expansion, and failed ones add no time, so the list count
  // is the right divisor.
  uint64_t avg = n > 0 ? expand_us.load(std::memory_order_relaxed) / static_cast<uint64_t>(n) : 0;
  os << "FreeListPool \"" << name << "\" has " << static_cast<unsigned>(n) << " lists:\n";
  os << "  - each block size: " << blocksize << ", active list: " << active_list.load(std::memory_order_relaxed)
     << ",  list expand " << avg << " us avg.\n";
  if (!verbose) return;
  for (int i = 0; i < n; ++i) {
    freeblist* fl = list(i);
    concurrent::spin_lock_yielding(&fl->free_lock);
    // Only the size is read under the lock; formatting waits until after the unlock because the
    // stream may allocate. Blocks held in thread caches are not part of this figure.
    size_t recycled = fl->recycled->size();
    pthread_spin_unlock(&fl->free_lock);
    os << "  - list " << i << ": capacity " << fl->capacity << ", nbr " << fl->nbr.load(std::memory_order_relaxed)
       << ", recycled " << recycled << "\n";
  }
}
