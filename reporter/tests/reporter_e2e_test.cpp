// Many reporting processes against the real collector ("ternix collect"):
// nothing lost, nothing mixed; and a collector killed under them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>

#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

// Runs the real tools as separate processes around one temporary directory. env_ points collector
// and senders at the same run directory, and the tests then read the database the collector leaves
// behind.
class ReporterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "TERNIX_LOG_FILE=" + dir_ + "/log"};
  }
  void TearDown() override { remove_tree(dir_); }

  // Returns once the socket file exists, so senders started afterwards find a collector. If it
  // does not appear, the collector's stderr goes into the failure message.
  pid_t start_collector() {
    pid_t pid = spawn({TERNIX_TOOL, "collect", "--quiet", "--db", dir_ + "/reports.db"}, env_,
                      dir_ + "/collect.out", dir_ + "/collect.err");
    EXPECT_TRUE(wait_for_file(dir_ + "/run/data_localsocket_quorvendal_native_socket"))
        << slurp(dir_ + "/collect.err");
    return pid;
  }

  // text of every row, by "p<pid> t<thread>" key, in id order.
  std::map<std::string, std::vector<std::string>> rows_by_sender(int* total) {
    std::map<std::string, std::vector<std::string>> out;
    sqlite3* db;
    *total = 0;
    // If the database cannot be opened, the caller gets an empty map and a total of 0.
    if (sqlite3_open((dir_ + "/reports.db").c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* statement;
    sqlite3_prepare_v2(db, "SELECT level, text FROM messages ORDER BY id", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const int level = sqlite3_column_int(statement, 0);
      if (level == 4) continue;  // the reporter's notices of drops
      // Counts level 5 and the final level-6 report, but not the notices, so that the total can be
      // compared with the senders' own delivered counts.
      ++*total;
      if (level != 5) continue;
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                       size_t(sqlite3_column_bytes(statement, 1)));
      // The key is the text before " m": "p41 t2 m7 ..." goes under "p41 t2". Ordering by id keeps
      // the rows of each key in the order they were stored.
      out[text.substr(0, text.find(" m"))].push_back(text);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
  }

  // Checks the body against the sender's formula, where each letter depends on its position in the
  // whole text. In "p9 t0 m3 " the head takes 9 characters, so the body must start with 'a' + 9, a
  // 'j'.
  static bool intact(const std::string& text, int* sequence) {
    size_t m = text.find(" m");
    if (m == std::string::npos) return false;
    *sequence = atoi(text.c_str() + m + 2);
    for (size_t i = text.find(' ', m + 1) + 1; i < text.size(); ++i) {
      if (text[i] != char('a' + i % 26)) return false;
    }
    return true;
  }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(ReporterEndToEnd, ManyProcessesAndThreadsLoseNothingAndMixNothing) {
  pid_t collector = start_collector();
  constexpr int kProcesses = 4, kThreads = 4, kCount = 300;
  std::vector<pid_t> senders;
  for (int p = 0; p < kProcesses; ++p) {
    senders.push_back(spawn({REPORT_SENDER, std::to_string(kThreads), std::to_string(kCount), "700"}, env_,
                            dir_ + "/s" + std::to_string(p) + ".out", dir_ + "/s" + std::to_string(p) + ".err"));
  }
  // Every message a sender counts as delivered is stored, whole, in its
  // thread's order. (Drops are possible by design when the collector falls
  // more than 50 ms behind, e.g. on a loaded machine; they are shown.)
  long delivered = 0, dropped = 0;
  for (int p = 0; p < kProcesses; ++p) {
    int status = wait_exit(senders[size_t(p)]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    long d = -1, x = -1;
    ASSERT_EQ(sscanf(slurp(dir_ + "/s" + std::to_string(p) + ".out").c_str(), "delivered %ld dropped %ld", &d, &x), 2);
    // 4 threads of 300 messages and the final report: each sender must account for 1201, either
    // delivered or dropped.
    EXPECT_EQ(d + x, kThreads * kCount + 1);
    delivered += d;
    dropped += x;
  }
  RecordProperty("dropped", int(dropped));
  // Sent once all senders have exited. The collector's own exit is awaited before the database is
  // read, so that what it had received is stored.
  kill(collector, SIGTERM);
  int status = wait_exit(collector);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir_ + "/collect.err");
  int total;
  auto rows = rows_by_sender(&total);
  EXPECT_EQ(total, delivered);
  EXPECT_LE(rows.size(), size_t(kProcesses * kThreads));
  // A thread whose messages were all dropped has no rows, so the exact number of keys is required
  // only when nothing was lost.
  if (dropped == 0) {
    EXPECT_EQ(rows.size(), size_t(kProcesses * kThreads));
  }
  for (const auto& [sender, texts] : rows) {
    int last = -1;
    for (const std::string& text : texts) {
      int sequence = -1;
      ASSERT_TRUE(intact(text, &sequence)) << text;
      // Greater, not greater by one: a dropped message leaves a gap, while a repeated or reordered
      // one still fails.
      EXPECT_GT(sequence, last) << sender;
      last = sequence;
    }
  }
  if (dropped) printf("note: %ld message(s) dropped by the senders\n", dropped);
}

// Each frame names the title the process has as it goes out: its command
// line, and after it rewrote that, the new one.
TEST_F(ReporterEndToEnd, EveryMessageNamesTheTitleTheProcessHadThen) {
  pid_t collector = start_collector();
  std::vector<std::string> env = env_;
  env.push_back("REPORT_SENDER_TITLE=report_sender: retitled worker");
  // One thread with two messages, then the final report after the title was rewritten: three
  // messages in all.
  pid_t sender = spawn({REPORT_SENDER, "1", "2", "10"}, env, dir_ + "/s.out", dir_ + "/s.err");
  int status = wait_exit(sender);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir_ + "/s.err");
  // A drop would leave fewer rows than the titles compared below, so the test stops here if there
  // was one.
  ASSERT_EQ(slurp(dir_ + "/s.out"), "delivered 3 dropped 0\n");
  kill(collector, SIGTERM);
  status = wait_exit(collector);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir_ + "/collect.err");
  sqlite3* db;
  ASSERT_EQ(sqlite3_open((dir_ + "/reports.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement;
  sqlite3_prepare_v2(db, "SELECT level, title FROM messages WHERE level IN (5, 6) ORDER BY id", -1, &statement,
                     nullptr);
  std::vector<std::string> titles;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* title = sqlite3_column_text(statement, 1);
    titles.push_back(std::to_string(sqlite3_column_int(statement, 0)) + " " +
                     (title ? reinterpret_cast<const char*>(title) : "(none)"));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // The arguments are separated by NULs in the command line and by single blanks in the title.
  const std::string started = std::string(REPORT_SENDER) + " 1 2 10";
#ifdef TERNIX_UNDER_EMULATOR
  // qemu-user answers /proc/self/cmdline from the command line it was
  // given, never from the guest's rewritten memory.
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "5 " + started);
#else
  EXPECT_EQ(titles, (std::vector<std::string>{"5 " + started, "5 " + started, "6 report_sender: retitled worker"}));
#endif
}

TEST_F(ReporterEndToEnd, AKilledCollectorNeitherBlocksNorCrashesTheSenders) {
  pid_t collector = start_collector();
  std::vector<pid_t> senders;
  for (int p = 0; p < 3; ++p) {
    // 3 processes with 3 threads of 3000 messages make 27000 texts of about 2000 bytes, a load
    // meant to be still under way when the kill comes.
    senders.push_back(spawn({REPORT_SENDER, "3", "3000", "2000"}, env_, dir_ + "/k" + std::to_string(p) + ".out",
                            dir_ + "/k" + std::to_string(p) + ".err"));
  }
  usleep(100 * 1000);
  // SIGKILL cannot be caught, so the collector gets no chance to finish its work or close its
  // connections in order.
  kill(collector, SIGKILL);
  wait_exit(collector);
  for (int p = 0; p < 3; ++p) {
    int status = wait_exit(senders[size_t(p)], 120000);
    // A status of -1 stands for a sender that did not end within the limit, as opposed to one that
    // ended badly.
    ASSERT_NE(status, -1) << "a sender hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // Whatever was committed before the kill is whole.
  int total;
  for (const auto& [sender, texts] : rows_by_sender(&total)) {
    for (size_t i = 0; i < texts.size(); ++i) {
      int sequence;
      ASSERT_TRUE(intact(texts[i], &sequence)) << texts[i];
      // Stricter than in the test without a kill: the stored rows of each thread must be 0, 1, 2
      // and so on without a gap, so only the tail may be missing.
      EXPECT_EQ(sequence, int(i)) << sender;
    }
  }
}

}  // namespace
