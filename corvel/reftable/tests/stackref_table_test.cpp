/*
 * Drives the stack-reference table through its public calls and checks it by return values,
 * counters, report lines and log text. The table and its counters belong to the whole process, so
 * the fixture empties the table before a test, and tests compare a counter with the value they
 * read beforehand. Increases pass through a chain of helpers that gives a capture frames to find.
 * Ages come from the test clock, which moves only when a test advances it, so limits can be hit to
 * the second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvel/reftable/reftable.h"
#include "corvel/reftable/tests/reftable_test_env.h"
#include "corvel/thresholds.h"
#include "platform/bionic.h"

// Declared at global scope on purpose: inside the unnamed namespace below, these would name
// different variables with internal linkage.
extern uint64_t stackref_incr_cnt, stackref_fail_cnt, stackref_decr_cnt, stackref_fail2_cnt;
extern uint64_t stackref_live_add_cnt, stackref_unwind_cnt, stackref_live_del_cnt;

namespace {

using reftable_test::AdvanceClock;
using reftable_test::TakeLog;
using reftable_test::TakeReports;
using reftable_test::TakeReportText;

// Captures keep the frames from the fourth caller above zd_stackref_increase
// on, and the test framework's own frames carry no frame pointers: a few
// frames of ours stand in for the host's path into the plug-in.
__attribute__((noinline)) int Hop1(unsigned long key, unsigned size, char mode) {
  // Keeping the result in a local and placing an empty asm after the call stops the compiler from
  // turning it into a tail call, which would drop this frame from the chain. The callers are then
  // Hop1, Hop2, Hop3 and Increase, the fourth, where the kept frames begin.
  const int result = zd_stackref_increase(key, size, nullptr, mode);
  asm volatile("" ::: "memory");
  return result;
}
__attribute__((noinline)) int Hop2(unsigned long key, unsigned size, char mode) {
  const int result = Hop1(key, size, mode);
  asm volatile("" ::: "memory");
  return result;
}
__attribute__((noinline)) int Hop3(unsigned long key, unsigned size, char mode) {
  const int result = Hop2(key, size, mode);
  asm volatile("" ::: "memory");
  return result;
}
// Takes the same arguments as zd_stackref_increase, but the pointer is ignored: Hop1 passes
// nullptr.
__attribute__((noinline)) int Increase(unsigned long key, unsigned size, void*, char mode) {
  const int result = Hop3(key, size, mode);
  asm volatile("" ::: "memory");
  return result;
}

// The threshold words are plain integers, so the atomic builtin makes the write indivisible.
// Relaxed order is enough because the tests set them on the thread that then makes the calls.
void SetThreshold(int32_t& word, int32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); }

// Positions of the entries a top-k listing shows, in its order.
std::vector<int> ListedPositions(const std::string& text) {
  std::vector<int> positions;
  // Only entry lines hold "-> pos"; the heading and the "-> TOP-3" trailer do not match. The
  // expression needs a name because the iterator refers to it during the whole loop.
  std::regex line("-> pos +(\\d+) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    positions.push_back(std::stoi((*it)[1]));
  }
  return positions;
}

std::string TopK(int k) {
  std::ostringstream os;
  zd_stackref_topk(os, k);
  return os.str();
}

unsigned long Count() {
  unsigned long n = 0;
  zd_stackref_totalsz(&n);
  return n;
}

// Every test starts from an empty table with the default thresholds.
class StackrefTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zd_stackref_initialize(nullptr);
    SetThreshold(CORVEL_REPORT_OBJECTSIZE, 52428800);
    // A purge keeps entries that reach both limits. Size limit 0 is met by every entry, so the age
    // limit alone must fail them all, which holds while the clock is below INT32_MAX, even for an
    // entry without a timestamp.
    SetThreshold(STACKREF_SIZE_THRESH, 0);
    SetThreshold(STACKREF_LIVE_THRESH, INT32_MAX);
    zd_stackref_purge();  // nothing qualifies: everything goes
    // The tests' numbers lean on these two values: an entry qualifies from 32768 bytes and 5
    // seconds on.
    SetThreshold(STACKREF_SIZE_THRESH, 32768);
    SetThreshold(STACKREF_LIVE_THRESH, 5);
    ASSERT_EQ(Count(), 0u);
    // Drained last, since the purge above reports a line itself and an earlier test may have left
    // some unread.
    TakeReports();
    TakeLog();
  }
};

TEST_F(StackrefTableTest, FirstIncreaseCreatesAnUnqualifiedEntry) {
  const uint64_t created = stackref_incr_cnt;
  // Position is the key modulo 50021, printed in decimal while the key is in hex: 0x1234 is 4660.
  // The result is 0 because nothing was captured.
  EXPECT_EQ(Increase(0x1234, 100, nullptr, 1), 0);
  EXPECT_EQ(stackref_incr_cnt, created + 1);
  const std::string listing = TopK(1);
  EXPECT_NE(listing.find("-> pos   4660 \"            1234\"    : ref. 1, size 100, 0 sec\n"), std::string::npos)
      << listing;
  EXPECT_EQ(Increase(0x1234, 50, nullptr, 1), 0);
  EXPECT_EQ(stackref_incr_cnt, created + 1) << "a present key is charged, not created";
  AdvanceClock(3);
  // Both charges add up, 100 + 50 = 150, and the age is the 3 seconds the clock moved.
  EXPECT_NE(TopK(1).find("ref. 2, size 150, 3 sec\n"), std::string::npos);
}

TEST_F(StackrefTableTest, KeyZeroIsRefused) {
  EXPECT_EQ(Increase(0, 100, nullptr, 2), -1);
  EXPECT_NE(TakeLog().find("[zd_stackref_increase] invalid key (0) to refer"), std::string::npos);
  // A decrease of key 0 is ignored without a log line, unlike the increase.
  zd_stackref_decrease(0, 100);
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(Count(), 0u);
}

TEST_F(StackrefTableTest, ModeTwoCapturesOnceWhileTheEntryHoldsFrames) {
  const uint64_t unwinds = stackref_unwind_cnt;
  // The result has three meanings: -1 for a failure, 0 for a charge without a capture, and the
  // entry's position after a capture. Keys here therefore avoid position 0, which would read as no
  // capture.
  EXPECT_EQ(Increase(77, 10, nullptr, 2), 77) << "the capture yields the position";
  EXPECT_EQ(stackref_unwind_cnt, unwinds + 1);
  EXPECT_EQ(Increase(77, 10, nullptr, 2), 0);
  EXPECT_EQ(stackref_unwind_cnt, unwinds + 1);
  const std::string listing = TopK(1);
  // The (*) marks an entry that holds frames; 4d is 77 in hex.
  EXPECT_NE(listing.find("\"              4d\" (*): ref. 2, size 20,"), std::string::npos) << listing;
  EXPECT_TRUE(std::regex_search(listing, std::regex("\t # 0 [ 0-9a-f]{8}: [^\n]*, [^\n]*\n"))) << listing;

  const uint64_t freed = stackref_live_del_cnt;
  // Two increases need two decreases: the second one takes the reference count to 0, which removes
  // the entry and frees its frames.
  zd_stackref_decrease(77, 10);
  zd_stackref_decrease(77, 10);
  EXPECT_EQ(stackref_live_del_cnt, freed + 1) << "the frames go with the entry";
  EXPECT_EQ(Increase(77, 10, nullptr, 2), 77) << "a new entry life captures again";
}

TEST_F(StackrefTableTest, ModeZeroCountsQualifiedEntriesButNeverCaptures) {
  const uint64_t qualified = stackref_live_add_cnt;
  const uint64_t unwinds = stackref_unwind_cnt;
  // 40000 bytes pass the size limit, but the age is still 0.
  EXPECT_EQ(Increase(500, 40000, nullptr, 0), 0);
  EXPECT_EQ(stackref_live_add_cnt, qualified) << "too young";
  AdvanceClock(5);
  // Now 5 seconds old with 40001 bytes, the entry meets both limits, and this call and the next
  // each add one to the counter.
  EXPECT_EQ(Increase(500, 1, nullptr, 0), 0);
  EXPECT_EQ(Increase(500, 1, nullptr, 0), 0);
  EXPECT_EQ(stackref_live_add_cnt, qualified + 2) << "counted at every increase";
  EXPECT_EQ(stackref_unwind_cnt, unwinds);
  EXPECT_EQ(Increase(500, 1, nullptr, 1), 500) << "any other mode captures a qualified entry";
  EXPECT_EQ(stackref_live_add_cnt, qualified + 3);
  // Once frames are held, an increase neither captures nor counts the entry as qualified, so the
  // counter stays at the third step.
  EXPECT_EQ(Increase(500, 1, nullptr, 1), 0) << "it holds frames now";
  EXPECT_EQ(stackref_live_add_cnt, qualified + 3);
}

TEST_F(StackrefTableTest, ModeOneWaitsForBothConditions) {
  struct Case {
    unsigned size;
    unsigned age;
    bool captures;
  };
  // Both limits are inclusive: one byte or one second short does not capture, while exactly 32768
  // bytes at 5 seconds does.
  const Case cases[] = {{32767, 5, false}, {32768, 4, false}, {32768, 5, true}, {100000, 60, true}};
  unsigned long key = 1000;
  for (const Case& c : cases) {
    // A fresh key for each case, so its age starts with its own first increase and not with an
    // earlier case's.
    ++key;
    ASSERT_EQ(Increase(key, c.size, nullptr, 1), 0);
    AdvanceClock(c.age);
    // A charge of 0 bytes adds a reference but leaves the size under test as it was.
    const int result = Increase(key, 0, nullptr, 1);
    EXPECT_EQ(result, c.captures ? static_cast<int>(key) : 0) << c.size << " bytes, " << c.age << " s";
  }
}

TEST_F(StackrefTableTest, ObjectSizeEventOncePerEntryLife) {
  EXPECT_EQ(Increase(0xabc, 52428799, nullptr, 0), 0);
  EXPECT_EQ(TakeReportText(), "");
  // 52428799 + 1 reaches the threshold exactly, which is enough for the event.
  Increase(0xabc, 1, nullptr, 0);
  const std::vector<std::string> event = TakeReports();
  // The event arrives as six separate messages, the last holding the entry line and a blank line.
  ASSERT_EQ(event.size(), 6u);
  EXPECT_EQ(event[0], "\n");
  EXPECT_EQ(event[1], "***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** *****\n");
  EXPECT_EQ(event[2], "OBJECT_SIZE_EVENT\n");
  EXPECT_EQ(event[3], "The object size increased up to 52428800 bytes:\n");
  EXPECT_EQ(event[4], "\n");
  EXPECT_EQ(event[5], "-> pos   2748 \"             abc\"    : ref. 2, size 52428800, 0 sec\n\n");
  Increase(0xabc, 1000, nullptr, 0);
  EXPECT_TRUE(TakeReports().empty()) << "once per entry life";

  // The three decreases mirror the three increases, so the bytes are at 0 when the last reference
  // goes.
  zd_stackref_decrease(0xabc, 52428799);
  zd_stackref_decrease(0xabc, 1);
  zd_stackref_decrease(0xabc, 1000);
  EXPECT_EQ(Count(), 0u);
  TakeLog();
  Increase(0xabc, 60000000, nullptr, 0);
  const std::string again = TakeReportText();
  EXPECT_NE(again.find("OBJECT_SIZE_EVENT\n"), std::string::npos) << "a new life reports again";
  EXPECT_NE(again.find("ref. 1, size 60000000"), std::string::npos);
}

TEST_F(StackrefTableTest, ObjectSizeThresholdFollowsItsWord) {
  SetThreshold(CORVEL_REPORT_OBJECTSIZE, 4096);
  // A single first increase can raise the event, and a size equal to the changed limit counts.
  Increase(0x42, 4096, nullptr, 0);
  EXPECT_NE(TakeReportText().find("The object size increased up to 4096 bytes:\n"), std::string::npos);
}

TEST_F(StackrefTableTest, DecreaseOfMoreBytesThanHeldIsInconsistentAndRemoves) {
  const uint64_t removed = stackref_decr_cnt;
  Increase(0x99, 10, nullptr, 0);
  // Only 10 bytes are held, so taking 20 is logged as inconsistent. The entry goes with its only
  // reference, and the separate leftover warning must not appear as well.
  zd_stackref_decrease(0x99, 20);
  const std::string log = TakeLog();
  EXPECT_NE(log.find("[zd_stackref_decrease] key \"x99\" holds the inconsistent oob high-32 10 < 20"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Warning"), std::string::npos);
  EXPECT_EQ(stackref_decr_cnt, removed + 1);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(StackrefTableTest, RemovalWithBytesLeftWarnsAndClearsThem) {
  Increase(0x98, 10, nullptr, 0);
  Increase(0x98, 10, nullptr, 0);
  // Removal follows the reference count, not the bytes: 20 - 5 leaves 15 with one reference, and
  // the next decrease drops the last reference with 10 bytes still there, hence the warning.
  zd_stackref_decrease(0x98, 5);
  EXPECT_EQ(zd_stackref_totalsz(nullptr), 15u);
  EXPECT_TRUE(TakeLog().empty());
  zd_stackref_decrease(0x98, 5);
  EXPECT_NE(TakeLog().find("[zd_stackref_decrease] Warning: non-zero (10) oob high-32 while to remove the key \"x98\""),
            std::string::npos);
  EXPECT_EQ(Count(), 0u);
  const uint64_t misses = stackref_fail2_cnt;
  zd_stackref_decrease(0x98, 5);
  EXPECT_EQ(stackref_fail2_cnt, misses + 1) << "an absent key is counted";
}

TEST_F(StackrefTableTest, PurgeWithDefaultThresholdsKeepsOnlyQualifiedEntries) {
  Increase(1, 40000, nullptr, 0);  // will be old and large: stays
  Increase(2, 100, nullptr, 2);    // small, with frames: goes
  Increase(3, 32768, nullptr, 0);  // exactly at both limits: stays
  AdvanceClock(3);
  Increase(4, 40000, nullptr, 0);  // large but young: goes
  AdvanceClock(2);
  const uint64_t freed = stackref_live_del_cnt;
  TakeReports();
  // At this point keys 1, 2 and 3 are 5 seconds old and key 4 only 2. Two of the four go, and one
  // set of frames is freed, as only key 2 was captured.
  zd_stackref_purge();
  const std::vector<std::string> lines = TakeReports();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("-> 2 are purged in 4 stackref; \\d+ us\n"))) << lines[0];
  EXPECT_EQ(stackref_live_del_cnt, freed + 1);
  unsigned long count = 0;
  // What stays is 40000 + 32768 = 72768.
  EXPECT_EQ(zd_stackref_totalsz(&count), 72768u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ListedPositions(TopK(-1)), (std::vector<int>{1, 3}));
  Increase(2, 1, nullptr, 0);
  EXPECT_NE(TopK(-1).find("\"               2\"    : ref. 1, size 1, 0 sec"), std::string::npos)
      << "a purged key starts a new life";
}

TEST_F(StackrefTableTest, DumpStacksListsQualifiedEntries) {
  // Mode 2 gives this entry frames at once, which makes it the one "unwinded" of the two
  // qualified. Key 12 is old enough but too small to be listed.
  Increase(10, 50000, nullptr, 2);
  Increase(11, 50000, nullptr, 0);
  Increase(12, 10, nullptr, 0);
  AdvanceClock(6);
  TakeReports();
  zd_stackref_dumpstacks();
  const std::vector<std::string> lines = TakeReports();
  ASSERT_EQ(lines.size(), 4u);
  // The heading prints the size and age limits in force.
  EXPECT_EQ(lines[0], std::string("-> \"") + getprogname() + "\" dumps the qualified objects (32768, 5 sec):\n");
  EXPECT_EQ(lines[1], "-> pos     10 \"               a\" (*): ref. 1, size 50000, 6 sec\n\n");
  EXPECT_EQ(lines[2], "-> pos     11 \"               b\"    : ref. 1, size 50000, 6 sec\n\n");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("the qualified stackref have 2, and 1 are unwinded; \\d+ us\n")))
      << lines[3];
}

TEST_F(StackrefTableTest, TopKKeepsTheLargestTotals) {
  // Keys 1 to 5 get these totals in turn, so keys 2 and 4 tie at 50.
  const unsigned totals[] = {10, 50, 30, 50, 20};
  for (unsigned i = 0; i < 5; ++i) Increase(i + 1, totals[i], nullptr, 0);
  const std::string listing = TopK(3);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(listing.rfind(std::string("-> \"") + getprogname() + "\" dumps stack size's TOP-3:\n", 0), 0u) << listing;
  EXPECT_EQ(ListedPositions(listing), (std::vector<int>{4, 2, 3})) << "the two 50s, the later first, then the 30";
  EXPECT_TRUE(std::regex_search(listing, std::regex("-> TOP-3 dumping completed, \\d+ us\n$"))) << listing;

  struct Case {
    int k;
    std::vector<int> positions;
  };
  // With k 1 the tie goes the other way: key 2 is kept, since key 4's equal total does not
  // displace it. In a longer list key 4 does get in and stands before its equal. 0 lists nothing
  // and -1 lists all.
  for (const Case& c : {Case{0, {}}, Case{1, {2}}, Case{5, {4, 2, 3, 5, 1}}, Case{-1, {4, 2, 3, 5, 1}}}) {
    EXPECT_EQ(ListedPositions(TopK(c.k)), c.positions) << "k " << c.k;
  }
}

TEST_F(StackrefTableTest, TotalSizeWithAndWithoutCount) {
  Increase(7, 100, nullptr, 0);
  Increase(8, 200, nullptr, 0);
  Increase(8, 300, nullptr, 0);
  EXPECT_EQ(zd_stackref_totalsz(nullptr), 600u);
  // Starts at a wrong value to show that the call overwrites it.
  unsigned long count = 99;
  EXPECT_EQ(zd_stackref_totalsz(&count), 600u);
  EXPECT_EQ(count, 2u);
}

TEST_F(StackrefTableTest, MatchStackOnAnEmptyQueueIsFalse) {
  EXPECT_FALSE(zd_stackref_match_stack(0x1234));
  EXPECT_FALSE(zd_stackref_match_stack(0));
}

TEST_F(StackrefTableTest, VerboseReportsTheCounters) {
  Increase(5, 10, nullptr, 2);
  zd_stackref_verbose();
  const std::vector<std::string> lines = TakeReports();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-> \"stackref table\" stats.:\n");
  EXPECT_EQ(lines[1], "\t size: 1, capacity: 50021\n");
  // Compared with the live counters, because they carry on from earlier tests in the process. The
  // lookup line, lines[2], is not checked.
  EXPECT_EQ(lines[3], "-> stackref insert " + std::to_string(stackref_incr_cnt) + " (failure " +
                          std::to_string(stackref_fail_cnt) + "), remove " + std::to_string(stackref_decr_cnt) +
                          ", decr failure " + std::to_string(stackref_fail2_cnt) + "\n");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("\t qualified \\d+; unwind \\d+ \\(avg\\. \\d+\\.\\d{3} ms\\), discard \\d+\n")))
      << lines[4];
}

TEST_F(StackrefTableTest, AtTheLoadLimitTheKeyIsStoredWithoutATimestamp) {
  // 40016 * 5 = 200080 is still below 50021 * 4 = 200084, while 40017 * 5 = 200085 is not. The
  // keys stay below the capacity, so each has its own position.
  constexpr unsigned long kFirstRefused = 40017;  // 40017 * 5 >= 50021 * 4
  for (unsigned long key = 1; key < kFirstRefused; ++key) ASSERT_EQ(Increase(key, 1, nullptr, 0), 0) << key;
  const uint64_t failures = stackref_fail_cnt;
  // The call reports failure, yet the key and its 7 bytes remain in the table.
  EXPECT_EQ(Increase(kFirstRefused, 7, nullptr, 0), -1);
  EXPECT_EQ(stackref_fail_cnt, failures + 1);
  EXPECT_EQ(Increase(kFirstRefused, 3, nullptr, 0), 0) << "a later increase finds the stored key";
  unsigned long count = 0;
  // 40016 entries of one byte, plus 7 + 3 for the key that was refused.
  EXPECT_EQ(zd_stackref_totalsz(&count), kFirstRefused - 1 + 10);
  EXPECT_EQ(count, kFirstRefused);
  std::ostringstream os;
  zd_statckref_showinfo(os, static_cast<int>(kFirstRefused), false);
  EXPECT_NE(os.str().find("ref. 2, size 10, " + std::to_string(reftable_test::Clock()) + " sec\n"), std::string::npos)
      << "no timestamp: its age is the clock itself\n" << os.str();
}

TEST_F(StackrefTableTest, ManyThreadsKeepExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 16;
  constexpr int kRounds = 400;
  // Only increases that returned 0 are added, so a failed one must leave the table's total
  // unchanged. Mode 0 never captures, which makes 0 the one success value.
  std::atomic<unsigned long> charged{0};
  // Each thread writes only its own row, and the rows are sized beforehand, so no lock is needed.
  std::vector<std::vector<int>> successes(kThreads, std::vector<int>(kKeys, 0));
  std::atomic<int> ready{0};
  auto increase = [&](int t) {
    // The threads wait for each other here, so that their first increases of the same new keys
    // collide.
    ready.fetch_add(1);
    while (ready.load() < kThreads) std::this_thread::yield();
    for (int r = 0; r < kRounds; ++r) {
      for (int k = 0; k < kKeys; ++k) {
        // Built from thread and key so that the decreases can work it out again: thread 2 with key
        // 3 charges 6 bytes.
        const unsigned size = static_cast<unsigned>(t + k + 1);
        if (Increase(0x10000 + k, size, nullptr, 0) == 0) {
          successes[t][k] += 1;
          charged.fetch_add(size);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(increase, t);
  for (auto& th : threads) th.join();
  unsigned long count = 0;
  EXPECT_EQ(zd_stackref_totalsz(&count), charged.load());
  EXPECT_EQ(count, static_cast<unsigned long>(kKeys)) << "one entry per key, however the threads raced";

  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Each thread gives back exactly what it charged, so a lost update would show as bytes
        // left, a surviving entry or a log line.
        for (int i = 0; i < successes[t][k]; ++i) zd_stackref_decrease(0x10000 + k, static_cast<unsigned>(t + k + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(zd_stackref_totalsz(&count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(TakeLog().empty()) << "no inconsistent or warning line";
}

}  // namespace
