/*
 * Checks how corvel_config turns a property file into six thresholds and which message it sends
 * for each value it stores. A test writes the file named by TERNIX_PROPERTY_FILE, calls
 * corvel_config, then compares the threshold globals and the messages that reached the collector.
 * Both outlive a single case, so the globals are restored before each one and messages are counted
 * from the number already seen.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "corvel/tests/test_collector.h"
#include "corvel/thresholds.h"

namespace {

// The field order matters: the last case fills the struct by position, and its announcements
// follow the same order.
struct Defaults {
  int32_t size = 32768, live = 5, allocsz = 1048576, total = 524288000, incr = 52428800, object = 52428800;
};

// Assigns the globals outright, so the tests start from these numbers whatever the thresholds held
// before.
void restore_defaults() {
  Defaults d;
  STACKREF_SIZE_THRESH = d.size;
  STACKREF_LIVE_THRESH = d.live;
  CORVEL_CHARACTER_ALLOCSZ = d.allocsz;
  CORVEL_REPORT_TOTALSIZE = d.total;
  CORVEL_REPORT_TOTALINCR = d.incr;
  CORVEL_REPORT_OBJECTSIZE = d.object;
}

struct Case {
  const char* name;
  std::string properties;
  Defaults expected;
  std::vector<std::string> announcements;
};

// Changes one field of a copy, so with({}, &Defaults::live, 0) is the defaults with only the
// duration at 0.
Defaults with(Defaults d, int32_t Defaults::*field, int32_t value) {
  d.*field = value;
  return d;
}

class CorvelConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side from writing each other's file.
    path_ = "/tmp/corvel-config-" + std::to_string(getpid()) + ".prop";
    setenv("TERNIX_PROPERTY_FILE", path_.c_str(), 1);
    restore_defaults();
  }
  void TearDown() override {
    unlink(path_.c_str());
    restore_defaults();
  }
  // Opening truncates the previous text, and the temporary stream closes at the end of the
  // statement, so corvel_config reads exactly this text.
  void write_properties(const std::string& text) { std::ofstream(path_) << text; }

  std::string path_;
};

TEST_F(CorvelConfig, ReadsEachPropertyAndAnnouncesWhatItStores) {
  // A negative number or one beyond 32 bits keeps the default and announces nothing, while text
  // without digits is stored as 0 and announced. The last case lists the properties backwards to
  // show that the file's order does not set the order of the messages.
  const Case cases[] = {
      {"nothing set", "", Defaults{}, {}},
      {"duration 0", "zd.heap.qualified.object_duration=0\n", with({}, &Defaults::live, 0),
       {"Native heap qualified duration: 0 sec\n"}},
      {"character size", "zd.heap.character.alloc_size=65536\n", with({}, &Defaults::allocsz, 65536),
       {"Native heap character size: 65536 bytes\n"}},
      {"total size", "zd.heap.report.total_size=1000\n", with({}, &Defaults::total, 1000),
       {"Native heap report threshold of total size: 1000 bytes\n"}},
      {"negative", "zd.heap.qualified.object_size=-5\n", Defaults{}, {}},
      {"no digits", "zd.heap.qualified.object_size=abc\n", with({}, &Defaults::size, 0),
       {"Native heap qualified size: 0 bytes\n"}},
      {"trailing text", "zd.heap.qualified.object_size=2048kb\n", with({}, &Defaults::size, 2048),
       {"Native heap qualified size: 2048 bytes\n"}},
      {"beyond 32 bits", "zd.heap.report.object_size=99999999999\n", Defaults{}, {}},
      {"all six, in order",
       "zd.heap.report.object_size=6\nzd.heap.report.total_incremental=5\nzd.heap.report.total_size=4\n"
       "zd.heap.character.alloc_size=3\nzd.heap.qualified.object_duration=2\nzd.heap.qualified.object_size=1\n",
       Defaults{1, 2, 3, 4, 5, 6},
       {"Native heap qualified size: 1 bytes\n", "Native heap qualified duration: 2 sec\n",
        "Native heap character size: 3 bytes\n", "Native heap report threshold of total size: 4 bytes\n",
        "Native heap report threshold of total incremental: 5 bytes\n",
        "Native heap report threshold of object size: 6 bytes\n"}},
  };
  TestCollector& collector = shared_collector();
  size_t seen = collector.messages().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A property that is absent or refused leaves its global alone, so the 65536 of one case would
    // otherwise show up in the next.
    restore_defaults();
    write_properties(c.properties);
    corvel_config();
    EXPECT_EQ(STACKREF_SIZE_THRESH, c.expected.size);
    EXPECT_EQ(STACKREF_LIVE_THRESH, c.expected.live);
    EXPECT_EQ(CORVEL_CHARACTER_ALLOCSZ, c.expected.allocsz);
    EXPECT_EQ(CORVEL_REPORT_TOTALSIZE, c.expected.total);
    EXPECT_EQ(CORVEL_REPORT_TOTALINCR, c.expected.incr);
    EXPECT_EQ(CORVEL_REPORT_OBJECTSIZE, c.expected.object);
    auto all = collector.waitFor(seen + c.announcements.size());
    std::vector<std::string> got;
    for (size_t i = seen; i < all.size(); ++i) {
      EXPECT_EQ(all[i].first, 5);
      got.push_back(all[i].second);
    }
    EXPECT_EQ(got, c.announcements);
    seen = all.size();
  }
}

TEST_F(CorvelConfig, TwoCallsAnnounceTwice) {
  TestCollector& collector = shared_collector();
  size_t seen = collector.messages().size();
  write_properties("zd.heap.character.alloc_size=4096\n");
  corvel_config();
  corvel_config();
  auto all = collector.waitFor(seen + 2);
  ASSERT_EQ(all.size(), seen + 2);
  // The second call finds 4096 already stored and announces it all the same.
  EXPECT_EQ(all[seen], all[seen + 1]);
  EXPECT_EQ(all[seen].second, "Native heap character size: 4096 bytes\n");
  EXPECT_EQ(CORVEL_CHARACTER_ALLOCSZ, 4096);
}

}  // namespace
