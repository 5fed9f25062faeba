/*
 * Exercises the list that hands out, takes back and resets metadata entries, and the text made
 * from an entry: status names, times and whole dumps. Most list tests share a fixture holding a
 * zeroed list and a log capture, and size the list with heapobj_meta_list_init before they
 * allocate. The tests that end the process build their own list, outside that fixture. The time
 * tests switch the TZ variable, and the order there matters: setenv, tzset, then
 * heapobj_take_utc_offset, because format_time works from the offset taken by that last call.
 */
#include <gtest/gtest.h>

#include "fennick/heapobj_meta.h"
#include "fennick/tests/test_util.h"

namespace {

using fennick_test::LogCapture;

// The test framework builds a new fixture for each test, so indices and released entries do not
// carry over from one test to the next.
struct MetaList : ::testing::Test {
  heapobj_meta_list list{};
  LogCapture log;
};

TEST_F(MetaList, HandsOutFreshIndicesInOrderAndNeverEntryZero) {
  heapobj_meta_list_init(&list, 10);
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    heapobj_meta_enty* e = heapobj_meta_allocate(&list);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, expected);
    EXPECT_EQ(e, &list.entries[expected]);
  }
  // Used counts the reserved entry 0 as well: 1 + 3 handed out = 4.
  EXPECT_EQ(heapobj_meta_used(&list), 4u);
  std::ostringstream dump;
  heapobj_meta_dump(dump, &list.entries[0]);
  // Entry 0 does not carry its own position as its index but 268435455, which is 2^28 - 1, the
  // same number that init refuses as a capacity.
  EXPECT_NE(dump.str().find("  Meta index  : 268435455\n"), std::string::npos) << dump.str();
  EXPECT_NE(dump.str().find("  Status      : \"<reserved>\"\n"), std::string::npos);
  EXPECT_NE(log.text().find("heapobj_meta_list_init: set up metadata[10] list @0x"), std::string::npos);
}

TEST_F(MetaList, CapacityThreeLogsTheLimitOnceThenRunsOut) {
  // The capacity includes entry 0, so a list of 3 has room for two objects, at indices 1 and 2.
  heapobj_meta_list_init(&list, 3);
  EXPECT_EQ(heapobj_meta_allocate(&list)->index, 1u);
  EXPECT_EQ(log.text().find("reached capacity limit"), std::string::npos);
  EXPECT_EQ(heapobj_meta_allocate(&list)->index, 2u);
  // The message comes with the allocation that brings used up to the capacity (2 + 1 = 3), which
  // still succeeds; the next one gets null.
  EXPECT_NE(log.text().find("heapobj_meta_allocate: reached capacity limit 3: 3"), std::string::npos) << log.text();
  EXPECT_EQ(heapobj_meta_allocate(&list), nullptr);
  EXPECT_EQ(heapobj_meta_used(&list), 3u);
}

TEST_F(MetaList, ReleasedIndicesComeBackLastFirstBeforeFreshOnes) {
  heapobj_meta_list_init(&list, 20);
  for (int i = 0; i < 10; ++i) heapobj_meta_allocate(&list);  // 1..10
  heapobj_meta_release(&list, 7);
  heapobj_meta_release(&list, 9);
  EXPECT_EQ(heapobj_meta_released(&list), 2u);
  // Released indices work as a stack: 7 then 9 went in, so 9 then 7 come out. Only when it is
  // empty does the list go on with the fresh index 11.
  EXPECT_EQ(heapobj_meta_allocate(&list)->index, 9u);
  EXPECT_EQ(heapobj_meta_allocate(&list)->index, 7u);
  EXPECT_EQ(heapobj_meta_allocate(&list)->index, 11u);
  EXPECT_EQ(heapobj_meta_released(&list), 0u);
}

TEST_F(MetaList, OutOfRangeReleaseIsLoggedAndIgnored) {
  heapobj_meta_list_init(&list, 200000);
  // These are the two edges: 0 is the reserved entry, and 200000 equals the capacity, one past the
  // last valid index 199999.
  for (unsigned bad : {0u, 200000u}) {
    heapobj_meta_release(&list, bad);
    EXPECT_NE(log.text().find("heapobj_meta_release: meta " + std::to_string(bad) + " is out-of-range"),
              std::string::npos);
  }
  EXPECT_EQ(heapobj_meta_released(&list), 0u);
  // Released indices are handed out first, so a bad index that had been kept would show up here
  // instead of the fresh 1.
  EXPECT_EQ(heapobj_meta_allocate(&list)->index, 1u);
}

// Death tests log to stderr (no capture), where the death-test matcher looks.
TEST(MetaListDeathTest, CapacityAtTheIndexBoundAborts) {
  heapobj_meta_list list{};
  EXPECT_DEATH(heapobj_meta_list_init(&list, 268435455), "cannot exceed capacity 268435455");
}

TEST_F(MetaList, ListThatCouldNotBeMappedHandsOutNothing) {
  heapobj_meta_list empty{};
  EXPECT_EQ(heapobj_meta_allocate(&empty), nullptr);
}

