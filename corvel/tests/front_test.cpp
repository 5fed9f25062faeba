// The threads' fronts: whatever a thread keeps pending, the stack records
// are exact whenever the books are read for a report (after the fronts
// hand their changes over), with blocks freed by other threads than the
// ones that allocated them, threads that end, a thread that sleeps with
// changes pending, and forks.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvel/front.h"
#include "corvel/tests/corvel_fixture.h"

namespace corvel_test {
namespace {

struct Block {
  uintptr_t addr;
  uint32_t size;
  uint64_t key;
};

using Books = std::map<uint64_t, std::pair<uint32_t, uint32_t>>;  // key -> (blocks, bytes)

Books truth_of(const std::vector<const std::vector<Block>*>& holders) {
  Books books;
  for (const std::vector<Block>* blocks : holders) {
    for (const Block& b : *blocks) {
      books[b.key].first += 1;
      books[b.key].second += b.size;
    }
  }
  return books;
}

bool collect(unsigned long, unsigned long key, void* value, void* ctx) {
  const track_stackref* rec = static_cast<const track_stackref*>(value);
  (*static_cast<Books*>(ctx))[key] = {rec->refcnt, rec->size};
  return true;
}

// What a report reads: every stack record, once the fronts have settled.
Books books_now() {
  corvel_front_settle_all();
  Books books;
  stackref_map->iterate(collect, &books);
  return books;
}

// Allocates on one of `stacks` stacks from thread `t`'s address range.
Block new_block(uint32_t t, uint32_t& seq, uint32_t& seed, int stacks) {
  seed = seed * 1103515245u + 12345u;
  Block b{(static_cast<uintptr_t>(t + 1) << 36) + static_cast<uintptr_t>(seq++) * 16, 16 + (seed >> 8) % 2000,
          0xa000 + ((seed >> 4) % static_cast<uint32_t>(stacks)) * 16};
  alloc(b.addr, b.size, b.key);
  return b;
}

class FrontTest : public CorvelTables {};

// Rounds of eight new threads (the fronts of ended threads are taken by
// new ones): each allocates and frees its own blocks and frees half of what
// the previous round's threads left for it; a ninth thread allocates once
// and then sleeps with its changes pending. Reports are taken while the
// threads run (their figures must stay sane) and, between rounds, must
// match the live blocks exactly.
TEST_F(FrontTest, EightThreadsWithForeignFreesExitsAndReportsKeepExactBooks) {
  constexpr int kThreads = 8, kRounds = 6, kEvents = 6000, kStacks = 40;
  std::vector<Block> sleeper_blocks;
  std::mutex m;
  std::condition_variable cv;
  bool wake = false, sleeping = false;
  std::thread sleeper([&] {
    uint32_t seq = 0, seed = 99;
    for (int i = 0; i < 300; ++i) sleeper_blocks.push_back(new_block(100, seq, seed, kStacks));
    for (int i = 0; i < 100; ++i) {
      release(sleeper_blocks.back().addr);
      sleeper_blocks.pop_back();
    }
    std::unique_lock<std::mutex> lock(m);
    sleeping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return wake; });  // blocked with pending changes
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return sleeping; });
  }

  std::vector<std::vector<Block>> left(kThreads);  // left by round r for thread t of round r + 1
  uint32_t seqs[kThreads] = {};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<Block>> kept(kThreads);
    std::atomic<bool> running{true};
    std::thread reporter([&] {
      while (running) {
        for (const auto& [key, figures] : books_now()) {
          ASSERT_LT(figures.first, 1u << 24) << "a record below zero blocks";
        }
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        uint32_t seed = static_cast<uint32_t>(round * 131 + t) * 2654435761u + 1;
        std::vector<Block> mine;
        // Half of the blocks another thread left: freed here.
        std::vector<Block>& foreign = left[static_cast<size_t>((t + 1) % kThreads)];
        for (size_t i = 0; i < foreign.size(); i += 2) release(foreign[i].addr);
        for (int i = 0; i < kEvents; ++i) {
          seed = seed * 1103515245u + 12345u;
          if (mine.size() < 200 && (seed >> 16) % 3 != 0) {
            mine.push_back(new_block(static_cast<uint32_t>(t), seqs[t], seed, kStacks));
          } else if (!mine.empty()) {
            size_t at = (seed >> 8) % mine.size();
            release(mine[at].addr);
            mine[at] = mine.back();
            mine.pop_back();
          }
        }
        kept[static_cast<size_t>(t)] = std::move(mine);
      });
    }
    for (auto& th : threads) th.join();
    running = false;
    reporter.join();
    // The other half of the foreign blocks stays live.
    std::vector<std::vector<Block>> still(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      const std::vector<Block>& foreign = left[static_cast<size_t>((t + 1) % kThreads)];
      for (size_t i = 1; i < foreign.size(); i += 2) still[static_cast<size_t>(t)].push_back(foreign[i]);
    }
    std::vector<const std::vector<Block>*> holders{&sleeper_blocks};
    for (int t = 0; t < kThreads; ++t) {
      holders.push_back(&kept[static_cast<size_t>(t)]);
      holders.push_back(&still[static_cast<size_t>(t)]);
    }
    ASSERT_EQ(books_now(), truth_of(holders)) << "round " << round;
    for (int t = 0; t < kThreads; ++t) {
      left[static_cast<size_t>(t)] = std::move(kept[static_cast<size_t>(t)]);
      left[static_cast<size_t>(t)].insert(left[static_cast<size_t>(t)].end(), still[static_cast<size_t>(t)].begin(),
                                          still[static_cast<size_t>(t)].end());
    }
  }
  // Everything freed, the sleeper's blocks by this thread while the
  // sleeper still keeps them in its cache: no record stays.
  for (auto& blocks : left) {
    for (const Block& b : blocks) release(b.addr);
  }
  for (const Block& b : sleeper_blocks) release(b.addr);
  EXPECT_TRUE(books_now().empty());
  {
    std::lock_guard<std::mutex> lock(m);
    wake = true;
  }
  cv.notify_all();
  sleeper.join();
  EXPECT_TRUE(books_now().empty());
}

