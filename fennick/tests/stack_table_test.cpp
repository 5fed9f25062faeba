// The stack table: one id per distinct stack, from any number of threads,
// read back as the frames stored.
#include "fennick/stack_table.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <thread>
#include <vector>

#include "fennick/tests/test_util.h"

namespace {

heapobj_backtrace stack_of(int depth, uint64_t first) {
  heapobj_backtrace s{};
  s.depth = depth;
  for (int i = 0; i < depth && i < HEAPOBJ_BACKTRACE_FRAMES; ++i) s.frames[i] = first + 8 * static_cast<uint64_t>(i);
  return s;
}

bool same(const heapobj_backtrace& a, const heapobj_backtrace& b) {
  if (a.depth != b.depth) return false;
  for (int i = 0; i < a.depth; ++i)
    if (a.frames[i] != b.frames[i]) return false;
  return true;
}

class StackTable : public ::testing::Test {
 protected:
  void SetUp() override { stack_table_init(&table, 4096, 64); }
  heapobj_stack_table table;
};

TEST_F(StackTable, EachStackIsStoredOnceAndReadBack) {
  const heapobj_backtrace a = stack_of(5, 0x400000);
  const heapobj_backtrace b = stack_of(5, 0x500000);
  const heapobj_backtrace a_shorter = stack_of(4, 0x400000);
  const uint32_t ia = stack_table_intern(&table, a);
  const uint32_t ib = stack_table_intern(&table, b);
  const uint32_t ic = stack_table_intern(&table, a_shorter);
  EXPECT_NE(ia, 0u);
  EXPECT_NE(ia, ib);
  EXPECT_NE(ia, ic);
  EXPECT_EQ(stack_table_intern(&table, a), ia);
  EXPECT_EQ(stack_table_intern(&table, b), ib);
  EXPECT_EQ(stack_table_stored(&table), 3u);
  EXPECT_TRUE(same(stack_table_get(&table, ia), a));
  EXPECT_TRUE(same(stack_table_get(&table, ib), b));
  EXPECT_TRUE(same(stack_table_get(&table, ic), a_shorter));
}

TEST_F(StackTable, EmptyStacksAndUnknownIdsReadAsEmpty) {
  EXPECT_EQ(stack_table_intern(&table, stack_of(0, 0x400000)), 0u);
  EXPECT_EQ(stack_table_get(&table, 0).depth, 0);
  EXPECT_EQ(stack_table_get(&table, 4000).depth, 0);      // never handed out
  EXPECT_EQ(stack_table_get(&table, 0xFFFFFFFF).depth, 0);  // beyond the table
  heapobj_stack_table never_set_up{};
  EXPECT_EQ(stack_table_intern(&never_set_up, stack_of(3, 0x400000)), 0u);
  EXPECT_EQ(stack_table_get(&never_set_up, 1).depth, 0);
}

TEST_F(StackTable, ManyStacksInFewChainsAndOneThreadsCacheSlot) {
  // 64 chains and a cache of 128 slots per thread: 1000 stacks share both.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(stack_table_intern(&table, stack_of(3 + i % 19, 0x1000 * i)));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const heapobj_backtrace s = stack_of(3 + i % 19, 0x1000 * i);
      ASSERT_EQ(stack_table_intern(&table, s), ids[i]) << i;
      ASSERT_TRUE(same(stack_table_get(&table, ids[i]), s)) << i;
    }
  }
  EXPECT_EQ(stack_table_stored(&table), 1000u);
}

TEST_F(StackTable, FullTableRecordsNewStacksEmptyAndSaysSoOnce) {
  fennick_test::LogCapture log;
  heapobj_stack_table small;
  stack_table_init(&small, 3, 4);  // ids 1 and 2
  const uint32_t first = stack_table_intern(&small, stack_of(2, 0x10));
  const uint32_t second = stack_table_intern(&small, stack_of(2, 0x20));
  EXPECT_EQ(stack_table_intern(&small, stack_of(2, 0x30)), 0u);
  EXPECT_EQ(stack_table_intern(&small, stack_of(2, 0x40)), 0u);
  EXPECT_EQ(stack_table_intern(&small, stack_of(2, 0x10)), first);  // known stacks still have theirs
  EXPECT_EQ(stack_table_intern(&small, stack_of(2, 0x20)), second);
  EXPECT_EQ(small.not_recorded.load(), 2u);
  const std::string text = log.text();
  const std::string line = "stack_table_intern: the stack table is full (2 stacks)";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
}

TEST_F(StackTable, StacksDeeperThanAnEntryKeepsAreCut) {
  heapobj_backtrace deep = stack_of(HEAPOBJ_BACKTRACE_FRAMES, 0x7000);
  const uint32_t id = stack_table_intern(&table, deep);
  deep.depth = HEAPOBJ_BACKTRACE_FRAMES + 5;
  EXPECT_EQ(stack_table_intern(&table, deep), id);
  EXPECT_EQ(stack_table_get(&table, id).depth, HEAPOBJ_BACKTRACE_FRAMES);
}

// Threads with a cache of their own and threads that share a counter shard
// (past the first sixteen, without one) store the same stacks at once:
// every id they get back names the frames they stored.
TEST_F(StackTable, ThreadsStoringTheSameStacksAtOnceGetIdsOfTheirFrames) {
  constexpr int kThreads = 24;
  constexpr int kStacks = 400;
  std::vector<std::vector<uint32_t>> got(kThreads, std::vector<uint32_t>(kStacks));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kStacks; ++i) {
          const int k = (i + t * 37) % kStacks;
          got[t][k] = stack_table_intern(&table, stack_of(1 + k % 21, 0x9000 + 0x100 * k));
        }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kStacks; ++k)
      ASSERT_TRUE(same(stack_table_get(&table, got[t][k]), stack_of(1 + k % 21, 0x9000 + 0x100 * k))) << t << " " << k;
  // A stack stored twice at the same moment costs a record, never more than
  // one per thread that raced.
  EXPECT_GE(stack_table_stored(&table), static_cast<uint32_t>(kStacks));
  EXPECT_LE(stack_table_stored(&table), static_cast<uint32_t>(kStacks * kThreads));
}

// No lock to inherit: a child forked while other threads store stacks
// stores and reads its own at once, and finds the parent's.
TEST_F(StackTable, ChildForkedWhileOthersStoreGoesOn) {
  const uint32_t before_fork = stack_table_intern(&table, stack_of(6, 0x3000));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        stack_table_intern(&table, stack_of(2 + static_cast<int>(i % 200 % 7), 0x100000 * (t + 1) + 0x40 * (i % 200)));
    });
  usleep(20000);
  const pid_t child = fork();
  if (child == 0) {
    const heapobj_backtrace mine = stack_of(9, 0xabc000);
    const uint32_t id = stack_table_intern(&table, mine);
    const bool ok = id != 0 && same(stack_table_get(&table, id), mine) &&
                    stack_table_intern(&table, stack_of(6, 0x3000)) == before_fork;
    _exit(ok ? 0 : 1);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
