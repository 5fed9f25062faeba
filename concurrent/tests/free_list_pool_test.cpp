#include "concurrent/free_list_pool.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "concurrent/tests/log_capture.h"

namespace {

LogCapture g_log;

// Pools are never destroyed; the tests keep theirs reachable.
FreeListPool& make_pool(int number, int blocksize, int grow_blocks, int companion_size = 0) {
  static auto* kept = new std::vector<FreeListPool*>();
  kept->push_back(new FreeListPool(number, blocksize, grow_blocks, companion_size));
  return *kept->back();
}

// A companion area per block, in the pool's own mapping after the blocks:
// one per block, distinct across lists, kept across a release (a block
// handed out again has the same one), and the block size the statistics
// show is the block's own.
TEST(FreeListPool, EveryBlockHasACompanionAreaOfItsOwn) {
  FreeListPool& pool = make_pool(9, 40, 1500, 168);
  std::set<char*> companions;
  std::vector<void*> areas;
  for (int i = 0; i < 2500; ++i) {  // two lists
    void* area = pool.allocate();
    ASSERT_NE(area, nullptr);
    char* companion = static_cast<char*>(pool.companion(area));
    ASSERT_NE(companion, nullptr);
    memset(companion, 0xab, 168);  // writable, whole
    EXPECT_TRUE(companions.insert(companion).second);
    areas.push_back(area);
  }
  EXPECT_EQ(pool.listCount(), 2);
  for (auto i = companions.begin(), next = std::next(i); next != companions.end(); ++i, ++next) {
    ASSERT_GE(*next - *i, 168);
  }
  void* again = areas[7];
  char* before = static_cast<char*>(pool.companion(again));
  pool.release(again);
  EXPECT_EQ(static_cast<unsigned char>(before[0]), 0xab);
  EXPECT_EQ(pool.companion(pool.allocate()), before);
  std::ostringstream os;
  pool.stats(os, false);
  EXPECT_NE(os.str().find("each block size: 40,"), std::string::npos) << os.str();
  EXPECT_EQ(make_pool(10, 40, 100).companion(areas[0]), nullptr);
}

struct Geometry {
  int blocksize;
  int grow_blocks;
  uint64_t first_pages;
  uint64_t second_pages;
};

// The first list holds 1000 blocks, later ones grow_blocks; lengths are
// rounded up to whole pages.
TEST(FreeListPool, ListsAreRoundedToPagesAndGrowWhenFull) {
  const Geometry cases[] = {{32, 30000, 8, 235}, {40, 20000, 10, 196}};
  for (const Geometry& g : cases) {
    SCOPED_TRACE(g.blocksize);
    FreeListPool& pool = make_pool(0, g.blocksize, g.grow_blocks);
    ASSERT_EQ(pool.listCount(), 1);
    EXPECT_EQ(pool.listLength(0), g.first_pages * 4096);
    EXPECT_EQ(pool.listCapacity(0), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_NE(pool.allocate(), nullptr);
    EXPECT_EQ(pool.listCount(), 1);
    ASSERT_NE(pool.allocate(), nullptr);
    ASSERT_EQ(pool.listCount(), 2);
    EXPECT_EQ(pool.listLength(1), g.second_pages * 4096);
    EXPECT_EQ(pool.listCapacity(1), static_cast<uint64_t>(g.grow_blocks));
    std::ostringstream os;
    pool.stats(os, true);
    EXPECT_EQ(os.str().substr(0, os.str().find("list expand")),
              "FreeListPool \"corvel:freelist-0\" has 2 lists:\n"
              "  - each block size: " + std::to_string(g.blocksize) + ", active list: 1,  ");
    EXPECT_NE(os.str().find(" us avg.\n  - list 0: capacity 1000, nbr 1000, recycled 0\n  - list 1: capacity " +
                            std::to_string(g.grow_blocks) + ", nbr 1, recycled 0\n"),
              std::string::npos)
        << os.str();
  }
}

TEST(FreeListPool, RecycledBlocksComeBackNewestFirstAndZeroed) {
  FreeListPool& pool = make_pool(3, 32, 30000);
  char* a = static_cast<char*>(pool.allocate());
  char* b = static_cast<char*>(pool.allocate());
  ASSERT_EQ(b, a + 32);  // fresh blocks in address order
  memset(a, 0xAB, 16);
  memset(b, 0xCD, 16);
  pool.release(a);
  pool.release(b);
  EXPECT_EQ(pool.allocate(), b);
  char* again = static_cast<char*>(pool.allocate());
  EXPECT_EQ(again, a);
  EXPECT_TRUE(std::all_of(again, again + 16, [](char c) { return c == 0; }));
  EXPECT_EQ(pool.allocate(), b + 32);  // then fresh again

  std::ostringstream os;
  pool.stats(os, false);
  EXPECT_EQ(os.str().find("FreeListPool \"corvel:freelist-3\" has 1 lists:\n  - each block size: 32, active list: 0,"),
            0u);
  EXPECT_EQ(os.str().find("  - list 0"), std::string::npos);  // not verbose
}

TEST(FreeListPool, DoubleReleaseIsLoggedAndTheBlockStaysFreeOnce) {
  FreeListPool& pool = make_pool(7, 40, 20000);
  pool.allocate();
  pool.allocate();
  pool.allocate();
  void* d = pool.allocate();
  size_t mark = g_log.mark();
  pool.release(d);
  pool.release(d);
  EXPECT_NE(g_log.since(mark).find("FreeListPool \"corvel:freelist-7\": double free at block(0, 3)\n"),
            std::string::npos)
      << g_log.since(mark);
  void* first = pool.allocate();
  void* second = pool.allocate();
  EXPECT_EQ(first, d);
  EXPECT_NE(second, d);
}

// Blocks a thread released are kept for its own next allocations, and go
// back to their list when the thread ends.
TEST(FreeListPool, AThreadsReleasedBlocksReturnToTheListWhenItEnds) {
  FreeListPool& pool = make_pool(4, 32, 30000);
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(pool.allocate());
    for (void* b : blocks) pool.release(b);
  }).join();
  std::ostringstream os;
  pool.stats(os, true);
  EXPECT_NE(os.str().find("  - list 0: capacity 1000, nbr 10, recycled 10\n"), std::string::npos) << os.str();
  std::set<void*> again;
  for (int i = 0; i < 10; ++i) again.insert(pool.allocate());
  EXPECT_EQ(again.size(), 10u);
  std::ostringstream after;
  pool.stats(after, true);
  EXPECT_NE(after.str().find("nbr 10, recycled 0\n"), std::string::npos) << after.str();
}

