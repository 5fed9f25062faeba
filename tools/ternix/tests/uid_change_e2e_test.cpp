// A program started as root under corvel that drops to nobody (as a
// server's workers do) still delivers its reports to a collector that
// admits nobody (`ternix run|collect --allow-uid`); without admission the
// reports are refused, and both ends say so once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

constexpr char kNobody[] = "65534";
constexpr char kUnreachable[] = "W TERNIX reporter: cannot reach a collector at ";
constexpr char kRefused[] = "refused a connection from pid ";

class UidChange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the program under test drops from root to nobody";
    dir_ = make_temp_dir();
    // The folders above a socket must let nobody through.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_PROPERTY_FILE=" + dir_ + "/props", "TERNIX_LOG_FILE="};
  }
  void TearDown() override {
    if (!dir_.empty()) remove_tree(dir_);
  }

  // ternix run --corvel with periodic and last reports of the program that
  // drops to nobody and lives `seconds` after it.
  Result run_dropping(const std::vector<std::string>& options, const std::vector<std::string>& env,
                      const char* seconds = "1.5") {
    std::vector<std::string> args = {TERNIX_TOOL, "run", "--corvel", "--report-every", "0.4", "--report-at-exit"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", DROP_PRIVILEGES, kNobody, kNobody, seconds});
    return run(args, env, 120000);
  }

  // The heap reports stored for `process` (level 6).
  size_t stored_reports(const std::string& db, const std::string& process) {
    Result list = run({TERNIX_TOOL, "reports", "list", "--db", db, "--level", "6", "--process", process});
    return occurrences(list.out, "\"" + process + "\" reports the statistics of native heap:");
  }

  pid_t start_collector(const std::vector<std::string>& options) {
    std::vector<std::string> args = {TERNIX_TOOL, "collect", "--quiet", "--socket-dir", dir_ + "/run",
                                     "--db", dir_ + "/collected.db"};
    args.insert(args.end(), options.begin(), options.end());
    pid_t pid = spawn(args, {}, dir_ + "/collect.out", dir_ + "/collect.err");
    EXPECT_TRUE(wait_for_file(dir_ + "/run/data_localsocket_quorvendal_native_socket")) << slurp(dir_ + "/collect.err");
    return pid;
  }

  std::string stop_collector(pid_t pid) {
    kill(pid, SIGTERM);
    int status = wait_exit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return slurp(dir_ + "/collect.err");
  }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(UidChange, TheRunsCollectorTakesTheReportsOfAnAdmittedUid) {
  Result r = run_dropping({"--allow-uid", "nobody", "--db", dir_ + "/run.db"}, env_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dropped to uid 65534 gid 65534 (pid "), std::string::npos) << r.out;
  // The drop is the program's first act: every report comes after it, the
  // periodic ones and the last.
  EXPECT_GE(occurrences(r.err, "==== heap report from drop_privileges["), 2u) << r.err;
  EXPECT_EQ(r.err.find(", from its log (the report channel did not deliver it)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kUnreachable), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kRefused), std::string::npos) << r.err;
  EXPECT_GE(stored_reports(dir_ + "/run.db", "drop_privileges"), 2u);
}

// A root run that starts its program as another user from the outset (a
// server's launcher doing runuser): the program reads the run's
// properties, so it is tracked and reports to the run's collector.
TEST_F(UidChange, AProgramStartedAsAnAdmittedUserIsTrackedAndReports) {
  Result r = run({TERNIX_TOOL, "run", "--corvel", "--report-at-exit", "--allow-uid", "nobody", "--db",
                  dir_ + "/run.db", "--set", "persist.track.malloc.program=drop_privileges", "--", "runuser", "-u",
                  "nobody", "--", DROP_PRIVILEGES, kNobody, kNobody, "0.5"},
                 env_, 120000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dropped to uid 65534 gid 65534 (pid "), std::string::npos) << r.out;
  EXPECT_GE(occurrences(r.err, "==== heap report from drop_privileges["), 1u) << r.err;
  EXPECT_GE(stored_reports(dir_ + "/run.db", "drop_privileges"), 1u);

  // Without admission the run's properties stay private: the program runs
  // untracked and says why.
  Result untracked = run({TERNIX_TOOL, "run", "--corvel", "--set", "persist.track.malloc.program=drop_privileges",
                          "--", "runuser", "-u", "nobody", "--", DROP_PRIVILEGES, kNobody, kNobody, "0.2"},
                         env_, 120000);
  EXPECT_EQ(untracked.status, 0) << untracked.out << untracked.err;
  EXPECT_NE(untracked.err.find("/properties cannot be read by uid 65534 (permission denied): every property "
                               "reads as unset"),
            std::string::npos)
      << untracked.err;
}

// `ternix report PID` run by root reaches the worker that dropped to
// nobody and brings the answer back from the run's collector.
TEST_F(UidChange, ReportPidReachesTheWorkerAfterItsDrop) {
  const std::string out = dir_ + "/run.out";
  pid_t tracked = spawn({TERNIX_TOOL, "run", "--corvel", "--quiet", "--allow-uid", kNobody, "--db",
                         dir_ + "/run.db", "--", DROP_PRIVILEGES, kNobody, kNobody, "60"},
                        env_, out, dir_ + "/run.err");
  const std::string said = "dropped to uid 65534 gid 65534 (pid ";
  for (uint64_t deadline = now_ms() + 60000; slurp(out).find(said) == std::string::npos && now_ms() < deadline;) {
    usleep(20000);
  }
  const std::string text = slurp(out);
  ASSERT_NE(text.find(said), std::string::npos) << text << slurp(dir_ + "/run.err");
  const pid_t program = atoi(text.c_str() + text.find(said) + said.size());
  ASSERT_GT(program, 0);
  Result r = run({TERNIX_TOOL, "report", "--db", dir_ + "/run.db", "--timeout", "60", std::to_string(program)},
                 env_, 90000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("==== heap report from drop_privileges[" + std::to_string(program) + "]"),
            std::string::npos)
      << r.out << r.err;
  kill(program, SIGTERM);
  const int status = wait_exit(tracked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_EQ(slurp(dir_ + "/run.err").find(kUnreachable), std::string::npos) << slurp(dir_ + "/run.err");
}

TEST_F(UidChange, WithoutAdmissionTheReporterSaysOnceThatItCannotReachTheCollector) {
  Result r = run_dropping({"--db", dir_ + "/run.db"}, env_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dropped to uid 65534 gid 65534 (pid "), std::string::npos) << r.out;
  // The run's socket folder is the owner's alone: nobody cannot connect.
  // Each reporter of the process (the host's, corvel's) says so at most
  // once, however many reports it drops.
  const size_t warnings = occurrences(r.err, kUnreachable);
  EXPECT_GE(warnings, 1u) << r.err;
  EXPECT_LE(warnings, 2u) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  // The last report still shows, from the log.
  EXPECT_NE(r.err.find("==== heap report of pid "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", from its log (the report channel did not deliver it)"), std::string::npos) << r.err;
}

TEST_F(UidChange, CollectAdmitsTheNamedUidAndRefusesOthersWithOneLinePerUid) {
  // A collector that admits another user: nobody reaches its socket, and is refused.
  pid_t collector = start_collector({"--allow-uid", "1"});
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0711u);
  ASSERT_EQ(stat((dir_ + "/run/data_localsocket_quorvendal_native_socket").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  Result r = run_dropping({}, env_, "2");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("the collector at " + dir_ + "/run/"), std::string::npos) << r.err;
  // The reporter's connects succeed, and the collector closes them unread:
  // it says so once, however many reports it loses.
  EXPECT_EQ(occurrences(r.err, kUnreachable), 1u) << r.err;
  EXPECT_NE(r.err.find("it closed the connection without reading our messages (a collector does so when it does not "
                       "admit uid 65534"),
            std::string::npos)
      << r.err;
  std::string log = stop_collector(collector);
  // Every connection after the drop is refused, the first one logged.
  EXPECT_EQ(occurrences(log, kRefused), 1u) << log;
  EXPECT_NE(log.find("it runs as uid 65534"), std::string::npos) << log;
  EXPECT_NE(log.find("which this collector does not admit"), std::string::npos) << log;
  const size_t stored_refused = stored_reports(dir_ + "/collected.db", "drop_privileges");

  // The same with nobody admitted: the reports after the drop are stored.
  collector = start_collector({"--allow-uid", kNobody});
  r = run_dropping({}, env_, "2");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find(kUnreachable), std::string::npos) << r.err;
  log = stop_collector(collector);
  EXPECT_EQ(log.find(kRefused), std::string::npos) << log;
  EXPECT_GE(stored_reports(dir_ + "/collected.db", "drop_privileges"), stored_refused + 2) << log;
}

TEST_F(UidChange, AGroupAloneOpensTheFolderToThatGroupOnly) {
  pid_t collector = start_collector({"--allow-group", kNobody});
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0710u);
  EXPECT_EQ(info.st_gid, 65534u);
  ASSERT_EQ(stat((dir_ + "/run/data_localsocket_quorvendal_native_socket").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_gid, 65534u);
  Result r = run_dropping({}, env_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = stop_collector(collector);
  EXPECT_EQ(log.find(kRefused), std::string::npos) << log;
  EXPECT_GE(stored_reports(dir_ + "/collected.db", "drop_privileges"), 2u) << log;
}

// The socket folder is checked as without admission (a folder of another
// user is refused), and a folder above it that the admitted cannot search
// is named.
TEST_F(UidChange, AdmissionKeepsTheFolderChecksAndNamesAClosedParent) {
  const std::string theirs = dir_ + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  Result r = run({TERNIX_TOOL, "collect", "--socket-dir", theirs, "--db", dir_ + "/r.db", "--allow-uid", kNobody});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(theirs + " belongs to uid 65534, not to us; refusing to use it"), std::string::npos) << r.err;
  struct stat info;
  ASSERT_EQ(stat(theirs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "left as it was";

  const std::string closed = dir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  pid_t collector = spawn({TERNIX_TOOL, "collect", "--quiet", "--socket-dir", closed + "/run", "--db", dir_ + "/r.db",
                           "--allow-uid", kNobody},
                          {}, dir_ + "/collect.out", dir_ + "/collect.err");
  EXPECT_TRUE(wait_for_file(closed + "/run/data_localsocket_quorvendal_native_socket")) << slurp(dir_ + "/collect.err");
  const std::string log = stop_collector(collector);
  EXPECT_NE(log.find("warning: " + closed + " cannot be searched by the admitted users"), std::string::npos) << log;
  EXPECT_EQ(log.find("warning: " + dir_ + " "), std::string::npos) << "searchable: " << log;
}

TEST(UidChangeOptions, BadNamesAndIdsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"collect", "--allow-uid", "no-such-user-here"}, "'no-such-user-here' is neither a number nor the name of a user"},
      {{"collect", "--allow-group", "4294967295"}, "'4294967295' is not a gid"},
      {{"collect", "--allow-uid"}, "--allow-uid needs a uid or a user name"},
      {{"run", "--allow-uid", "-3", "--", "true"}, "'-3' is neither a number nor"},
      {{"run", "--allow-group", "no-such-group-here", "--", "true"}, "is neither a number nor the name of a group"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {TERNIX_TOOL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << c.args[1] << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  Result help = run({TERNIX_TOOL, "collect", "--help"});
  EXPECT_NE(help.out.find("--allow-uid UID|NAME"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--allow-group GID|NAME"), std::string::npos) << help.out;
  help = run({TERNIX_TOOL, "run", "--help"});
  EXPECT_NE(help.out.find("--allow-uid UID|NAME"), std::string::npos) << help.out;
}

}  // namespace
