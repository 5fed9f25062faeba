/*
 * Drives the hash table through its five calls, checking return codes and also the record's own
 * fields, such as slot contents and size. Keys are small integers, so the position and step of
 * every probe can be worked out by hand and collisions arranged on purpose. A fixture supplies an
 * 11-slot table without a release function; tests that need another capacity, other hashes or a
 * release function build a local one. The table stores pointers, so each datum has to outlive its
 * use there.
 */
#include "ohtbl/ohtbl.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

struct Datum {
  int key;
  int payload;
};

int KeyH1(const OHTbl_* t, const void* d) { return static_cast<const Datum*>(d)->key % t->positions; }
// Keys passed here are non-negative, so the step lies in 1 .. positions - 2 and is never 0, which
// would hold a probe on one slot. With 11 positions key 3 steps by 1 + 3 % 9 = 4. A capacity of 2
// would divide by zero.
int KeyH2(const OHTbl_* t, const void* d) { return 1 + static_cast<const Datum*>(d)->key % (t->positions - 2); }
int KeyMatch(const void* a, const void* b) {
  return static_cast<const Datum*>(a)->key == static_cast<const Datum*>(b)->key;
}

// Global because the release callback takes no context argument; a test clears it just before the
// destroy it observes.
std::vector<const void*> g_released;
void Release(void* d) { g_released.push_back(d); }

class OhtblTest : public ::testing::Test {
 protected:
  static constexpr int kPositions = 11;  // prime: every probe sequence covers the table
  void SetUp() override {
    // Init leaves the owner's fields untouched, so they would otherwise hold indeterminate values.
    memset(&tbl_, 0, sizeof(tbl_));
    ASSERT_EQ(ohtbl_init(&tbl_, kPositions, KeyH1, KeyH2, KeyMatch, nullptr), 0);
  }
  // Also runs after a test that has already destroyed tbl_, so it relies on destroy accepting a
  // cleared record.
  void TearDown() override { ohtbl_destroy(&tbl_); }
  OHTbl tbl_;
};

TEST_F(OhtblTest, InitSetsUpAnEmptyTableAndLeavesOwnerFieldsAlone) {
  OHTbl t;
  memset(&t, 0, sizeof(t));
  char name[] = "owner";
  t.name = name;
  t.__lookup_threshold = 8;
  t.__lookup_total = 42;
  ASSERT_EQ(ohtbl_init(&t, 7, KeyH1, KeyH2, KeyMatch, nullptr), 0);
  EXPECT_EQ(t.positions, 7);
  EXPECT_EQ(t.size, 0);
  EXPECT_NE(t.vacated, nullptr);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(t.table[i], nullptr);
  EXPECT_EQ(t.name, name);
  EXPECT_EQ(t.__lookup_threshold, 8);
  EXPECT_EQ(t.__lookup_total, 42u);
  ohtbl_destroy(&t);
}

TEST_F(OhtblTest, InitRefusesCapacityBelowOneAndLeavesTheRecord) {
  for (int positions : {0, -1, -100}) {
    OHTbl t;
    // A nonzero fill makes a stray write visible, even one that merely zeroes a field.
    memset(&t, 0x5a, sizeof(t));
    OHTbl before = t;
    EXPECT_EQ(ohtbl_init(&t, positions, KeyH1, KeyH2, KeyMatch, nullptr), -1) << positions;
    EXPECT_EQ(memcmp(&t, &before, sizeof(t)), 0) << positions;
  }
}

TEST_F(OhtblTest, DuplicateInsertReturnsOneAndChangesNothing) {
  Datum a{5, 1}, same_key{5, 2};
  ASSERT_EQ(ohtbl_insert(&tbl_, &a), 0);
  EXPECT_EQ(ohtbl_insert(&tbl_, &same_key), 1);
  EXPECT_EQ(tbl_.size, 1);
  EXPECT_EQ(ohtbl_lookup(&tbl_, &same_key, nullptr), &a);
}

TEST_F(OhtblTest, SharedPrimaryPositionVacatedMarkAndReuse) {
  // 3, 14 and 25 all start at position 3; 14 steps by 1 + 14 % 9 = 6.
  Datum first{3, 0}, second{14, 0}, third{25, 0};
  ASSERT_EQ(ohtbl_insert(&tbl_, &first), 0);
  ASSERT_EQ(ohtbl_insert(&tbl_, &second), 0);
  unsigned pos = 99;
  EXPECT_EQ(ohtbl_lookup(&tbl_, &first, &pos), &first);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(ohtbl_lookup(&tbl_, &second, &pos), &second);
  EXPECT_EQ(pos, 9u);

  // Equal key but a different object, so a change of data from &probe to &first shows that the
  // pointer was replaced.
  Datum probe{3, 0};
  void* data = &probe;
  ASSERT_EQ(ohtbl_remove(&tbl_, &data), 0);
  EXPECT_EQ(data, &first);  // the stored datum comes back
  EXPECT_EQ(tbl_.table[3], tbl_.vacated);
  EXPECT_EQ(tbl_.size, 1);
  EXPECT_EQ(ohtbl_lookup(&tbl_, &second, &pos), &second) << "the vacated mark keeps 14 reachable";
  EXPECT_EQ(ohtbl_lookup(&tbl_, &first, nullptr), nullptr);

  ASSERT_EQ(ohtbl_insert(&tbl_, &third), 0);
  EXPECT_EQ(tbl_.table[3], &third) << "a vacated slot is reused";
  EXPECT_EQ(tbl_.size, 2);

  // Key 3 now meets 25 in slot 3, steps by 4 to the empty slot 7 and stops there.
  data = &probe;
  EXPECT_EQ(ohtbl_remove(&tbl_, &data), -1) << "already removed";
  EXPECT_EQ(data, &probe);
}

