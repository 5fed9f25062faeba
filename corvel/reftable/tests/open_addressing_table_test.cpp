/*
 * Drives the open-addressing hash table directly, with keys picked so that the start and step of a
 * probe sequence, and so the position returned, can be worked out by hand. Insert and lookup
 * return a position, through which the accessors reach the value and the owner's fields of an
 * entry. Remove leaves a vacated mark that searches walk past and inserts reuse. Bad arguments and
 * fully walked sequences are reported as text, while the probe limit only moves counters, so the
 * tests check both. The recorded events and the report stream are shared between tests, and a
 * comparison has to start from a drained state.
 */
#include "corvel/reftable/open_addressing_table.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "corvel/reftable/tests/reftable_test_env.h"

namespace {

using reftable_test::TakeReports;
using reftable_test::TakeReportText;

// The handler is a plain function that receives just the event code, so the codes are gathered in
// a global, which a test clears before relying on it.
std::vector<int> g_events;
void RecordEvent(int event) { g_events.push_back(event); }

// Drops the const from a literal for the constructor's name argument. Writing through the result
// would be undefined behaviour.
char* Name(const char* text) { return const_cast<char*>(text); }

// Key k of a 50021-position table starts at k mod 50021 and steps by
// 1 + k mod 50019.
constexpr unsigned long kStackCapacity = 50021;

// For capacity 50021 the bound is 200084: 40016 * 5 = 200080 stays below it and 40017 * 5 = 200085
// does not, so the 40017th key is the first refused.
struct LoadLimitCase {
  unsigned long capacity;
  const char* name;
  unsigned first_refused;  // the first count with count * 5 >= capacity * 4
};

class LoadLimitTest : public ::testing::TestWithParam<LoadLimitCase> {};

// Insert stores and counts the key first and tests the load afterwards, so -1 at the limit does
// not mean that the key is missing. The entry stays until it is removed by key.
TEST_P(LoadLimitTest, InsertAtTheLimitStoresTheKeyButReturnsMinusOne) {
  const LoadLimitCase& c = GetParam();
  OpenAddressingTable table(c.capacity, Name(c.name), RecordEvent);
  g_events.clear();
  // Keys below the capacity land on their own position: no collisions.
  for (unsigned long key = 1; key < c.first_refused; ++key) {
    // The value is three times the key, which is why position 5 must give 15 below, after the
    // refused inserts.
    ASSERT_EQ(table.insert(key, reinterpret_cast<void*>(key * 3), INSERT_DEFAULT), static_cast<int>(key)) << key;
  }
  EXPECT_TRUE(g_events.empty());
  const unsigned long at_limit = c.first_refused;
  EXPECT_EQ(table.insert(at_limit, nullptr, INSERT_DEFAULT), -1);
  EXPECT_EQ(g_events, std::vector<int>{10});
  EXPECT_EQ(table.count(), c.first_refused) << "the refused key is stored and counted";
  EXPECT_EQ(table.lookup(at_limit), static_cast<int>(at_limit));
  EXPECT_EQ(table.insert(at_limit + 1, nullptr, INSERT_DEFAULT), -1) << "every later insert too";
  EXPECT_EQ(table.lookup(at_limit + 1), static_cast<int>(at_limit + 1));
  // The event is raised for each insert at or above the limit, not just for the one that crosses
  // it.
  EXPECT_EQ(g_events, (std::vector<int>{10, 10}));
  EXPECT_EQ(table.get(5), 15u);
  EXPECT_EQ(table.record().__position_peak, static_cast<int>(at_limit + 1));
}

INSTANTIATE_TEST_SUITE_P(BothTables, LoadLimitTest,
                         ::testing::Values(LoadLimitCase{300007, "memref blocks", 240006},
                                           LoadLimitCase{kStackCapacity, "stackref table", 40017}));

TEST(OpenAddressingTableTest, NinthProbeIsTheLastAndCountsWithoutAMessage) {
  OpenAddressingTable table(kStackCapacity, Name("probe limit"), nullptr);
  // 50026 mod 50021 is 5, and 1 + 50026 mod 50019 is 8. The nine blockers sit at 5, 13 and so on
  // up to 69, each at its own start, and so occupy every position this key may try.
  const unsigned long key = 5 + kStackCapacity;  // starts at 5, steps by 8
  for (int i = 0; i < 9; ++i) {
    const unsigned long blocker = 5 + 8 * i;
    ASSERT_EQ(table.insert(blocker, nullptr, INSERT_DEFAULT), static_cast<int>(blocker));
  }
  TakeReports();
  EXPECT_EQ(table.insert(key, nullptr, INSERT_DEFAULT), -1);
  // A failed insert raises both failure counters, a failed lookup just the second.
  EXPECT_EQ(table.record().__getfree_fails, 1u);
  EXPECT_EQ(table.record().__lookup_fails, 1u);
  EXPECT_EQ(table.lookup(key), -1);
  EXPECT_EQ(table.record().__getfree_fails, 1u);
  EXPECT_EQ(table.record().__lookup_fails, 2u);
  // Nine blockers, the refused insert and the lookup make eleven.
  EXPECT_EQ(table.record().__lookup_total, 11u);
  EXPECT_TRUE(TakeReports().empty());

  // Removing the ninth blocker frees a position within reach again.
  ASSERT_EQ(table.remove(5 + 8 * 8, nullptr), 5 + 8 * 8);
  EXPECT_EQ(table.insert(key, nullptr, INSERT_DEFAULT), 5 + 8 * 8);
  EXPECT_EQ(table.lookup(key), 5 + 8 * 8);
}

TEST(OpenAddressingTableTest, RemoveWalksThroughVacatedEntriesWhereLookupGivesUp) {
  OpenAddressingTable table(kStackCapacity, Name("vacated walk"), nullptr);
  const unsigned long absent = 5 + kStackCapacity;  // sequence 5, 13, 21, ...
  ASSERT_EQ(table.insert(5, nullptr, INSERT_DEFAULT), 5);
  // Key 5 keeps its entry, while 13 to 165 are filled and vacated in turn. That puts twenty
  // vacated entries in a row on the sequence of the absent key, and its first empty position is
  // 173.
  for (int i = 1; i <= 20; ++i) {
    const unsigned long k = 5 + 8 * i;
    ASSERT_EQ(table.insert(k, nullptr, INSERT_DEFAULT), static_cast<int>(k));
    ASSERT_EQ(table.remove(k, nullptr), static_cast<int>(k));
  }
  const uint64_t fails = table.record().__lookup_fails;
  // The ninth probe is at 69, still among the vacated entries, so the search ends without having
  // reached proof that the key is absent, and this counts as a failure.
  EXPECT_EQ(table.lookup(absent), -1);
  EXPECT_EQ(table.record().__lookup_fails, fails + 1) << "lookup stops at the ninth probe";
  void* data = reinterpret_cast<void*>(0x1);
  // Remove is not held to nine probes. It goes on to the empty position 173, which proves the key
  // absent, so it counts no failure and leaves the output as it was.
  EXPECT_EQ(table.remove(absent, &data), -1);
  EXPECT_EQ(table.record().__lookup_fails, fails + 1) << "remove walks on to the empty entry";
  EXPECT_EQ(data, reinterpret_cast<void*>(0x1));
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(table.insert(absent, nullptr, INSERT_DEFAULT), 13) << "the first vacated entry is reused";
}

// Each operation rejects key 0 before its search is counted, and the report names the operation
// that refused.
TEST(OpenAddressingTableTest, KeyZeroIsRefusedWithoutCounting) {
  OpenAddressingTable table(kStackCapacity, Name("zero"), nullptr);
  TakeReports();
  EXPECT_EQ(table.lookup(0), -1);
  EXPECT_EQ(table.insert(0, nullptr, INSERT_DEFAULT), -1);
  EXPECT_EQ(table.remove(0, nullptr), -1);
  EXPECT_EQ(table.record().__lookup_total, 0u);
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(TakeReports(), (std::vector<std::string>{"[zero ohtbl_Find] invalid key: 0\n",
                                                     "[zero ohtbl_GetFree] invalid key: 0\n",
                                                     "[zero ohtbl_RemoveByKey] invalid key: 0\n"}));
}

TEST(OpenAddressingTableTest, StatsBeforeAnyOperationShowTheNaNRatio) {
  OpenAddressingTable table(kStackCapacity, Name("fresh"), nullptr);
  TakeReports();
  EXPECT_EQ(table.stats(), 0);
  const std::vector<std::string> lines = TakeReports();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-> \"fresh\" stats.:\n");
  EXPECT_EQ(lines[1], "\t size: 0, capacity: 50021\n");
  // With no search made yet the ratio is 0/0, and a NaN may print with or without a minus sign.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\t lookup thresh 8, failure: 0, 0/0 \\(-?nan\\)\n"))) << lines[2];

