// The hooks' state machine, driven through malloc_dispatch_onTrack the way
// the host calls it, on real heap blocks (the free event comes while the
// block is still allocated; the test frees it afterwards).
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fennick/tests/test_util.h"
#include "fennick/tracking_reach.h"

namespace {

using fennick_test::entry_of;
using fennick_test::event_address;
using fennick_test::LogCapture;
using fennick_test::reset_fennick;

void on_free(void* p) { malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, p); }
void on_malloc(void* p, unsigned long size) { malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p, size); }
void on_realloc(void* result, void* old, unsigned long size) {
  malloc_dispatch_onTrack(MALLOC_DISPATCH_REALLOC, result, old, size);
}
void on_memalign(void* p, unsigned long alignment, unsigned long size) {
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MEMALIGN, p, alignment, size);
}

struct Counters {
  uint64_t malloc, free, realloc, memalign, alive;
  static Counters now() {
    return {__malloc_counter.load(), __free_counter.load(), __realloc_counter.load(), __memalign_counter.load(),
            __alive_counter.load()};
  }
  bool operator==(const Counters&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{malloc " << c.malloc << ", free " << c.free << ", realloc " << c.realloc << ", memalign "
            << c.memalign << ", alive " << c.alive << "}";
}

uint64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

bool all_bytes(const void* p, size_t n, uint8_t value) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

struct Hooks : ::testing::Test {
  void SetUp() override { reset_fennick(4096); }
  void TearDown() override {
    for (void* p : blocks) free(p);
  }
  // A heap block the test frees at the end.
  void* block(size_t size) {
    void* p = malloc(size);
    memset(p, 0x11, size);
    blocks.push_back(p);
    return event_address(p);
  }
  std::vector<void*> blocks;
};

// One row per event of the hooks' table: the event, then the entry's status
// and size and the counters it leaves.
struct EventCase {
  const char* name;
  void (*event)(void* a, void* b);  // a: block tracked live before (null: none), b: a second block
  bool track_first;                 // the first block is made live before the event
  const char* entry_of_block;       // "a" or "b": whose entry is checked
  uint32_t status;
  uint32_t alloc_size;
  uint32_t free_size;
  Counters delta;  // counters moved by the event alone (alive: see alive_delta)
  int alive_delta;
};

const EventCase kEvents[] = {
    {"free", [](void* a, void*) { on_free(a); }, true, "a", HEAPOBJ_DEALLOCATED, 0, 100, {0, 1, 0, 0, 0}, -1},
    {"malloc", [](void* a, void*) { on_malloc(a, 100); }, false, "a", HEAPOBJ_LIVE, 100, 0, {1, 0, 0, 0, 0}, 1},
    {"realloc to size 0", [](void* a, void*) { on_realloc(nullptr, a, 0); }, true, "a", HEAPOBJ_DEALLOCATED, 0, 100,
     {0, 0, 0, 0, 0}, -1},
    {"realloc that failed", [](void* a, void*) { on_realloc(nullptr, a, 50); }, true, "a", HEAPOBJ_LIVE, 100, 0,
     {0, 0, 0, 0, 0}, 0},
    {"realloc from null", [](void*, void* b) { on_realloc(b, nullptr, 60); }, true, "b", HEAPOBJ_LIVE, 60, 0,
     {0, 0, 1, 0, 0}, 1},
    {"realloc in place", [](void* a, void*) { on_realloc(a, a, 80); }, true, "a", HEAPOBJ_LIVE, 80, 0,
     {0, 0, 1, 0, 0}, 0},
    {"realloc moved: old", [](void* a, void* b) { on_realloc(b, a, 70); }, true, "a", HEAPOBJ_DEALLOCATED, 0, 100,
     {0, 0, 1, 0, 0}, 0},
    {"realloc moved: new", [](void* a, void* b) { on_realloc(b, a, 70); }, true, "b", HEAPOBJ_LIVE, 70, 0,
     {0, 0, 1, 0, 0}, 0},
    {"memalign", [](void* a, void*) { on_memalign(a, 64, 90); }, false, "a", HEAPOBJ_LIVE, 90, 0, {0, 0, 0, 1, 0}, 1},
    {"unknown type", [](void* a, void*) { malloc_dispatch_onTrack(9, a, 1ul, 2ul); }, true, "a", HEAPOBJ_LIVE, 100,
     0, {0, 0, 0, 0, 0}, 0},
};

TEST_F(Hooks, EveryEventOfTheTable) {
  for (const EventCase& c : kEvents) {
    SCOPED_TRACE(c.name);
    reset_fennick(4096);
    void* a = block(200);
    void* b = block(200);
    const uint64_t first_us = now_us();
    if (c.track_first) on_malloc(a, 100);
    const Counters before = Counters::now();
    c.event(a, b);
    const Counters after = Counters::now();
    const uint64_t last_us = now_us();
    Counters delta = {after.malloc - before.malloc, after.free - before.free, after.realloc - before.realloc,
                      after.memalign - before.memalign, 0};
    EXPECT_EQ(delta, c.delta);
    EXPECT_EQ(static_cast<int64_t>(after.alive - before.alive), c.alive_delta);
    heapobj_meta_enty* e = entry_of(c.entry_of_block[0] == 'a' ? a : b);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->alloc_size, c.alloc_size);
    EXPECT_EQ(e->free_size, c.free_size);
    EXPECT_EQ(e->address, c.entry_of_block[0] == 'a' ? a : b);
    if (c.status == HEAPOBJ_DEALLOCATED) {
      EXPECT_EQ(e->free_tid, static_cast<int32_t>(gettid()));
      EXPECT_GE(e->free_time, first_us);  // the event's own stamp
      EXPECT_LE(e->free_time, last_us);
      EXPECT_TRUE(all_bytes(e->address, 100, 0x5A));
      EXPECT_TRUE(all_bytes(static_cast<char*>(e->address) + 100, 100, 0x11));  // beyond the size: untouched
    } else {
      EXPECT_EQ(e->alloc_tid, static_cast<int32_t>(gettid()));
      EXPECT_GE(e->alloc_time, first_us);
      EXPECT_LE(e->alloc_time, last_us);
    }
  }
}

TEST_F(Hooks, ListCountsFollowTheStates) {
  void* a = block(32);
  on_malloc(a, 32);
  EXPECT_EQ(__meta_list.alive.load(), 1u);
  on_free(a);
  EXPECT_EQ(__meta_list.alive.load(), 0u);
  EXPECT_EQ(__meta_list.dealloc.load(), 1u);
  on_malloc(a, 16);  // the address is reused: same entry, Live again
  EXPECT_EQ(__meta_list.alive.load(), 1u);
  EXPECT_EQ(__meta_list.dealloc.load(), 0u);
  heapobj_meta_enty* e = entry_of(a);
  EXPECT_EQ(e->index, 1u);
  EXPECT_EQ(e->free_size, 32u);  // the previous life's free fields stay
  EXPECT_NE(e->free_time, 0u);
}

TEST_F(Hooks, PoisonCoversAtMost512Bytes) {
  void* big = block(4096);
  on_malloc(big, 4096);
  on_free(big);
  EXPECT_TRUE(all_bytes(big, 512, 0x5A));
  EXPECT_TRUE(all_bytes(static_cast<char*>(big) + 512, 4096 - 512, 0x11));
  EXPECT_EQ(entry_of(big)->free_size, 4096u);
}

TEST_F(Hooks, ZeroSizedObjectIsFreedWithoutAWrite) {
  void* p = block(16);
  on_malloc(p, 0);
  on_free(p);
  EXPECT_EQ(entry_of(p)->status, HEAPOBJ_DEALLOCATED);
  EXPECT_TRUE(all_bytes(p, 16, 0x11));
}

// Frees of pointers fennick does not know as the start of a live object it
// tracks: nothing is read of them and nothing is written anywhere (no
// entry, no region, no poison); glibc gets them as they came. Each case
// names the pointer freed and the tracked object that must stay as it was
// (null: none).
struct UnknownFreeCase {
  const char* name;
  void* (*pointer)(char* tracked, char* untracked, char* stack);
};

const UnknownFreeCase kUnknownFrees[] = {
    {"a block allocated before tracking began", [](char*, char* untracked, char*) -> void* { return untracked; }},
    {"a pointer into a tracked object", [](char* tracked, char*, char*) -> void* { return tracked + 32; }},
    {"a pointer inside the object's first granule", [](char* tracked, char*, char*) -> void* { return tracked + 8; }},
    {"a stack buffer behind a fake header", [](char*, char*, char* stack) -> void* { return stack + 80; }},
};

TEST_F(Hooks, FreeOfAPointerFennickDoesNotKnowTouchesNothing) {
  for (const UnknownFreeCase& c : kUnknownFrees) {
    SCOPED_TRACE(c.name);
    reset_fennick(4096);
    char* tracked = static_cast<char*>(block(100));
    on_malloc(tracked, 100);
    char* untracked = static_cast<char*>(block(40));
    alignas(16) char stack[256];
    memset(stack, 0x11, sizeof stack);
    reinterpret_cast<uint64_t*>(stack + 64)[1] = 0x91;  // glibc's size field of a 0x90 chunk
    const size_t regions = __shadow_mempool.regions.size();
    const uint32_t used = heapobj_meta_used(&__meta_list);
    void* p = c.pointer(tracked, untracked, stack);
    on_free(p);
    EXPECT_EQ(__free_counter.load(), 1u);  // counted as every event
    EXPECT_EQ(heapobj_meta_used(&__meta_list), used);
    EXPECT_EQ(__shadow_mempool.regions.size(), regions);
    EXPECT_EQ(__meta_list.dealloc.load(), 0u);
    EXPECT_TRUE(all_bytes(untracked, 40, 0x11));
    EXPECT_EQ(entry_of(untracked), nullptr);
    EXPECT_TRUE(entry_of(p) == nullptr || entry_of(p) == entry_of(tracked));  // the granule's word: no new entry
    EXPECT_TRUE(all_bytes(stack + 80, 176, 0x11));
    EXPECT_TRUE(all_bytes(tracked, 100, 0x11));
    EXPECT_EQ(entry_of(tracked)->status, HEAPOBJ_LIVE);
    EXPECT_EQ(entry_of(tracked)->alloc_size, 100u);
  }
}

TEST_F(Hooks, NullPointersAreCountedButNotLookedUp) {
  LogCapture log;
  on_malloc(nullptr, 16);
  on_free(nullptr);
  EXPECT_EQ(__malloc_counter.load(), 1u);
  EXPECT_EQ(__free_counter.load(), 1u);
  EXPECT_EQ(log.text().find("are u sure"), std::string::npos) << log.text();
}

TEST_F(Hooks, AliveCounterAtZeroStaysZero) {
  void* p = block(40);
  on_free(p);
  EXPECT_EQ(__alive_counter.load(), 0u);
  EXPECT_EQ(__free_counter.load(), 1u);
}

TEST_F(Hooks, FullListLeavesNewObjectsUntrackedButCounted) {
  reset_fennick(3);
  void* a = block(16);
  void* b = block(16);
  void* c = block(16);
  on_malloc(a, 16);
  on_malloc(b, 16);
  on_malloc(c, 16);
  EXPECT_NE(entry_of(a), nullptr);
  EXPECT_NE(entry_of(b), nullptr);
  EXPECT_EQ(entry_of(c), nullptr);
  on_free(c);
  EXPECT_EQ(entry_of(c), nullptr);
  EXPECT_TRUE(all_bytes(c, 16, 0x11));
  EXPECT_EQ(__malloc_counter.load(), 3u);
  EXPECT_EQ(__free_counter.load(), 1u);
}

// The word's "has entry" bit follows its entry: set by the allocation that
// took it, kept by the free (the entry remains, to catch a second free).
TEST_F(Hooks, EntryBitIsSetWithTheEntryAndKeptByTheFree) {
  reset_fennick(3);
  void* a = block(16);
  void* c = block(16);
  EXPECT_FALSE(shadow_may_name_entry(mempool_retrieve_ref(&__shadow_mempool, a)));
  on_malloc(a, 16);
  EXPECT_TRUE(shadow_may_name_entry(mempool_lookup_ref(&__shadow_mempool, a)));
  on_free(a);
  ASSERT_NE(entry_of(a), nullptr);
  EXPECT_EQ(entry_of(a)->status, HEAPOBJ_DEALLOCATED);
  EXPECT_TRUE(shadow_may_name_entry(mempool_lookup_ref(&__shadow_mempool, a)));
  on_malloc(a, 16);  // the same block again: the same entry, no new one
  EXPECT_EQ(heapobj_meta_used(&__meta_list), 2u);
  on_malloc(c, 16);  // the last entry
  on_free(c);
  EXPECT_TRUE(shadow_may_name_entry(mempool_lookup_ref(&__shadow_mempool, c)));
}

// While the list is full, events on objects without an entry do not touch
// their words: an allocation and a free of such an object return even while
// the test holds the word's bit (a hook that took the full way would wait
// for it).
TEST_F(Hooks, UntrackedEventsWhileTheListIsFullLeaveTheWordAlone) {
  reset_fennick(2);
  void* a = block(16);
  void* c = block(16);
  on_malloc(a, 16);
  ASSERT_FALSE(heapobj_meta_may_allocate(&__meta_list));
  uint32_t* word = mempool_retrieve_shadow(&__shadow_mempool, c);
  const uint64_t untracked_before = tracking_state().untracked;
  ASSERT_TRUE(shadow_try_acquire(word));
  const uint32_t held = *word;
  auto events = std::async(std::launch::async, [&] {
    on_malloc(c, 16);
    on_free(c);
  });
  const bool returned = events.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_EQ(*word, held);
  shadow_release(word);
  events.wait();
  EXPECT_TRUE(returned) << "an untracked event waited for its word";
  EXPECT_EQ(entry_of(c), nullptr);
  EXPECT_TRUE(all_bytes(c, 16, 0x11));
  EXPECT_EQ(__malloc_counter.load(), 2u);
  EXPECT_EQ(__free_counter.load(), 1u);
  EXPECT_EQ(tracking_state().untracked, untracked_before + 1);
}

TEST_F(Hooks, RecordedSizeAboveTheUsableSizeIsClampedWithAnErrorReport) {
  LogCapture log;
  void* p = block(24);
  on_malloc(p, 24);
  entry_of(p)->alloc_size = 1 << 20;
  on_free(p);
  const uint32_t usable = static_cast<uint32_t>(malloc_usable_size(p));
  EXPECT_EQ(entry_of(p)->free_size, usable);
  const std::string text = log.text();
  EXPECT_NE(text.find("??? UAF-tracking internal error ???"), std::string::npos) << text;
  EXPECT_NE(text.find("-> track_on_deallocate free: mismatched size 1048576 against " + std::to_string(usable)),
            std::string::npos);
  EXPECT_NE(text.find("Current backtrace:"), std::string::npos);
}

TEST_F(Hooks, AllocationStackIsRecorded) {
  void* p = block(24);
  on_malloc(p, 24);
  EXPECT_GT(heapobj_alloc_stack(*entry_of(p)).depth, 0);
}

// One call site, many objects: their entries name one stored stack, and a
// free from another site names another.
__attribute__((noinline)) void allocate_here(std::vector<void*>& out, void* block, unsigned long size) {
  on_malloc(block, size);
  out.push_back(block);
  asm volatile("" ::: "memory");  // not a tail call
}
__attribute__((noinline)) void free_here(void* block) {
  on_free(block);
  asm volatile("" ::: "memory");
}

TEST_F(Hooks, ObjectsFromOneCallSiteShareOneStoredStack) {
  std::vector<void*> tracked;
  for (int i = 0; i < 50; ++i) allocate_here(tracked, block(32), 32);
  const uint32_t stored = stack_table_stored(&__stack_table);
  const uint32_t site = entry_of(tracked[0])->alloc_stack;
  ASSERT_NE(site, 0u);
  for (void* p : tracked) EXPECT_EQ(entry_of(p)->alloc_stack, site);
  for (void* p : tracked) free_here(p);
  EXPECT_NE(entry_of(tracked[0])->free_stack, site);
  for (void* p : tracked) EXPECT_EQ(entry_of(p)->free_stack, entry_of(tracked[0])->free_stack);
  EXPECT_LE(stack_table_stored(&__stack_table), stored + 1);  // the free's stack, once
  // The entry keeps its frames as they were walked: the allocation's stack
  // starts in allocate_here's caller chain, the free's in free_here's.
  EXPECT_GT(heapobj_alloc_stack(*entry_of(tracked[0])).depth, 0);
  EXPECT_GT(heapobj_free_stack(*entry_of(tracked[0])).depth, 0);
}

// A renewal of the stack table moves every entry's ids into the new half:
// each entry shows the frames it showed before, twice over.
TEST_F(Hooks, RenewedStackTableKeepsEveryEntrysStacks) {
  LogCapture log;
  std::vector<void*> live, freed;
  for (int i = 0; i < 40; ++i) allocate_here(live, block(48), 48);
  for (int i = 0; i < 40; ++i) allocate_here(freed, block(64), 64);
  for (void* p : freed) free_here(p);
  struct shown {
    heapobj_backtrace alloc, free;
  };
  auto stacks_of = [](void* p) { return shown{heapobj_alloc_stack(*entry_of(p)), heapobj_free_stack(*entry_of(p))}; };
  auto same = [](const heapobj_backtrace& a, const heapobj_backtrace& b) {
    return a.depth == b.depth && memcmp(a.frames, b.frames, sizeof a.frames[0] * a.depth) == 0;
  };
  std::vector<shown> before;
  for (void* p : live) before.push_back(stacks_of(p));
  for (void* p : freed) before.push_back(stacks_of(p));
  for (int renewal = 0; renewal < 2; ++renewal) {
    fennick_renew_stack_table(true);
    const uint32_t half = stack_table_generation(&__stack_table) & 1;
    size_t i = 0;
    for (void* blocks : {static_cast<void*>(&live), static_cast<void*>(&freed)}) {
      for (void* p : *static_cast<std::vector<void*>*>(blocks)) {
        const shown now = stacks_of(p);
        EXPECT_TRUE(same(now.alloc, before[i].alloc) && same(now.free, before[i].free)) << renewal << " " << i;
        EXPECT_EQ(entry_of(p)->alloc_stack >> 31, half);
        if (entry_of(p)->free_stack != 0) {
          EXPECT_EQ(entry_of(p)->free_stack >> 31, half);
        }
        ++i;
      }
    }
  }
  EXPECT_GT(heapobj_free_stack(*entry_of(freed[0])).depth, 0);
  EXPECT_NE(log.text().find("stack table renewed"), std::string::npos);
}

// A free that stored its stack just before the table was renewed (twice:
// its half emptied and current again) stores it again once it has the
// object's bit: it must not keep an id whose half was given up.
__attribute__((noinline)) void free_at_a_site_of_its_own(void* p) {
  on_free(p);
  asm volatile("" ::: "memory");
}

TEST_F(Hooks, StackStoredBeforeARenewalIsStoredAgainUnderTheBit) {
  void* p = block(40);
  on_malloc(p, 40);
  uint32_t* word = mempool_addr2shadow(&__shadow_mempool, p);
  ASSERT_NE(word, nullptr);
  ASSERT_TRUE(shadow_try_acquire(word));  // the free will wait for it
  const uint32_t stored = stack_table_stored(&__stack_table);
  std::thread freeing([p] { free_at_a_site_of_its_own(p); });
  // Its stack is new to the table: once it shows, the free is past storing
  // it and waits for the bit.
  for (int i = 0; i < 100000000 && stack_table_stored(&__stack_table) == stored; ++i) sched_yield();
  ASSERT_GT(stack_table_stored(&__stack_table), stored);
  for (int renewal = 0; renewal < 2; ++renewal) {  // nothing to move: the one entry is held
    stack_table_begin_renewal(&__stack_table);
    stack_table_renewed(&__stack_table, true);
  }
  shadow_release(word);
  freeing.join();
  const heapobj_meta_enty* e = entry_of(p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, HEAPOBJ_DEALLOCATED);
  EXPECT_GT(heapobj_free_stack(*e).depth, 0);
  EXPECT_EQ(e->free_stack >> 31, stack_table_generation(&__stack_table) & 1);
}

// Renewals while threads allocate and free: every entry's stack, looked at
// afterwards, is one of its thread's two call sites, never another's or one
// given up with an old half.
__attribute__((noinline)) void* allocate_at_site_a(size_t size) {
  void* p = malloc(size);
  on_malloc(event_address(p), size);
  asm volatile("" ::: "memory");
  return p;
}
__attribute__((noinline)) void* allocate_at_site_b(size_t size) {
  void* p = malloc(size);
  on_malloc(event_address(p), size);
  asm volatile("" ::: "memory");
  return p;
}

TEST_F(Hooks, RenewalsWhileThreadsAllocateAndFree) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the walk from these threads ends in a word of the
  // sanitizer's own frames that changes with every call: each event is a
  // new stack, and the table fills long before it could be renewed.
  GTEST_SKIP() << "each event's stack is a new one under ThreadSanitizer";
#endif
  constexpr int kThreads = 6;
  constexpr int kSlots = 64;
  // 6 x 640 objects fit the test's list even where blocks are never reused
  // (AddressSanitizer's quarantine): every object stays tracked.
  constexpr unsigned kEvents = 640;
  std::atomic<int> running{kThreads};
  std::vector<std::vector<void*>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> slots(kSlots, nullptr);
      for (unsigned i = 0; i < kEvents; ++i) {
        void*& slot = slots[i % kSlots];
        if (slot != nullptr) {
          on_free(event_address(slot));
          free(slot);
        }
        slot = (i / kSlots) % 2 == 0 ? allocate_at_site_a(32 + i % 64) : allocate_at_site_b(32 + i % 64);
      }
      kept[t] = slots;
      running.fetch_sub(1);
    });
  }
  int renewals = 0;
  while (running.load() > 0 || renewals < 3) {
    fennick_renew_stack_table(true);
    ++renewals;
  }
  for (std::thread& t : threads) t.join();
  fennick_renew_stack_table(true);
  const uint32_t half = stack_table_generation(&__stack_table) & 1;
  for (int t = 0; t < kThreads; ++t) {
    // The innermost frames say which site allocated; all of a thread's
    // objects from one site show the same frames.
    std::vector<heapobj_backtrace> sites;
    for (void* p : kept[t]) {
      heapobj_meta_enty* e = entry_of(event_address(p));
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->alloc_stack >> 31, half);
      const heapobj_backtrace& s = heapobj_alloc_stack(*e);
      ASSERT_GT(s.depth, 0);
      bool known = false;
      for (const heapobj_backtrace& site : sites)
        known = known || (site.depth == s.depth && memcmp(site.frames, s.frames, sizeof s.frames[0] * s.depth) == 0);
      if (!known) sites.push_back(s);
    }
    EXPECT_LE(sites.size(), 2u) << "thread " << t;
    for (void* p : kept[t]) {
      on_free(event_address(p));
      free(p);
    }
  }
}

