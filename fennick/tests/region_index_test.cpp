/*
 * Exercises the address-to-region lookup and the sharded counter through their public calls. Each
 * region case sets up its own table with a capacity, inserts regions as base, length and shadow,
 * and looks addresses up with a hint owned by the caller. Base and shadow are compared only after
 * a found result. The threaded cases join their threads before the final checks.
 */
#include "fennick/region_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fennick/counters.h"

namespace {

TEST(RegionIndex, FindsByAddressWhateverTheInsertionOrder) {
  region_index index;
  ASSERT_TRUE(region_index_init(&index, 16));
  region_index_insert(&index, 0x30000, 0x1000, 0xC000);
  region_index_insert(&index, 0x10000, 0x1000, 0xA000);
  // Length 0x800 ends this region at 0x20800, so 0x207ff is its last address and 0x20800 the first
  // one outside.
  region_index_insert(&index, 0x20000, 0x800, 0xB000);
  uint32_t hint = 0;
  uint64_t base = 0, shadow = 0;
  struct Case {
    uint64_t address;
    region_lookup result;
    uint64_t base;
  };
  const Case cases[] = {
      {0x10000, region_lookup::found, 0x10000}, {0x10fff, region_lookup::found, 0x10000},
      {0x11000, region_lookup::absent, 0},      {0x207ff, region_lookup::found, 0x20000},
      {0x20800, region_lookup::absent, 0},      {0x30010, region_lookup::found, 0x30000},
      {0x0fff, region_lookup::absent, 0},       {0x40000, region_lookup::absent, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(region_index_find(&index, c.address, &hint, &base, &shadow), c.result) << std::hex << c.address;
    if (c.result == region_lookup::found) {
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(shadow, c.base == 0x10000 ? 0xA000u : c.base == 0x20000 ? 0xB000u : 0xC000u);
    }
  }
  uint32_t stale = 99;  // a hint past the end is ignored
  EXPECT_EQ(region_index_find(&index, 0x30000, &stale, &base, &shadow), region_lookup::found);
}

TEST(RegionIndex, FullTableCannotTellAbsentAddresses) {
  region_index index;
  ASSERT_TRUE(region_index_init(&index, 1));
  region_index_insert(&index, 0x10000, 0x1000, 0xA000);
  region_index_insert(&index, 0x20000, 0x1000, 0xB000);  // does not fit
  uint32_t hint = 0;
  uint64_t base, shadow;
  EXPECT_EQ(region_index_find(&index, 0x10000, &hint, &base, &shadow), region_lookup::found);
  // Once an insertion has not fitted, a miss no longer proves that the address has no region.
  EXPECT_EQ(region_index_find(&index, 0x20000, &hint, &base, &shadow), region_lookup::unknown);
}

TEST(RegionIndex, ReadersDuringInsertionsNeverSeeAWrongRegion) {
  region_index index;
  ASSERT_TRUE(region_index_init(&index, 4096));
  constexpr int kRegions = 2000;
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      uint32_t hint = 0;
      uint64_t base, shadow;
      // 7 shares no factor with 2000, so a reader's steps lead through all the indices, inserted
      // yet or not.
      for (uint64_t i = t; !done.load(); i = (i + 7) % kRegions) {
        const uint64_t a = 0x100000 + i * 0x1000 + 8;
        // Each shadow is inserted as twice its base, so a base paired with another region's shadow
        // counts as wrong. A miss does not count, as the region may still be to come.
        if (region_index_find(&index, a, &hint, &base, &shadow) == region_lookup::found &&
            (base != a - 8 || shadow != base * 2))
          wrong.fetch_add(1);
      }
    });
  }
  for (int i = kRegions - 1; i >= 0; --i) {  // descending: every insertion shifts the table
    const uint64_t b = 0x100000 + static_cast<uint64_t>(i) * 0x1000;
    region_index_insert(&index, b, 0x1000, b * 2);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  uint32_t hint = 0;
  uint64_t base, shadow;
  for (int i = 0; i < kRegions; ++i)
    ASSERT_EQ(region_index_find(&index, 0x100000 + i * 0x1000u, &hint, &base, &shadow), region_lookup::found);
}

TEST(ShardedCounter, SumsEveryThreadAndNeverShowsBelowZero) {
  sharded_counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t)  // more threads than shards
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.load(), 40000u);
  c = 0;
  // The total goes to -1 and reads as 0, but the debt is kept: adding 2 gives 1.
  c.add(-1);
  EXPECT_EQ(c.load(), 0u);
  c.add(2);
  EXPECT_EQ(c.load(), 1u);
}

}  // namespace