// A block whose credit is still pending in the allocating thread's front,
// freed by another thread: the debit goes to the same front, so the record
// never loses bytes it has not been given yet (a debit of 100 bytes on a
// record of 10 would end at 0, and the later credit leave 100).
TEST_F(FrontTest, ABlockFreedByAnotherThreadIsDebitedWhereItWasCredited) {
  std::thread([] {
    alloc(0x8000, 10, 0xb030);   // the record: 10 bytes
    alloc(0x8010, 100, 0xb030);  // pending in this thread's front
  }).join();
  std::thread([] { release(0x8010); }).join();
  ASSERT_NE(stack_of(0xb030), nullptr);
  EXPECT_EQ(stack_of(0xb030)->refcnt, 1u);
  EXPECT_EQ(stack_of(0xb030)->size, 10u);
  std::thread([] {
    alloc(0x8020, 10, 0xb030);
    alloc(0x8030, 100, 0xb030);
    std::thread([] { release(0x8030); }).join();  // while the allocating thread lives
    EXPECT_EQ(stack_of(0xb030)->size, 20u);
  }).join();
  EXPECT_EQ(stack_of(0xb030)->refcnt, 2u);
  EXPECT_EQ(stack_of(0xb030)->size, 20u);
}

// While a report reads the books, events go to the records at once: what
// the report reads has no changes pending anywhere, and a stack whose last
// block goes during the report is gone at once, as block by block.
TEST_F(FrontTest, EventsDuringAReportReachTheRecordsAtOnce) {
  auto record = [](uint64_t key) { return static_cast<track_stackref*>(stackref_map->find(key, nullptr, nullptr)); };
  alloc(0xa000, 10, 0xb040);
  alloc(0xa010, 20, 0xb040);  // pending in this thread's front
  {
    FrontPause pause;
    ASSERT_NE(record(0xb040), nullptr);
    EXPECT_EQ(record(0xb040)->size, 30u);
    alloc(0xa020, 40, 0xb040);
    EXPECT_EQ(record(0xb040)->size, 70u);
    alloc(0xa030, 5, 0xb050);
    release(0xa030);
    EXPECT_EQ(record(0xb050), nullptr);
    release(0xa010);  // a block the front held
    EXPECT_EQ(record(0xb040)->size, 50u);
  }
  alloc(0xa040, 1, 0xb040);  // the front again
  release(0xa000);
  release(0xa020);
  release(0xa040);
  EXPECT_EQ(stack_of(0xb040), nullptr);
}

