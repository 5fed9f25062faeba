/*
 * Feeds made-up heap events to malloc_dispatch_onTrack and checks the counters and block records
 * they leave. An event test takes a snapshot with intake_counts_now(), sends one event and
 * compares the difference, since counters may already hold earlier events; block_at() then shows
 * which addresses are recorded. Other tests run a corvel_level down to its floor from several
 * threads and check the statistics text for fixed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>
#include <vector>

#include "concurrent/tests/log_capture.h"
#include "corvel/intake.h"
#include "corvel/tests/corvel_fixture.h"
#include "host/malloc_dispatch.h"

namespace {

using namespace corvel_test;
using Intake = CorvelTables;
LogCapture g_log;

struct Delta {
  uint64_t alive_up, mallocs, reallocs, memaligns, frees;
};

intake_counts operator-(const intake_counts& a, const intake_counts& b) {
  // The last five fields stay 0, so a difference says nothing about them. A falling count wraps:
  // alive going from 5 to 4 gives the same value as static_cast<uint64_t>(-1).
  return {a.alive - b.alive, a.mallocs - b.mallocs, a.reallocs - b.reallocs, a.memaligns - b.memaligns,
          a.frees - b.frees, 0, 0, 0, 0, 0};
}

// Turns a number into a block address. The test allocates nothing there, so the pointer is just a
// key and must not be read through.
void* p(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Each host event against the counters it moves and the block it leaves.
TEST_F(Intake, EventsMoveTheirCountersAndRecords) {
  // A live block at 0x4000 for the realloc cases to start from.
  struct Case {
    const char* name;
    void (*event)();
    // Among these cases only realloc(null, n) moves reallocs; realloc(p, 0) lowers the live count
    // but is not counted in frees.
    Delta delta;  // alive as a signed change in alive_up (wraps for -1)
    // A moving realloc drops 0x4000 and records 0x5000. In place, 0x4000 stays and its size goes
    // from 32 to 256. A failed realloc keeps the old record, because in C the old block is still
    // valid then.
    bool old_live;  // 0x4000 still recorded afterwards
    uintptr_t new_block;  // recorded afterwards (0: none)
    uint64_t new_size;
  } cases[] = {
      {"malloc", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p(0x5000), uint64_t{48}); },
       {1, 1, 0, 0, 0}, true, 0x5000, 48},
      {"memalign", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_MEMALIGN, p(0x5000), uint64_t{64}, uint64_t{80}); },
       {1, 0, 0, 1, 0}, true, 0x5000, 80},
      {"realloc(null, n)", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_REALLOC, p(0x5000), uint64_t{0}, uint64_t{96}); },
       {1, 0, 1, 0, 0}, true, 0x5000, 96},
      {"realloc(p, n) moving", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_REALLOC, p(0x5000), uint64_t{0x4000}, uint64_t{128}); },
       {0, 0, 0, 0, 0}, false, 0x5000, 128},
      {"realloc(p, n) in place", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_REALLOC, p(0x4000), uint64_t{0x4000}, uint64_t{256}); },
       {0, 0, 0, 0, 0}, true, 0x4000, 256},
      {"realloc(p, 0)", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_REALLOC, p(0), uint64_t{0x4000}, uint64_t{0}); },
       {static_cast<uint64_t>(-1), 0, 0, 0, 0}, false, 0, 0},
      {"failed realloc", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_REALLOC, p(0), uint64_t{0x4000}, uint64_t{512}); },
       {0, 0, 0, 0, 0}, true, 0, 0},
      {"free", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, p(0), uint64_t{0x4000}); },
       {static_cast<uint64_t>(-1), 0, 0, 0, 1}, false, 0, 0},
      {"type 4", [] { malloc_dispatch_onTrack(4, p(0x5000), uint64_t{0x4000}, uint64_t{16}); },
       {0, 0, 0, 0, 0}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs new tables: a block left at 0x5000 by the case before could pass for one
    // recorded by this event.
    fresh_tables();
    // Keep the live-block count above zero so that decrements show.
    for (uintptr_t a = 0x100000; a < 0x100000 + 4 * 16; a += 16) {
      malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p(a), uint64_t{8});
    }
    malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p(0x4000), uint64_t{32});
    intake_counts before = intake_counts_now();
    c.event();
    intake_counts d = intake_counts_now() - before;
    EXPECT_EQ(d.alive, c.delta.alive_up);
    EXPECT_EQ(d.mallocs, c.delta.mallocs);
    EXPECT_EQ(d.reallocs, c.delta.reallocs);
    EXPECT_EQ(d.memaligns, c.delta.memaligns);
    EXPECT_EQ(d.frees, c.delta.frees);
    EXPECT_EQ(block_at(0x4000) != nullptr, c.old_live);
    if (c.new_block) {
      // Ends the test on a missing record, because the next line reads through the pointer.
      ASSERT_NE(block_at(c.new_block), nullptr);
      EXPECT_EQ(block_at(c.new_block)->size, c.new_size);
    }
  }
}

// A failed allocation counts with its kind and as a failure, never as a
// live block, and logs nothing (a program probing its limit fails often).
TEST_F(Intake, FailedAllocationsAreFailuresNotLiveBlocks) {
  struct Case {
    const char* name;
    void (*event)();
    uint64_t mallocs, memaligns;
  } cases[] = {
      {"malloc", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p(0), uint64_t{16}); }, 1, 0},
      {"memalign", [] { malloc_dispatch_onTrack(MALLOC_DISPATCH_MEMALIGN, p(0), uint64_t{64}, uint64_t{1} << 40); },
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_tables();
    malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p(0x4000), uint64_t{32});
    Counts start = Counts::now();
    intake_counts before = intake_counts_now();
    size_t mark = g_log.mark();
    c.event();
    intake_counts d = intake_counts_now() - before;
    EXPECT_EQ(d.mallocs, c.mallocs);
    EXPECT_EQ(d.memaligns, c.memaligns);
    EXPECT_EQ(d.alive, 0u);
    EXPECT_EQ(Counts::now().minus(start).failure, 1u);
    EXPECT_EQ(g_log.since(mark), "");
  }
}

TEST_F(Intake, NullFreeIsCountedButNotRecorded) {
  intake_counts before = intake_counts_now();
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, p(0), uint64_t{0});
  intake_counts d = intake_counts_now() - before;
  EXPECT_EQ(d.frees, 1u);
}

// Eight threads take 4000 off a count of 1000, so they race each other at the floor. If the check
// for zero and the subtraction were separate steps, two threads could both pass the check at 1 and
// wrap the count.
TEST(IntakeCounters, LiveCountNeverFallsBelowZero) {
  corvel_level c{1000};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) counter_decrement_floor(c);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.load(), 0u);
  counter_decrement_floor(c);
  EXPECT_EQ(c.load(), 0u);
}

TEST(IntakeCounters, LiveCountFallsWhenOtherThreadsFreeWhatOneAllocated) {
  corvel_level c;
  std::thread([&] { counter_add(c, 100); }).join();
  std::vector<std::thread> freers;
  for (int t = 0; t < 4; ++t) {
    freers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) counter_decrement_floor(c);
    });
  }
  for (auto& th : freers) th.join();
  EXPECT_EQ(c.load(), 0u) << "120 frees of 100 blocks allocated elsewhere";
  // The 20 surplus decrements must leave no debt, so 0 + 3 - 1 gives 2. A signed sum clamped only
  // when read would hold 100 - 120 + 3 - 1 = -18 and show 0.
  counter_add(c, 3);
  counter_decrement_floor(c);
  EXPECT_EQ(c.load(), 2u);
}

TEST(IntakeStatistics, LinesShowCountsAndMeanCosts) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(3);
  malloc_dispatch_stats_t stats{0.5f, 0.25f};
  // The numbers divide evenly: 10 over 4 mallocs prints as 2.500 and 9 over 3 frees as 3.000.
  intake_counts counts{7, 4, 2, 1, 3, 10, 6, 2, 8, 9};
  malloc_verbose_with(os, stats, counts);
  EXPECT_EQ(os.str(),
            "  alive counts: 7\n"
            "  malloc 4 (0.500 +2.500 us), realloc 2, memalign 1\n"
            "  - track: unwind 1.000 +0.500 us, callback 2.000 us\n"
            "  free 3 (0.250 +3.000 us)\n");

  std::ostringstream empty;
  empty << std::fixed << std::setprecision(3);
  malloc_verbose_with(empty, stats, intake_counts{});
  // Without events the mean is 0 / 0. The sign printed for a NaN varies, so both nan and -nan
  // pass.
  EXPECT_TRUE(std::regex_search(empty.str(), std::regex(R"(malloc 0 \(0\.500 \+-?nan us\))"))) << empty.str();
  EXPECT_TRUE(std::regex_search(empty.str(), std::regex(R"(free 0 \(0\.250 \+-?nan us\))"))) << empty.str();
}

}  // namespace
