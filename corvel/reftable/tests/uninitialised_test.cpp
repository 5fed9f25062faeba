// Calls made before the tables are set up touch nothing and fail; then
// corvel_verbose over the live pipeline and both tables. Its own binary:
// the tables are process-wide and are never torn down.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvel/reftable/reftable.h"
#include "corvel/reftable/tests/reftable_test_env.h"
#include "platform/bionic.h"

namespace {

using reftable_test::TakeLog;
using reftable_test::TakeReports;
using reftable_test::TakeReportText;

// Runs first: nothing has set up a table yet in this process.
TEST(ReftableBeforeInitialisationTest, EveryOperationFailsWithoutOutput) {
  // Drops whatever start-up produced, so that the empty checks at the end speak only for the calls
  // between.
  TakeReports();
  TakeLog();
  EXPECT_EQ(zd_memref_tablesize(), 0);
  EXPECT_EQ(zd_memref_create(reinterpret_cast<void*>(0x10), 1, 2), nullptr);
  EXPECT_EQ(zd_memref_create(nullptr, 1, 2), nullptr);
  // Recognisable values: a failed replace must leave its output as it was.
  unsigned long s = 5, v = 6;
  EXPECT_EQ(zd_memref_replace(reinterpret_cast<void*>(0x10), 1, 2, &s, &v), nullptr);
  EXPECT_EQ(s, 5u);
  EXPECT_FALSE(zd_memref_destroy(reinterpret_cast<void*>(0x10), nullptr));
  EXPECT_EQ(zd_memref_stats(), -1);
  zd_memref_resetall();
  zd_memref_dumpall();
  zd_memref_verbose();

  EXPECT_EQ(zd_stackref_increase(0x20, 1, nullptr, 2), -1);
  zd_stackref_decrease(0x20, 1);
  zd_stackref_purge();
  zd_stackref_dumpstacks();
  zd_stackref_verbose();
  std::ostringstream os;
  zd_stackref_topk(os, 3);
  EXPECT_EQ(os.str(), "");
  zd_statckref_showinfo(os, 0, true);
  EXPECT_EQ(os.str(), "");
  // Unlike the replace above, this call does write its output without a table: 9 becomes 0.
  unsigned long count = 9;
  EXPECT_EQ(zd_stackref_totalsz(&count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(zd_stackref_totalsz(nullptr), 0u);
  EXPECT_FALSE(zd_stackref_match_stack(0x20));

  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(TakeLog(), "");
}

// Must run before the test that sets up the tables, which relies on tests running in the order
// they are defined.
TEST(ReftableBeforeInitialisationTest, CorvelVerboseShowsOnlyTheLivePipeline) {
  TakeReports();
  TakeLog();
  corvel_verbose();
  const std::vector<std::string> lines = TakeReports();
  // Nine lines are the heading and the pipeline figures alone; a table block would add more.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], std::string("-> \"") + getprogname() + "\" dumps the heap stats.:\n");
  EXPECT_EQ(lines[1], "\n");
  EXPECT_EQ(lines[2], "\t malloc size: 0\n");
  // Counts such as 12 and 3 are not produced by this test; they must already stand when it runs.
  EXPECT_EQ(lines[3], "\t malloc    success 12, 3, failure 1, 0, 0; backlog 0, stack match 0 (0.000)\n");
  EXPECT_EQ(lines[4], "\t           success consume: 2.000 + 1.000 + 3.000 us\n");
  EXPECT_EQ(lines[5], "\t           reset memref 0 and stackref 0\n");
  EXPECT_EQ(lines[6], "\t           large size (1024 KB) request 2\n");
  EXPECT_EQ(lines[7], "\t           realloc in place 0\n");
  // With no frees the ratio is 0 divided by 0, which may print as nan or -nan depending on the
  // platform, hence the pattern.
  EXPECT_TRUE(std::regex_match(lines[8], std::regex("\t free      success 0, failure 0 \\(-?nan\\); backlog 0\n")))
      << lines[8];
  const std::string log = TakeLog();
  EXPECT_NE(log.find("TERNIX corvel:   alive counts: 9"), std::string::npos) << "the event statistics go to the log\n"
                                                                            << log;
}

TEST(ReftableAfterInitialisationTest, CorvelVerboseAddsBothTables) {
  // From here on the tables exist until the process ends, so a test that needs them absent cannot
  // follow.
  zd_memref_initialize(nullptr);
  zd_stackref_initialize(nullptr);
  zd_memref_create(reinterpret_cast<void*>(0x100), 1, 1);
  zd_stackref_increase(0x200, 10, nullptr, 0);
  TakeReports();
  corvel_verbose();
  const std::string text = TakeReportText();
  // The free line still comes directly after the realloc line, as it did without tables.
  EXPECT_NE(text.find("realloc in place 0\n\t free "), std::string::npos) << text;
  // The literals join into one string, so this also checks the order of the blocks and that
  // nothing stands between them. Insert 1 with no failures shows that the increase and decrease
  // refused before set-up were not counted.
  const std::string tables =
      "-> \"memref blocks\" stats.:\n\t size: 1, capacity: 300007\n\t lookup thresh 8, failure: 0, 0/1 (0.000)\n"
      "-> memref peaksz: 1\n"
      "-> \"stackref table\" stats.:\n\t size: 1, capacity: 50021\n\t lookup thresh 8, failure: 0, 0/3 (0.000)\n"
      "-> stackref insert 1 (failure 0), remove 0, decr failure 0\n";
  EXPECT_NE(text.find(tables), std::string::npos) << text;
}

}  // namespace
