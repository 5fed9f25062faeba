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

uint32_t intern(heapobj_stack_table* table, const heapobj_backtrace& stack) {
  return stack_table_intern(table, stack, stack_table_generation(table));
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
  const uint32_t ia = intern(&table, a);
  const uint32_t ib = intern(&table, b);
  const uint32_t ic = intern(&table, a_shorter);
  EXPECT_NE(ia, 0u);
  EXPECT_NE(ia, ib);
  EXPECT_NE(ia, ic);
  EXPECT_EQ(intern(&table, a), ia);
  EXPECT_EQ(intern(&table, b), ib);
  EXPECT_EQ(stack_table_stored(&table), 3u);
  EXPECT_TRUE(same(stack_table_get(&table, ia), a));
  EXPECT_TRUE(same(stack_table_get(&table, ib), b));
  EXPECT_TRUE(same(stack_table_get(&table, ic), a_shorter));
}

TEST_F(StackTable, EmptyStacksAndUnknownIdsReadAsEmpty) {
  EXPECT_EQ(intern(&table, stack_of(0, 0x400000)), 0u);
  EXPECT_EQ(stack_table_get(&table, 0).depth, 0);
  EXPECT_EQ(stack_table_get(&table, 4000).depth, 0);      // never handed out
  EXPECT_EQ(stack_table_get(&table, 0xFFFFFFFF).depth, 0);  // beyond the table
  heapobj_stack_table never_set_up{};
  EXPECT_EQ(intern(&never_set_up, stack_of(3, 0x400000)), 0u);
  EXPECT_EQ(stack_table_get(&never_set_up, 1).depth, 0);
}

TEST_F(StackTable, ManyStacksInFewChainsAndOneThreadsCacheSlot) {
  // 64 chains and a cache of 128 slots per thread: 1000 stacks share both.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(intern(&table, stack_of(3 + i % 19, 0x1000 * i)));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const heapobj_backtrace s = stack_of(3 + i % 19, 0x1000 * i);
      ASSERT_EQ(intern(&table, s), ids[i]) << i;
      ASSERT_TRUE(same(stack_table_get(&table, ids[i]), s)) << i;
    }
  }
  EXPECT_EQ(stack_table_stored(&table), 1000u);
}

TEST_F(StackTable, FullTableRecordsNewStacksEmptyAndSaysSoOnce) {
  fennick_test::LogCapture log;
  heapobj_stack_table small;
  stack_table_init(&small, 3, 4);  // ids 1 and 2
  const uint32_t first = intern(&small, stack_of(2, 0x10));
  const uint32_t second = intern(&small, stack_of(2, 0x20));
  EXPECT_EQ(intern(&small, stack_of(2, 0x30)), 0u);
  EXPECT_EQ(intern(&small, stack_of(2, 0x40)), 0u);
  EXPECT_EQ(intern(&small, stack_of(2, 0x10)), first);  // known stacks still have theirs
  EXPECT_EQ(intern(&small, stack_of(2, 0x20)), second);
  EXPECT_EQ(small.not_recorded.load(), 2u);
  const std::string text = log.text();
  const std::string line = "stack_table_intern: the stack table is full (2 stacks)";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
}

