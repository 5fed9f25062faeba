#include <gtest/gtest.h>
#include <sys/mman.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fennick/heapobj_shadow.h"
#include "fennick/tests/test_util.h"

namespace {

using fennick_test::LogCapture;

// The process's mappings as the test wants them seen.
std::vector<vma_desc_t> g_maps;

void fake_maps(const std::function<bool(vma_desc_t*)>& visitor) {
  for (vma_desc_t vma : g_maps)
    if (!visitor(&vma)) return;
}

vma_desc_t mapping(uint64_t start, uint64_t end, const char* perms, const char* name) {
  vma_desc_t v{};
  v.start = start;
  v.end = end;
  snprintf(v.perms, sizeof v.perms, "%s", perms);
  snprintf(v.name, sizeof v.name, "%s", name);
  return v;
}

constexpr uint64_t kMiB = 1 << 20;

struct ShadowPool : ::testing::Test {
  void SetUp() override {
    // Reserve address space that no one else will use; the pool never
    // touches heap addresses, only their shadow.
    space = mmap(nullptr, 4 * kMiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(space, MAP_FAILED);
    S = reinterpret_cast<uint64_t>(space);
    g_maps.clear();
    mempool_set_maps_source(fake_maps);
    mempool_initialize(&pool, &allocator);
  }
  void TearDown() override {
    mempool_set_maps_source(nullptr);
    munmap(space, 4 * kMiB);
  }
  void* at(uint64_t a) { return reinterpret_cast<void*>(a); }

  malloc_dispatch_allocator_t allocator = {"test-heap", "libc_malloc", 16};
  heapobj_shadow_mempool pool{};
  void* space = nullptr;
  uint64_t S = 0;
  LogCapture log;
};

TEST_F(ShadowPool, FirstLookupMakesARegionOverTheWholeMapping) {
  g_maps = {mapping(S, S + kMiB, "rw-p", "[anon:libc_malloc]")};
  uint32_t* word = mempool_retrieve_shadow(&pool, at(S + 40));
  ASSERT_EQ(pool.regions.size(), 1u);
  const heapobj_shadow_mem& r = pool.regions[0];
  EXPECT_EQ(r.base, S);
  EXPECT_EQ(r.length, kMiB);
  EXPECT_EQ(r.shadow_size, 256 * 1024u);
  EXPECT_EQ(r.vma_start, S);
  EXPECT_EQ(r.vma_size, kMiB);
  EXPECT_EQ(r.first_addr, S + 40);
  EXPECT_EQ(reinterpret_cast<uint64_t>(word), r.shadow + 8);  // the third word
  EXPECT_EQ(*word, 0u);
  EXPECT_EQ(pool.creates.load(), 1u);
  // Later lookups take the fast path.
  EXPECT_EQ(mempool_retrieve_shadow(&pool, at(S + 47)), word);
  EXPECT_EQ(mempool_retrieve_shadow(&pool, at(S + 48)), word + 1);
  EXPECT_EQ(pool.creates.load(), 1u);
  mempool_verbose(&pool);
  EXPECT_NE(log.text().find("shadow mapping map:"), std::string::npos);
  EXPECT_NE(log.text().find(", 40000 bytes -> ["), std::string::npos) << log.text();
}

// Each word has its own "has entry" bit in the region's bitmap, clear until
// set; every lookup of one address finds the same word and bit.
TEST_F(ShadowPool, EveryWordHasItsOwnEntryBit) {
  g_maps = {mapping(S, S + kMiB, "rw-p", "libc_malloc")};
  const shadow_ref first = mempool_retrieve_ref(&pool, at(S));
  ASSERT_NE(first.word, nullptr);
  const heapobj_shadow_mem& r = pool.regions[0];
  ASSERT_NE(r.bits, 0u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(first.cell), r.bits);
  EXPECT_EQ(first.mask, 1u);
  struct Case {
    uint64_t offset;
    uint64_t cell;  // 64-bit cells from the bitmap's start
    int bit;
  };
  const Case cases[] = {{15, 0, 0}, {16, 0, 1}, {63 * 16, 0, 63}, {64 * 16, 1, 0}, {kMiB - 16, kMiB / 16 / 64 - 1, 63}};
  for (const Case& c : cases) {
    const shadow_ref ref = mempool_lookup_ref(&pool, at(S + c.offset));
    const shadow_ref fast = mempool_find_ref(&pool, at(S + c.offset));
    EXPECT_EQ(ref.word, mempool_addr2shadow(&pool, at(S + c.offset))) << c.offset;
    EXPECT_EQ(reinterpret_cast<uint64_t>(ref.cell), r.bits + 8 * c.cell) << c.offset;
    EXPECT_EQ(ref.mask, 1ull << c.bit) << c.offset;
    EXPECT_EQ(fast.word, ref.word);
    EXPECT_EQ(fast.cell, ref.cell);
    EXPECT_EQ(fast.mask, ref.mask);
    EXPECT_FALSE(shadow_may_name_entry(ref));
  }
  // Setting one bit leaves its neighbours alone; clearing it too.
  const shadow_ref a = mempool_lookup_ref(&pool, at(S + 16));
  const shadow_ref b = mempool_lookup_ref(&pool, at(S + 32));
  shadow_note_entry(a);
  EXPECT_TRUE(shadow_may_name_entry(a));
  EXPECT_FALSE(shadow_may_name_entry(b));
  shadow_note_entry(b);
  shadow_note_no_entry(a);
  EXPECT_FALSE(shadow_may_name_entry(a));
  EXPECT_TRUE(shadow_may_name_entry(b));
  // A word without a bitmap says it may name an entry: the full way.
  EXPECT_TRUE(shadow_may_name_entry(shadow_ref{a.word, nullptr, 0}));
  // Outside every region: nothing.
  EXPECT_EQ(mempool_find_ref(&pool, at(S + 2 * kMiB)).word, nullptr);
  EXPECT_EQ(mempool_lookup_ref(&pool, at(S + 2 * kMiB)).cell, nullptr);
}

// Each region has a bitmap of its own, of one bit per word.
TEST_F(ShadowPool, RegionsHaveBitmapsOfTheirOwn) {
  g_maps = {mapping(S, S + 8192, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S));
  g_maps = {mapping(S + kMiB, S + kMiB + 4096, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S + kMiB));
  ASSERT_EQ(pool.regions.size(), 2u);
  const uint64_t older = pool.regions[1].bits;
  const uint64_t newer = pool.regions[0].bits;
  ASSERT_NE(older, 0u);
  ASSERT_NE(newer, 0u);
  EXPECT_GE(newer > older ? newer - older : older - newer, 64u);  // 512 words: 64 bytes of bits
  shadow_note_entry(mempool_lookup_ref(&pool, at(S + 8192 - 16)));
  EXPECT_FALSE(shadow_may_name_entry(mempool_lookup_ref(&pool, at(S + kMiB))));
}

TEST_F(ShadowPool, SecondRegionCoversOnlyWhatTheFirstDoesNot) {
  // A first region over [S, S + 64 KiB) while the mapping was that small.
  g_maps = {mapping(S, S + 64 * 1024, "rw-p", "libc_malloc")};
  ASSERT_NE(mempool_retrieve_shadow(&pool, at(S + 16)), nullptr);
  // The mapping has grown to 1 MiB.
  g_maps = {mapping(S, S + kMiB, "rw-p", "libc_malloc")};
  uint32_t* word = mempool_retrieve_shadow(&pool, at(S + 512 * 1024));
  ASSERT_NE(word, nullptr);
  ASSERT_EQ(pool.regions.size(), 2u);
  EXPECT_EQ(pool.regions[0].base, S + 64 * 1024);  // newest first
  EXPECT_EQ(pool.regions[0].length, kMiB - 64 * 1024);
  EXPECT_EQ(pool.regions[1].base, S);
  // Both stay reachable; the addresses of the old range keep their words.
  EXPECT_EQ(mempool_addr2shadow(&pool, at(S + 16)), reinterpret_cast<uint32_t*>(pool.regions[1].shadow + 4));
  EXPECT_EQ(mempool_addr2shadow(&pool, at(S + kMiB - 16)),
            reinterpret_cast<uint32_t*>(pool.regions[0].shadow + (kMiB - 64 * 1024 - 16) / 16 * 4));
}

TEST_F(ShadowPool, HeapGrowingIntoItsReserveNeedsNoNewRegion) {
  // A thread arena: readable and writable at the start, the rest reserved.
  g_maps = {mapping(S, S + 64 * 1024, "rw-p", "libc_malloc"), mapping(S + 64 * 1024, S + 2 * kMiB, "---p", "")};
  ASSERT_NE(mempool_retrieve_shadow(&pool, at(S + 16)), nullptr);
  ASSERT_EQ(pool.regions.size(), 1u);
  EXPECT_EQ(pool.regions[0].length, 2 * kMiB);
  EXPECT_EQ(pool.regions[0].vma_size, 64 * 1024u);  // the mapping as it was found
  g_maps = {mapping(S, S + kMiB, "rw-p", "libc_malloc"), mapping(S + kMiB, S + 2 * kMiB, "---p", "libc_malloc")};
  EXPECT_NE(mempool_retrieve_shadow(&pool, at(S + 512 * 1024)), nullptr);
  EXPECT_EQ(pool.creates.load(), 1u);
}

TEST_F(ShadowPool, OnlyAnAdjacentAnonymousReserveIsCovered) {
  struct Case {
    const char* name;
    vma_desc_t next;
  };
  const Case cases[] = {
      {"a gap between", mapping(S + 128 * 1024, S + kMiB, "---p", "")},
      {"accessible", mapping(S + 64 * 1024, S + kMiB, "r--p", "")},
      {"a file", mapping(S + 64 * 1024, S + kMiB, "---p", "/usr/lib/libc.so.6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heapobj_shadow_mempool fresh{};
    mempool_initialize(&fresh, &allocator);
    g_maps = {mapping(S, S + 64 * 1024, "rw-p", "libc_malloc"), c.next};
    ASSERT_NE(mempool_retrieve_shadow(&fresh, at(S + 16)), nullptr);
    EXPECT_EQ(fresh.regions[0].length, 64 * 1024u);
  }
}

TEST_F(ShadowPool, RegionBetweenTwoOthersIsBoundedByBoth) {
  g_maps = {mapping(S, S + 64 * 1024, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S));
  g_maps = {mapping(S + 3 * kMiB, S + 4 * kMiB, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S + 3 * kMiB));
  g_maps = {mapping(S, S + 4 * kMiB, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S + kMiB));
  ASSERT_EQ(pool.regions.size(), 3u);
  EXPECT_EQ(pool.regions[0].base, S + 64 * 1024);
  EXPECT_EQ(pool.regions[0].base + pool.regions[0].length, S + 3 * kMiB);
}

TEST_F(ShadowPool, AddressOutsideEveryHeapMappingHasNoWord) {
  g_maps = {mapping(S, S + kMiB, "r--p", "libc_malloc")};  // not writable
  EXPECT_EQ(mempool_retrieve_shadow(&pool, at(S + 64)), nullptr);
  EXPECT_EQ(pool.creates.load(), 1u);
  EXPECT_TRUE(pool.regions.empty());
  EXPECT_NE(log.text().find("mempool_retrieve_shadow: are u sure address 0x"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("in native heap?? cannot identify it!!"), std::string::npos);
}

TEST_F(ShadowPool, ForeignWritableMappingKillsTheProcess) {
  g_maps = {mapping(S, S + kMiB, "rw-p", "[anon:someone else]")};
  EXPECT_EXIT(mempool_retrieve_shadow(&pool, at(S + 64)), ::testing::KilledBySignal(SIGKILL), "");
}

TEST_F(ShadowPool, RecycleWalkVisitsEveryWordWithARunningNumber) {
  g_maps = {mapping(S, S + 8192, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S));
  g_maps = {mapping(S + kMiB, S + kMiB + 4096, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S + kMiB));
  std::vector<int> seqs;
  mempool_recycle_iterate(&pool, 3, [&](void*, int seq, long now_s, int level, int* recycled) {
    seqs.push_back(seq);
    EXPECT_EQ(level, 3);
    EXPECT_GT(now_s, 1700000000);
    ++*recycled;
  });
  ASSERT_EQ(seqs.size(), (4096 + 8192) / 16u);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int>(i));
  EXPECT_NE(log.text().find("mempool_recycle_iterate: 2 mempool iterated, 768 recycled during"), std::string::npos)
      << log.text();
}

TEST_F(ShadowPool, EachWalkLeavesARegionWhenTheCallbackSaysSo) {
  g_maps = {mapping(S, S + 8192, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S));
  g_maps = {mapping(S + kMiB, S + kMiB + 4096, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S + kMiB));
  int calls = 0;
  int context = 0;
  mempool_iterate_each(&pool, [&](void* ctx, void*, int) {
    EXPECT_EQ(ctx, &context);
    ++calls;
    return false;
  }, &context);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(log.text().find("mempool_iterate_each: 2 mempool iterated, 0 visited during"), std::string::npos);
}

// The fault report's uses of the pool wait for its lock only so long: a
// writer may never let go (it may be waiting for glibc's arena, held by the
// faulting thread). Without the lock they report no walk and no cover.
TEST_F(ShadowPool, FaultReportUsesGiveUpOnALockThatIsNeverReleased) {
  g_maps = {mapping(S, S + 8192, "rw-p", "libc_malloc")};
  mempool_retrieve_shadow(&pool, at(S));
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    pthread_rwlock_wrlock(&pool.lock);
    held = true;
    while (!done) usleep(1000);
    pthread_rwlock_unlock(&pool.lock);
  });
  while (!held) usleep(1000);
  int calls = 0;
  mempool_iterate_each(&pool, [&](void*, void*, int) {
    ++calls;
    return true;
  }, nullptr);
  const bool covered = mempool_covers(&pool, S + 16);
  done = true;
  writer.join();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(covered);
  EXPECT_NE(log.text().find("mempool_iterate_each: 0 mempool iterated"), std::string::npos) << log.text();
  EXPECT_TRUE(mempool_covers(&pool, S + 16));  // once released, as before
}

TEST_F(ShadowPool, ThreadsRacingForANewMappingShareOneRegion) {
  g_maps = {mapping(S, S + kMiB, "rw-p", "libc_malloc")};
  std::vector<std::thread> threads;
  std::vector<uint32_t*> words(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { words[t] = mempool_retrieve_shadow(&pool, at(S + 4096 + 16 * t)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.regions.size(), 1u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(words[t], words[0] + t);
}

TEST(ShadowWord, BusyBitProtocol) {
  LogCapture log;
  uint32_t word = 7;
  EXPECT_TRUE(shadow_try_acquire(&word));
  EXPECT_EQ(word, 7u | SHADOW_BUSY);
  EXPECT_FALSE(shadow_try_acquire(&word));  // held
  shadow_store_index(&word, 12345);
  EXPECT_EQ(word, 12345u | SHADOW_BUSY);
  shadow_release(&word);
  EXPECT_EQ(word, 12345u);
  uint32_t odd = 0x40000000 | 5;  // a high bit other than busy also counts as busy
  EXPECT_FALSE(shadow_try_acquire(&odd));
  // Releasing a word whose bit is clear leaves it as it is.
  uint32_t idle = 3;
  shadow_release(&idle);
  EXPECT_EQ(idle, 3u);
}

}  // namespace
