/*
 * Feeds made-up allocations and releases to corvel's accounting and checks the block records,
 * stack records and counters that result. Events go in through the fixture's alloc and release;
 * stack_of and block_at first settle the threads' fronts, then look the record up, and delta()
 * gives the counters' change since SetUp. Time is g_now, moved by hand, and the unwinder is a fake
 * with known frames, so ages and captures are exact. Some tests go around the events and call the
 * record callbacks directly, and the last ones add racing threads, a fork and calls that must end
 * the process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "concurrent/tests/log_capture.h"
#include "corvel/tests/corvel_fixture.h"

namespace {

using namespace corvel_test;
// Shared by the tests of this file, so a test takes a mark() first and searches just the text
// logged since then.
LogCapture g_log;

using Accounting = CorvelTables;
using AccountingDeathTest = CorvelTables;

TEST_F(Accounting, FirstAllocationCreatesOneBlockAndOneStack) {
  alloc(0x1000, 100, 0x77);
  track_memref* block = block_at(0x1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->state, 1u);
  EXPECT_EQ(block->size, 100u);
  EXPECT_EQ(block->stack_key, 0x77u);
  track_stackref* stack = stack_of(0x77);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->size, 100u);
  EXPECT_EQ(stack->refcnt, 1u);
  // SetUp does not turn g_now back after a test has moved it, so the stamp is compared with the
  // clock and not with a fixed number.
  EXPECT_EQ(stack->stamp, static_cast<uint32_t>(g_now.load()));
  EXPECT_EQ(stack->frames, nullptr);
  // The fields are success, mr_reuse, failure, failure2, failure3 and largesz, in that order.
  EXPECT_EQ(delta(), (Counts{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g_unwinds, 0);
}

// Every stack record keeps the return addresses of the allocation that made
// it, whether or not its frames are ever captured; a later allocation on
// the stack leaves them; a record made again after its last block went
// takes the new allocation's.
TEST_F(Accounting, EveryStackKeepsTheReturnAddressesOfItsFirstAllocation) {
  alloc_at(0x5000, 64, 0x501, {0x401000, 0x402000, 0x403000});
  alloc_at(0x5100, 64, 0x501, {0x999999});
  track_stackref* stack = stack_of(0x501);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->frames, nullptr);
  const track_stackaddrs* addrs = stackref_addrs(stack);
  ASSERT_NE(addrs, nullptr);
  ASSERT_EQ(addrs->depth, 3u);
  EXPECT_EQ(addrs->ret[0], 0x401000u);
  EXPECT_EQ(addrs->ret[2], 0x403000u);

  // alloc_at fills no more than STACKTRACK_MAX_FRAMES frames but reports the full depth, here five
  // more than the array holds. The accounting has to cut the depth to CORVEL_STACK_ADDRS itself.
  std::vector<uint64_t> deep(STACKTRACK_MAX_FRAMES + 5);
  for (size_t i = 0; i < deep.size(); ++i) deep[i] = 0x700000 + i;
  alloc_at(0x5200, 64, 0x502, deep);
  EXPECT_EQ(stackref_addrs(stack_of(0x502))->depth, static_cast<uint32_t>(CORVEL_STACK_ADDRS));
  EXPECT_EQ(stackref_addrs(stack_of(0x502))->ret[CORVEL_STACK_ADDRS - 1], 0x700000u + CORVEL_STACK_ADDRS - 1);

  // Both blocks must go before the record does. The pointers taken above are not used past this
  // point; the record made next is looked up afresh.
  release(0x5000);
  release(0x5100);
  ASSERT_EQ(stack_of(0x501), nullptr);
  alloc_at(0x5300, 64, 0x501, {0x404000});
  ASSERT_NE(stack_of(0x501), nullptr);
  EXPECT_EQ(stackref_addrs(stack_of(0x501))->depth, 1u);
  EXPECT_EQ(stackref_addrs(stack_of(0x501))->ret[0], 0x404000u);

  alloc(0x5400, 64, 0x503);  // no unwinder record: no addresses
  EXPECT_EQ(stackref_addrs(stack_of(0x503))->depth, 0u);
}

// When are frames captured: by one large request at once, or by a stack
// that holds 32768 bytes and is more than 4 seconds old.
TEST_F(Accounting, FramesAreCapturedForLargeRequestsAndForOldBigStacks) {
  // One stack per case: a first block, a wait, then an optional second block. In the fifth case
  // 32000 + 768 = 32768, so the block being added counts toward the size that decides the capture.
  struct Case {
    const char* name;
    uint64_t first_size;
    int wait_seconds;
    uint64_t second_size;
    bool captured;
    uint64_t largesz;
  } cases[] = {
      {"large request at once", 1048576, 0, 0, true, 1},
      {"just below large", 1048575, 0, 0, false, 0},
      {"big, 4 s old", 32768, 4, 16, false, 0},
      {"big, 5 s old", 32768, 5, 16, true, 0},
      {"big only with the second block", 32000, 5, 768, true, 0},
      {"old but small", 1000, 9, 1000, false, 0},
  };
  // A new key per case gives a stack without history. The blocks are derived from it and cannot
  // meet: key 0x1010 uses 0x101000 and 0x101040, the next key 0x102000.
  uint64_t key = 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    key += 0x10;
    Counts start = Counts::now();
    int unwinds = g_unwinds;
    alloc(key << 8, c.first_size, key);
    // The stack's age runs from its first block, so the clock moves between the two allocations.
    g_now += static_cast<uint64_t>(c.wait_seconds);
    if (c.second_size) alloc((key << 8) + 0x40, c.second_size, key);
    track_stackref* stack = stack_of(key);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->frames != nullptr, c.captured);
    EXPECT_EQ(g_unwinds - unwinds, c.captured ? 1 : 0);
    // Only the single large request counts here; a capture due to size and age leaves largesz
    // alone.
    EXPECT_EQ(Counts::now().minus(start).largesz, c.largesz);
    if (c.captured) {
      EXPECT_EQ(g_last_skip, kCaptureSkip);
      EXPECT_EQ(stack->frames->count, 2);
      EXPECT_STREQ(stack->frames->frames[0].function, "leak_here");
    }
  }
}

// Each request is 2 MiB, above the 1048576 bytes that ask for a capture at once, so neither
// allocation depends on the stack's age.
TEST_F(Accounting, FailedUnwindIsTriedAgainOnTheNextAllocation) {
  g_unwind_fails = true;
  alloc(0x2000, 2 << 20, 0x99);
  EXPECT_EQ(stack_of(0x99)->frames, nullptr);
  g_unwind_fails = false;
  alloc(0x3000, 2 << 20, 0x99);
  EXPECT_NE(stack_of(0x99)->frames, nullptr);
  // The fake counts a call before it fails, so this is one failed and one successful unwind.
  EXPECT_EQ(g_unwinds, 2);
}

// The stack holds 2 MiB + 10 bytes in two blocks. Releasing the large one leaves 10 bytes and one
// reference, and the captured frames must live on until that reference goes too.
TEST_F(Accounting, ReleasingTheLastBlockRemovesTheStackAndItsFrames) {
  alloc(0x5000, 2 << 20, 0x55);  // captured
  alloc(0x6000, 10, 0x55);
  release(0x5000);
  ASSERT_NE(stack_of(0x55), nullptr);
  EXPECT_EQ(stack_of(0x55)->size, 10u);
  EXPECT_EQ(stack_of(0x55)->refcnt, 1u);
  release(0x6000);
  EXPECT_EQ(stack_of(0x55), nullptr);  // the sanitizer build checks the frames were freed
  EXPECT_EQ(block_at(0x6000), nullptr);
  g_now += 3;
  alloc(0x7000, 20, 0x55);
  ASSERT_NE(stack_of(0x55), nullptr);
  EXPECT_EQ(stack_of(0x55)->stamp, static_cast<uint32_t>(g_now.load()));
  // A 20-byte request on a new record does not qualify for a capture, so frames carried over from
  // the removed record would show here.
  EXPECT_EQ(stack_of(0x55)->frames, nullptr);
}

TEST_F(Accounting, ReleaseOfAnUnknownAddressChangesNothing) {
  alloc(0x8000, 64, 0x88);
  release(0x9000);
  EXPECT_EQ(stack_of(0x88)->refcnt, 1u);
  // The one success is the allocation; the unmatched release is not counted as a failure either.
  EXPECT_EQ(delta(), (Counts{1, 0, 0, 0, 0, 0}));
}

TEST_F(Accounting, AllocationAtALiveAddressMovesTheBlockToItsNewStack) {
  alloc(0xa000, 10, 0xa1);
  alloc(0xa100, 5, 0xa1);
  alloc(0xa000, 20, 0xa2);  // the free of 0xa000 was never seen
  // The reuse counts as a success as well as in mr_reuse: three allocations, one of them at a live
  // address.
  EXPECT_EQ(delta(), (Counts{3, 1, 0, 0, 0, 0}));
  // 10 + 5 bytes less the moved block's 10. The old stack is charged with the block's old size,
  // the new stack with the new 20.
  EXPECT_EQ(stack_of(0xa1)->size, 5u);
  EXPECT_EQ(stack_of(0xa1)->refcnt, 1u);
  EXPECT_EQ(stack_of(0xa2)->size, 20u);
  EXPECT_EQ(stack_of(0xa2)->refcnt, 1u);
  EXPECT_EQ(block_at(0xa000)->size, 20u);
  EXPECT_EQ(block_at(0xa000)->stack_key, 0xa2u);
  alloc(0xa100, 7, 0xa2);  // last block of 0xa1 reused: that stack goes
  EXPECT_EQ(stack_of(0xa1), nullptr);
  EXPECT_EQ(stack_of(0xa2)->refcnt, 2u);
}

TEST_F(Accounting, SizesAreKeptModulo4GiBAndNeverFallBelowZero) {
  alloc(0xb000, (uint64_t{1} << 32) + 100, 0xbb);  // 4 GiB + 100
  // Only the low 32 bits of the request are kept: 0x100000064 becomes 0x64, which is 100.
  EXPECT_EQ(block_at(0xb000)->size, 100u);
  alloc(0xc000, 0xFFFFFFF0, 0xcc);
  alloc(0xc100, 0x20, 0xcc);  // the stack's sum wraps to 0x10
  EXPECT_EQ(stack_of(0xcc)->size, 0x10u);
  release(0xc100);  // 0x10 - 0x20 stops at 0
  EXPECT_EQ(stack_of(0xcc)->size, 0u);
  // The reference count, not the size, decides when a stack goes: with 0 bytes left the record
  // stays, because the block at 0xc000 still refers to it.
  EXPECT_EQ(stack_of(0xcc)->refcnt, 1u);
  release(0xc000);
  EXPECT_EQ(stack_of(0xcc), nullptr);
}

// The counters add up over the test, as delta() always starts from SetUp. Each of the three steps
// raises a different failure counter by one.
TEST_F(Accounting, RefusedEventsAreLoggedAndCounted) {
  size_t mark = g_log.mark();
  alloc(0, 16, 0xd0);  // address 0
  EXPECT_EQ(delta(), (Counts{0, 0, 1, 0, 0, 0}));
  alloc(0xd000, 16, 0);  // stack key 0: the find refuses it
  EXPECT_EQ(delta(), (Counts{0, 0, 1, 1, 0, 0}));
  EXPECT_NE(block_at(0xd000), nullptr);  // the block stays recorded
  track_memref keyless = {1, 16, 0};     // a callback that meets key 0 itself
  // A null record asks for a new one, and inserting it under key 0 is refused, so none comes back.
  EXPECT_EQ(stackref_incr_refcnt(nullptr, &keyless), nullptr);
  EXPECT_EQ(delta(), (Counts{0, 0, 1, 1, 1, 0}));
  std::string log = g_log.since(mark);
  for (const char* line : {"[concurrent insert] map \"memref_map\" inserts key 0",
                           "[concurrent find] map \"stackref_map\" finds key 0",
                           "[concurrent insert] map \"stackref_map\" inserts key 0",
                           "stackref_incr_refcnt: failed to insert stackref"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
}

// Works on local records without the tables. Taking the 10-byte block from 50 bytes leaves 40 with
// no reference, which is logged before the record is cleared.
TEST_F(Accounting, MismatchedSizeAtZeroReferencesIsLoggedAndCleared) {
  track_stackref rec = {};
  rec.size = 50;
  rec.refcnt = 1;
  rec.stamp = 7;
  track_memref block = {1, 10, 0x1};
  size_t mark = g_log.mark();
  EXPECT_TRUE(stackref_decr_refcnt(&rec, &block));
  EXPECT_EQ(rec.size, 0u);
  EXPECT_EQ(rec.stamp, 0u);
  EXPECT_NE(g_log.since(mark).find("stackref_decr_refcnt: mismatched stack size 40 when refcnt is zero"),
            std::string::npos);
  // A null record just yields false, whereas a null block ends the process, as the death test
  // below shows.
  EXPECT_FALSE(stackref_decr_refcnt(nullptr, &block));
}

// Eight threads allocating on one new stack at once create one record.
TEST_F(Accounting, RacingFirstAllocationsCreateExactlyOneStackRecord) {
  constexpr int kThreads = 8, kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a stack nobody has used. Rounds are 0x10000 apart in address after the
    // shift by 12, and the threads use only the first 0x80 bytes of that.
    uint64_t key = 0x100000 + static_cast<uint64_t>(round) * 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready++;
        // Spins until all eight threads have started, so that their first allocations on the key
        // overlap as much as possible.
        while (ready < kThreads) {
        }
        alloc((key << 12) + static_cast<uint64_t>(t) * 16, 8, key);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_NE(stack_of(key), nullptr);
    // Eight references on the record found mean that no thread counted its block on a second
    // record that was then lost.
    ASSERT_EQ(stack_of(key)->refcnt, static_cast<uint32_t>(kThreads));
  }
  EXPECT_EQ(delta(), (Counts{kThreads * kRounds, 0, 0, 0, 0, 0}));
}

// Threads allocating and releasing on shared stacks leave the books exact.
TEST_F(Accounting, ConcurrentChurnKeepsTheBooksExact) {
  constexpr int kThreads = 8, kEvents = 20000, kStacks = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // A thread releases only blocks it allocated itself, so the threads contend for the stacks
      // but never for a block.
      std::vector<uintptr_t> live;
      uint32_t seed = static_cast<uint32_t>(t) * 2654435761u + 1;
      for (int i = 0; i < kEvents; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The thread number sits from bit 32 up and i * 16 stays below 320000, so no address comes
        // twice, in this thread or another.
        uintptr_t addr = (static_cast<uintptr_t>(t + 1) << 32) + static_cast<uintptr_t>(i) * 16;
        if (live.size() < 64 && (seed >> 16) % 2 == 0) {
          alloc(addr, 16, 0xe000 + (seed >> 8) % kStacks * 16);
          live.push_back(addr);
        } else if (!live.empty()) {
          release(live.back());
          live.pop_back();
        }
      }
      // Emptying the list must make all five shared stacks vanish. The three blocks that stay lie
      // from bit 40 up, clear of the churned addresses; eight threads leave 24 blocks and 2400
      // bytes on 0xf000.
      for (uintptr_t a : live) release(a);
      for (int k = 0; k < 3; ++k) alloc((static_cast<uintptr_t>(t + 1) << 40) + static_cast<uintptr_t>(k) * 16, 100, 0xf000);
    });
  }
  for (auto& th : threads) th.join();
  for (int s = 0; s < kStacks; ++s) EXPECT_EQ(stack_of(0xe000 + static_cast<uint64_t>(s) * 16), nullptr);
  ASSERT_NE(stack_of(0xf000), nullptr);
  EXPECT_EQ(stack_of(0xf000)->refcnt, 3u * kThreads);
  EXPECT_EQ(stack_of(0xf000)->size, 300u * kThreads);
}

// A fork while another thread holds a slot waits for it: the child, whose
// heap events go on being accounted, finds every lock free.
TEST_F(Accounting, ForkWaitsForHeldSlotsSoTheChildCanAccount) {
#if defined(__SANITIZE_THREAD__)
  // The fork preparation holds every slot lock at once; ThreadSanitizer's
  // deadlock detector tracks at most 64 held locks per thread.
  GTEST_SKIP() << "more locks held at once than ThreadSanitizer can follow";
#endif
  keep_tables();
  corvel_init();  // the process's tables and their fork handlers
  constexpr uint64_t kKey = 0x4242;
  // The very slot the child will need. A lock copied while held would stay held there, as the
  // child has only the thread that called fork.
  int slot = stackref_map->slotOf(kKey);
  std::atomic<bool> held{false};
  std::thread holder([&] {
    stackref_map->lock(slot);
    held = true;
    usleep(200000);
    stackref_map->unlock(slot);
  });
  while (!held) {
  }
  pid_t child = fork();
  if (child == 0) {
    alloc(0x4242000, 8, kKey);
    // _exit keeps the child from running the test program's exit handlers; the parent reads the
    // result from the exit status.
    _exit(stack_of(kKey) != nullptr ? 0 : 1);
  }
  holder.join();
  int status = -1;
  // Polls for up to 1000 * 10 ms, about ten seconds, so a child stuck on a lock fails the test
  // instead of hanging it. status stays -1 as long as the child has not ended.
  for (int waited = 0; waited < 1000 && waitpid(child, &status, WNOHANG) != child; ++waited) usleep(10000);
  if (status == -1) kill(child, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or failed: " << status;
  waitpid(child, nullptr, WNOHANG);
}

// The suite's name ends in DeathTest, which makes GoogleTest run it ahead of the other suites,
// before their threads start.
TEST_F(AccountingDeathTest, CallbacksGivenNullRecordsEndTheProcess) {
  track_memref block = {1, 10, 0x1};
  track_stackref rec = {};
  struct Case {
    const char* message;
    void (*call)(track_memref*, track_stackref*);
  } cases[] = {
      {"invalid existence when memref insert-at", [](track_memref* b, track_stackref*) { memref_insert_at(true, nullptr, b); }},
      {"invalid argument when memref insert-at", [](track_memref* b, track_stackref*) { memref_insert_at(true, b, nullptr); }},
      {"invalid argument when stackref incr-refcnt", [](track_memref*, track_stackref* r) { stackref_incr_refcnt(r, nullptr); }},
      {"invalid argument when stackref decr-refcnt", [](track_memref*, track_stackref* r) { stackref_decr_refcnt(r, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    size_t mark = g_log.mark();
    // The call runs in a child process. The empty pattern matches any output; the message itself
    // is looked for in g_log, which therefore has to see what the child wrote.
    EXPECT_DEATH(c.call(&block, &rec), "");
    EXPECT_NE(g_log.since(mark).find(c.message), std::string::npos) << g_log.since(mark);
  }
}

}  // namespace
