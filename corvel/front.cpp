#include "corvel/front.h"

#include <sched.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "concurrent/spin_wait.h"

__thread uint32_t t_front_settling __attribute__((tls_model("initial-exec")));

namespace {

// Registry: fronts by position, published once complete; positions are
// handed out in order and never given back (a front is reused instead).
std::atomic<corvel_front*> g_fronts[kMaxFronts];
std::atomic<uint32_t> g_reserved{0};

enum : uint32_t { kUnclaimed = 0, kClaimed = 1, kWithout = 2 };
__thread corvel_front* t_front __attribute__((tls_model("initial-exec")));
__thread uint32_t t_front_state __attribute__((tls_model("initial-exec")));

std::atomic<uint32_t> g_paused{0};

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_exit_key;
bool g_key_made = false;

void settle_front(corvel_front* f) {
  if (__atomic_load_n(&f->recent_n, __ATOMIC_RELAXED) != 0) {
    for (auto& set : f->recent) {
      for (recent_block& b : set) {
        if (b.addr != 0) memref_hand_over(f, &b);
      }
    }
  }
  if (f->used == 0) return;
  for (stack_delta& d : f->deltas) {
    if (d.key != 0) stackref_settle(&d);
  }
  f->used = 0;
}

// Thread exit (key destructor): the thread's deltas go to the records and
// the front to the next thread. Heap calls the thread makes after this go
// without a front.
// The settling's own heap calls (map chunks, frames) are left out of
// corvel's books, as those inside a heap event are: accounted, they would be
// taken for the program's and could wait for the locks the settling holds.
// (The other plug-ins still hear them, as they hear those inside corvel's
// callbacks.)
void release_front(void* arg) {
  corvel_front* f = static_cast<corvel_front*>(arg);
  t_front = nullptr;
  t_front_state = kWithout;
  ++t_front_settling;
  corvel_front_lock(f);
  settle_front(f);
  corvel_front_unlock(f);
  --t_front_settling;
  __atomic_store_n(&f->owned, 0u, __ATOMIC_RELEASE);
}

void make_key() { g_key_made = pthread_key_create(&g_exit_key, release_front) == 0; }

corvel_front* make_front(uint32_t index) {
  void* area = mmap(nullptr, sizeof(corvel_front), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  corvel_front* f = static_cast<corvel_front*>(area);  // zero-filled
  f->index = index;
  f->owned = 1;
  return f;
}

corvel_front* claim_front() {
  const uint32_t made = g_reserved.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < made && i < kMaxFronts; ++i) {
    corvel_front* f = g_fronts[i].load(std::memory_order_acquire);
    uint32_t expected = 0;
    if (f != nullptr && __atomic_compare_exchange_n(&f->owned, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                                    __ATOMIC_RELAXED)) {
      return f;
    }
  }
  const uint32_t index = g_reserved.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kMaxFronts) return nullptr;
  corvel_front* f = make_front(index);
  if (f != nullptr) g_fronts[index].store(f, std::memory_order_release);
  return f;
}

__attribute__((noinline)) corvel_front* claim_mine() {
  t_front_state = kWithout;
  pthread_once(&g_key_once, make_key);
  if (!g_key_made) return nullptr;  // its deltas could not be settled when it ends
  corvel_front* f = claim_front();
  if (f == nullptr) return nullptr;
  if (pthread_setspecific(g_exit_key, f) != 0) {
    __atomic_store_n(&f->owned, 0u, __ATOMIC_RELEASE);
    return nullptr;
  }
  t_front = f;
  t_front_state = kClaimed;
  return f;
}

uint32_t set_of(uintptr_t addr) {
  return static_cast<uint32_t>(((static_cast<uint64_t>(addr) >> 4) * 0x9E3779B97F4A7C15ull) >> 40) & (kRecentSets - 1);
}

uint32_t home_of(uint64_t key) {
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (kFrontDeltas - 1);
}

template <typename Fn>
void each_front(Fn fn) {
  for (uint32_t i = 0, n = corvel_front_count(); i < n; ++i) {
    if (corvel_front* f = g_fronts[i].load(std::memory_order_acquire)) fn(f);
  }
}

}  // namespace

corvel_front* corvel_front_mine() {
  if (__builtin_expect(g_paused.load(std::memory_order_relaxed) != 0, 0)) return nullptr;
  if (__builtin_expect(t_front_state == kClaimed, 1)) return t_front;
  if (t_front_state == kWithout) return nullptr;
  return claim_mine();
}

corvel_front* corvel_front_at(uint32_t index) {
  return index < kMaxFronts ? g_fronts[index].load(std::memory_order_acquire) : nullptr;
}

uint32_t corvel_front_count() {
  const uint32_t made = g_reserved.load(std::memory_order_acquire);
  return made < kMaxFronts ? made : kMaxFronts;
}

