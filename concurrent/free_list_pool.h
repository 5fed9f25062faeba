// FreeListPool: fixed-size blocks from named anonymous mappings of its own,
// so that per-block records never come from the heap being tracked.
//
// A pool is a table of free lists; each list is one mapping carved into
// equal blocks. A block starts with a 16-byte header (list index, block
// index, in-use flag) and the caller's area follows. Released blocks are
// recycled through a per-list stack of indices, newest first; fresh blocks
// are taken in address order. Mappings are never unmapped.
//
// The table of lists is reserved up front (kMaxLists entries) and published
// by an atomic count, so threads that index it while another expands always
// see complete entries.
//
// Each thread keeps up to kCacheBlocks released blocks of each of the first
// kCachedPools pools in a cache of its own (from the heap, found through an
// initial-exec thread-local) and hands them out again first, so that the
// common case of a heap event takes no lock of the pool at all; a thread's
// cache goes back to the lists when the thread ends.
//
// A pool may give each block a companion area of a fixed size, kept in the
// same mapping after the blocks (so the block size, and the statistics,
// stay those of the records themselves). A companion belongs to its block
// for the pool's whole life: it is neither cleared nor recycled apart.
#ifndef TERNIX_CONCURRENT_FREE_LIST_POOL_H
#define TERNIX_CONCURRENT_FREE_LIST_POOL_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <sstream>
#include <vector>

// One mapping of a pool.
struct freeblist {
  pthread_spinlock_t alloc_lock;       // guards taking fresh blocks (nbr, headers)
  pthread_spinlock_t free_lock;        // guards `recycled` and the in-use flags
  uint64_t capacity;                   // blocks in this list
  std::atomic<uint64_t> nbr;           // blocks ever handed out fresh
  char* base;                          // start of the mapping
  char* companions;                    // companion areas, or null
  uint64_t length;                     // bytes mapped
  std::vector<uint32_t>* recycled;     // given back, not yet handed out again (LIFO)
};

class FreeListPool {
 public:
  static constexpr int kHeaderSize = 16;
  static constexpr int kFirstListBlocks = 1000;
  static constexpr int kMaxLists = 1 << 16;
  static constexpr int kCachedPools = 4;
  static constexpr uint32_t kCacheBlocks = 32;

  // Pool number `number` ("corvel:freelist-%d"), `blocksize` bytes a block
  // (header included), later lists of `grow_blocks` blocks; makes the first
  // list of 1000 blocks. Allocates; not for hooks.
  // `companion_size` bytes of companion area per block (0: none).
  FreeListPool(int number, int blocksize, int grow_blocks, int companion_size = 0);
  FreeListPool(const FreeListPool&) = delete;
  FreeListPool& operator=(const FreeListPool&) = delete;

  // Adds one list of `blocks` blocks; its index, or -1 (logged) when the
  // mapping cannot be made. Maps memory and allocates from the heap
  // (the list record, its index stack); takes no lock itself.
  int expand(int blocks);
  // One block's caller's area (zero-filled), or null when no mapping can be
  // made. Takes the pool's spin locks, one at a time; allocates only when it
  // has to expand. Safe from heap hooks, not from signal handlers.
  void* allocate();
  // Tries one list (negative: the newest). Same locking as allocate().
  void* allocateInList(int index);
  // Gives a block back; its area is cleared. A block that is already free is
  // logged and left alone; a forged header ends the process. Takes one spin
  // lock; may allocate (the index stack grows).
  void release(void* area);
  // All of the pool's locks (fork preparation); unlockAll releases them in
  // the parent. The child, whose only thread is the one that took them,
  // starts them afresh with reinitLocks (glibc would take the unlock of a
  // write lock taken under the parent's thread id for a read unlock). No
  // allocation.
  void lockAll();
  void unlockAll();
  void reinitLocks();
  // Statistics text; takes no lock (figures may lag). Allocates (stream).
  void stats(std::ostringstream& os, bool verbose);
  // The companion area of a block handed out by this pool (null when the
  // pool has none). No lock, no allocation.
  void* companion(void* area) const;
  // A word of a handed-out block's header that its holder may use (the
  // header's reserved bytes); its content is left as it is by allocate
  // and release. No lock, no allocation.
  static uint32_t* tagOf(void* area);

  const char* poolName() const { return name; }
  int blockSize() const { return blocksize; }
  int listCount() const { return nlists.load(std::memory_order_acquire); }
  // Bytes mapped and blocks held by list `index` (statistics, tests).
  uint64_t listLength(int index) const { return list(index)->length; }
  uint64_t listCapacity(int index) const { return list(index)->capacity; }

 private:
  struct ThreadCache {
    uint32_t n;
    void* areas[kCacheBlocks];
  };
  freeblist* list(int index) const { return lists[index].load(std::memory_order_acquire); }
  void* takeBlock(freeblist* fl, int index, uint32_t b);
  void pushRecycled(freeblist* fl, uint32_t b);
  ThreadCache* threadCache();
  static void flushCache(void* cache);

  char* name;                        // 64-byte text from the heap
  int blocksize;
  int companion_size;
  pthread_rwlock_t lock;             // serialises expansions against list counting
  std::atomic<int> active_list;      // newest list
  std::atomic<int> last_list;        // hint: list of the last successful allocation
  int grow_blocks;
  std::atomic<uint64_t> expand_us;
  std::atomic<freeblist*>* lists;    // kMaxLists entries, filled in order
  std::atomic<int> nlists;           // entries of `lists` that are complete
  int cache_slot;                    // index of this pool's thread caches, or -1
  pthread_key_t cache_key;           // returns a thread's cache when it ends
};

#endif  // TERNIX_CONCURRENT_FREE_LIST_POOL_H
