// The pure parts of the ternix command: text repair, message layout, the
// run's command line and property file, /proc parsing and the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "tools/ternix/printer.h"
#include "tools/ternix/procfs.h"
#include "tools/ternix/run_options.h"
#include "tools/ternix/store.h"
#include "tools/ternix/tests/process_util.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

TEST(Text, Utf8CheckAndRepair) {
  struct Case {
    std::string input;
    bool clean;
    std::string repaired;
  };
  const Case cases[] = {
      {"plain ascii\n", true, "plain ascii\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", false, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", false, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0inside", 10), false, "nul\xEF\xBF\xBDinside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_utf8(c.input), c.clean) << c.input;
    EXPECT_EQ(repair_utf8(c.input), c.repaired) << c.input;
  }
}

TEST(Text, TerminalSafeLetsNoEscapeSequenceThrough) {
  EXPECT_EQ(terminal_safe("red \x1b[31mtext\x1b[0m\tok\nnext\r\x7f"),
            "red \\x1b[31mtext\\x1b[0m\tok\nnext\\x0d\\x7f");
}

Message sample(int level, const std::string& text) {
  Message m;
  m.time_us = 1766052000123000ull;
  m.pid = 42;
  m.tid = 43;
  m.level = level;
  m.process = "app";
  m.text = text;
  return m;
}

TEST(Printer, LinesOnePerLineReportsInFull) {
  std::string lines = format_message(sample(5, "first\nsecond\n"));
  EXPECT_NE(lines.find(" app[42] first\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" app[42] second\n"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  std::string report = format_message(sample(6, "\"app\" reports\nbody\n"));
  EXPECT_EQ(report.find("==== heap report from app[42] thread 43 at "), 0u) << report;
  EXPECT_NE(report.find("\n\"app\" reports\nbody\n"), std::string::npos);

  EXPECT_EQ(format_message(sample(7, "dump")).find("==== crash dump from app[42]"), 0u);

  // A listing names a crash dump by its signal and abort message.
  const std::string dump =
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "pid: 42, tid: 43, name: app  >>> app <<<\n"
      "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------\n"
      "Abort message: '*** UAF-tracking report: DOUBLE FREE ***\n"
      "Memory address 0x10 was deallocated in thread 43:\n'\n";
  EXPECT_NE(format_summary(sample(7, dump)).find("  SIGABRT: *** UAF-tracking report: DOUBLE FREE ***\n"),
            std::string::npos)
      << format_summary(sample(7, dump));
  const std::string plain = "*** ***\nsignal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\nbacktrace:\n";
  EXPECT_NE(format_summary(sample(7, plain)).find("  crash, SIGSEGV\n"), std::string::npos);
  EXPECT_NE(format_summary(sample(7, "odd\ntext")).find("  odd\n"), std::string::npos);
  // A statistics line's leading tab does not shift the column.
  EXPECT_NE(format_summary(sample(5, "\t malloc 5\tx\n")).find("      5  malloc 5 x\n"), std::string::npos)
      << format_summary(sample(5, "\t malloc 5\tx\n"));
  EXPECT_NE(format_message(sample(4, "n")).find("app[42] notice: n\n"), std::string::npos);
}

TEST(RunOptions, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    ParseResult result;
  };
  const Case cases[] = {
      {{"run", "--", "prog", "--corvel"}, ParseResult::kRun},     // after --: the program's
      {{"run", "prog", "-x"}, ParseResult::kRun},                 // first non-option starts it
      {{"run", "--corvel", "--report-every", "2", "--", "p"}, ParseResult::kRun},
      {{"run", "--corvel", "--report-every=0.5", "p"}, ParseResult::kRun},
      {{"run", "--help"}, ParseResult::kHelp},
      {{"run"}, ParseResult::kUsage},
      {{"run", "--"}, ParseResult::kUsage},
      {{"run", "--bogus", "p"}, ParseResult::kUsage},
      {{"run", "--report-every", "2", "p"}, ParseResult::kUsage},  // 51 needs corvel
      {{"run", "--report-at-exit", "p"}, ParseResult::kUsage},
      {{"run", "--corvel", "--report-every", "-1", "p"}, ParseResult::kUsage},
      {{"run", "--set", "novalue", "p"}, ParseResult::kUsage},
      {{"run", "--set", "a=b\nc=d", "p"}, ParseResult::kUsage},  // no smuggled lines
      {{"run", "--set", "=x", "p"}, ParseResult::kUsage},
      {{"run", "--set", "k=" + std::string(92, 'v'), "p"}, ParseResult::kUsage},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    RunOptions options;
    std::string error;
    EXPECT_EQ(parse_run_options(int(argv.size()), argv.data(), &options, &error), c.result)
        << c.args.back() << ": " << error;
  }
}

