/*
 * Checks the heap report's text against tables filled with known allocations. Tests call alloc()
 * with an address, a size and a stack key, have the report written to a string, and then match it
 * whole or pick keys and sizes out of it with regular expressions. Where age matters, g_now is set
 * before alloc(), because it dates the block. The last test dumps a hand-built record without
 * filling the tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "corvel/report.h"
#include "corvel/stack_lists.h"
#include "corvel/tests/corvel_fixture.h"

namespace {

using namespace corvel_test;
using Report = CorvelTables;

// A regular expression for `expected`, where "<n>" stands for any number
// (counters that other tests of the process also move, timings).
std::regex pattern_of(const std::string& expected) {
  std::string re;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected.compare(i, 3, "<n>") == 0) {
      // Also accepts nan and inf, which a mean over no events can print.
      re += "(-?[0-9.]+|-?nan|inf)";
      // With the loop's own ++i this steps over the three characters of "<n>".
      i += 2;
    } else if (strchr("\\^$.|?*+()[]{}", expected[i])) {
      // Unescaped, text such as "(0.500 +" would be read as a group and a repeat.
      re += '\\';
      re += expected[i];
    } else {
      re += expected[i];
    }
  }
  return std::regex(re);
}

// The stacks the tests report on: keys chosen to fall in distinct slots.
void leak_three_stacks(uint64_t t) {
  g_now = t - 10;
  for (uintptr_t i = 0; i < 3; ++i) alloc(0x10000 + i * 0x100, 20000, 0xabc);  // 60000 bytes, 10 s old
  g_now = t - 3;
  // 2 << 20 is 2097152, above the default capture threshold of 1048576, so this is the one stack
  // of the three printed with (*) and frames.
  alloc(0x20000, 2 << 20, 0x2000);  // a large request: frames captured
  alloc(0x30000, 40000, 0x3000);    // 40000 bytes, 3 s old
  // Moves the clock to the moment of the report. Left at t - 3, the ages would come out as 7 s and
  // 0 s.
  g_now = t;
}

TEST_F(Report, WholeTextHasItsShapeFieldsAndWidths) {
  leak_three_stacks(1700000000);
  report_inputs in{};
  in.progname = "golden_prog";
  in.dispatch = {0.5f, 0.25f};
  // The report prints current minus baseline and shows a fall as 0: 3000 - 1000 gives 2000
  // non-mmapped bytes, while mapped regions going from 2 to 1 and free space from 300 to 200 both
  // print 0.
  in.baseline = {1000, 10, 0, 2, 8192, 0, 0, 500, 300, 64};
  in.current = {3000, 12, 0, 1, 16384, 0, 0, 2500, 200, 128};
  std::ostringstream os;
  corvel_compose_report(os, in);
  // Only abc passes both thresholds, with 60000 bytes against 32768 and 10 s against 5; the other
  // two are large enough but 3 s old. The Top-10 list ignores age, and its total is 60000 +
  // 2097152 + 40000 = 2197152.
  const std::string expected =
      "\"golden_prog\" reports the statistics of native heap:\n"
      "  alive counts: <n>\n"
      "  malloc <n> (0.500 +<n> us), realloc <n>, memalign <n>\n"
      "  - track: unwind <n> +<n> us, callback <n> us\n"
      "  free <n> (0.250 +<n> us)\n"
      "  - malloc    success <n>, <n>, failure <n>, <n>, <n>\n"
      "              consume: <n> +<n> +<n> us\n"
      "              large size (1024 KB) request <n>\n"
      "  - free      failure 0\n"
      "\n"
      "Memory allocation info.:\n"
      "initial malloc/free bytes:       500, 300\n"
      "current increasement:\n"
      "  - total non-mmapped bytes:     2000\n"
      "      of free chunks:            2\n"
      "      of free fastbin blocks:    0\n"
      "      of mapped regions:         0\n"
      "  - bytes in mapped regions:     8192\n"
      "  * max. total allocated space:  0\n"
      "  - free bytes held in fastbins: 0\n"
      "  * total allocated space:       2000\n"
      "  * total free space:            0\n"
      "  - topmost releasable block:    64\n"
      "frag. ratio (free/total bytes):  inf\n"
      "\n"
      "FreeListPool \"corvel:freelist-0\" has 1 lists:\n"
      "  - each block size: 32, active list: 0,  list expand <n> us avg.\n"
      "Map \"memref_map\" has 5 items:\n"
      "  - largest size of slot: 1\n"
      "\n"
      "FreeListPool \"corvel:freelist-1\" has 1 lists:\n"
      "  - each block size: 40, active list: 0,  list expand <n> us avg.\n"
      "Map \"stackref_map\" has 3 items:\n"
      "  - largest size of slot: 1\n"
      "\n"
      "List all stacks qualified by threshold (32768 bytes, 5 seconds):\n"
      "-> stack key \"             abc\"    : ref.      3, size 60000, 10s\n"
      "\n"
      "Total size is 2197152 bytes, and here gives Top-10 stacks:\n"
      "-> stack key \"            2000\" (*): ref.      1, size 2097152, 3s\n"
      "\t # 0     1a2b: leak_here, app\n"
      "\t # 1    2724a: __libc_start_main, libc.so.6\n"
      "-> stack key \"             abc\"    : ref.      3, size 60000, 10s\n"
      "-> stack key \"            3000\"    : ref.      1, size 40000, 3s\n"
      "--------------- End of report ---------------\n";
  EXPECT_TRUE(std::regex_match(os.str(), pattern_of(expected))) << os.str();
}

TEST_F(Report, StacksQualifyAtFiveSecondsOfAge) {
  leak_three_stacks(1700000000);
  struct Case {
    // Seconds added to the clock. Stacks 2000 and 3000 start at 3 s: one second later they are 4 s
    // old and still left out, two seconds later they are 5 s old and listed, so the limit itself
    // qualifies.
    int later;
    std::vector<std::string> listed;
  } cases[] = {{0, {"abc"}}, {1, {"abc"}}, {2, {"2000", "3000", "abc"}}, {7, {"2000", "3000", "abc"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later);
    g_now = 1700000000 + static_cast<uint64_t>(c.later);
    std::ostringstream os;
    corvel_verbose_stacks(os);
    std::vector<std::string> listed;
    std::string text = os.str();
    std::regex key("key \" *([0-9a-f]+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) {
      listed.push_back((*it)[1]);
    }
    // Print order is not under test here; sorting as text leaves just the set of keys to compare.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed) << text;
    EXPECT_EQ(text.find("\t #"), std::string::npos);  // never frames here
  }
}

TEST_F(Report, EmptyTablesGiveOnlyTheHeadings) {
  std::ostringstream qualified, top;
  corvel_verbose_stacks(qualified);
  corvel_report_stacks(top, 10);
  EXPECT_EQ(qualified.str(), "List all stacks qualified by threshold (32768 bytes, 5 seconds):\n");
  EXPECT_EQ(top.str(), "Total size is 0 bytes, and here gives Top-10 stacks:\n");
}

// Keys in the order the report visits them (slot by slot, ascending keys).
std::vector<uint64_t> keys_in_visit_order(int count) {
  std::vector<uint64_t> keys;
  for (int i = 1; i <= count; ++i) keys.push_back(0x5000 + static_cast<uint64_t>(i) * 0x110);
  // Asks the map for its slots instead of fixing an order by hand, so the expectations follow the
  // hash. Call this after fresh_tables(), with the map that the test will fill.
  std::sort(keys.begin(), keys.end(), [](uint64_t a, uint64_t b) {
    int sa = stackref_map->slotOf(a), sb = stackref_map->slotOf(b);
    return sa != sb ? sa < sb : a < b;
  });
  return keys;
}

struct Listed {
  uint64_t key;
  uint32_t size;
};

std::vector<Listed> top_list(int n, uint64_t* total) {
  std::ostringstream os;
  corvel_report_stacks(os, n);
  // Kept in a named string because the match results hold iterators into it.
  std::string text = os.str();
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("Total size is ([0-9]+) bytes")));
  *total = std::stoull(m[1]);
  std::vector<Listed> out;
  // The dot does not match a newline, so key and size come from the same entry line.
  std::regex entry("key \" *([0-9a-f]+)\".*size ([0-9]+),");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    out.push_back({std::stoull((*it)[1], nullptr, 16), static_cast<uint32_t>(std::stoul((*it)[2]))});
  }
  return out;
}

// Sizes are given in visit order. In the third case entries 0 and 10 are both 100: the list is
// full when 10 arrives, so 0 stays and prints last. In the fourth, 300, 300, 500 prints as 2, 1,
// 0, the later of the equal pair first.
TEST_F(Report, TopListKeepsTheLargestAndBreaksTiesByPlacement) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;        // by visit order
    std::vector<int> expected;          // indices into the visit order, as printed
  } cases[] = {
      {"fewer than ten, largest first", {300, 100, 200}, {0, 2, 1}},
      {"eleven: the smallest is left out",
       {500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 100}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"a newcomer equal to the smallest does not displace it",
       {100, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 100}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"equal sizes: the later placed first", {300, 300, 500}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_tables();
    std::vector<uint64_t> keys = keys_in_visit_order(static_cast<int>(c.sizes.size()));
    uint64_t expected_total = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // One block per key, so each stack's size is exactly the size given in the case.
      alloc(0x900000 + i * 0x100, c.sizes[i], keys[i]);
      expected_total += c.sizes[i];
    }
    uint64_t total = 0;
    std::vector<Listed> listed = top_list(10, &total);
    // The total includes stacks left out of the list: with eleven, 9500 listed plus 100 left out
    // makes 9600.
    EXPECT_EQ(total, expected_total);
    ASSERT_EQ(listed.size(), c.expected.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].key, keys[static_cast<size_t>(c.expected[i])]) << "entry " << i;
    }
  }
}

TEST(StackDump, FieldsKeepTheirWidths) {
  track_frames frames = {};
  frames.count = 1;
  strcpy(frames.frames[0].function, "f");
  strcpy(frames.frames[0].module, "m");
  frames.frames[0].pc = 0xbeef;
  track_stackref rec = {};
  rec.size = 1234;
  rec.refcnt = 3;
  rec.stamp = static_cast<uint32_t>(corvel_now_seconds());
  // Having frames is enough for the (*) mark, which both dumps show; the last argument of
  // stackref_dump only decides whether the frame lines follow.
  rec.frames = &frames;
  std::ostringstream with, without;
  stackref_dump(with, 0xabc, &rec, true);
  stackref_dump(without, 0xabc, &rec, false);
  EXPECT_EQ(without.str(), "-> stack key \"             abc\" (*): ref.      3, size 1234, 0s\n");
  EXPECT_EQ(with.str(), without.str() + "\t # 0     beef: f, m\n");
}

}  // namespace