  table.insert(7, nullptr, INSERT_DEFAULT);
  table.lookup(7);
  table.lookup(8);
  table.lookup(9);
  table.stats();
  // The insert and three lookups make four searches. Keys 8 and 9 are absent, but their searches
  // end at an empty entry, and such a miss is not a failure.
  EXPECT_EQ(TakeReports().at(2), "\t lookup thresh 8, failure: 0, 0/4 (0.000)\n");
}

TEST(OpenAddressingTableTest, InsertKeepsTheValueForTheNotSetMarkAndDoesNotDeduplicate) {
  OpenAddressingTable table(kStackCapacity, Name("values"), nullptr);
  const int p = table.insert(42, reinterpret_cast<void*>(0x1234), INSERT_DEFAULT);
  ASSERT_EQ(p, 42);
  table.setAddition(p, &table);
  table.setTimestamp(p, 99);
  table.setReportTag(p, 1);
  void* out = nullptr;
  ASSERT_EQ(table.remove(42, &out), 42);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  // The key becomes the vacated mark, while the value and the owner's fields stay behind for
  // whoever gets the position next.
  EXPECT_EQ(table.getKey(p), OpenAddressingTable::vacatedMark());
  EXPECT_EQ(table.getAddition(p), &table) << "remove leaves the owner's fields";

  // Key 42 lands on the vacated position 42 again. Passing the mark instead of a value keeps the
  // old 0x1234, so an owner that reuses a position must reset whatever it does not want to
  // inherit.
  ASSERT_EQ(table.insert(42, OpenAddressingTable::notSetMark(), INSERT_DEFAULT), 42);
  EXPECT_EQ(table.get(p), 0x1234u) << "the not-set mark leaves the value word";
  EXPECT_EQ(table.getTimestamp(p), 99u);
  EXPECT_EQ(table.getReportTag(p), 1);

  // Insert takes the first free position without looking for an equal key. Position 42 is taken
  // and the step is 1 + 42 = 43, so the copy goes to 85, which a lookup does not reach while the
  // first entry is present.
  const int second = table.insert(42, reinterpret_cast<void*>(0x99), INSERT_DEFAULT);
  EXPECT_NE(second, -1);
  EXPECT_NE(second, p) << "a present key gets a second entry";
  EXPECT_EQ(table.count(), 2u);
  EXPECT_EQ(table.lookup(42), p) << "lookups find the first of the sequence";
}

