// corvel end to end: the leaking demo program runs under the host with
// libcorvel preloaded; the tests read its reports from the log.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <regex>
#include <string>
#include <vector>

#include "corvel/tests/e2e_process.h"

namespace {

struct TopEntry {
  std::string key;
  bool captured = false;
  uint64_t refcnt = 0, size = 0;
  std::vector<std::string> functions;  // frame functions, innermost first
};

std::vector<TopEntry> top_stacks(const std::string& report) {
  std::vector<TopEntry> out;
  size_t at = report.find("stacks:\n", report.find("here gives Top-"));
  if (at == std::string::npos) return out;
  std::istringstream lines(report.substr(at + 8));
  std::string line;
  std::regex entry(R"re(-> stack key " *([0-9a-f]+)" (\(\*\)|   ): ref\. +([0-9]+), size ([0-9]+), -?[0-9]+s)re");
  std::regex frame(R"re(\t #[ 0-9]{2} +[0-9a-f]+: (.*), .*)re");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, entry)) {
      out.push_back({m[1], m[2] == "(*)", std::stoull(m[3]), std::stoull(m[4]), {}});
    } else if (std::regex_match(line, m, frame) && !out.empty()) {
      out.back().functions.push_back(m[1]);
    }
  }
  return out;
}

uint64_t number_after(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(report.substr(at + label.size()));
}

const char kAllocated[] = "  * total allocated space:       ";
const char kMapped[] = "  - bytes in mapped regions:     ";

// The three leaking call sites head the report, with their bytes, block
// counts and frames; the first frame is the leaking function itself.
TEST(CorvelEndToEnd, LeakingSitesHeadTheReportAndRestartResetsOnlyTheBaseline) {
  DemoProcess demo(true, {"--busy", "--wait"});
  ASSERT_EQ(demo.readLine(), "ready");
  ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
  std::string first = demo.report();
  std::vector<TopEntry> top = top_stacks(first);
  ASSERT_GE(top.size(), 3u) << first;
  struct Expected {
    uint64_t size, refcnt;
    const char* function;
  } expected[] = {{1048576, 1, "leak_one_mebibyte"}, {65536, 2, "leak_sixty_four_kib"},
                  {40960, 10, "leak_four_kib_blocks"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].function);
    EXPECT_EQ(top[i].size, expected[i].size) << first;
    EXPECT_EQ(top[i].refcnt, expected[i].refcnt);
    EXPECT_TRUE(top[i].captured);
    ASSERT_FALSE(top[i].functions.empty()) << first;
    EXPECT_EQ(top[i].functions[0], expected[i].function) << first;
  }
  EXPECT_LT(top.size() > 3 ? top[3].size : 0, 40960u);
  std::string log = demo.corvelLog();
  EXPECT_NE(log.find("Match tracking on \"corvel_leak_demo\"\n"), std::string::npos);
  EXPECT_NE(log.find("Report heap-tracking stacks\n"), std::string::npos);
  EXPECT_NE(first.find("  - malloc    success "), std::string::npos);
  EXPECT_NE(first.find(", failure 0, 0, 0\n"), std::string::npos) << first;
  EXPECT_GE(number_after(first, kMapped), 1048576u) << first;

  // A second report: counters only grow, the live-block count may fall.
  std::string second = demo.report();
  EXPECT_GE(number_after(second, "  malloc "), number_after(first, "  malloc "));
  EXPECT_GE(number_after(second, "  free "), number_after(first, "  free "));

  // Signal 50: a new baseline, while counters and records stay.
  kill(demo.pid(), 50);
  for (int i = 0; i < 200 && demo.corvelLog().find("Start to track native heap\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(demo.corvelLog().find("Start to track native heap\n"), std::string::npos);
  demo.send("grow");
  ASSERT_EQ(demo.readLine(), "grown");
  std::string after = demo.report();
  EXPECT_LT(number_after(after, kMapped), 1048576u) << after;  // the 1 MiB leak predates the baseline
  EXPECT_GE(number_after(after, kAllocated), 64u * 4096) << after;
  EXPECT_GE(number_after(after, "  malloc "), number_after(second, "  malloc "));
  std::vector<TopEntry> top_after = top_stacks(after);
  ASSERT_FALSE(top_after.empty());
  EXPECT_EQ(top_after[0].size, 1048576u);  // the records are not reset
  bool grown = false;
  for (const TopEntry& e : top_after) grown |= (e.refcnt == 64 && e.size == 64u * 4096);
  EXPECT_TRUE(grown) << after;
  EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
}

// Field `index` (1-based) of /proc/PID/stat, after the command name.
uint64_t stat_field(pid_t pid, int index) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= index && fields >> field; ++i) {
  }
  return std::stoull(field);
}

