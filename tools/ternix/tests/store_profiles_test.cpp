// The heap profile tables: a database of the first schema is migrated with
// every message kept; a profile stored comes back whole, stacks shared
// across a run's reports.
#include "tools/ternix/store_profiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tools/ternix/store.h"
#include "tools/ternix/tests/first_schema.h"
#include "tools/ternix/tests/process_util.h"

namespace ternix {
namespace {

// Checks the heap profile tables against real SQLite files, in a temporary directory that is made
// before a test and removed after it. Profiles from sample_profile go in through a ProfileStore
// that works on an open Store's handle, so the store's batch and commit govern its writes. Results
// are then read back through those two classes and through count_of, which opens a connection of
// its own. That second connection sees only committed rows, so profiles have to be committed
// before they are counted.
class ProfileTables : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ternix_test::make_temp_dir(); }
  void TearDown() override { ternix_test::remove_tree(dir_); }
  std::string dir_;
};

// Returns the first column of the first row. It gives -1 when the statement does not prepare or
// yields no row, so a missing table fails a check for 0 instead of passing as an empty one.
int64_t count_of(const std::string& path, const char* sql) {
  sqlite3* db;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    n = sqlite3_column_int64(s, 0);
  }
  // Finalizing a null statement does nothing, so a failed prepare may come through here too. It
  // has to precede the close, which SQLite refuses while a statement is open.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

using ternix_test::make_first_schema;

TEST_F(ProfileTables, AFirstSchemaDatabaseIsMigratedWithEveryMessageKept) {
  const std::string path = dir_ + "/old.db";
  make_first_schema(path);
  {
    Store reader;  // a reader leaves it as it is
    std::string error;
    ASSERT_TRUE(reader.open(path, false, &error)) << error;
  }
  // Read before the writing open below, so the change of version can only come from that open.
  EXPECT_EQ(count_of(path, "PRAGMA user_version"), 1);
  Store store;
  std::string error;
  ASSERT_TRUE(store.open(path, true, &error)) << error;
  EXPECT_EQ(count_of(path, "PRAGMA user_version"), kSchemaVersion);
  std::vector<Message> rows;
  ASSERT_TRUE(store.list(MessageFilter(), &rows, &error)) << error;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, "a line");
  EXPECT_EQ(rows[1].level, 6);
  EXPECT_TRUE(rows[2].repaired);
  // A 0 here, not -1, shows that the migration made the table and left it empty.
  EXPECT_EQ(count_of(path, "SELECT count(*) FROM reports"), 0);
  EXPECT_EQ(count_of(path, "SELECT count(*) FROM stack_samples"), 0);
  ASSERT_TRUE(store.add(40, 41, 100, 100, 101, 5, "app", "after", &error)) << error;
  ASSERT_TRUE(store.commit(&error));
  EXPECT_EQ(count_of(path, "SELECT max(id) FROM messages"), 4);
}

// Pid and process start are the same at each call, which files the profiles under one run; time_us
// and grow tell its reports apart.
heapprof::Profile sample_profile(uint64_t time_us, uint64_t grow) {
  heapprof::Profile p;
  p.time_us = time_us;
  p.pid = 4242;
  p.process_start_us = 1700000000000000;
  p.now_seconds = 1700000100;
  p.progname = "app";
  p.executable = "/usr/bin/app";
  p.argv = {"app", "-x"};
  p.modules = {{"/usr/bin/app", "\x12\x34", 0x5000, 0x6000, 0x9000}, {"/lib/libc.so.6", "", 0x7000, 0x7100, 0x7900}};
  // Each location is a module index and an offset, and the frames below index this list: stack
  // 0xbb with {0, 2} is 0x1234 in the app, then 0xdead outside any module.
  p.locations = {{0, 0x1234}, {1, 0x222}, {heapprof::kNoModule, 0xdead}};
  p.stacks = {{0xaa, 100 + grow, 1, 1700000001, {0, 1}}, {0xbb, 50, 2, 1700000002, {0, 2}}};
  // The totals are kept in step with the stacks by hand: 100 + grow and 50 bytes, 1 and 2 blocks.
  // With grow at 900 that is 1050 bytes.
  p.total_bytes = 150 + grow;
  p.total_blocks = 3;
  p.stacks_total = 2;
  return p;
}