// The timestamp drops from all 32 bits set to 7 while the tag is 1, then the tag is cleared while
// the timestamp is 7. Neither write may disturb the other field.
TEST(OpenAddressingTableTest, TimestampAndReportTagAreIndependent) {
  OpenAddressingTable table(kStackCapacity, Name("fields"), nullptr);
  const int p = table.insert(3, nullptr, INSERT_DEFAULT);
  table.setTimestamp(p, 0xffffffffu);
  table.setReportTag(p, 1);
  table.setTimestamp(p, 7);
  EXPECT_EQ(table.getReportTag(p), 1);
  table.setReportTag(p, 0);
  EXPECT_EQ(table.getTimestamp(p), 7u);
}

// The lambda hides the different signatures. As a getter answers 0 for a bad position, getters and
// setters can share one expected result.
struct AccessorCase {
  const char* name;
  bool setter;
  std::function<unsigned long(OpenAddressingTable&, int)> call;  // a getter's result; 0 for setters
};

TEST(OpenAddressingTableTest, AccessorsCheckThePosition) {
  const std::vector<AccessorCase> cases = {
      {"get", false, [](OpenAddressingTable& t, int p) { return t.get(p); }},
      {"set", true, [](OpenAddressingTable& t, int p) { t.set(p, 5); return 0ul; }},
      {"getKey", false, [](OpenAddressingTable& t, int p) { return t.getKey(p); }},
      {"getTimestamp", false, [](OpenAddressingTable& t, int p) { return static_cast<unsigned long>(t.getTimestamp(p)); }},
      {"setTimestamp", true, [](OpenAddressingTable& t, int p) { t.setTimestamp(p, 5); return 0ul; }},
      {"getAddition", false, [](OpenAddressingTable& t, int p) { return reinterpret_cast<unsigned long>(t.getAddition(p)); }},
      {"setAddition", true, [](OpenAddressingTable& t, int p) { t.setAddition(p, &t); return 0ul; }},
      {"getReportTag", false, [](OpenAddressingTable& t, int p) { return static_cast<unsigned long>(t.getReportTag(p)); }},
      {"setReportTag", true, [](OpenAddressingTable& t, int p) { t.setReportTag(p, 1); return 0ul; }},
  };
  OpenAddressingTable table(kStackCapacity, Name("acc"), nullptr);
  // Valid positions run from 0 to capacity - 1, and this key starts at the last of them.
  ASSERT_EQ(table.insert(kStackCapacity - 1, reinterpret_cast<void*>(0x77), INSERT_DEFAULT), 50020);
  TakeReports();
  for (const AccessorCase& c : cases) {
    for (int position : {-1, 50021, INT_MAX, INT_MIN}) {
      EXPECT_EQ(c.call(table, position), 0u) << c.name << " " << position;
      const std::string expected = std::string("[acc ") + c.name + "] invalid position to " +
                                   (c.setter ? "set" : "get") + ": " + std::to_string(position) + "\n";
      // Taking the reports after each call ties a stray or missing line to one accessor and one
      // position.
      EXPECT_EQ(TakeReports(), std::vector<std::string>{expected}) << c.name << " " << position;
    }
    c.call(table, 50020);  // the last position is valid
    EXPECT_TRUE(TakeReports().empty()) << c.name;
  }
  EXPECT_EQ(table.getKey(50020), kStackCapacity - 1);
  // The set row's call with the valid position left this 5 in place of 0x77.
  EXPECT_EQ(table.get(50020), 5u);
}