// Without "ternix run" the capture thread serves once the process has used
// one second of user-mode time, and corvel takes no timer signal for it.
TEST(CorvelEndToEnd, TheCaptureThreadServesAfterASecondOfUserTimeWithoutATimerSignal) {
  DemoProcess demo(false, {"--busy", "--wait"});
  ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
  const double user_s = static_cast<double>(stat_field(demo.pid(), 14)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_GE(user_s, 0.95);
#if !defined(TERNIX_UNDER_EMULATOR)  // qemu-user keeps the guest's dispositions to itself
  std::ifstream status("/proc/" + std::to_string(demo.pid()) + "/status");
  std::string line;
  uint64_t caught = 0;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(caught & (1ull << (SIGVTALRM - 1)), 0u);
  EXPECT_NE(caught & (1ull << (51 - 1)), 0u);  // corvel's own signals it does take
#endif
  EXPECT_EQ(demo.readLine(), "ready");
  std::string report = demo.report();
  EXPECT_NE(report.find("  malloc 0 ("), std::string::npos) << report;
  EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
}

TEST(CorvelEndToEnd, AnUnlistedProgramIsNotTrackedButServesSignals) {
  DemoProcess demo(false, {"--busy", "--wait"});
  ASSERT_EQ(demo.readLine(), "ready");
  ASSERT_TRUE(demo.waitForThread("corvel:sigc"));  // after one second of processor time
  std::string idle = demo.report();
  EXPECT_EQ(demo.corvelLog().find("Match tracking"), std::string::npos);
  EXPECT_NE(idle.find("  malloc 0 ("), std::string::npos) << idle;
  EXPECT_NE(idle.find("Total size is 0 bytes"), std::string::npos) << idle;

  kill(demo.pid(), 50);  // starts tracking
  // corvel logs its line before it installs; the host's line says the
  // installation is complete, so the heap calls after it are tracked.
  for (int i = 0; i < 600 && demo.hostLog().find("dispatching heap events to") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(demo.corvelLog().find("Start to track native heap\n"), std::string::npos);
  ASSERT_NE(demo.hostLog().find("dispatching heap events to"), std::string::npos);
  demo.send("grow");
  ASSERT_EQ(demo.readLine(), "grown");
  std::string tracked = demo.report();
  std::vector<TopEntry> top = top_stacks(tracked);
  ASSERT_FALSE(top.empty()) << tracked;
  EXPECT_EQ(top[0].refcnt, 64u);
  EXPECT_EQ(top[0].size, 64u * 4096);
  EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
}

// corvel_stub starts tracking without the list; signal 51 taken by a thread
// that does not block it is forwarded to the capture thread.
TEST(CorvelEndToEnd, StubTracksWithoutTheListAndForwardsSignals) {
  DemoProcess demo(false, {"--stub", "--busy", "--wait"});
  std::string stub = demo.readLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stub, m, std::regex("stub 0 listener ([0-9]+)"))) << stub;
  pid_t listener = static_cast<pid_t>(std::stoi(m[1]));
  ASSERT_EQ(demo.readLine(), "ready");
  ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
  size_t before = demo.reports().size();
  syscall(SYS_tgkill, demo.pid(), listener, 51);
  for (int i = 0; i < 1200 && demo.reports().size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(demo.reports().size(), before);
  std::string report = demo.reports().back();
  EXPECT_EQ(demo.corvelLog().find("Match tracking"), std::string::npos);
  std::vector<TopEntry> top = top_stacks(report);
  ASSERT_FALSE(top.empty()) << report;
  EXPECT_EQ(top[0].size, 1048576u);
  EXPECT_TRUE(demo.hasThread("corvel_leak_dem"));  // the process lives on
  EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
}

// The plug-in sets the fork and book tests run under: corvel alone, and
// with fennick in either order of installation (fennick also hears the
// heap calls made inside corvel's callbacks).
struct PluginSet {
  const char* name;
  std::vector<std::string> plugins;
};
const PluginSet kSetups[] = {
    {"corvel", {CORVEL_LIB}},
    {"corvel, fennick", {CORVEL_LIB, FENNICK_LIB}},
    {"fennick, corvel", {FENNICK_LIB, CORVEL_LIB}},
};

// Forks taken while other threads are inside corvel's accounting leave the
// children able to allocate (no lock of corvel stays taken in them).
TEST(CorvelEndToEnd, ChildrenForkedDuringHeapEventsKeepWorking) {
  for (const PluginSet& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    DemoProcess demo(true, {"--forks", "--wait"}, setup.plugins);
    EXPECT_EQ(demo.readLine(180), "forks 40 of 40");
    EXPECT_EQ(demo.readLine(), "ready");
    EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
  }
}

// A fork in a forked child, three levels deep, with two threads allocating
// in every process while it forks; the deepest keeps 10000 blocks at once
// (its pools grow). A level that hangs is killed after 60 s and the tree
// fails. Also with fennick alone.
TEST(CorvelEndToEnd, ForksThreeLevelsDeepWithThreadsNeverHang) {
  std::vector<PluginSet> setups(std::begin(kSetups), std::end(kSetups));
  setups.push_back({"fennick", {FENNICK_LIB}});
  for (const PluginSet& setup : setups) {
    SCOPED_TRACE(setup.name);
    DemoProcess demo(true, {"--fork-tree"}, setup.plugins);
    EXPECT_EQ(demo.readLine(300), "tree ok");
    EXPECT_EQ(demo.readLine(), "<eof>");
    EXPECT_EQ(demo.corvelLog().find("mismatched"), std::string::npos) << demo.corvelLog();
    EXPECT_EQ(demo.taggedLog(" TERNIX fennick: ").find("mismatched"), std::string::npos)
        << demo.taggedLog(" TERNIX fennick: ");
  }
}

// Checks a report's books against what the demo holds: the 1 MiB and the
// 64 KiB leaks first and third, and between them the stack that holds
// `blocks` blocks of 1000 bytes, less the allocations given up for a busy
// map slot ("failure N", counted; every other event is in the books).
void expect_exact_books(const std::string& report, uint64_t blocks) {
  std::vector<TopEntry> top = top_stacks(report);
  ASSERT_GE(top.size(), 3u) << report;
  EXPECT_EQ(top[0].size, 1048576u);
  EXPECT_EQ(top[2].size, 65536u);
  uint64_t given_up = number_after(report, ", failure ");
  ASSERT_NE(given_up, UINT64_MAX) << report;
  if (given_up == 0) {
    EXPECT_EQ(top[1].refcnt, blocks) << report;
    EXPECT_EQ(top[1].size, blocks * 1000);
  } else {
    EXPECT_GE(top[1].refcnt + given_up, blocks) << report;
    EXPECT_LE(top[1].refcnt, blocks);
    EXPECT_EQ(top[1].size, top[1].refcnt * 1000);
  }
  EXPECT_NE(report.find(", failure " + std::to_string(given_up) + ", 0, 0\n"), std::string::npos);
}

// Eight threads allocate and free (one freed block in eight by another
// thread) while reports are taken; afterwards each stack holds exactly what
// the program still holds (25 blocks of 1000 bytes kept by each thread;
// everything else freed).
TEST(CorvelEndToEnd, EightBusyThreadsLeaveTheBooksExact) {
  for (const PluginSet& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    DemoProcess demo(true, {"--busy", "--threads", "--wait"}, setup.plugins);
    ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
    int during = 0;
    // Reports while the threads run (the demo prints "settled" when done).
    for (int i = 0; i < 5; ++i) {
      demo.report();
      ++during;
    }
    EXPECT_EQ(demo.readLine(), "settled");
    EXPECT_EQ(demo.readLine(), "ready");
    std::string final_report = demo.report();
    EXPECT_GE(demo.reports().size(), static_cast<size_t>(during + 1));
    expect_exact_books(final_report, 200);
    EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
  }
}

// Threads that end with thousands of blocks (most still in their fronts)
// hand them over as they end, without their own heap use at that moment
// being taken for the program's (or waiting for the locks the hand-over
// holds): the blocks are all in the books, on their one stack.
TEST(CorvelEndToEnd, BlocksOfThreadsThatEndedStayInTheBooks) {
  DemoProcess demo(true, {"--ended-threads", "--wait"}, {CORVEL_LIB});
  ASSERT_EQ(demo.readLine(180), "ended");
  ASSERT_EQ(demo.readLine(), "ready");
  ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
  const std::string report = demo.report();
  std::vector<TopEntry> top = top_stacks(report);
  ASSERT_FALSE(top.empty()) << report;
  EXPECT_EQ(top[0].refcnt, 40000u) << report;
  EXPECT_EQ(top[0].size, 8u * 577500u);
  EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
}

// Four threads allocate while a fifth forks 100 children that allocate
// too; the parent's books then hold exactly what it keeps (25 blocks of
// 1000 bytes per churning thread).
TEST(CorvelEndToEnd, ForksAmongBusyThreadsLeaveTheParentsBooksExact) {
  for (const PluginSet& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    DemoProcess demo(true, {"--busy", "--forks", "100", "--wait"}, setup.plugins);
    EXPECT_EQ(demo.readLine(300), "forks 100 of 100");
    EXPECT_EQ(demo.readLine(), "ready");
    ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
    expect_exact_books(demo.report(), 100);
    EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
  }
}

// A program that probes its address-space limit: each refused malloc,
// calloc, posix_memalign and aligned_alloc counts as a failure, none as a
// live block, and none is logged. (Under qemu-user the limit is the
// emulator's, whose own reservations it cannot meet.)
TEST(CorvelEndToEnd, RefusedAllocationsAreCountedAsFailuresOnly) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "RLIMIT_AS limits the emulator, not the program";
#endif
  DemoProcess demo(true, {"--busy", "--wait"});
  EXPECT_EQ(demo.readLine(), "ready");
  ASSERT_TRUE(demo.waitForThread("corvel:sigc"));
  std::string before = demo.report();
  demo.send("probe");
  std::string line = demo.readLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("probed ([0-9]+) failed"))) << line;
  const uint64_t refused = std::stoull(m[1]);
  EXPECT_GT(refused, 4000u);
  std::string after = demo.report();
  EXPECT_EQ(number_after(after, ", failure "), number_after(before, ", failure ") + refused) << after;
  const char kAlive[] = "  alive counts: ";
  EXPECT_LT(number_after(after, kAlive), number_after(before, kAlive) + 100) << before << after;
  EXPECT_EQ(demo.corvelLog().find("inserts key 0"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(demo.quit()), 0);
}

}  // namespace