TEST(RunOptions, PropertyFileNamesTheProgramAndTakesTheSettings) {
  std::vector<std::string> args = {"run", "--set", "zd.heap.x=1", "--set", "zd.heap.x=2", "--",
                                   "/usr/bin/python3", "-c", "print(1)"};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  RunOptions options;
  std::string error;
  ASSERT_EQ(parse_run_options(int(argv.size()), argv.data(), &options, &error), ParseResult::kRun);
  EXPECT_EQ(options.command.size(), 3u);
  EXPECT_EQ(property_file_text(options),
            "# made by ternix run for this run only\n"
            "persist.track.malloc.program=python3\n"
            "zd.heap.x=2\n");
  // The user's own properties come first, so the run's win; a last line
  // without its newline still ends.
  EXPECT_EQ(property_file_text(options, "# mine\npersist.track.malloc.program=other\nzd.heap.y=5"),
            "# made by ternix run for this run only\n"
            "# the user's properties\n"
            "# mine\npersist.track.malloc.program=other\nzd.heap.y=5\n"
            "# the run's own\n"
            "persist.track.malloc.program=python3\n"
            "zd.heap.x=2\n");
}

TEST(RunOptions, TheRunNamesTheSignalThatEndedTheProgram) {
  struct Case {
    int wait_status;
    const char* said;
  } cases[] = {{SIGVTALRM, "killed by signal 26 (SIGVTALRM)"},
               {SIGSEGV | 0x80, "killed by signal 11 (SIGSEGV)"},  // with a core dump
               {SIGKILL, "killed by signal 9 (SIGKILL)"},
               {SIGRTMIN + 2, "killed by signal 36 (SIGRTMIN+2)"},
               {3 << 8, ""},  // exit 3
               {0, ""}};
  for (const Case& c : cases) EXPECT_EQ(end_of_program(c.wait_status), c.said) << c.wait_status;
}

TEST(RunOptions, CorvelServesFromTheStartUnderTheRun) {
  RunOptions options;
  options.command = {"/bin/prog"};
  options.corvel = true;
  EXPECT_NE(property_file_text(options).find("\npersist.corvel.start_cpu_ms=0\n"), std::string::npos);
  options.properties = {{"persist.corvel.start_cpu_ms", "1000"}};  // --set has the last word
  const std::string text = property_file_text(options);
  EXPECT_EQ(text.find("start_cpu_ms=0"), std::string::npos) << text;
  EXPECT_NE(text.find("persist.corvel.start_cpu_ms=1000\n"), std::string::npos) << text;
  options.corvel = false;
  options.properties.clear();
  EXPECT_EQ(property_file_text(options).find("start_cpu_ms"), std::string::npos);
}

