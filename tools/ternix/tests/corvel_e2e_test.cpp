// The ternix command with the real corvel: reports asked for by period, at
// exit and by "ternix report PID" reach the user.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

class TernixWithCorvel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_LOG_FILE=" + dir_ + "/log"};
  }
  void TearDown() override { remove_tree(dir_); }

  std::string dir_;
  std::vector<std::string> env_;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TernixWithCorvel, RunShowsPeriodicAndLastReportsEachOnce) {
  // The run keeps the program's log and shows it beside the reports.
  std::vector<std::string> env = env_;
  env.push_back("TERNIX_LOG_FILE=");
  Result r = run({TERNIX_TOOL, "run", "--corvel", "--report-every", "0.5", "--report-at-exit", "--",
                  HEAP_CHURN, "2.5"},
                 env, 120000);
  EXPECT_EQ(r.status, 0) << r.err;
  // At least the last one; the periodic ones once the capture thread runs.
  const size_t reports = count(r.err, "==== heap report from heap_churn[");
  EXPECT_GE(reports, 2u) << r.err;
  // Each under its heading only: the log's copies do not show, unless the
  // channel dropped the report (an emulator may be too slow for the
  // reporter's timeouts), and then once, at the end.
  const size_t from_log = count(r.err, "==== heap report of pid ");
#ifndef TERNIX_UNDER_EMULATOR
  EXPECT_EQ(from_log, 0u) << r.err;
#endif
  EXPECT_EQ(count(r.err, "\"heap_churn\" reports the statistics of native heap:"), reports + from_log) << r.err;
  EXPECT_EQ(count(r.err, "--------------- End of report ---------------"), reports + from_log) << r.err;
  EXPECT_EQ(r.err.find("****************************************************"), std::string::npos) << r.err;
  // The log lines a user needs still show.
  EXPECT_EQ(count(r.err, "I TERNIX corvel: Match tracking on \"heap_churn\""), 1u) << r.err;
  Result list = run({TERNIX_TOOL, "reports", "list", "--level", "6"}, env_);
  EXPECT_GE(count(list.out, "heap_churn"), 2u) << list.out;
}

// The report reaches the run's collector, and `ternix report` finds it,
// whether or not the program keeps its environment (servers rewrite it).
class ReportPid : public TernixWithCorvel, public ::testing::WithParamInterface<bool> {};

TEST_P(ReportPid, BringsTheReportBack) {
  const bool forget = GetParam();
  std::vector<std::string> command = {TERNIX_TOOL, "run", "--corvel", "--quiet", "--", HEAP_CHURN, "30"};
  if (forget) command.push_back("--forget-environment");
  pid_t tracked = spawn(command, env_, dir_ + "/run.out", dir_ + "/run.err");
  // ternix run gives the program a collector of its own; find the program.
  const pid_t program = program_of_run(tracked, "libcorvel.so");
  ASSERT_GT(program, 0);
  Result r = run({TERNIX_TOOL, "report", "--timeout", "60", std::to_string(program)}, env_, 90000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("==== heap report from heap_churn[" + std::to_string(program) + "]"), std::string::npos)
      << r.out << r.err;
  kill(program, SIGKILL);
  int status = wait_exit(tracked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
}

INSTANTIATE_TEST_SUITE_P(Environment, ReportPid, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rewritten" : "kept"; });

// A server that daemonises keeps the run (and its collector) until the
// daemon has ended; the run's status is still the program's own.
TEST_F(TernixWithCorvel, RunWaitsForADaemonisedProgram) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "qemu-user does not pass PR_SET_CHILD_SUBREAPER on";
#endif
  const std::string marker = dir_ + "/daemon-done";
  Result r = run({TERNIX_TOOL, "run", "--fennick", "--", DAEMONIZE, marker, "1.5"}, env_, 60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the run returned before the daemon ended\n" << r.err;
  EXPECT_NE(r.err.find("has exited; waiting for the tracked processes it left running: "), std::string::npos)
      << r.err;
  // Untracked leftovers do not hold the run: a program not on the list.
  const std::string untracked = dir_ + "/untracked-done";
  std::vector<std::string> env = env_;
  env.push_back("TERNIX_PROGNAME=not-on-the-list");
  r = run({TERNIX_TOOL, "run", "--fennick", "--", DAEMONIZE, untracked, "3"}, env, 60000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access(untracked.c_str(), F_OK), 0) << "the run waited for an untracked process";
  EXPECT_EQ(r.err.find("waiting for the tracked processes"), std::string::npos) << r.err;
}

// A program that reads every signal from a signalfd still gets reported,
// and never reads the request: it goes to corvel's own thread.
TEST_F(TernixWithCorvel, ReportRequestsNeverReachTheProgramsThreads) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "under qemu-user the thread names seen from outside are the emulator's";
#endif
  pid_t tracked = spawn({TERNIX_TOOL, "run", "--corvel", "--quiet", "--", SIGNALFD_PROGRAM, "8"}, env_,
                        dir_ + "/run.out", dir_ + "/run.err");
  const pid_t program = program_of_run(tracked, "libcorvel.so");
  ASSERT_GT(program, 0);
  Result r = run({TERNIX_TOOL, "report", "--timeout", "60", std::to_string(program)}, env_, 90000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("==== heap report from signalfd_program[" + std::to_string(program) + "]"), std::string::npos)
      << r.out << r.err;
  int status = wait_exit(tracked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << slurp(dir_ + "/run.out");
  EXPECT_EQ(slurp(dir_ + "/run.out").find("got signal"), std::string::npos) << slurp(dir_ + "/run.out");
}

}  // namespace