void corvel_front_wait(corvel_front* f) {
  for (int attempt = 1;; ++attempt) {
    for (int i = 0; i < concurrent::kSpinReads && __atomic_load_n(&f->lock, __ATOMIC_RELAXED) != 0; ++i) {
    }
    if (corvel_front_try_lock(f)) return;
    if (attempt % concurrent::kSpinAttempts == 0) sched_yield();
  }
}

void corvel_front_prefetch(uintptr_t addr) {
  if (t_front_state == kClaimed) __builtin_prefetch(t_front->recent[set_of(addr)], 1, 3);
}

namespace {

// The entry of `key` within its probe window; with `make`, the first empty
// one there becomes its entry. Null when neither is found.
stack_delta* probe(corvel_front* f, uint64_t key, bool make) {
  const uint32_t home = home_of(key);
  for (uint32_t i = 0; i < kFrontProbes; ++i) {
    stack_delta* d = &f->deltas[(home + i) & (kFrontDeltas - 1)];
    if (d->key == key) return d;
    if (d->key != 0) continue;
    if (!make) return nullptr;
    d->key = key;
    ++f->used;
    return d;
  }
  return nullptr;
}

}  // namespace

stack_delta* corvel_front_find(corvel_front* f, uint64_t key) { return key != 0 ? probe(f, key, false) : nullptr; }

stack_delta* corvel_front_entry(corvel_front* f, uint64_t key) {
  if (key == 0) return nullptr;
  if (stack_delta* d = probe(f, key, true)) return d;
  // No room near its home: the entry there hands its changes over. Entries
  // are replaced in place, never emptied one by one, so no other key's
  // probe sequence is cut.
  stack_delta* d = &f->deltas[home_of(key)];
  stackref_settle(d);
  d->key = key;
  return d;
}

void corvel_front_forget(corvel_front* f, stack_delta* d) {
  // Emptying it would cut the probe sequences of later entries: it stays
  // as an entry of its key that will get a record on its next allocation.
  (void)f;
  d->rec = nullptr;
  d->added = 0;
  d->taken = 0;
  d->count = 0;
}

recent_block* corvel_front_recent_find(corvel_front* f, uintptr_t addr) {
  recent_block* set = f->recent[set_of(addr)];
  for (uint32_t i = 0; i < kRecentWays; ++i) {
    if (set[i].addr == addr) return &set[i];
  }
  return nullptr;
}

recent_block* corvel_front_recent_place(corvel_front* f, uintptr_t addr) {
  recent_block* set = f->recent[set_of(addr)];
  recent_block* oldest = &set[0];
  for (uint32_t i = 0; i < kRecentWays; ++i) {
    if (set[i].addr == 0) {
      oldest = &set[i];
      break;
    }
    if (static_cast<int32_t>(set[i].seq - oldest->seq) < 0) oldest = &set[i];
  }
  if (oldest->addr != 0) memref_hand_over(f, oldest);
  oldest->seq = f->recent_seq++;
  __atomic_store_n(&f->recent_n, __atomic_load_n(&f->recent_n, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  return oldest;
}

void corvel_front_recent_drop(corvel_front* f, recent_block* b) {
  b->addr = 0;
  __atomic_store_n(&f->recent_n, __atomic_load_n(&f->recent_n, __ATOMIC_RELAXED) - 1, __ATOMIC_RELAXED);
}

void corvel_front_pause_begin() {
  // Before the settling: a thread whose front has been settled sees the
  // pause at its next event (it takes the front's lock after the settling
  // released it).
  g_paused.fetch_add(1, std::memory_order_seq_cst);
  corvel_front_settle_all();
}

void corvel_front_pause_end() { g_paused.fetch_sub(1, std::memory_order_release); }

void corvel_front_settle_all() {
  each_front([](corvel_front* f) {
    corvel_front_lock(f);
    settle_front(f);
    corvel_front_unlock(f);
  });
}

void corvel_front_lock_all() {
  each_front([](corvel_front* f) { corvel_front_lock(f); });
}

void corvel_front_unlock_all() {
  each_front([](corvel_front* f) { corvel_front_unlock(f); });
}

void corvel_front_after_fork_child() {
  g_paused.store(0, std::memory_order_relaxed);  // a report the parent was building ends nowhere here
  each_front([](corvel_front* f) {
    __atomic_store_n(&f->lock, 0u, __ATOMIC_RELAXED);
    if (t_front_state == kClaimed && f == t_front) return;
    settle_front(f);
    f->owned = 0;
  });
}

void corvel_front_reset_all() {
  each_front([](corvel_front* f) {
    corvel_front_lock(f);
    memset(f->deltas, 0, sizeof(f->deltas));
    memset(f->recent, 0, sizeof(f->recent));
    f->used = 0;
    __atomic_store_n(&f->recent_n, 0u, __ATOMIC_RELAXED);
    corvel_front_unlock(f);
  });
}