TEST_F(MetaList, ResetClearsContentsAndStacksButKeepsIndex) {
  heapobj_meta_list_init(&list, 4);
  heapobj_meta_enty* e = heapobj_meta_allocate(&list);
  // Each field gets a nonzero value, so one that the reset forgets is seen below.
  e->address = reinterpret_cast<void*>(0x1000);
  e->status = HEAPOBJ_LIVE;
  e->alloc_size = 5;
  e->free_size = 6;
  e->alloc_time = 7;
  e->alloc_tid = 8;
  e->free_time = 9;
  e->free_tid = 10;
  e->alloc_stack = fennick_test::stack_id_of_depth(2, 0xabc);
  e->free_stack = fennick_test::stack_id_of_depth(3);
  EXPECT_EQ(heapobj_meta_reset(e), e);
  EXPECT_EQ(e->index, 1u);
  EXPECT_EQ(e->address, nullptr);
  EXPECT_EQ(e->status, HEAPOBJ_NOT_USED);
  // Before the reset these add up to 5 + 6 + 8 + 10 = 29; a single field left uncleared makes the
  // sum nonzero.
  EXPECT_EQ(e->alloc_size + e->free_size + e->alloc_tid + e->free_tid, 0u);
  EXPECT_EQ(e->alloc_time + e->free_time, 0u);
  EXPECT_EQ(heapobj_alloc_stack(*e).depth + heapobj_free_stack(*e).depth, 0);
  // The stack itself stays in the table for the other entries that name it.
  EXPECT_EQ(stack_table_get(&__stack_table, fennick_test::stack_id_of_depth(2, 0xabc)).frames[0], 0xabcu);
}

TEST(MetaListDeathTest, HandingOutAnEntryInUseIsFatal) {
  heapobj_meta_list list{};
  heapobj_meta_list_init(&list, 4);
  // Entry 1 is the next fresh one, so the allocation below runs straight into an entry marked
  // live. The a5 in the message is that status in hex.
  list.entries[1].status = HEAPOBJ_LIVE;
  EXPECT_DEATH(heapobj_meta_allocate(&list), "heapobj_meta_allocate: unexpected allocation status a5");
}

struct TimeText : ::testing::Test {
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    saved = tz != nullptr ? tz : "";
    had = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    heapobj_take_utc_offset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different zones to the C library, so the variable is
    // removed again if it was not there before.
    if (had) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    // The offset outlives the test, so it is taken again under the restored zone; otherwise later
    // tests would go on with the one taken here.
    heapobj_take_utc_offset();
  }
  std::string saved;
  bool had = false;
};

TEST_F(TimeText, MicrosecondsAfterTheSecond) {
  char out[48];
  format_time(out, 1700000000ull * 1000000 + 42);
  // The 42 microseconds are padded to six digits; without the zeros they would read as 0.42
  // seconds.
  EXPECT_STREQ(out, "2023-11-14 22:13:20.000042");
}

// Local time by arithmetic with the offset taken beforehand (no localtime
// when the text is written: a fault report may be written on a thread that
// holds the time-zone lock).
TEST_F(TimeText, LocalTimeFromTheOffsetTakenBeforehand) {
  struct Case {
    const char* tz;
    unsigned long usec;
    const char* text;
  };
  // The number in a TZ string is what must be added to local time to get UTC, so its sign looks
  // reversed: EST5 is five hours behind and JST-9 nine ahead. From 22:13:20 UTC that gives
  // 17:13:20 and, past midnight, 07:13:20.
  const Case cases[] = {
      {"UTC", 0, "1970-01-01 00:00:00.000000"},
      {"UTC", 951782400ull * 1000000 + 999999, "2000-02-29 00:00:00.999999"},  // a leap day
      {"UTC", 4102444799ull * 1000000, "2099-12-31 23:59:59.000000"},
      {"EST5", 1700000000ull * 1000000 + 42, "2023-11-14 17:13:20.000042"},      // west of UTC, the day before
      {"JST-9", 1700000000ull * 1000000, "2023-11-15 07:13:20.000000"},          // east of UTC, the day after
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    heapobj_take_utc_offset();
    setenv("TZ", "UTC", 1);  // what the zone says now no longer matters
    tzset();
    char out[48];
    format_time(out, c.usec);
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(TimeText, DumpOfAnObjectFreedBeforeItWasSeenAllocated) {
  // The allocation fields stay zero. With no allocation time the dump ends the "Alloc tid" line
  // after the number, while the free has a time and gets the ", at" part.
  heapobj_meta_enty e{};
  e.index = 5;
  e.address = reinterpret_cast<void*>(0x7f0012345670);
  e.status = HEAPOBJ_DEALLOCATED;
  e.free_size = 48;
  e.free_tid = 321;
  e.free_time = 1700000000ull * 1000000 + 42;
  std::ostringstream os;
  heapobj_meta_dump(os, &e);
  EXPECT_EQ(os.str(),
            "Heap object @0x7f0012345670's meta:\n"
            "  Meta index  : 5\n"
            "  Status      : \"Deallocated\"\n"
            "  Alloc size  : 0\n"
            "  Last free-sz: 48\n"
            "  Alloc tid   : 0\n"
            "  Dealloc tid : 321, at 2023-11-14 22:13:20.000042\n");
  // The dump writes the address in hex; had it left the stream that way, this would come out as
  // ff. The dump text itself has no 255 in it.
  os << 255;  // left in decimal
  EXPECT_NE(os.str().find("255"), std::string::npos);
}

TEST(MetaStatusText, EveryCode) {
  EXPECT_STREQ(heapobj_status_text(HEAPOBJ_NOT_USED), "<not used>");
  EXPECT_STREQ(heapobj_status_text(HEAPOBJ_DEALLOCATED), "Deallocated");
  EXPECT_STREQ(heapobj_status_text(HEAPOBJ_RESERVED), "<reserved>");
  EXPECT_STREQ(heapobj_status_text(HEAPOBJ_LIVE), "Live object");
  EXPECT_STREQ(heapobj_status_text(0x11), "<unknown>");
}

}  // namespace