// A table whose arrays were refused behaves as capacity 0, whatever the cause.
TEST(OpenAddressingTableTest, UnusableCapacityLeavesAnEmptyTableThatNeverTouchesItsArrays) {
  // Too small or too large alike, the capacity becomes 0, so position checks fail and walks find
  // nothing to probe. An insert then reports a full table and returns -1 without raising the load
  // event, since no key was stored.
  for (unsigned long capacity : {0ul, 1ul, 2ul, 1ul << 40}) {
    OpenAddressingTable table(capacity, Name("none"), RecordEvent);
    TakeReports();
    g_events.clear();
    EXPECT_EQ(table.capacity(), 0) << capacity;
    EXPECT_EQ(table.lookup(9), -1);
    EXPECT_EQ(table.insert(9, nullptr, INSERT_DEFAULT), -1);
    EXPECT_EQ(table.remove(9, nullptr), -1);
    EXPECT_EQ(table.get(0), 0u);
    table.set(0, 1);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(TakeReports(), (std::vector<std::string>{"[none ohtbl_Find] the key 9 does not exist(0)\n",
                                                       "[none ohtbl_GetFree] the table is full for the key 9\n",
                                                       "[none ohtbl_RemoveByKey] the key 9 does not exist\n",
                                                       "[none get] invalid position to get: 0\n",
                                                       "[none set] invalid position to set: 0\n"}))
        << capacity;
  }
}

TEST(OpenAddressingTableTest, AWholeSequenceWalkedReportsAbsenceOrAFullTable) {
  // Five positions: the probe limit of nine never bites, every sequence
  // covers the table.
  OpenAddressingTable table(5, Name("tiny"), nullptr);
  // Each key starts at 0, and the step 1 + k mod 3 puts the five at 0, 2, 1, 3 and 4. The fourth
  // already reaches the load limit, as 4 * 5 >= 5 * 4, so it and the fifth return -1 although they
  // are stored. That is why the results are not checked here.
  for (unsigned long key = 1; key <= 5; ++key) table.insert(key * 5, nullptr, INSERT_DEFAULT);
  EXPECT_EQ(table.count(), 5u);
  TakeReports();
  // Key 1 starts at 1 and steps by 2, visiting 1, 3, 0, 2 and 4. With no empty entry to stop at,
  // each operation walks the full circle and then reports, unlike a search cut off by the probe
  // limit.
  EXPECT_EQ(table.insert(1, nullptr, INSERT_DEFAULT), -1);
  EXPECT_EQ(table.lookup(1), -1);
  EXPECT_EQ(table.remove(1, nullptr), -1);
  EXPECT_EQ(TakeReports(), (std::vector<std::string>{"[tiny ohtbl_GetFree] the table is full for the key 1\n",
                                                     "[tiny ohtbl_Find] the key 1 does not exist(5)\n",
                                                     "[tiny ohtbl_RemoveByKey] the key 1 does not exist\n"}));
  for (unsigned long key = 1; key <= 5; ++key) EXPECT_NE(table.lookup(key * 5), -1) << key;
}

// The table keeps its own shortened name, so the 100 characters passed in yield the first 63, and
// both ways of reading the name agree.
TEST(OpenAddressingTableTest, LongNamesAreCutTo63Characters) {
  const std::string longer(100, 'n');
  OpenAddressingTable table(7, Name(longer.c_str()), nullptr);
  EXPECT_EQ(std::string(table.tableName()), longer.substr(0, 63));
  EXPECT_EQ(table.record().name, table.tableName());
}

}  // namespace