TEST_F(StackTable, StacksDeeperThanAnEntryKeepsAreCut) {
  heapobj_backtrace deep = stack_of(HEAPOBJ_BACKTRACE_FRAMES, 0x7000);
  const uint32_t id = intern(&table, deep);
  deep.depth = HEAPOBJ_BACKTRACE_FRAMES + 5;
  EXPECT_EQ(intern(&table, deep), id);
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
          got[t][k] = intern(&table, stack_of(1 + k % 21, 0x9000 + 0x100 * k));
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

TEST_F(StackTable, RenewalMovesStacksToTheOtherHalfAndGivesUpTheRest) {
  fennick_test::LogCapture log;
  heapobj_stack_table t;
  stack_table_init(&t, 9, 4);  // 8 stacks per half; renewal due at 6
  std::vector<uint32_t> kept;
  for (int i = 0; i < 6; ++i) kept.push_back(intern(&t, stack_of(3, 0x1000 * (i + 1))));
  EXPECT_TRUE(stack_table_wants_renewal(&t));
  const uint32_t before = stack_table_generation(&t);
  stack_table_begin_renewal(&t);
  EXPECT_FALSE(stack_table_is_current(&t, before));
  EXPECT_EQ(stack_table_stored(&t), 0u);
  // Only the first two are still named: they move; the others stay behind.
  uint32_t moved[2] = {kept[0], kept[1]};
  for (uint32_t& id : moved) stack_table_move(&t, &id);
  uint32_t none = 0;
  stack_table_move(&t, &none);
  EXPECT_EQ(none, 0u);
  stack_table_renewed(&t, true);
  EXPECT_FALSE(stack_table_wants_renewal(&t));
  EXPECT_EQ(stack_table_stored(&t), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(moved[i], kept[i]);
    EXPECT_TRUE(same(stack_table_get(&t, moved[i]), stack_of(3, 0x1000 * (i + 1))));
    uint32_t again = moved[i];
    stack_table_move(&t, &again);  // already in the current half
    EXPECT_EQ(again, moved[i]);
  }
  // The old ids still read their frames until the next renewal empties
  // their half; then they read as the empty stack, never as a fault.
  EXPECT_TRUE(same(stack_table_get(&t, kept[5]), stack_of(3, 0x6000)));
  stack_table_begin_renewal(&t);
  stack_table_move(&t, &moved[0]);
  stack_table_renewed(&t, true);
  EXPECT_EQ(stack_table_get(&t, kept[5]).depth, 0);
  EXPECT_TRUE(same(stack_table_get(&t, moved[0]), stack_of(3, 0x1000)));
  EXPECT_NE(log.text().find("stack table renewed (2): 1 stacks in use"), std::string::npos) << log.text();
}

TEST_F(StackTable, UnfinishedRenewalIsFinishedInTheSameHalf) {
  fennick_test::LogCapture log;
  heapobj_stack_table t;
  stack_table_init(&t, 9, 4);
  uint32_t id = intern(&t, stack_of(2, 0x500));
  stack_table_begin_renewal(&t);
  stack_table_renewed(&t, false);  // an entry's bit stayed held: its ids are still in the old half
  EXPECT_NE(log.text().find("some entries were busy: to be finished"), std::string::npos) << log.text();
  EXPECT_TRUE(stack_table_wants_renewal(&t));
  const uint32_t generation = stack_table_generation(&t);
  stack_table_begin_renewal(&t);
  EXPECT_TRUE(stack_table_is_current(&t, generation));  // no switch: the old half stays intact
  stack_table_move(&t, &id);
  stack_table_renewed(&t, true);
  EXPECT_TRUE(same(stack_table_get(&t, id), stack_of(2, 0x500)));
  EXPECT_FALSE(stack_table_wants_renewal(&t));
}

// A thread's remembered stacks are of one generation: after a renewal it
// stores them again rather than hand out ids of the old half.
TEST_F(StackTable, RememberedStacksAreStoredAgainAfterARenewal) {
  const heapobj_backtrace s = stack_of(4, 0x8800);
  const uint32_t old_id = intern(&table, s);
  EXPECT_EQ(intern(&table, s), old_id);
  stack_table_begin_renewal(&table);
  const uint32_t new_id = intern(&table, s);
  EXPECT_NE(new_id, old_id);
  EXPECT_TRUE(same(stack_table_get(&table, new_id), s));
  stack_table_renewed(&table, true);
}

// No lock to inherit: a child forked while other threads store stacks
// stores and reads its own at once, and finds the parent's.
TEST_F(StackTable, ChildForkedWhileOthersStoreGoesOn) {
  const uint32_t before_fork = intern(&table, stack_of(6, 0x3000));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        intern(&table, stack_of(2 + static_cast<int>(i % 200 % 7), 0x100000 * (t + 1) + 0x40 * (i % 200)));
    });
  usleep(20000);
  const pid_t child = fork();
  if (child == 0) {
    const heapobj_backtrace mine = stack_of(9, 0xabc000);
    const uint32_t id = intern(&table, mine);
    const bool ok = id != 0 && same(stack_table_get(&table, id), mine) &&
                    intern(&table, stack_of(6, 0x3000)) == before_fork;
    _exit(ok ? 0 : 1);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
