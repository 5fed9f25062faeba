// The plug-ins' start-up as a tracked program sees it under "ternix run":
// no signal or timer of theirs reaches it or outlives an exec, requests
// sent early are answered, a forked child can be reported, --set reaches
// corvel's thresholds, and the run says which signal ended a program.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tools/ternix/tests/private_dir_test.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

class TernixStartUp : public PrivateDirTest {
 protected:
  Result ternix_run(const std::vector<std::string>& options, const std::vector<std::string>& command,
                    int timeout_ms = 120000) {
    std::vector<std::string> argv = {TERNIX_TOOL, "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, env_, timeout_ms);
  }

  // Starts `ternix run OPTIONS -- PROGRAM...` and returns the run's pid;
  // its stdout goes to `out`.
  pid_t start_run(const std::vector<std::string>& options, const std::vector<std::string>& command,
                  const std::string& out) {
    std::vector<std::string> argv = {TERNIX_TOOL, "run"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return spawn(argv, env_, out, dir_ + "/run.err");
  }

  Result ternix(const std::vector<std::string>& args, int timeout_ms = 120000) {
    std::vector<std::string> argv = {TERNIX_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env_, timeout_ms);
  }

};

struct PlugIns {
  const char* name;
  std::vector<std::string> options;
};
const PlugIns kPlugIns[] = {
    {"corvel", {"--corvel"}}, {"fennick", {"--fennick"}}, {"both", {"--corvel", "--fennick"}}};

// sort catches SIGVTALRM and SIGALRM for its clean-up and then dies by
// them: any such signal of the tools would end it. Longer than a second of
// processor time, under each plug-in, it ends as it does on its own.
TEST_F(TernixStartUp, AProgramThatCatchesTimerSignalsRunsAsWithoutTheTools) {
  const Result plain = run({STARTUP_PROBE, "timers", "1.6"}, {}, 120000);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_NE(plain.out.find("checksum "), std::string::npos);
  for (const PlugIns& p : kPlugIns) {
    SCOPED_TRACE(p.name);
    const Result r = ternix_run(p.options, {STARTUP_PROBE, "timers", "1.6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err.find("caught a timer signal"), std::string::npos) << r.err;
  }
}

// Nothing the plug-ins arm survives an exec: the exec'd program runs its
// two seconds and exits 0.
TEST_F(TernixStartUp, AProgramExecdWithinTheFirstSecondEndsNormally) {
  const std::vector<std::vector<std::string>> commands = {{"env", "sleep", "2"}, {"sh", "-c", "exec sleep 2"}};
  for (const PlugIns& p : kPlugIns) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(std::string(p.name) + ": " + command.back());
      const Result r = ternix_run(p.options, command);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("killed by signal"), std::string::npos) << r.err;
    }
  }
}

TEST_F(TernixStartUp, TheRunSaysWhichSignalEndedTheProgram) {
  const Result killed = ternix_run({}, {"sh", "-c", "kill -VTALRM $$"});
  EXPECT_EQ(killed.status, 154);
  EXPECT_NE(killed.err.find("killed by signal 26 (SIGVTALRM)\n"), std::string::npos) << killed.err;
  const Result segv = ternix_run({}, {"sh", "-c", "kill -SEGV $$"});
  EXPECT_EQ(segv.status, 139);
  EXPECT_NE(segv.err.find("killed by signal 11 (SIGSEGV)\n"), std::string::npos) << segv.err;
  const Result quiet = ternix_run({"--quiet"}, {"sh", "-c", "kill -VTALRM $$"});
  EXPECT_EQ(quiet.status, 154);
  EXPECT_EQ(quiet.err.find("killed by signal"), std::string::npos) << quiet.err;
  const Result exited = ternix_run({}, {"sh", "-c", "exit 3"});
  EXPECT_EQ(exited.status, 3);
  EXPECT_EQ(exited.err.find("killed by signal"), std::string::npos) << exited.err;
}

// Requests sent right after the plug-ins are loaded, to a program that uses
// no processor time at all, are answered.
TEST_F(TernixStartUp, EarlyReportAndStatisticsRequestsAreAnswered) {
  const pid_t run_pid = start_run({"--corvel", "--fennick", "--quiet"}, {STARTUP_PROBE, "idle", "60"},
                                  dir_ + "/run.out");
  const pid_t program = program_of_run(run_pid, "libfennick.so");
  ASSERT_GT(program, 0);
  const Result stats = ternix({"stats", "--timeout", "30", std::to_string(program)});
  EXPECT_EQ(stats.status, 0) << stats.out << stats.err;
  EXPECT_NE(stats.out.find("Alive objects in \"startup_probe\""), std::string::npos) << stats.out << stats.err;
  // The cost of fennick's hooks is shown at any count (0/0 before the
  // first event shows as the stream shows a NaN).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stats.out, m,
                                std::regex("\t malloc ([0-9]+) \\([0-9.]+ \\+([0-9.]+|-?nan) us\\)")))
      << stats.out;
  if (std::stoul(m[1]) > 0) {
    EXPECT_GT(std::stod(m[2]), 0.0) << stats.out;
  }
  const Result report = ternix({"report", "--timeout", "30", std::to_string(program)});
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_NE(report.out.find("==== heap report from startup_probe[" + std::to_string(program) + "]"),
            std::string::npos)
      << report.out << report.err;
  kill(program, SIGKILL);
  wait_exit(run_pid);
}

