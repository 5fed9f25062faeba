// ConcurrentMap: a striped map from 64-bit keys to pointers for many
// threads at once. A fixed array of slots, each with its own spin lock and
// its own ordered backend; a key always lives in slot
// (~(key >> 4)) % nslots. Every operation runs its callback while the slot
// is still locked, so a caller can look up, create, update or decide to
// remove an entry in one step.
//
// Callbacks are plain function pointers with an opaque context: they run
// from the operation's own frame (the accounting counts frames up to the
// unwinder), they may allocate and may take one slot of another map, never
// a second slot of their own map. No operation is for signal handlers.
//
// The backend sits behind six virtual operations; they never lock (they are
// called with the slot's lock held). The default backend keeps each slot's
// entries in sorted chunks of at most 64 (a two-level B-tree); StdMapBackend
// keeps them in a std::map.
#ifndef TERNIX_CONCURRENT_CONCURRENT_MAP_H
#define TERNIX_CONCURRENT_CONCURRENT_MAP_H

#include <pthread.h>
#include <stdint.h>

#include <sstream>

class ConcurrentMap {
 public:
  // Under the slot's lock: inserted flag, the stored value, ctx.
  using InsertFn = void (*)(bool inserted, void* stored, void* ctx);
  // Under the slot's lock: the stored value (null when absent), ctx; the
  // result becomes find's result.
  using FindFn = void* (*)(void* found, void* ctx);
  // Under the slot's lock: the stored value, ctx; false keeps the entry.
  using RemoveFn = bool (*)(void* stored, void* ctx);
  // Under the slot's lock: (slot << 32) | n, key, value, ctx; false stops.
  using IterateFn = bool (*)(unsigned long position, unsigned long key, void* value, void* ctx);

  // Lock modes of insert.
  static constexpr int kWait = 1;     // wait for the slot as long as it takes
  static constexpr int kTry = 0;      // try the lock up to 10000 times
  static constexpr int kHeld = -1;    // the caller already holds the slot
  static constexpr int kTryAttempts = 10000;

  // Allocates the slots; call init() once the object is complete.
  ConcurrentMap(const char* name, int nslots);
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;
  // Builds every slot's lock and backend (virtual __construct).
  void init();

  // 1 added, 0 already present (value left alone; `out` and `fn` get the
  // stored value), -1 nothing done (key 0, logged; or a busy slot in kTry).
  int insert(unsigned long key, void* value, int mode, void** out, InsertFn fn, void* ctx);
  // The stored value or null, or what `fn` makes of it. Key 0: logged, null.
  void* find(unsigned long key, FindFn fn, void* ctx);
  // The removed value, or null (absent, kept by `fn`, or key 0, logged).
  void* remove(unsigned long key, RemoveFn fn, void* ctx);
  // Visits slot by slot, each under its lock, keys ascending within a slot.
  // False when `fn` stopped the visit.
  bool iterate(IterateFn fn, void* ctx);

  int slotOf(unsigned long key) const { return static_cast<int>((~(key >> 4)) % static_cast<uint64_t>(nslots)); }
  void lock(int slot);
  // Starts loading the slot of `key` for writing, to overlap the cache miss
  // with other work before an operation on it. A hint: no lock, no effect
  // on the map; any thread, also signal handlers.
  void prefetch(unsigned long key) const { __builtin_prefetch(&slots[slotOf(key)], 1, 3); }
  void unlock(int slot) { pthread_spin_unlock(&slots[slot].lock); }
  // The backend of a slot whose lock the caller holds (find-then-insert).
  void* backendOf(int slot) const { return slots[slot].backend; }
  const char* mapName() const { return name; }
  int slotCount() const { return nslots; }

  // Every slot, in order (fork preparation; the caller holds no slot of
  // this map). unlockAll releases them in the parent; the child starts
  // them afresh with reinitLocks.
  void lockAll();
  void unlockAll();
  void reinitLocks();

  // Statistics text; locks one slot at a time. Allocates (stream).
  void stats(std::ostringstream& os, bool verbose);

  // Backend operations, called with the slot's lock held.
  virtual void* __construct();
  virtual bool __insert(void* backend, unsigned long key, void* value, void** out);
  virtual void* __remove(void* backend, unsigned long key, RemoveFn fn, void* ctx);
  virtual void* __find(void* backend, unsigned long key);
  virtual bool __iterate(void* backend, unsigned long slot, IterateFn fn, void* ctx);
  virtual uint64_t __size(void* backend);

 private:
  // A slot fills two cache lines: its lock, its backend pointer and room
  // for a backend that lives in the slot itself.
  static constexpr size_t kSlotStorage = 112;
  struct alignas(64) Slot {
    pthread_spinlock_t lock;
    void* backend;
    alignas(16) unsigned char storage[kSlotStorage];
  };
  void logKeyZero(const char* operation);

 protected:
  // During init(), the storage of the slot being built (a backend may be
  // constructed there); null otherwise.
  void* construct_into = nullptr;

 private:

  char name[32];
  int nslots;
  Slot* slots;
};

// The same shell over one std::map per slot (one heap node per entry).
class StdMapBackend : public ConcurrentMap {
 public:
  using ConcurrentMap::ConcurrentMap;
  void* __construct() override;
  bool __insert(void* backend, unsigned long key, void* value, void** out) override;
  void* __remove(void* backend, unsigned long key, RemoveFn fn, void* ctx) override;
  void* __find(void* backend, unsigned long key) override;
  bool __iterate(void* backend, unsigned long slot, IterateFn fn, void* ctx) override;
  uint64_t __size(void* backend) override;
};

#endif  // TERNIX_CONCURRENT_CONCURRENT_MAP_H