TEST(FreeListPoolDeathTest, ForgedHeadersEndTheProcess) {
  FreeListPool& pool = make_pool(1, 32, 30000);
  int32_t* area = static_cast<int32_t*>(pool.allocate());
  int32_t* header = area - 4;
  header[0] = 5;  // no list 5
  size_t mark = g_log.mark();
  EXPECT_DEATH(pool.release(area), "");
  EXPECT_NE(g_log.since(mark).find("invalid list index 5 from block 0x"), std::string::npos) << g_log.since(mark);
  header[0] = 0;
  header[1] = 9;  // block 9 was never handed out
  mark = g_log.mark();
  EXPECT_DEATH(pool.release(area), "");
  EXPECT_NE(g_log.since(mark).find("invalid block index 9 from block 0x"), std::string::npos) << g_log.since(mark);
}

// Eight threads taking and giving back blocks, across list growth: no block
// is ever handed to two holders at once. Every thread holds its first
// kHeld blocks until all have theirs, so the list grows however the
// threads are scheduled (on one busy core they may otherwise run one after
// another and never need a second list).
TEST(FreeListPool, ConcurrentUseNeverHandsOutABlockTwice) {
  FreeListPool& pool = make_pool(2, 32, 3000);
  constexpr int kThreads = 8, kRounds = 3000, kHeld = 600;
  static_assert(kThreads * kHeld > 3000, "the held blocks must outgrow the first list");
  std::vector<std::thread> threads;
  std::atomic<bool> overlap{false};
  std::atomic<int> holding{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t*> held;
      for (int r = 0; r < kRounds; ++r) {
        if (r == kHeld) {
          holding.fetch_add(1);
          while (holding.load() < kThreads) std::this_thread::yield();
        }
        uint64_t* p = static_cast<uint64_t*>(pool.allocate());
        if (p == nullptr) {
          overlap = true;
          break;
        }
        if (*p != 0) overlap = true;
        *p = static_cast<uint64_t>(t + 1);
        held.push_back(p);
        if (r >= kHeld && (held.size() > kHeld || r % 3 == 0)) {
          uint64_t* q = held[static_cast<size_t>(r) % held.size()];
          if (*q != static_cast<uint64_t>(t + 1)) overlap = true;
          held.erase(std::find(held.begin(), held.end(), q));
          pool.release(q);
        }
      }
      for (uint64_t* q : held) {
        if (*q != static_cast<uint64_t>(t + 1)) overlap = true;
        pool.release(q);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_GE(pool.listCount(), 2);
}

}  // namespace