struct TopEntry {
  uint64_t refcnt, size;
};
std::vector<TopEntry> top_entries(const std::string& report) {
  std::vector<TopEntry> out;
  std::regex entry(R"re(-> stack key " *[0-9a-f]+" (\(\*\)|   ): ref\. +([0-9]+), size ([0-9]+), -?[0-9]+s)re");
  for (std::sregex_iterator it(report.begin(), report.end(), entry), end; it != end; ++it) {
    out.push_back({std::stoull((*it)[2]), std::stoull((*it)[3])});
  }
  return out;
}
bool holds(const std::vector<TopEntry>& top, uint64_t refcnt, uint64_t size) {
  for (const TopEntry& e : top)
    if (e.refcnt == refcnt && e.size == size) return true;
  return false;
}

// A forked child has a capture thread of its own: it is reported like its
// parent, with its own books (its parent's blocks, which it inherited, and
// its own), while the parent's books do not hold the child's blocks.
TEST_F(TernixStartUp, AForkedChildIsReportedWithItsOwnBooks) {
  const std::string out = dir_ + "/run.out";
  const pid_t run_pid = start_run({"--corvel", "--quiet"}, {STARTUP_PROBE, "fork"}, out);
  pid_t parent = 0, child = 0;
  for (int i = 0; i < 6000 && !(parent && child); ++i) {
    std::smatch m;
    const std::string text = slurp(out);
    if (std::regex_search(text, m, std::regex("parent ([0-9]+)"))) parent = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex("child ([0-9]+)"))) child = std::stoi(m[1]);
    if (!(parent && child)) usleep(10000);
  }
  ASSERT_TRUE(parent && child) << slurp(out);
  const Result child_report = ternix({"report", "--timeout", "30", std::to_string(child)});
  EXPECT_EQ(child_report.status, 0) << child_report.out << child_report.err;
  EXPECT_NE(child_report.out.find("==== heap report from startup_probe[" + std::to_string(child) + "]"),
            std::string::npos)
      << child_report.out;
  const std::vector<TopEntry> in_child = top_entries(child_report.out);
  EXPECT_TRUE(holds(in_child, 5, 1000000)) << child_report.out;
  EXPECT_TRUE(holds(in_child, 3, 900000)) << child_report.out;
  // The child's restart is its own too.
  const Result restart = ternix({"restart", std::to_string(child)});
  EXPECT_EQ(restart.status, 0) << restart.out << restart.err;

  const Result parent_report = ternix({"report", "--timeout", "30", std::to_string(parent)});
  EXPECT_EQ(parent_report.status, 0) << parent_report.out << parent_report.err;
  const std::vector<TopEntry> in_parent = top_entries(parent_report.out);
  EXPECT_TRUE(holds(in_parent, 3, 900000)) << parent_report.out;
  EXPECT_FALSE(holds(in_parent, 5, 1000000)) << parent_report.out;
  kill(child, SIGKILL);
  kill(parent, SIGKILL);
  wait_exit(run_pid);
}

// --set zd.heap.* reaches corvel's thresholds: the announcement and the
// report's figure; and a short run's cost line is right: the whole is
// shown, and is no smaller than its parts.
TEST_F(TernixStartUp, SetThresholdsAreAppliedAndAShortRunsCostsAreShown) {
  const Result r = ternix_run({"--corvel", "--report-at-exit", "--set", "zd.heap.character.alloc_size=8192"},
                              {STARTUP_PROBE, "short"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Native heap character size: 8192 bytes\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("large size (8 KB) request "), std::string::npos) << r.err;
  std::smatch whole, parts;
  ASSERT_TRUE(std::regex_search(r.err, whole, std::regex("\n  malloc ([0-9]+) \\([0-9.]+ \\+([0-9.]+) us\\)")))
      << r.err;
  ASSERT_TRUE(std::regex_search(r.err, parts,
                                std::regex("\n  - track: unwind ([0-9.]+) \\+([0-9.]+) us, callback ([0-9.]+) us")))
      << r.err;
  EXPECT_GE(std::stoul(whole[1]), 25u);
  const double total = std::stod(whole[2]);
  EXPECT_GT(total, 0.0) << r.err;
  EXPECT_GE(total + 0.002, std::stod(parts[1]) + std::stod(parts[2]) + std::stod(parts[3])) << r.err;
  std::smatch free_line;
  ASSERT_TRUE(std::regex_search(r.err, free_line, std::regex("\n  free ([0-9]+) \\([0-9.]+ \\+([0-9.]+) us\\)")));
  if (std::stoul(free_line[1]) > 0) {
    EXPECT_GT(std::stod(free_line[2]), 0.0) << r.err;
  }
}

}  // namespace
