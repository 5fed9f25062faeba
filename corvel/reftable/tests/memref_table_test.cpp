/*
 * Exercises the memref calls, which pair one process-wide hash table of addresses with a pool of
 * records, and checks each result through the returned record, the log and the reports. The table
 * outlives a test, so the fixture resets it on both sides of each one and drains what was reported
 * or logged before. The tests go from the life of a single entry, refusals and duplicates to
 * reset, dump and statistics, then to the pool's mapping, the load limit and concurrent use.
 * Reports and log text are consumed when read, so a check sees just what came since the previous
 * take.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvel/reftable/reftable.h"
#include "corvel/reftable/tests/reftable_test_env.h"
#include "host/callstack.h"

namespace {

using reftable_test::TakeLog;
using reftable_test::TakeReports;
using reftable_test::TakeReportText;

// Counts code 10, the event raised when an insert reaches the load limit. It is never cleared, so
// a test compares it with a value read beforehand.
std::atomic<int> g_load_events;
void OnLoadEvent(int event) {
  if (event == 10) g_load_events.fetch_add(1);
}

// Addresses are plain numbers here and no test dereferences them. A number below the table's
// capacity of 300007 starts its search at that very position.
void* Addr(unsigned long a) { return reinterpret_cast<void*>(a); }

class MemrefTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zd_memref_initialize(reinterpret_cast<void*>(OnLoadEvent));
    // The reset reports a line of its own, so it has to come before the drains. The line from
    // TearDown's reset waits for the next SetUp.
    zd_memref_resetall();
    TakeReports();
    TakeLog();
  }
  void TearDown() override { zd_memref_resetall(); }
};

TEST_F(MemrefTableTest, CreateReplaceDestroy) {
  zd_memref_t* record = zd_memref_create(Addr(0x7000), 100, 7);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->addr, Addr(0x7000));
  EXPECT_EQ(record->size, 100u);
  EXPECT_EQ(record->value, 7u);
  EXPECT_EQ(zd_memref_tablesize(), 1);

  unsigned long old_size = 0, old_value = 0;
  // Replace writes into the record that create returned, so the old pointer sees the new size and
  // value, while the previous pair comes back through the two outputs.
  EXPECT_EQ(zd_memref_replace(Addr(0x7000), 200, 9, &old_size, &old_value), record);
  EXPECT_EQ(old_size, 100u);
  EXPECT_EQ(old_value, 7u);
  EXPECT_EQ(record->size, 200u);
  EXPECT_EQ(record->value, 9u);
  EXPECT_EQ(zd_memref_replace(Addr(0x7008), 1, 1, &old_size, &old_value), nullptr) << "absent";

  zd_memref_t out = {};
  EXPECT_TRUE(zd_memref_destroy(Addr(0x7000), &out));
  EXPECT_EQ(out.addr, Addr(0x7000));
  EXPECT_EQ(out.size, 200u);
  EXPECT_EQ(out.value, 9u);
  // Destroy fills the output from the record and clears the record. The pointer from create stays
  // readable afterwards, but it shows zeroes.
  EXPECT_EQ(record->addr, nullptr) << "the record is cleared";
  EXPECT_EQ(record->size, 0u);
  EXPECT_EQ(zd_memref_tablesize(), 0);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(MemrefTableTest, DestroyWithoutOutClearsTheRecordAndASecondDestroyFails) {
  zd_memref_t* record = zd_memref_create(Addr(0x9000), 5, 6);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(zd_memref_destroy(Addr(0x9000), nullptr));
  EXPECT_EQ(record->value, 0u);
  EXPECT_FALSE(zd_memref_destroy(Addr(0x9000), nullptr));
  EXPECT_FALSE(zd_memref_destroy(nullptr, nullptr));
  EXPECT_TRUE(TakeLog().empty()) << "a null address fails silently";
}

TEST_F(MemrefTableTest, NullAddressesAndMissingOutputsAreRefusedWithTheirLines) {
  EXPECT_EQ(zd_memref_create(nullptr, 100, 7), nullptr);
  // The size is logged in hexadecimal: 100 appears as 64.
  EXPECT_NE(TakeLog().find("TERNIX corvel: [zd_memref_create] invalid param: 0, 64"), std::string::npos);
  unsigned long old_size = 1, old_value = 2;
  EXPECT_EQ(zd_memref_replace(nullptr, 1, 2, &old_size, &old_value), nullptr);
  EXPECT_NE(TakeLog().find("TERNIX corvel: [zd_memref_replace] invalid param: 0"), std::string::npos);
  ASSERT_NE(zd_memref_create(Addr(0x10), 1, 1), nullptr);
  EXPECT_EQ(zd_memref_replace(Addr(0x10), 3, 4, nullptr, &old_value), nullptr) << "both pointers are required";
  EXPECT_EQ(zd_memref_replace(Addr(0x10), 3, 4, &old_size, nullptr), nullptr);
  // One take covers both refusals above, and the address 0x10 appears as a bare 10. The output
  // that the second call did receive keeps its 1.
  EXPECT_NE(TakeLog().find("[zd_memref_replace] invalid param: 10"), std::string::npos);
  EXPECT_EQ(old_size, 1u);
  EXPECT_EQ(zd_memref_tablesize(), 1);
}

TEST_F(MemrefTableTest, AnAddressCreatedTwiceHasTwoEntriesAndTheFirstIsUsed) {
  zd_memref_t* first = zd_memref_create(Addr(0x5000), 1, 10);
  zd_memref_t* second = zd_memref_create(Addr(0x5000), 2, 20);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(zd_memref_tablesize(), 2);
  unsigned long old_size = 0, old_value = 0;
  // Create does not look for an existing entry. Both entries lie on the one probe sequence of the
  // address, and replace stops at the one it meets first.
  EXPECT_EQ(zd_memref_replace(Addr(0x5000), 3, 30, &old_size, &old_value), first);
  EXPECT_EQ(old_value, 10u);
  zd_memref_t out = {};
  ASSERT_TRUE(zd_memref_destroy(Addr(0x5000), &out));
  EXPECT_EQ(out.value, 30u);
  // The first entry is now vacated, not empty, so the search goes past it and reaches the second,
  // whose value 20 the replace never changed.
  ASSERT_TRUE(zd_memref_destroy(Addr(0x5000), &out));
  EXPECT_EQ(out.value, 20u);
  EXPECT_EQ(zd_memref_tablesize(), 0);
}

TEST_F(MemrefTableTest, ResetAllEmptiesEverythingButKeepsThePeak) {
  std::vector<zd_memref_t*> records;
  for (unsigned long a = 1; a <= 6; ++a) records.push_back(zd_memref_create(Addr(a << 4), a, a));
  ASSERT_TRUE(zd_memref_destroy(Addr(2 << 4), nullptr));  // leaves a vacated entry
  zd_memref_verbose();
  const std::string before = TakeReportText();
  EXPECT_NE(before.find("\t size: 5, capacity: 300007\n"), std::string::npos) << before;
  std::smatch peak;
  ASSERT_TRUE(std::regex_search(before, peak, std::regex("-> memref peaksz: (\\d+)\n")));
  // The peak survives resets and earlier tests may have raised it, so only a lower bound can be
  // checked: six entries existed before the destroy.
  EXPECT_GE(std::stoul(peak[1]), 6u);

  zd_memref_resetall();
  const std::vector<std::string> reset = TakeReports();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(std::regex_match(reset[0], std::regex("-> ohtbl \"memref blocks\" resets all, \\d+ ms consumed\n")))
      << reset[0];
  // Reset clears the records in place, so pointers obtained earlier can still be read but no
  // longer stand for an address.
  for (zd_memref_t* r : records) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->addr, nullptr);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->value, 0u);
  }
  EXPECT_EQ(zd_memref_tablesize(), 0);
  zd_memref_verbose();
  const std::string after = TakeReportText();
  // The expected text stops before the ratio, which is 0/0 here and prints as a NaN whose sign can
  // vary.
  EXPECT_NE(after.find("\t size: 0, capacity: 300007\n\t lookup thresh 8, failure: 0, 0/0"), std::string::npos)
      << after;
  EXPECT_NE(after.find(peak[0].str()), std::string::npos) << "the peak stays";
  EXPECT_TRUE(TakeLog().empty()) << "nothing was left after the walk";
}

// The reset makes vacated entries empty again: a search that used to walk
// through them now stops at once.
TEST_F(MemrefTableTest, ResetAllTurnsVacatedEntriesBackIntoEmptyOnes) {
  // 300012 mod 300007 is 5 and the step is 8, so this address meets exactly the positions that the
  // loops below fill and vacate: 5, 13 and so on up to 69.
  const unsigned long absent = 5 + ZD_MEMREF_CAPACITY;  // sequence 5, 13, 21, ...
  for (unsigned long a = 5; a <= 69; a += 8) ASSERT_NE(zd_memref_create(Addr(a), 1, 1), nullptr);
  for (unsigned long a = 5; a <= 69; a += 8) ASSERT_TRUE(zd_memref_destroy(Addr(a), nullptr));
  unsigned long s, v;
  // All nine probes land on vacated entries, which do not end a search, so this miss counts as a
  // failure. Nine creates, nine destroys and this replace make 19 searches, and 1/19 is 0.053.
  EXPECT_EQ(zd_memref_replace(Addr(absent), 1, 1, &s, &v), nullptr);
  TakeReports();
  zd_memref_stats();
  EXPECT_EQ(TakeReports().at(2), "\t lookup thresh 8, failure: 0, 1/19 (0.053)\n") << "nine vacated entries, then the limit";
  zd_memref_resetall();
  EXPECT_EQ(zd_memref_replace(Addr(absent), 1, 1, &s, &v), nullptr);
  // The reset's own line must be taken first, or index 2 would not be the third line of the
  // statistics.
  TakeReports();
  zd_memref_stats();
  // The reset also zeroed the counters. The one search since then met an empty entry at once,
  // which is a plain miss and not a failure.
  EXPECT_EQ(TakeReports().at(2), "\t lookup thresh 8, failure: 0, 0/1 (0.000)\n");
}

// The addresses sit at positions 16, 32 and 48, so the order of creation does not matter. The
// vacated entry for 0x20 is skipped.
TEST_F(MemrefTableTest, DumpAllReportsPresentAddressesInPositionOrder) {
  zd_memref_create(Addr(0x30), 300, 0);
  zd_memref_create(Addr(0x10), 100, 0);
  zd_memref_create(Addr(0x20), 200, 0);
  zd_memref_destroy(Addr(0x20), nullptr);
  TakeReports();
  zd_memref_dumpall();
  EXPECT_EQ(TakeReports(), (std::vector<std::string>{"memref 0x10: 100\n", "memref 0x30: 300\n"}));
}

TEST_F(MemrefTableTest, StatsReportTheTable) {
  zd_memref_create(Addr(0x40), 1, 1);
  EXPECT_EQ(zd_memref_stats(), 0);
  const std::vector<std::string> lines = TakeReports();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-> \"memref blocks\" stats.:\n");
  EXPECT_EQ(lines[1], "\t size: 1, capacity: 300007\n");
}

TEST_F(MemrefTableTest, ThePoolIsOneMappingNamedCorvelMemref) {
  int named = 0;
  uint64_t length = 0;
  visit_maps([&](vma_desc_t* vma) {
    if (strcmp(vma->name, "corvel:memref") == 0) {
      named += 1;
      length = vma->end - vma->start;
    }
    return true;
  });
  EXPECT_EQ(named, 1);
  // The 7200168 bytes asked for, in whole pages as every mapping is.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // 300007 records of 24 bytes make 7200168. With 4096-byte pages that rounds up to 1758 pages, or
  // 7200768 bytes.
  EXPECT_EQ(length, (7200168u + page - 1) / page * page);
  zd_memref_initialize(nullptr);  // a second call maps nothing more
  named = 0;
  visit_maps([&](vma_desc_t* vma) {
    named += strcmp(vma->name, "corvel:memref") == 0;
    return true;
  });
  EXPECT_EQ(named, 1);
}

// The limit is tested on a count that includes the new entry: 240005 * 5 = 1200025 is below 300007
// * 4 = 1200028, but 240006 * 5 = 1200030 is not. The refused address is therefore already in the
// table when create returns null, and the rest of the test follows what the other calls make of
// it.
TEST_F(MemrefTableTest, AtTheLoadLimitTheAddressIsEnteredButItsRecordIsNeverUsed) {
  constexpr unsigned long kFirstRefused = 240006;  // 240006 * 5 >= 300007 * 4
  const int events = g_load_events.load();
  for (unsigned long a = 1; a < kFirstRefused; ++a) ASSERT_NE(zd_memref_create(Addr(a), a, a), nullptr) << a;
  EXPECT_EQ(g_load_events.load(), events);
  EXPECT_EQ(zd_memref_create(Addr(kFirstRefused), 5, 6), nullptr);
  EXPECT_EQ(g_load_events.load(), events + 1) << "the first initialisation's handler hears of it";
  EXPECT_EQ(zd_memref_tablesize(), static_cast<long>(kFirstRefused));

  unsigned long old_size = 111, old_value = 222;
  // The search finds the entry, but its record holds a null address, so replace logs the mismatch
  // and leaves both outputs alone. The required address 3a986 is 240006 in hexadecimal.
  EXPECT_EQ(zd_memref_replace(Addr(kFirstRefused), 7, 8, &old_size, &old_value), nullptr);
  EXPECT_EQ(old_size, 111u);
  EXPECT_EQ(old_value, 222u);
  const std::string log = TakeLog();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\[zd_memref_replace\\] EXCEPTION: inconsistent memref @0x[0-9a-f]+: 0 != 3a986\\(required\\), 0, 0")))
      << log;

  // Starts with non-zero fields, so a null address read back must have been written by destroy.
  zd_memref_t out = {Addr(1), 1, 1};
  EXPECT_TRUE(zd_memref_destroy(Addr(kFirstRefused), &out));
  EXPECT_EQ(out.addr, nullptr) << "its record was never filled";
  EXPECT_EQ(zd_memref_replace(Addr(kFirstRefused - 1), 1, 2, &old_size, &old_value)->size, 1u);
  zd_memref_resetall();
  EXPECT_EQ(zd_memref_tablesize(), 0);
}

TEST_F(MemrefTableTest, ManyThreadsCreateAndDestroyWithoutLosingAnEntry) {
  constexpr int kThreads = 8;
  constexpr unsigned long kPerThread = 3000;
  std::atomic<long> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &created] {
      for (unsigned long i = 0; i < kPerThread; ++i) {
        // The thread number fills the upper half and (i + 1) << 4 stays between 16 and 48000, so
        // no two threads share an address and thread 0 never produces null.
        const unsigned long a = (static_cast<unsigned long>(t) << 32) | ((i + 1) << 4);
        // At most 24000 entries can be live at once, far below the load limit of 240006, so a null
        // result is worth retrying.
        zd_memref_t* r = nullptr;
        while ((r = zd_memref_create(Addr(a), i, t)) == nullptr) std::this_thread::yield();  // lock contention
        created.fetch_add(1);
        unsigned long s, v;
        if (i % 2 == 0) {
          ASSERT_EQ(zd_memref_replace(Addr(a), i + 1, t, &s, &v), r);
        }
        if (i % 3 == 0) {
          ASSERT_TRUE(zd_memref_destroy(Addr(a), nullptr));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread destroys the entries whose i is a multiple of 3. That is 3002 / 3 = 1000 of its
  // 3000, so 2000 stay per thread and 16000 in all.
  const long kept = static_cast<long>(kThreads * (kPerThread - (kPerThread + 2) / 3));
  EXPECT_EQ(created.load(), static_cast<long>(kThreads * kPerThread));
  EXPECT_EQ(zd_memref_tablesize(), kept);
  TakeReports();
  zd_memref_stats();
  EXPECT_EQ(TakeReports().at(1), "\t size: " + std::to_string(kept) + ", capacity: 300007\n");
}

}  // namespace
