// The ternix command with the real corvel: reports asked for by period, at
// exit and by "ternix report PID" reach the user.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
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

TEST_F(TernixWithCorvel, RunShowsPeriodicAndLastReportsEachOnce) {
  // The run keeps the program's log and shows it beside the reports.
  std::vector<std::string> env = env_;
  env.push_back("TERNIX_LOG_FILE=");
  Result r = run({TERNIX_TOOL, "run", "--corvel", "--report-every", "0.5", "--report-at-exit", "--",
                  HEAP_CHURN, "2.5"},
                 env, 120000);
  EXPECT_EQ(r.status, 0) << r.err;
  // At least the last one; the periodic ones once the capture thread runs.
  const size_t reports = occurrences(r.err, "==== heap report from heap_churn[");
  EXPECT_GE(reports, 2u) << r.err;
  // Each under its heading only: the log's copies do not show, unless the
  // channel dropped the report (an emulator may be too slow for the
  // reporter's timeouts), and then once, at the end.
  const size_t from_log = occurrences(r.err, "==== heap report of pid ");
#ifndef TERNIX_UNDER_EMULATOR
  EXPECT_EQ(from_log, 0u) << r.err;
#endif
  EXPECT_EQ(occurrences(r.err, "\"heap_churn\" reports the statistics of native heap:"), reports + from_log) << r.err;
  EXPECT_EQ(occurrences(r.err, "--------------- End of report ---------------"), reports + from_log) << r.err;
  EXPECT_EQ(r.err.find("****************************************************"), std::string::npos) << r.err;
  // The log lines a user needs still show.
  EXPECT_EQ(occurrences(r.err, "I TERNIX corvel: Match tracking on \"heap_churn\""), 1u) << r.err;
  Result list = run({TERNIX_TOOL, "reports", "list", "--level", "6"}, env_);
  EXPECT_GE(occurrences(list.out, "heap_churn"), 2u) << list.out;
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

namespace {

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

std::string cmdline_of(pid_t pid) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace

// `ternix report --tree` asks every tracked process below the one named,
// shows each answer under its pid and title, and names the processes that
// are untracked or did not answer.
TEST_F(TernixWithCorvel, ReportTreeAsksEveryTrackedProcessBelow) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "under qemu-user a command line reads as qemu was given it, never as the program rewrote it";
#endif
  const std::string ready = dir_ + "/tree-ready";
  pid_t tracked = spawn({TERNIX_TOOL, "run", "--corvel", "--quiet", "--", PROCESS_TREE, ready, "2", "120"}, env_,
                        dir_ + "/run.out", dir_ + "/run.err");
  const pid_t first = program_of_run(tracked, "libcorvel.so");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_file(ready, 60000)) << slurp(dir_ + "/run.err");
  pid_t workers[3] = {0, 0, 0};
  pid_t sleeper = 0;
  for (int i = 0; i < 3000 && !(workers[1] && workers[2] && sleeper); ++i) {
    for (pid_t child : children_of(first)) {
      const std::string line = cmdline_of(child);
      if (line.rfind("process_tree: worker ", 0) == 0) workers[atoi(line.c_str() + 21) % 3] = child;
      if (line.rfind("sleep 300", 0) == 0) sleeper = child;
    }
    usleep(20000);
  }
  ASSERT_TRUE(workers[1] && workers[2] && sleeper) << slurp(dir_ + "/run.err");
  auto worker_label = [&](int n) {
    return "#### process " + std::to_string(workers[n]) + " \"process_tree: worker " + std::to_string(n) + "\" (";
  };

  Result r = run({TERNIX_TOOL, "report", "--tree", "--timeout", "60", std::to_string(first)}, env_, 90000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("#### process " + std::to_string(first) + " \"" + PROCESS_TREE + " " + ready), std::string::npos)
      << r.out;
  for (int n : {1, 2}) {
    EXPECT_NE(r.out.find(worker_label(n)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("==== heap report from process_tree[" + std::to_string(workers[n]) + "] \"process_tree: worker " +
                         std::to_string(n) + "\" thread "),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(occurrences(r.out, "\"process_tree\" reports the statistics of native heap:\n"), 3u) << r.out;
  EXPECT_NE(r.out.find("\nAnswered (3): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nUntracked (no libcorvel.so tracking there) (1): " + std::to_string(sleeper) + " \"sleep 300\"\n"),
            std::string::npos)
      << r.out;

  // A process that cannot answer now (stopped) is named; the others answer.
  kill(workers[2], SIGSTOP);
  r = run({TERNIX_TOOL, "report", "--tree", "--timeout", "3", std::to_string(first)}, env_, 60000);
  kill(workers[2], SIGCONT);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(worker_label(1)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(worker_label(2)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAnswered (2): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nNo answer within 3 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(1): " + std::to_string(workers[2]) + " \"process_tree: worker 2\"\n"), std::string::npos)
      << r.out;

  // Nothing in the tree has fennick: nothing is asked.
  r = run({TERNIX_TOOL, "stats", "--tree", std::to_string(first)}, env_, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Untracked (no libfennick.so tracking there) (4): "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("no process of the tree has libfennick.so tracking"), std::string::npos) << r.err;

  for (pid_t pid : {first, workers[1], workers[2], sleeper}) kill(pid, SIGKILL);
  int status = wait_exit(tracked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) << status;
}