TEST_F(OhtblTest, AbsentLookupStoresTheEmptyPositionItStoppedAt) {
  Datum absent{5, 0};
  unsigned pos = 99;
  EXPECT_EQ(ohtbl_lookup(&tbl_, &absent, &pos), nullptr);
  EXPECT_EQ(pos, 5u);
  Datum blocker{16, 0};  // also starts at 5; 5 steps by 1 + 5 % 9 = 6 to 0
  ASSERT_EQ(ohtbl_insert(&tbl_, &blocker), 0);
  EXPECT_EQ(ohtbl_lookup(&tbl_, &absent, &pos), nullptr);
  EXPECT_EQ(pos, 0u);
}

TEST_F(OhtblTest, FullTableRefusesEveryInsert) {
  std::vector<Datum> data;
  // All elements are added before any address is stored, since growth of the vector would move
  // them. Keys 1 to 10 take their own positions and 11 wraps to 0.
  for (int k = 0; k < kPositions; ++k) data.push_back({k + 1, 0});
  for (auto& d : data) ASSERT_EQ(ohtbl_insert(&tbl_, &d), 0) << d.key;
  EXPECT_EQ(tbl_.size, kPositions);
  Datum present{1, 0}, absent{100, 0};
  // The full table is reported ahead of the duplicate: -1, not 1, although key 1 is stored.
  EXPECT_EQ(ohtbl_insert(&tbl_, &present), -1);
  EXPECT_EQ(ohtbl_insert(&tbl_, &absent), -1);
  // A full table without an empty slot walks the whole sequence: no match.
  unsigned pos = 99;
  EXPECT_EQ(ohtbl_lookup(&tbl_, &absent, &pos), nullptr);
  EXPECT_EQ(pos, 99u) << "no empty slot reached, position untouched";
  for (auto& d : data) EXPECT_EQ(ohtbl_lookup(&tbl_, &d, nullptr), &d) << d.key;
}

TEST_F(OhtblTest, HashesOutsideTheCapacityStayInsideTheSlotArray) {
  OHTbl t;
  memset(&t, 0, sizeof(t));
  auto bad_h1 = [](const OHTbl_*, const void* d) { return -static_cast<const Datum*>(d)->key * 1000003; };
  // A constant step still reaches every slot because 13 is prime and does not divide 7; the
  // thirteenth insert depends on that, with one slot left.
  auto bad_h2 = [](const OHTbl_*, const void*) { return -7; };
  ASSERT_EQ(ohtbl_init(&t, 13, bad_h1, bad_h2, KeyMatch, nullptr), 0);
  std::vector<Datum> data;
  for (int k = 1; k <= 13; ++k) data.push_back({k, 0});
  for (auto& d : data) EXPECT_EQ(ohtbl_insert(&t, &d), 0) << d.key;
  for (auto& d : data) EXPECT_EQ(ohtbl_lookup(&t, &d, nullptr), &d) << d.key;
  ohtbl_destroy(&t);
}

TEST_F(OhtblTest, DestroyReleasesOccupiedSlotsOnlyThenUseFails) {
  OHTbl t;
  memset(&t, 0, sizeof(t));
  ASSERT_EQ(ohtbl_init(&t, kPositions, KeyH1, KeyH2, KeyMatch, Release), 0);
  Datum a{1, 0}, b{2, 0}, c{3, 0};
  for (Datum* d : {&a, &b, &c}) ASSERT_EQ(ohtbl_insert(&t, d), 0);
  void* data = &b;
  ASSERT_EQ(ohtbl_remove(&t, &data), 0);  // leaves a vacated slot
  g_released.clear();
  ohtbl_destroy(&t);
  EXPECT_EQ(g_released, (std::vector<const void*>{&a, &c})) << "once per occupied slot, in position order";

  OHTbl zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&t, &zero, sizeof(t)), 0) << "the whole record is cleared";
  // The cleared record has null hash functions and zero positions, so these calls must return
  // before hashing.
  EXPECT_EQ(ohtbl_insert(&t, &a), -1);
  EXPECT_EQ(ohtbl_lookup(&t, &a, nullptr), nullptr);
  data = &a;
  EXPECT_EQ(ohtbl_remove(&t, &data), -1);
  ohtbl_destroy(&t);  // a second destroy is harmless
}

TEST_F(OhtblTest, DestroyWithoutReleaseFunctionLeavesDataAlone) {
  Datum a{1, 77};
  ASSERT_EQ(ohtbl_insert(&tbl_, &a), 0);
  g_released.clear();
  ohtbl_destroy(&tbl_);
  EXPECT_TRUE(g_released.empty());
  EXPECT_EQ(a.payload, 77);
  EXPECT_EQ(tbl_.table, nullptr);
}

}  // namespace