TEST(RunOptions, EnvironmentOverridesReplaceOrAdd) {
  auto env = with_overrides({"A=1", "LD_PRELOAD=old", "B=2=3"}, {{"LD_PRELOAD", "new"}, {"C", "x"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2=3", "LD_PRELOAD=new", "C=x"}));
}

TEST(Procfs, FindsALibraryByItsFileNameOnly) {
  const std::string maps =
      "7f00-7f10 r-xp 00000000 08:01 1 /opt/build/corvel/libcorvel.so\n"
      "7f20-7f30 rw-p 00000000 00:00 0 [heap]\n"
      "7f40-7f50 r--p 00000000 08:01 2 /opt/x/libfennick.so.bak\n"
      "7f60-7f70 r--p 00000000 08:01 3 /tmp/old/libstats.so (deleted)\n";
  EXPECT_TRUE(maps_have_library(maps, "libcorvel.so"));
  EXPECT_FALSE(maps_have_library(maps, "libfennick.so"));
  EXPECT_TRUE(maps_have_library(maps, "libstats.so"));
  EXPECT_FALSE(maps_have_library(maps, "corvel.so"));
  uint64_t mask = 0;
  EXPECT_TRUE(status_mask("Name:\tx\nSigBlk:\t0006000000000000\nSigCgt:\t0000000000004a02\n", "SigBlk", &mask));
  EXPECT_EQ(mask, 0x0006000000000000ull);  // signals 50 and 51
  EXPECT_FALSE(status_mask("SigBlkX:\t1\n", "SigBlk", &mask));
}

TEST(Procfs, SignalFateOfThisProcess) {
  if (signal_fate(getpid(), 51) == SignalFate::kHandled) {
    GTEST_SKIP() << "an emulator (qemu-user) takes every signal itself";
  }
  EXPECT_EQ(signal_fate(getpid(), 51), SignalFate::kFatal);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, 51);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  if (thread_names(getpid()).size() == 1) {  // a sanitizer's own thread would not block it
    EXPECT_EQ(signal_fate(getpid(), 51), SignalFate::kPending);
  }
  sigprocmask(SIG_UNBLOCK, &block, nullptr);
  signal(52, SIG_IGN);
  EXPECT_EQ(signal_fate(getpid(), 52), SignalFate::kHandled);
  signal(52, SIG_DFL);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ternix_test::make_temp_dir(); }
  void TearDown() override { ternix_test::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(StoreTest, KeepsRowsFiltersThemAndKeepsBadBytes) {
  const std::string path = dir_ + "/sub/reports.db";
  std::string error;
  {
    Store store;
    ASSERT_TRUE(store.open(path, true, &error)) << error;
    ASSERT_TRUE(store.add(1, 10, 100, 101, 5, "app", "line", &error)) << error;
    ASSERT_TRUE(store.add(2, 20, 200, 201, 6, "x' OR '1'='1", "report", &error));
    ASSERT_TRUE(store.add(3, 30, 100, 102, 5, "app", "bad \xFF", &error));
    ASSERT_TRUE(store.commit(&error)) << error;
  }
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u) << "the database is the owner's only";
  Store reader;
  ASSERT_TRUE(reader.open(path, false, &error)) << error;
  std::vector<Message> rows;
  MessageFilter by_pid;
  by_pid.pid = 100;
  ASSERT_TRUE(reader.list(by_pid, &rows, &error));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "line");
  EXPECT_EQ(rows[1].text, "bad \xEF\xBF\xBD");
  EXPECT_TRUE(rows[1].repaired);
  MessageFilter by_name;
  by_name.process = "x' OR '1'='1";
  ASSERT_TRUE(reader.list(by_name, &rows, &error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].level, 6);
  by_name.process = "nothing' OR 1=1 --";
  ASSERT_TRUE(reader.list(by_name, &rows, &error));
  EXPECT_TRUE(rows.empty());
  MessageFilter last_one;
  last_one.limit = 1;
  ASSERT_TRUE(reader.list(last_one, &rows, &error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 3);
  Message one;
  EXPECT_TRUE(reader.get(2, &one, &error));
  EXPECT_FALSE(reader.get(99, &one, &error));
  EXPECT_TRUE(error.empty());

  // The bytes as sent are kept beside the repaired text.
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT raw FROM messages WHERE id = 3", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                        size_t(sqlite3_column_bytes(statement, 0))),
            "bad \xFF");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(StoreTest, RefusesNewerSchemasAndForeignFiles) {
  const std::string path = dir_ + "/future.db";
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Store store;
  std::string error;
  EXPECT_FALSE(store.open(path, true, &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;

  const std::string empty = dir_ + "/empty.db";
  ASSERT_EQ(sqlite3_open(empty.c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  Store reader;
  EXPECT_FALSE(reader.open(empty, false, &error));
  EXPECT_FALSE(reader.open(dir_ + "/missing.db", false, &error));
  EXPECT_NE(error.find("no database"), std::string::npos) << error;
}

}  // namespace
}  // namespace ternix
