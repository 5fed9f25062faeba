// What a user reads after `ternix run --fennick` of the two demo programs:
// the crash dump once, with fennick's abort message in full, and the same
// dump in the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

class TernixWithFennick : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    // No TERNIX_LOG_FILE: the run keeps the log and shows it.
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_PROPERTY_FILE=" + dir_ + "/props", "TERNIX_LOG_FILE="};
  }
  void TearDown() override { remove_tree(dir_); }
  Result ternix(std::vector<std::string> args) {
    args.insert(args.begin(), TERNIX_TOOL);
    return run(args, env_, 120000);
  }
  // The crash dump stored for `process`: `reports list` names it by its
  // signal and abort message, `reports show` gives it whole.
  std::string stored_dump(const std::string& process, const std::string& summary) {
    Result list = ternix({"reports", "list", "--level", "7", "--process", process});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(occurrences(list.out, "\n"), 2u) << "a heading and one dump:\n" << list.out;
    EXPECT_NE(list.out.find(summary), std::string::npos) << list.out;
    std::string id = list.out.substr(list.out.find('\n') + 1);
    id = id.substr(id.find_first_not_of(' '));
    id = id.substr(0, id.find(' '));
    Result show = ternix({"reports", "show", id});
    EXPECT_EQ(show.status, 0) << show.err;
    return show.out;
  }
  // Each of `lines` shows in `text`, in the given order; those marked with
  // a leading '1' exactly once.
  static void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t last = 0;
    for (const std::string& marked : lines) {
      const bool once = !marked.empty() && marked[0] == '1';
      const std::string line = once ? marked.substr(1) : marked;
      size_t at = text.find(line, last);
      EXPECT_NE(at, std::string::npos) << "'" << line << "' (in this order) in:\n" << text;
      if (once) {
        EXPECT_EQ(occurrences(text, line), 1u) << "'" << line << "' once in:\n" << text;
      }
      if (at != std::string::npos) last = at;
    }
  }
  // True when the report channel delivered the crash dump. An emulator may
  // be too slow for the reporter's send timeout; the run then shows the
  // log's copy instead, once, and the database has none.
  static bool dump_delivered(const Result& r) {
    const bool delivered = r.err.find("from its log (the report channel did not deliver it)") == std::string::npos;
#ifndef TERNIX_UNDER_EMULATOR
    EXPECT_TRUE(delivered) << r.err;
#endif
    return delivered;
  }
  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(TernixWithFennick, UseAfterFreeNamesTheFreedObjectOnce) {
  Result r = ternix({"run", "--fennick", "--", UAF_DEMO});
  EXPECT_EQ(r.status, 139) << r.err;
  EXPECT_NE(r.out.find("freeing the head, then reading through it"), std::string::npos) << r.out;
  // The freed node may be matched through more than one register or stack
  // word (the machine decides); the dump itself shows once.
  const std::vector<std::string> dump = {
      "1==== crash dump from uaf_demo[",
      "1signal 11 (SIGSEGV), code ",
      "1Abort message: '*** UAF-tracking report: ",
      " matched addresses relate with the crash ***\n[0] ",
      "refers to Heap object @0x",
      "  Status      : \"Deallocated\"\n",
      "  Alloc tid   : ",
      "  Dealloc tid : ",
      "Allocated by:\n",
      "(make_list(int)+",
      "Deallocated by:\n",
      "(drop_head(node*)+",
      "1End of report (",
      "1backtrace:\n"};
  // The log lines before it show too, once; the log's copy of the dump does not.
  std::vector<std::string> all = {"1Match UAF-tracking on \"uaf_demo\"", "1UAF-tracking is notified by sig11",
                                  "1Alive objects in \"uaf_demo\": "};
  all.insert(all.end(), dump.begin(), dump.end());
  if (!dump_delivered(r)) {
    expect_in_order(r.err, {"1==== crash dump of pid ", "1Abort message: '*** UAF-tracking report: ",
                            "(make_list(int)+", "(drop_head(node*)+"});
    return;
  }
  expect_in_order(r.err, all);
  EXPECT_EQ(r.err.find("TERNIX crash: "), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, "ternix run: killed by signal 11 (SIGSEGV)\n"), 1u) << r.err;

  expect_in_order(stored_dump("uaf_demo", "SIGSEGV: *** UAF-tracking report: "), dump);
}

TEST_F(TernixWithFennick, DoubleFreeShowsBothStacksOnce) {
  Result r = ternix({"run", "--fennick", "--", DOUBLE_FREE_DEMO});
  EXPECT_EQ(r.status, 134) << r.err;
  const std::vector<std::string> dump = {
      "1==== crash dump from double_free_demo[",
      "1signal 6 (SIGABRT), code ",
      "1Abort message: '*** UAF-tracking report: DOUBLE FREE ***\n",
      "1 was deallocated in thread ",
      "(release(owner*)+",
      "1And, it was allocated in thread ",
      "1(make_buffer()+",
      "1  Status      : \"Deallocated\"\n",
      "1The second free, in thread ",
      "(release(owner*)+",
      "1backtrace:\n"};
  std::vector<std::string> all = {"1track_on_deallocate free: mismatched status",
                                  "1Alive objects in \"double_free_demo\": "};
  all.insert(all.end(), dump.begin(), dump.end());
  if (!dump_delivered(r)) {
    expect_in_order(r.err, {"1==== crash dump of pid ", "1Abort message: '*** UAF-tracking report: DOUBLE FREE ***",
                            "(release(owner*)+", "(make_buffer()+"});
    return;
  }
  expect_in_order(r.err, all);
  // Neither the FATAL log lines nor the log's dump repeat the abort message.
  EXPECT_EQ(r.err.find(" F TERNIX"), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, "ternix run: killed by signal 6 (SIGABRT)\n"), 1u) << r.err;

  const std::string stored = stored_dump("double_free_demo", "SIGABRT: *** UAF-tracking report: DOUBLE FREE ***");
  expect_in_order(stored, dump);
  // The first free and the second, each once in the report, and the
  // second again in the backtrace, symbolised there too.
  const std::string report = stored.substr(0, stored.find("backtrace:\n"));
  EXPECT_EQ(occurrences(report, "(release(owner*)+"), 2u) << stored;
  const std::string backtrace = stored.substr(stored.find("backtrace:\n"));
  EXPECT_NE(backtrace.find("/double_free_demo (release(owner*)+0x"), std::string::npos) << stored;
  EXPECT_NE(backtrace.find("double_free_demo.cpp:"), std::string::npos) << stored;
}

}  // namespace