TEST_F(Hooks, ManyThreadsOnTheirOwnObjects) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        void* block = malloc(64);
        void* p = event_address(block);
        on_malloc(p, 64);
        on_free(p);
        free(block);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(__malloc_counter.load(), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(__free_counter.load(), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(__meta_list.alive.load(), 0u);
}

// Fatal paths: the log goes to stderr here, where the matcher reads.
using HooksDeathTest = Hooks;

TEST_F(HooksDeathTest, DoubleFreeNamesTheFirstFreesThread) {
  void* p = block(48);
  on_malloc(p, 48);
  on_free(p);
  const std::string tid = std::to_string(gettid());
  EXPECT_DEATH(on_free(p), "DOUBLE FREE \\*\\*\\*.*\n.*was deallocated in thread " + tid + ":");
}

// A tracked object's second free is caught while the list is full (the
// free hooks' fast way is for words whose bit says they name no entry), and
// when the first free was made by another thread.
TEST_F(HooksDeathTest, DoubleFreeOfATrackedObjectIsCaughtWhileTheListIsFull) {
  reset_fennick(2);
  void* p = block(48);
  on_malloc(p, 48);
  void* untracked = block(48);
  on_malloc(untracked, 48);
  ASSERT_FALSE(heapobj_meta_may_allocate(&__meta_list));
  ASSERT_EQ(entry_of(untracked), nullptr);
  pid_t first_free_tid = 0;
  std::thread other([&] {
    first_free_tid = static_cast<pid_t>(syscall(SYS_gettid));
    on_free(p);
  });
  other.join();
  on_free(untracked);
  const std::string tid = std::to_string(first_free_tid);
  EXPECT_DEATH(on_free(p), "DOUBLE FREE \\*\\*\\*.*\n.*was deallocated in thread " + tid + ":");
}

// What fennick detects does not depend on the log level: with its tag
// silenced nothing is logged, and the process still ends.
void silence_fennick() {
  setenv("TERNIX_LOG_LEVEL", "TERNIX fennick=S", 1);
  ternix_log_reset();
}

TEST_F(HooksDeathTest, WhatEndsTheProcessStillDoesWithTheTagSilenced) {
  struct Case {
    const char* name;
    void (*event)(void* live);
  };
  const Case cases[] = {
      {"double free", [](void* live) {
         on_free(live);
         on_free(live);
       }},
      {"malloc over a live object", [](void* live) { on_malloc(live, 48); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = block(48);
    on_malloc(p, 48);
    EXPECT_EXIT(
        {
          silence_fennick();
          c.event(p);
          fprintf(stderr, "survived\n");
          _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
  }
}

TEST_F(HooksDeathTest, MallocOverALiveObjectIsFatal) {
  void* p = block(48);
  on_malloc(p, 48);
  EXPECT_DEATH(on_malloc(p, 48), "-> track_on_allocate malloc: shadow 0x[0-9a-f]+ points to mismatched status a5");
}

TEST_F(HooksDeathTest, InPlaceReallocOfAFreedObjectIsFatal) {
  void* p = block(48);
  on_malloc(p, 48);
  on_free(p);
  EXPECT_DEATH(on_realloc(p, p, 64), "realloc: mismatched status 5a to realloc in-place");
}

}  // namespace