TEST_F(ProfileTables, AProfileComesBackWholeAndARunSharesItsStacks) {
  Store store;
  std::string error;
  ASSERT_TRUE(store.open(dir_ + "/r.db", true, &error)) << error;
  ProfileStore profiles(store.handle());
  int64_t first = 0, second = 0;
  ASSERT_TRUE(store.begin_batch(&error));
  ASSERT_TRUE(profiles.add(sample_profile(1, 0), &first, &error)) << error;
  ASSERT_TRUE(store.add(1, 2, 4242, 4242, 4243, 6, "app", "text", &error));
  // The link needs the message's id, which exists only once the message is added. The second
  // profile gets no link and so reads back with message_id 0.
  ASSERT_TRUE(profiles.link_message(first, store.last_added_id(), &error)) << error;
  ASSERT_TRUE(profiles.add(sample_profile(2, 900), &second, &error)) << error;
  ASSERT_TRUE(store.commit(&error));

  std::vector<RunInfo> runs;
  ASSERT_TRUE(profiles.runs(&runs, &error));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"app", "-x"}));
  std::vector<ReportInfo> reports;
  ASSERT_TRUE(profiles.reports_of(runs[0].id, &reports, &error));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message_id, 1);
  EXPECT_EQ(reports[1].message_id, 0);
  ReportInfo by_message;
  ASSERT_TRUE(profiles.report_of_message(1, &by_message, &error));
  EXPECT_EQ(by_message.id, first);

  heapprof::Profile back;
  ASSERT_TRUE(profiles.load(second, &back, &error)) << error;
  EXPECT_EQ(back.total_bytes, 1050u);
  ASSERT_EQ(back.stacks.size(), 2u);
  EXPECT_EQ(back.stacks[0].key, 0xaau);
  // 100 + 900: the sample belongs to the second report, although the stack's row is shared with
  // the first.
  EXPECT_EQ(back.stacks[0].bytes, 1000u);
  ASSERT_EQ(back.stacks[1].frames.size(), 2u);
  // Followed from frame to location to module, so the test does not depend on how the load numbers
  // them.
  const heapprof::Location& outside = back.locations[back.stacks[1].frames[1]];
  EXPECT_EQ(outside.module, heapprof::kNoModule);
  EXPECT_EQ(outside.offset, 0xdeadu);
  const heapprof::Location& in_app = back.locations[back.stacks[1].frames[0]];
  ASSERT_NE(in_app.module, heapprof::kNoModule);
  EXPECT_EQ(back.modules[in_app.module].path, "/usr/bin/app");
  EXPECT_EQ(heapprof::hex_of(back.modules[in_app.module].build_id), "1234");
  EXPECT_EQ(in_app.offset, 0x1234u);
  const std::string path = dir_ + "/r.db";
  // Two profiles of two stacks each would make four rows if the stacks were not shared.
  EXPECT_EQ(count_of(path.c_str(), "SELECT count(*) FROM stacks"), 2);
  EXPECT_EQ(count_of(path.c_str(), "SELECT count(*) FROM run_modules"), 2);
  EXPECT_EQ(count_of(path.c_str(), "SELECT sum(bytes) FROM stack_samples WHERE report_id = 2"), 1050);
}

// Retention covers the profiles too: the oldest reports go with the oldest
// messages, and a run left without a report goes with its stacks.
TEST_F(ProfileTables, RetentionPrunesTheOldestProfilesAndTheirRuns) {
  const std::string path = dir_ + "/r.db";
  Store store;
  std::string error;
  ASSERT_TRUE(store.open(path, true, &error)) << error;
  ProfileStore profiles(store.handle());
  ASSERT_TRUE(store.begin_batch(&error));
  for (int i = 1; i <= 300; ++i) {
    heapprof::Profile p = sample_profile(uint64_t(i) * 1000000, uint64_t(i));
    if (i > 150) p.pid = 4343;  // a second run
    // Keys start at 0x1000 + i * 1000 and k stays below 200, so no two reports share these stacks
    // and each report takes space of its own.
    for (uint64_t k = 0; k < 200; ++k) p.stacks.push_back({0x1000 + k + uint64_t(i) * 1000, 64, 1, 1700000003, {0, 1}});
    int64_t id = 0;
    ASSERT_TRUE(profiles.add(p, &id, &error)) << error;
  }
  ASSERT_TRUE(store.commit(&error));
  uint64_t used = 0, removed = 0;
  ASSERT_TRUE(store.used_bytes(&used, &error));
  // More than twice the limit set below, so over half of the space has to go, and with it the
  // first run's 150 reports.
  ASSERT_GT(used, 2u << 20) << "the profiles alone take the space";

  Retention by_size;
  by_size.max_bytes = 1 << 20;
  ASSERT_TRUE(store.prune(by_size, 0, &removed, &error)) << error;
  ASSERT_TRUE(store.used_bytes(&used, &error));
  EXPECT_LE(used, 1u << 20);
  EXPECT_EQ(count_of(path, "SELECT max(id) FROM reports"), 300) << "the newest stay";
  EXPECT_EQ(count_of(path, "SELECT count(*) FROM runs"), 1) << "the first run had no report left";
  EXPECT_EQ(count_of(path, "SELECT count(*) FROM stacks WHERE run_id NOT IN (SELECT id FROM runs)"), 0);
  EXPECT_EQ(count_of(path, "SELECT count(*) FROM stack_samples WHERE report_id NOT IN (SELECT id FROM reports)"), 0);

  Retention by_age;
  by_age.max_age_us = 10 * 1000000ull;
  ASSERT_TRUE(store.prune(by_age, 300 * 1000000ull, &removed, &error)) << error;
  // With now at 300 s and an age of 10 s the cut is at 290 s. A report exactly that old stays,
  // which leaves 290 to 300, 11 reports.
  EXPECT_EQ(count_of(path, "SELECT count(*) FROM reports"), 11);
  EXPECT_EQ(count_of(path, "SELECT min(id) FROM reports"), 290);
}

}  // namespace
}  // namespace ternix
