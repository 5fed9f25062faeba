/*
 * Checks how metadata entries are taken back when the list runs short, from the single decisions
 * up to a pass over the whole shadow pool. The rule and draw tests work on made-up entries and a
 * fixed second, so their results do not depend on the clock. The later tests run recycle_by_shadow
 * on real blocks: it takes an entry only if it can acquire the shadow word, the draw hits and the
 * rule agrees, and then resets and releases the entry and clears the word. Those tests share the
 * global list and pool, so each starts with reset_fennick.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <vector>


#include "fennick/recycle_rules.h"
#include "fennick/tests/test_util.h"

namespace {

using fennick_test::entry_of;
using fennick_test::event_address;
using fennick_test::LogCapture;
using fennick_test::reset_fennick;

constexpr long kNow = 1700000000;
constexpr uint64_t kUs = 1000000;

// Ages are seconds before kNow, and a negative age leaves the time at 0, meaning none recorded.
// The odd microseconds make an entry slightly younger than its age says: one freed "60 s ago" is
// really 456 microseconds short of that.
heapobj_meta_enty entry(uint32_t status, long alloc_age_s, long free_age_s, int alloc_tid = 1, int free_tid = 2) {
  heapobj_meta_enty e{};
  e.status = status;
  e.alloc_time = alloc_age_s < 0 ? 0 : static_cast<uint64_t>(kNow - alloc_age_s) * kUs + 123;
  e.free_time = free_age_s < 0 ? 0 : static_cast<uint64_t>(kNow - free_age_s) * kUs + 456;
  e.alloc_tid = alloc_tid;
  e.free_tid = free_tid;
  return e;
}

TEST(RecycleRules, LevelsByAgeStatusAndThreads) {
  struct Case {
    const char* name;
    heapobj_meta_enty e;
    bool taken[6];  // by level 0..5 (0: never)
  };
  // In this table levels 1 and 2 take live entries of whatever age, even with no time, and levels
  // 3, 4 and 5 ask for ever older ones. No level takes an entry freed within the last 60 seconds.
  // After that level 1 takes it, and level 2 only if the thread that allocated it also freed it,
  // which is why the one freed 2 hours ago by another thread is kept at level 2.
  const Case cases[] = {
      {"live, 2 hours old", entry(HEAPOBJ_LIVE, 7200, -1), {false, true, true, true, true, true}},
      {"live, exactly an hour", entry(HEAPOBJ_LIVE, 3600, -1), {false, true, true, true, true, false}},
      {"live, 20 minutes", entry(HEAPOBJ_LIVE, 1200, -1), {false, true, true, true, false, false}},
      {"live, a second", entry(HEAPOBJ_LIVE, 1, -1), {false, true, true, false, false, false}},
      {"live, no time", entry(HEAPOBJ_LIVE, -1, -1), {false, true, true, false, false, false}},
      {"freed 30 s ago by another thread", entry(HEAPOBJ_DEALLOCATED, 100, 30, 1, 2),
       {false, false, false, false, false, false}},
      // Recently freed objects keep their entries where live ones of the
      // same age give theirs up.
      {"freed 30 s ago by its allocator", entry(HEAPOBJ_DEALLOCATED, 100, 30, 7, 7),
       {false, false, false, false, false, false}},
      {"freed 4 s ago by its allocator", entry(HEAPOBJ_DEALLOCATED, 5, 4, 7, 7),
       {false, false, false, false, false, false}},
      {"live, allocated 4 s ago", entry(HEAPOBJ_LIVE, 4, -1, 7, 7), {false, true, true, false, false, false}},
      {"freed 61 s ago by its allocator", entry(HEAPOBJ_DEALLOCATED, 100, 61, 7, 7),
       {false, true, true, false, false, false}},
      {"freed 61 s ago", entry(HEAPOBJ_DEALLOCATED, 100, 61), {false, true, false, false, false, false}},
      {"freed 60 s ago", entry(HEAPOBJ_DEALLOCATED, 100, 60), {false, false, false, false, false, false}},
      {"freed, no free time", entry(HEAPOBJ_DEALLOCATED, 100, -1), {false, true, false, false, false, false}},
      {"freed 2 hours ago", entry(HEAPOBJ_DEALLOCATED, 9000, 7200), {false, true, false, true, true, true}},
      {"not used", entry(HEAPOBJ_NOT_USED, 9000, 9000), {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    // Goes one past the last level, where nothing may be taken.
    for (int level = 0; level <= 6; ++level) {
      const bool expected = level <= 5 ? c.taken[level] : false;
      EXPECT_EQ(recycle_rule_takes(c.e, level, kNow), expected) << c.name << " at level " << level;
    }
  }
}

TEST(RecycleRules, SameSecondAndSequenceGiveTheSameDraw) {
  int hits2 = 0, hits1 = 0;
  for (int seq = 0; seq < 3000; ++seq) {
    const bool first = recycle_draw_hits(3, kNow, seq);
    EXPECT_EQ(recycle_draw_hits(3, kNow, seq), first);
    EXPECT_EQ(recycle_draw_hits(4, kNow, seq), first);  // levels 2-5 draw alike
    hits2 += first;
    hits1 += recycle_draw_hits(1, kNow, seq);
  }
  // The inputs are fixed, so these counts are the same on every run; the margin of 200 allows for
  // an uneven generator, not for chance.
  EXPECT_NEAR(hits2, 1500, 200);  // about one in two
  EXPECT_NEAR(hits1, 1000, 200);  // about one in three
  // Outside levels 1 to 5 a draw does not hit, in line with the rules, which take nothing at 0 and
  // 6.
  EXPECT_FALSE(recycle_draw_hits(0, kNow, 1));
  EXPECT_FALSE(recycle_draw_hits(6, kNow, 1));
}

// The draw is the one the C library's generator gives for the seed, and
// taking it leaves the program's own rand() sequence where it was.
TEST(RecycleRules, DrawIsTheLibraryGeneratorsFirstNumberAndLeavesRandAlone) {
  // Seeds where a reimplementation easily goes wrong: 0, which glibc treats as 1, and the values
  // around 2147483647, where an unsigned seed no longer fits a signed int.
  const unsigned seeds[] = {0u, 1u, 2u, 42u, 127773u, 2147483646u, 2147483647u, 2147483648u, 4294967295u};
  for (unsigned seed : seeds) {
    srand(seed);
    EXPECT_EQ(recycle_first_draw(seed), rand()) << "seed " << seed;
  }
  for (unsigned seed = static_cast<unsigned>(kNow); seed < static_cast<unsigned>(kNow) + 2000; ++seed) {
    srand(seed);
    // Stops at the first mismatch, since a wrong generator would otherwise report up to 2000 of
    // them.
    ASSERT_EQ(recycle_first_draw(seed), rand()) << "seed " << seed;
  }
  srand(7);
  // Elements in a braced list are evaluated from left to right, so these are the first, second and
  // third numbers in that order.
  const int expected[3] = {rand(), rand(), rand()};
  srand(7);
  int drawn[3];
  for (int& d : drawn) {
    // A hundred draws over levels 1 to 5 go before each rand(). If a draw reseeded or advanced the
    // program's generator, the three numbers would differ from the expected ones.
    for (int seq = 0; seq < 100; ++seq) (void)recycle_draw_hits(1 + seq % 5, kNow, seq);
    d = rand();
  }
  EXPECT_EQ(std::vector<int>(drawn, drawn + 3), std::vector<int>(expected, expected + 3));
}

TEST(RecycleAvailability, TwelvePercentOfTwoHundredThousandStartsARound) {
  heapobj_meta_list list{};
  list.capacity = 200000;
  // 200000 - 176000 = 24000 entries left, which is 12 percent and already counts as pressure. With
  // 24001 left it is 12.0005 percent and no round starts.
  list.used = 200000 - 24000 + 0;  // exactly 12 % available
  EXPECT_LT(static_cast<double>(fennick_meta_availability(&list)), kRecyclePressure);
  list.used = 200000 - 24001;  // one more does not
  EXPECT_FALSE(static_cast<double>(fennick_meta_availability(&list)) < kRecyclePressure);
  list.used = 200000;
  // No fresh entry is left here, so the released ones alone keep the list above the threshold.
  list.free_count = 24001;  // released indices count as available
  EXPECT_FALSE(static_cast<double>(fennick_meta_availability(&list)) < kRecyclePressure);
}

// The per-word step over real entries and words.
struct RecycleWord : ::testing::Test {
  void SetUp() override { reset_fennick(64); }
  void TearDown() override {
    for (void* p : blocks) free(p);
  }
  void* tracked(size_t size) { return fennick_test::track_new_block(blocks, size); }
  // A sequence number whose draw hits at `level` in second kNow.
  static int hitting_seq(int level, bool hit) {
    // Ends quickly for levels 1 to 5, where draws hit about a third or half of the time. Asking
    // for a hit at another level would loop without end, as none comes.
    for (int seq = 0;; ++seq)
      if (recycle_draw_hits(level, kNow, seq) == hit) return seq;
  }
  std::vector<void*> blocks;
};

TEST_F(RecycleWord, TakenEntryIsResetReleasedAndItsWordNamesNoEntry) {
  void* p = tracked(32);
  uint32_t* word = mempool_addr2shadow(&__shadow_mempool, p);
  // Read before the recycling, which overwrites the word and with it the only link from the object
  // to its entry.
  const uint32_t index = *word & SHADOW_INDEX_MASK;
  int recycled = 0;
  // Level 2 is used because it takes a live entry however young, and this block was allocated only
  // a moment ago.
  recycle_by_shadow(word, hitting_seq(2, true), kNow, 2, &recycled);
  EXPECT_EQ(recycled, 1);
  EXPECT_EQ(*word, HEAPOBJ_NO_INDEX);
  EXPECT_EQ(__meta_list.entries[index].status, HEAPOBJ_NOT_USED);
  // The index has to survive the reset, because the next object that gets this entry is identified
  // by it.
  EXPECT_EQ(__meta_list.entries[index].index, index);
  EXPECT_EQ(__meta_list.alive.load(), 0u);
  EXPECT_EQ(heapobj_meta_released(&__meta_list), 1u);
  // The index goes to the next new object; the old object's word keeps
  // naming no entry, and its free is no longer one fennick knows: it makes
  // no entry and leaves the object's bytes alone.
  void* q = tracked(48);
  EXPECT_EQ(entry_of(q)->index, index);
  EXPECT_EQ(*word, HEAPOBJ_NO_INDEX);
  // A known pattern, so that a free which still poisoned the object would be seen in the last
  // check.
  memset(p, 0x11, 32);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, p);
  EXPECT_EQ(entry_of(p), nullptr);
  EXPECT_EQ(*word, HEAPOBJ_NO_INDEX);
  EXPECT_EQ(*static_cast<uint8_t*>(p), 0x11);
}

// The word's "has entry" bit goes with the entry the recycler takes: the
// object's later frees take the fast way (they return even while the test
// holds the word's bit) and report nothing, whether the object was live or
// already freed when its entry went.
TEST_F(RecycleWord, TakenEntryTakesTheWordsEntryBitAndLaterFreesAreUntracked) {
  LogCapture log;
  void* live = tracked(32);
  void* freed = tracked(64);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, freed);
  heapobj_meta_enty* freed_entry = entry_of(freed);
  ASSERT_NE(freed_entry, nullptr);
  // The free has only just happened, and entries freed within the last minute are kept at every
  // level, so the time is moved back to where level 3 takes it.
  freed_entry->free_time = static_cast<uint64_t>(kNow - 7200) * kUs;  // freed two hours ago
  struct Case {
    void* object;
    int level;
  };
  for (const Case& c : {Case{live, 2}, Case{freed, 3}}) {
    const shadow_ref ref = mempool_lookup_ref(&__shadow_mempool, c.object);
    ASSERT_TRUE(shadow_may_name_entry(ref));
    int recycled = 0;
    recycle_by_shadow(ref.word, hitting_seq(c.level, true), kNow, c.level, &recycled);
    ASSERT_EQ(recycled, 1);
    EXPECT_EQ(*ref.word, HEAPOBJ_NO_INDEX);
    EXPECT_FALSE(shadow_may_name_entry(ref));
    memset(c.object, 0x11, 32);
    // Holding the word here is what tells the two ways apart: a free that needs the word would
    // wait for this thread, while the fast way returns at once.
    ASSERT_TRUE(shadow_try_acquire(ref.word));
    auto later_free = std::async(std::launch::async,
                                 [&] { malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, c.object); });
    // The long limit only bounds a failure; a free that takes the fast way is done well before it.
    const bool returned = later_free.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    // Released before the wait below, so that a free which did block can finish and the test fails
    // instead of hanging.
    shadow_release(ref.word);
    later_free.wait();
    EXPECT_TRUE(returned) << "the free waited for the word";
    EXPECT_EQ(entry_of(c.object), nullptr);
    EXPECT_EQ(*static_cast<uint8_t*>(c.object), 0x11);
  }
  // One of the two objects had already been freed, so its later free would count as a double free
  // if its entry were still known.
  EXPECT_FALSE(uaf_error_detected.load());
  EXPECT_EQ(log.text().find("DOUBLE FREE"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("mismatched"), std::string::npos) << log.text();
}

TEST_F(RecycleWord, MissedDrawOrYoungEntryIsKept) {
  void* p = tracked(32);
  uint32_t* word = mempool_addr2shadow(&__shadow_mempool, p);
  const uint32_t before = *word;
  int recycled = 0;
  // The two calls separate the conditions. Level 2 would take this live entry but the draw misses;
  // at level 5 the draw hits but the rule refuses. The word must come through both unchanged.
  recycle_by_shadow(word, hitting_seq(2, false), kNow, 2, &recycled);
  recycle_by_shadow(word, hitting_seq(5, true), kNow, 5, &recycled);  // drawn, but far too young
  EXPECT_EQ(recycled, 0);
  EXPECT_EQ(*word, before);
}

TEST_F(RecycleWord, BusyWordIsSkippedWithoutWaiting) {
  LogCapture log;
  void* p = tracked(32);
  uint32_t* word = mempool_addr2shadow(&__shadow_mempool, p);
  ASSERT_TRUE(shadow_try_acquire(word));
  int recycled = 0;
  // The draw hits and level 1 takes live entries, so only the held word can stop this one.
  recycle_by_shadow(word, hitting_seq(1, true), kNow, 1, &recycled);
  EXPECT_EQ(recycled, 0);
  EXPECT_NE(log.text().find("__acquire_shadow_addr: \"recycle\" timeout to acquire shadow 0x"), std::string::npos)
      << log.text();
  shadow_release(word);
}

TEST_F(RecycleWord, PassOverTheWholePoolFreesAboutHalfTheLiveEntries) {
  // Replaces the fixture's 64 entries: 401 is entry 0 plus the 400 objects, so the list is exactly
  // full.
  reset_fennick(401);
  for (int i = 0; i < 400; ++i) tracked(32);
  EXPECT_EQ(heapobj_meta_used(&__meta_list), 401u);
  mempool_recycle_iterate(&__shadow_mempool, 2, recycle_by_shadow);
  const uint32_t released = heapobj_meta_released(&__meta_list);
  // Level 2 draws about one in two, so around 200 of the 400 are expected. No second is passed to
  // the pass, so the draws can differ between runs and the bounds leave 80 either way.
  EXPECT_GT(released, 120u);
  EXPECT_LT(released, 280u);
  EXPECT_EQ(__meta_list.alive.load(), 400u - released);
  // All 401 entries are used, so only released ones are available, and the lowest count let
  // through above, 121, still gives 121 / 401 = 0.302.
  EXPECT_GE(static_cast<double>(fennick_meta_availability(&__meta_list)), 0.3);
}

}  // namespace