namespace {

// The demo as a user runs it: the ternix command preloads the host and
// corvel, and the host asks for a last report at exit, which the command
// shows.
TEST(CorvelEndToEnd, TernixRunShowsTheLeakingSitesAtExit) {
  if (access(TERNIX_TOOL, X_OK) != 0) GTEST_SKIP() << "the ternix command is not built: " << TERNIX_TOOL;
  char pattern[] = "/tmp/corvel-run-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string out = dir + "/out", err = dir + "/err";
  std::string command = std::string("TERNIX_LOG_FILE=") + dir + "/log TERNIX_RUNTIME_DIR=" + dir + " " + TERNIX_TOOL +
                        " run --corvel --report-at-exit --db " + dir + "/db -- " + CORVEL_DEMO + " >" + out +
                        " 2>" + err;
  int status = system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(err);
  std::stringstream shown;
  shown << in.rdbuf();
  std::string text = shown.str();
  std::vector<TopEntry> top = top_stacks(text.substr(0, text.find("--------------- End of report")));
  ASSERT_GE(top.size(), 3u) << text;
  const char* functions[] = {"leak_one_mebibyte", "leak_sixty_four_kib", "leak_four_kib_blocks"};
  const uint64_t sizes[] = {1048576, 65536, 40960};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(top[i].size, sizes[i]) << text;
    ASSERT_FALSE(top[i].functions.empty()) << text;
    EXPECT_EQ(top[i].functions[0], functions[i]);
  }
  system(("rm -rf " + dir).c_str());
}

}  // namespace