// A stack whose blocks all went while a front pinned its record is gone
// once the front settles, and a later allocation makes a fresh record.
TEST_F(FrontTest, ARecordWithoutBlocksGoesWhenTheFrontSettles) {
  alloc(0x5000, 40, 0xb010);
  alloc(0x5010, 60, 0xb010);
  release(0x5000);
  release(0x5010);
  EXPECT_EQ(stack_of(0xb010), nullptr);
  g_now += 9;
  alloc(0x5020, 10, 0xb010);
  ASSERT_NE(stack_of(0xb010), nullptr);
  EXPECT_EQ(stack_of(0xb010)->refcnt, 1u);
  EXPECT_EQ(stack_of(0xb010)->stamp, static_cast<uint32_t>(g_now.load()));
  release(0x5020);
  EXPECT_EQ(stack_of(0xb010), nullptr);
}

// A stack that grows past the qualified size through pending changes gets
// its frames once it is old enough, as without a front.
TEST_F(FrontTest, PendingBytesStillQualifyAStackForCapture) {
  for (int i = 0; i < 20; ++i) alloc(0x6000 + static_cast<uintptr_t>(i) * 16, 2000, 0xb020);
  EXPECT_EQ(g_unwinds, 0);
  g_now += 5;
  alloc(0x7000, 16, 0xb020);
  EXPECT_EQ(g_unwinds, 1);
  ASSERT_NE(stack_of(0xb020), nullptr);
  EXPECT_NE(stack_of(0xb020)->frames, nullptr);
  EXPECT_EQ(stack_of(0xb020)->size, 40016u);
}

// A fork while other threads hold pending changes (one of them asleep):
// the child's books are the parent's at the fork, and the child goes on
// accounting on its own.
TEST_F(FrontTest, AForkedChildStartsFromTheParentsExactBooks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the fork preparation holds more locks at once than ThreadSanitizer can follow";
#endif
  keep_tables();
  corvel_init();  // the process's tables and their fork handlers
  std::vector<Block> a, b;
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool done = false;
  auto holder = [&](uint32_t t, std::vector<Block>& blocks) {
    uint32_t seq = 0, seed = t * 7 + 1;
    for (int i = 0; i < 500; ++i) blocks.push_back(new_block(t, seq, seed, 30));
    for (int i = 0; i < 200; ++i) {
      release(blocks.back().addr);
      blocks.pop_back();
    }
    std::unique_lock<std::mutex> lock(m);
    ++ready;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  };
  std::thread ta(holder, 1, std::ref(a)), tb(holder, 2, std::ref(b));
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == 2; });
  }
  const Books expected = truth_of({&a, &b});
  pid_t child = fork();
  if (child == 0) {
    if (books_now() != expected) _exit(1);
    alloc(0x9000, 77, 0xc000);
    for (const Block& blk : a) release(blk.addr);
    Books after = expected;
    for (const Block& blk : a) {
      if (--after[blk.key].first == 0) after.erase(blk.key); else after[blk.key].second -= blk.size;
    }
    after[0xc000] = {1, 77};
    _exit(books_now() == after ? 0 : 2);
  }
  int status = -1;
  for (int waited = 0; waited < 3000 && waitpid(child, &status, WNOHANG) != child; ++waited) usleep(10000);
  if (status == -1) kill(child, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  waitpid(child, nullptr, WNOHANG);
  EXPECT_EQ(books_now(), expected);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  for (const Block& blk : a) release(blk.addr);
  for (const Block& blk : b) release(blk.addr);
  EXPECT_TRUE(books_now().empty());
}

}  // namespace
}  // namespace corvel_test
