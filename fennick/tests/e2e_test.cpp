// End to end: the probe program runs with the host and fennick preloaded,
// as a user runs a program; the tests read what the user reads: the log
// with its crash dump, the report channel, the exit status.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fennick/tests/test_util.h"

extern char** environ;

namespace {

using fennick_test::event_address;
using fennick_test::make_temp_dir;
using fennick_test::read_file;
using fennick_test::ReportSink;

// `status` is a raw wait status, to be read with WIFEXITED and its relatives. The initial -1 stays
// when the spawn fails, and it reads as neither exited nor killed.
struct ProbeRun {
  int status = -1;
  std::string out;  // stdout and stderr
  std::string log;
};

// Runs the probe in `mode` under the host and `plugin`, waiting at most
// `timeout_s` seconds (then kills it).
ProbeRun run_probe(const std::vector<std::string>& args, const char* plugin = FENNICK_PLUGIN, int timeout_s = 120,
              const std::string& runtime_dir = "", const std::vector<std::string>& properties = {},
              const std::vector<std::string>& extra_env = {}) {
  // This one directory holds the run's property file, log and output. It is also the runtime
  // directory unless the caller passes one.
  const std::string dir = make_temp_dir();
  const std::string props = dir + "/properties";
  {
    FILE* f = fopen(props.c_str(), "w");
    fprintf(f, "persist.track.malloc.program=fennick_e2e_probe\n");
    for (const std::string& p : properties) fprintf(f, "%s\n", p.c_str());
    // Closing flushes the buffered lines, so the file is complete before the probe starts and its
    // properties are read.
    fclose(f);
  }
  // The environment is built from nothing: the probe inherits no variable of the test's own, so a
  // setting such as DEBUGINFOD_URLS reaches it only through `extra_env`.
  std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + TERNIX_HOST + ":" + plugin,
      "TERNIX_PROPERTY_FILE=" + props,
      "TERNIX_LOG_FILE=" + dir + "/log",
      "TERNIX_LOG_LEVEL=V",
      "TERNIX_RUNTIME_DIR=" + (runtime_dir.empty() ? dir : runtime_dir),
      "PATH=/usr/bin:/bin",
  };
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The pointers are taken once `env` has its final size. Growing it later could move the strings
  // and leave `envp` dangling. The null pointer ends the array, as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The probe's path takes the place of argv[0], so the first of `args` arrives as argv[1], where
  // the probe looks for its mode.
  std::vector<std::string> argv_s = {PROBE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_path = dir + "/out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 2 becomes a copy of what descriptor 1 is at that moment. Both
  // then share one file offset, so stdout and stderr do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  ProbeRun run;
  if (posix_spawn(&pid, PROBE, &actions, nullptr, argv.data(), envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  // Polls ten times a second, so 120 seconds make 1200 rounds. The last round kills the probe
  // after its sleep and waits once more without WNOHANG, which reaps the child and fills in the
  // status: a probe that hung shows as killed by SIGKILL.
  for (int waited = 0; waited < timeout_s * 10; ++waited) {
    if (waitpid(pid, &run.status, WNOHANG) == pid) break;
    usleep(100 * 1000);
    if (waited + 1 == timeout_s * 10) {
      kill(pid, SIGKILL);
      waitpid(pid, &run.status, 0);
    }
  }
  // Read only after the probe has been reaped, so that its own last lines, the crash dump among
  // them, are not cut off.
  run.out = read_file(out_path);
  run.log = read_file(dir + "/log");
  return run;
}

// True only for a death by exactly this signal. An exit code such as 134 does not count, which is
// why the tests that go through a shell compare exit codes instead.
bool killed_by(const ProbeRun& r, int sig) { return WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig; }

// Returns the first capture group of the first match, so `pattern` needs a pair of parentheses. No
// match gives the empty string, which callers check where they depend on the value.
std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The probe makes its first free in a helper thread and prints that thread's id, so the test can
// tell whether the report names the thread that really freed the block rather than the one that
// crashed.
TEST(FennickEndToEnd, DoubleFreeEndsTheProcessWithBothStacks) {
  ProbeRun r = run_probe({"double-free"});
  EXPECT_TRUE(killed_by(r, SIGABRT)) << "status " << r.status << "\n" << r.out;
  const std::string tid = first_match(r.out, "first free in thread (\\d+)");
  ASSERT_FALSE(tid.empty()) << r.out;
  EXPECT_EQ(r.out.find("survived"), std::string::npos);
  EXPECT_NE(r.log.find("track_on_deallocate free: mismatched status 5a in object @0x"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("*** UAF-tracking report: DOUBLE FREE ***"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("was deallocated in thread " + tid + ":"), std::string::npos) << r.log;
  // The first free's stack, then the allocation's, symbolised.
  const size_t freed = r.log.find("was deallocated in thread");
  // The two headings split the report: the freeing stack lies between them and the allocating
  // stack after the second. The second must exist, because any position compares less than npos
  // and the order check below would then prove nothing.
  const size_t allocated = r.log.find("And, it was allocated in thread ");
  ASSERT_NE(allocated, std::string::npos);
  EXPECT_NE(r.log.find("probe_free_block", freed), std::string::npos);
  EXPECT_LT(r.log.find("probe_free_block", freed), allocated);
  EXPECT_NE(r.log.find("probe_allocate_block", allocated), std::string::npos);
  // The crash dump carries it as the abort message.
  EXPECT_NE(r.log.find("Abort message: '*** UAF-tracking report: DOUBLE FREE ***"), std::string::npos) << r.log;
}

// The report symbolises inside the dying program from this machine's files
// only: with DEBUGINFOD_URLS set (as Debian's login shells set it) it must
// not go to a debug-info server. The "server" here is a socket nobody
// answers; a connection to it would also hold the report up.
TEST(FennickEndToEnd, TheDoubleFreeReportAsksNoDebugInfoServer) {
  // Non-blocking, so that the accept at the end of the test returns at once when nobody has
  // connected.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The port is left at 0, so the kernel picks a free one at bind. getsockname then reads it back
  // for the URL handed to the probe.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 16), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string cache = make_temp_dir();  // no answer remembered from earlier runs
  ProbeRun r = run_probe({"double-free"}, FENNICK_PLUGIN, 120, "", {},
                         {"DEBUGINFOD_URLS=http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
                          "DEBUGINFOD_CACHE_PATH=" + cache, "DEBUGINFOD_TIMEOUT=2"});
  EXPECT_TRUE(killed_by(r, SIGABRT)) << "status " << r.status << "\n" << r.out;
  EXPECT_NE(r.log.find("*** UAF-tracking report: DOUBLE FREE ***"), std::string::npos) << r.log;
  // The function's name must still be there: going without the server may not cost the report its
  // symbols.
  EXPECT_NE(r.log.find("probe_free_block"), std::string::npos) << r.log;
  // The kernel completes connections into the listen backlog without any accept, so an attempt by
  // the probe would still be waiting here after its death. A result below 0 means the queue is
  // empty.
  const int asked = accept(server, nullptr, nullptr);
  EXPECT_LT(asked, 0) << "the dying program connected to the debug-info server";
  if (asked >= 0) close(asked);
  close(server);
}

TEST(FennickEndToEnd, UseAfterFreeCrashNamesTheFreedObject) {
  ProbeRun r = run_probe({"use-after-free"});
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  const std::string tagged_node = first_match(r.out, "node at (0x[0-9a-f]+)");
  ASSERT_FALSE(tagged_node.empty()) << r.out;
  // The report names objects by their untagged address (aarch64 tags them).
  char node[32];
  // stoull takes the 0x prefix in base 16, and %p prints the address back in the form the log is
  // searched for.
  snprintf(node, sizeof node, "%p", event_address(reinterpret_cast<void*>(std::stoull(tagged_node, nullptr, 16))));
  EXPECT_NE(r.log.find("UAF-tracking is notified by sig11"), std::string::npos) << r.log;
  const size_t abort = r.log.find("Abort message: '*** UAF-tracking report: ");
  ASSERT_NE(abort, std::string::npos) << r.log;
  // This search and those that follow start at the abort message, so a similar line earlier in the
  // log cannot satisfy them.
  EXPECT_NE(r.log.find("refers to Heap object @" + std::string(node) + "'s meta:", abort), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("  Status      : \"Deallocated\"", abort), std::string::npos);
  // The size of the probe's node: three 8-byte members and 40 bytes of padding make 64.
  EXPECT_NE(r.log.find("  Last free-sz: 64", abort), std::string::npos);
  // The capital A keeps this from matching inside "Deallocated by:". Should the heading be absent,
  // the search for probe_make_node starts at npos, finds nothing and fails too.
  const size_t allocated = r.log.find("Allocated by:", abort);
  const size_t freed = r.log.find("Deallocated by:", abort);
  ASSERT_NE(freed, std::string::npos);
  EXPECT_NE(r.log.find("probe_make_node", allocated), std::string::npos);
  EXPECT_NE(r.log.find("probe_free_block", freed), std::string::npos);
  EXPECT_NE(r.log.find("End of report ("), std::string::npos);
}

// The probe writes to address 16 from a thread whose stack is a mapping of its own. Fennick must
// log that it has nothing to say and leave the signal to the host, so the process still dies of
// SIGSEGV with an ordinary dump.
TEST(FennickEndToEnd, WildPointerWithoutHeapCandidatePassesTheFaultOn) {
  ProbeRun r = run_probe({"wild-pointer"});
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  EXPECT_NE(r.log.find("fennick_report_objects: nothing needs to report"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("signal 11 (SIGSEGV)"), std::string::npos) << r.log;  // the host's crash dump
  EXPECT_EQ(r.log.find("UAF-tracking report"), std::string::npos);
}

TEST(FennickEndToEnd, SignalFiftySixSendsStatisticsAndTheProcessGoesOn) {
  // The sink exists before the probe starts, and its directory replaces the run's own as runtime
  // directory. The log stays in the run's directory, since its path is set separately.
  ReportSink sink;  // where the probe's report channel sends
  ProbeRun r = run_probe({"signal-56"}, FENNICK_PLUGIN, 120, sink.dir());
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.out;
  EXPECT_NE(r.out.find("still running after signal 56"), std::string::npos);
  EXPECT_NE(r.log.find("UAF-tracking is notified by sig56"), std::string::npos) << r.log;
  const std::string stats = sink.received(3000);
  // Only the text around the figures is compared. The number of live objects also depends on what
  // the libraries allocate.
  EXPECT_NE(stats.find("Alive objects in \"fennick_e2e_probe\": "), std::string::npos) << stats;
  EXPECT_NE(stats.find("UAF-tracking over \"glibc\", scale sz: 4\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\t mem-list used: "), std::string::npos);
  EXPECT_NE(stats.find("/200000\n"), std::string::npos);
}

// The probe waits up to 1200 times 100 ms, or two minutes, for the round to end, so the time limit
// is raised to 150 seconds to let it finish by itself.
TEST(FennickEndToEnd, RecyclerBringsAFullListBackAndTrackingGoesOn) {
  // A plug-in built with 2000 entries; 3000 live objects fill it.
  ProbeRun r = run_probe({"recycle", "3000"}, FENNICK_SMALL_PLUGIN, 150);
  EXPECT_NE(r.out.find("round ended: yes"), std::string::npos) << r.out << r.log;
  EXPECT_NE(r.log.find("heapobj_meta_allocate: reached capacity limit 2000: 2000"), std::string::npos);
  EXPECT_NE(r.log.find("__recycle_routine: meta-list buffer pressure... try to recycle (1)"), std::string::npos);
  // The probe also counts a finished level 1 pass as the end of a round. The test is stricter and
  // needs the closing line with its ratio. The empty check comes first because stod throws on an
  // empty string.
  const std::string ratio = first_match(r.log, "__recycle_routine: end this round recycle: ([0-9.]+)");
  ASSERT_FALSE(ratio.empty()) << r.log;
  EXPECT_GE(std::stod(ratio), 0.4);
  // The thread is named and keeps every signal away (SIGALRM among them).
  const std::string mask = first_match(r.out, "thread fennick:recyc SigBlk ([0-9a-f]+)");
  ASSERT_FALSE(mask.empty()) << r.out;
#if !defined(TERNIX_UNDER_EMULATOR)  // qemu-user keeps the guest's signal masks to itself
  // In SigBlk, signal n is bit n - 1: SIGALRM (14) is 0x2000 and SIGSEGV (11) is 0x400.
  EXPECT_TRUE(std::stoull(mask, nullptr, 16) & (1ull << (SIGALRM - 1)));
  EXPECT_TRUE(std::stoull(mask, nullptr, 16) & (1ull << (SIGSEGV - 1)));
#endif
  // A new object is tracked again: its double free is caught.
  EXPECT_TRUE(killed_by(r, SIGABRT)) << "status " << r.status;
  EXPECT_NE(r.log.find("*** UAF-tracking report: DOUBLE FREE ***"), std::string::npos);
}

// The recycler draws from a generator of its own: the program's rand()
// sequence after a round is the one srand(7) gives.
TEST(FennickEndToEnd, RecyclingLeavesTheProgramsRandSequenceAlone) {
  ProbeRun r = run_probe({"rand", "3000"}, FENNICK_SMALL_PLUGIN, 150);
  // Without a finished round the recycler may not have drawn any number, and an unchanged sequence
  // would show nothing.
  ASSERT_NE(r.out.find("round ended: yes"), std::string::npos) << r.out << r.log;
  // The test and the probe use the same C library, so the same seed gives the same five numbers
  // here. The newline in the search keeps a last number of 12 from matching 123.
  srand(7);
  std::string expected = "rand:";
  for (int i = 0; i < 5; ++i) expected += " " + std::to_string(rand());
  EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << r.out << "expected " << expected;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
}

// The recycler comes up about a second after the start of tracking, also in
// a program that makes no heap call after it.
TEST(FennickEndToEnd, RecyclerStartsInAProgramThatNoLongerUsesItsHeap) {
  // The probe looks for the thread for at least 60 seconds (600 pauses of 100 ms), using system
  // calls alone so that its own polling cannot trigger the start. The limit of 150 seconds leaves
  // it time to answer.
  ProbeRun r = run_probe({"idle"}, FENNICK_PLUGIN, 150);
  EXPECT_NE(r.out.find("recycler while idle: yes"), std::string::npos) << r.out << r.log;
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
}

// What a user of `ternix run --fennick` sees for the two demo programs.
ProbeRun run_tool(const char* demo) {
  const std::string dir = make_temp_dir();
  // `timeout` ends a demo that hangs with exit code 124, which neither demo test accepts. The
  // redirection gathers the tool's and the demo's output in one file.
  const std::string command = std::string("cd ") + dir + " && TERNIX_RUNTIME_DIR=" + dir + " TERNIX_LOG_FILE=" + dir +
                              "/log timeout 120 " + TERNIX_TOOL + " run --fennick --db " + dir + "/reports.db -- " +
                              demo + " > " + dir + "/out 2>&1";
  ProbeRun run;
  // system returns the shell's wait status, so a demo killed by a signal shows up as an exit code
  // and not through WIFSIGNALED.
  run.status = system(command.c_str());
  run.out = read_file(dir + "/out");
  run.log = read_file(dir + "/log");
  return run;
}

TEST(FennickEndToEnd, UseAfterFreeDemoUnderTheTernixCommand) {
  ProbeRun r = run_tool(UAF_DEMO);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  // 128 plus the signal's number: SIGSEGV is 11, which gives 139.
  EXPECT_EQ(WEXITSTATUS(r.status), 139) << r.out;
  // The expected lines may stand in the terminal output or in the log; the test does not care
  // which.
  const std::string all = r.out + r.log;
  EXPECT_NE(all.find("Abort message: '*** UAF-tracking report: "), std::string::npos) << all;
  // The parameter list shows that the C++ name was demangled, not merely found.
  EXPECT_NE(all.find("(drop_head(node*)"), std::string::npos) << all;
  EXPECT_NE(all.find("(make_list(int)"), std::string::npos);
}

TEST(FennickEndToEnd, DoubleFreeDemoUnderTheTernixCommand) {
  ProbeRun r = run_tool(DOUBLE_FREE_DEMO);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  // 128 + 6, for SIGABRT: the double free is stopped by an abort, not by a fault.
  EXPECT_EQ(WEXITSTATUS(r.status), 134) << r.out;
  const std::string all = r.out + r.log;
  EXPECT_NE(all.find("*** UAF-tracking report: DOUBLE FREE ***"), std::string::npos) << all;
  EXPECT_NE(all.find("(release(owner*)"), std::string::npos);
  EXPECT_NE(all.find("(make_buffer()"), std::string::npos);
}

TEST(FennickEndToEnd, ForkedChildrenKeepTrackingWhileOtherThreadsRun) {
  ProbeRun r = run_probe({"fork"});
  // The parent must exit normally even though its last child is killed: that child's two frees
  // touched only its own copy of the block, which stays allocated in the parent.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.out;
  EXPECT_NE(r.out.find("forked children failed: 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("double-freeing child killed by signal 6"), std::string::npos) << r.out << r.log;
}

TEST(FennickEndToEnd, ManyThreadsAndBigBlocksAreAllHeap) {
  ProbeRun r = run_probe({"threads"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.out << r.log;
  EXPECT_NE(r.out.find("threads done"), std::string::npos);
  // A block wrongly taken for foreign memory need not end the process, so success is also judged
  // by what the log lacks. The probe mixes small blocks with ones from 64 KiB to just over 2 MiB.
  EXPECT_EQ(r.log.find("wtf!!"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("are u sure"), std::string::npos);
  EXPECT_EQ(r.log.find("internal error"), std::string::npos);
}

// The crash dump's cause lines: what the log's "TERNIX crash" records hold
// before the dump's first line of stars.
std::string cause_lines(const std::string& log) {
  std::string causes;
  const std::string tag = " F TERNIX crash: ";
  // Each record gives the text from its tag to the end of the line. On a last line without a
  // newline the length is huge and substr stops at the end of the log.
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    const size_t start = at + tag.size();
    const std::string line = log.substr(start, log.find('\n', start) - start);
    // rfind with position 0 tests only the start of the line. Stopping here keeps the body of the
    // dump out, so callers can require that some text is absent from the causes.
    if (line.rfind("*** ***", 0) == 0) break;
    causes += line + "\n";
  }
  // A newline follows each line, so a search for "\nTracking: " finds it only at the start of a
  // line after the first.
  return causes;
}

// Turns an address the probe printed into the form the reports use. An empty string makes stoull
// throw, so a test whose probe printed no address fails here.
std::string untagged(const std::string& printed) {
  char text[32];
  snprintf(text, sizeof text, "%p", event_address(reinterpret_cast<void*>(std::stoull(printed, nullptr, 16))));
  return text;
}

TEST(FennickDiagnosis, TheDumpOpensWithTheCauseOfAUseAfFreeThroughPoison) {
  ProbeRun r = run_probe({"use-after-free"});
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  const std::string cause = cause_lines(r.log);
  // The faulting pointer was read from the freed node: the poison.
  EXPECT_NE(cause.find("Cause: wild pointer: "), std::string::npos) << r.log;
  // The probe loads `next` from the freed node and follows it. The field is eight bytes of poison,
  // hence 0x5a eight times over.
  EXPECT_NE(cause.find(" held 0x5a5a5a5a5a5a5a5a"), std::string::npos) << cause;
  EXPECT_NE(cause.find("no tracked object covers it (0x5a bytes are the poison of freed objects: the pointer was read "
                       "from a freed object)"), std::string::npos) << cause;
  // The Part's report is still the abort message.
  EXPECT_NE(r.log.find("Abort message: '*** UAF-tracking report: "), std::string::npos);
}

// The probe may wait a minute for the recycler's thread and two more for the round, so the limit
// is 240 seconds.
TEST(FennickDiagnosis, AFreedBlockSurvivesARecyclerRoundAndIsNamed) {
  // The small list (2000 entries) filled by 3000 frees after the victim's;
  // the recycler's round keeps recently freed entries.
  ProbeRun r = run_probe({"uaf-after-recycle"}, FENNICK_SMALL_PLUGIN, 240);
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  EXPECT_NE(r.out.find("round seen: yes"), std::string::npos) << r.out;
  const std::string victim = untagged(first_match(r.out, "victim at (0x[0-9a-f]+)"));
  const std::string cause = cause_lines(r.log);
  EXPECT_EQ(cause.rfind("Cause: use-after-free: ", 0), 0u) << cause << r.log.substr(0, 3000);
  // The block is 256 * 1024 = 262144 bytes. The probe reads at offset 16, but the line describes
  // the pointer that was held, which is the block's start, hence 0 bytes into it.
  EXPECT_NE(cause.find(" held " + victim + ", 0 bytes into a 262144-byte object freed by thread "), std::string::npos)
      << cause;
  EXPECT_NE(cause.find("\nTracking: "), std::string::npos) << cause;
  // The probe allocates 3000 blocks before freeing any of them, more than the 2000 entries can
  // hold, so some objects must have gone untracked and the dump has to say so.
  EXPECT_NE(cause.find(" objects went untracked (metadata list full) since "), std::string::npos) << cause;
  EXPECT_NE(r.log.find("refers to Heap object @" + victim + "'s meta:"), std::string::npos);
}

// The probe keeps 2100 blocks alive, past the 2000 entries, before it allocates the victim. No
// entry describes that block, so the dump may call the address wild but must not claim a use after
// free.
TEST(FennickDiagnosis, AnObjectAllocatedAfterTheListFilledIsHonestlyLost) {
  ProbeRun r = run_probe({"uaf-untracked"}, FENNICK_SMALL_PLUGIN, 240);
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  // Said above INFO, once, when it began.
  const std::string warning = "W TERNIX fennick: heapobj_meta_allocate: the metadata list is full (2000 entries): "
                              "new objects go untracked";
  const size_t first = r.log.find(warning);
  EXPECT_NE(first, std::string::npos) << r.log.substr(0, 3000);
  // The second search starts one character after the first hit, so a repeated warning would be
  // found.
  EXPECT_EQ(r.log.find(warning, first + 1), std::string::npos);
  const std::string cause = cause_lines(r.log);
  EXPECT_EQ(cause.rfind("Cause: wild address: fault addr ", 0), 0u) << cause;
  EXPECT_NE(cause.find("no tracked object covers it"), std::string::npos) << cause;
  EXPECT_NE(cause.find("\nTracking: "), std::string::npos) << cause;
  EXPECT_EQ(cause.find("use-after-free"), std::string::npos) << cause;
}

TEST(FennickDiagnosis, AThreadStackOverAFreedBlockIsNotTheBlock) {
  ProbeRun r = run_probe({"stack-over-freed-block"});
  // If the stack did not land on the freed block's range, the checks below would pass without
  // testing anything.
  ASSERT_NE(r.out.find("stack over freed block: yes"), std::string::npos) << r.out;
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  const std::string cause = cause_lines(r.log);
  // The probe writes to null plus 8. The size searched for below is the freed block's, 8 MiB or
  // 8388608 bytes.
  EXPECT_EQ(cause.rfind("Cause: null pointer dereference: fault addr 0x8", 0), 0u) << cause;
  // Neither the stack pointer nor the frame pointer refers to the block.
  EXPECT_EQ(r.log.find("Last free-sz: 8388608"), std::string::npos) << r.log;
}

TEST(FennickDiagnosis, ANullDereferenceDoesNotBlameALiveObjectInARegister) {
  ProbeRun r = run_probe({"null-with-live-register"});
  EXPECT_TRUE(killed_by(r, SIGSEGV)) << "status " << r.status << "\n" << r.out;
  const std::string live = untagged(first_match(r.out, "live at (0x[0-9a-f]+)"));
  const std::string cause = cause_lines(r.log);
  // The probe puts the live block's address in one register, zero in another, and loads from 8
  // bytes past the zero. The cause must come from the register used for the access.
  EXPECT_EQ(cause.rfind("Cause: null pointer dereference: fault addr 0x8 (", 0), 0u) << cause;
  EXPECT_NE(cause.find(" held 0x0); no tracked object covers it; the addresses the report lists ("),
            std::string::npos) << cause;
  EXPECT_EQ(cause.find(live), std::string::npos) << cause;
}

TEST(FennickDiagnosis, AWriteAfterFreeIsReportedWhenTheBlockIsHandedOutAgain) {
  // The poison check is switched on through the property file. The arguments before it repeat the
  // defaults, because the properties are the fifth parameter.
  ProbeRun r = run_probe({"write-after-free"}, FENNICK_PLUGIN, 120, "", {"persist.fennick.check_poison=1"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.out;
  // The check runs when the block is allocated again, so the test depends on the allocator
  // returning the same block for the same size.
  ASSERT_NE(r.out.find("same block: yes"), std::string::npos) << r.out;
  const size_t report = r.log.find("*** UAF-tracking report: WRITE AFTER FREE ***");
  ASSERT_NE(report, std::string::npos) << r.log;
  // The probe stores 11, 22 and 33 at offsets 40, 41 and 42 over the poison 5a, so three bytes
  // differ.
  EXPECT_NE(r.log.find(", a 64-byte object, was written after it was freed: 3 bytes changed between offsets 40 and 42",
                       report), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("  offset 40: 11 (was 5a)", report), std::string::npos);
  EXPECT_NE(r.log.find("  offset 42: 33 (was 5a)", report), std::string::npos);
  const size_t freed = r.log.find("It was deallocated in thread ", report);
  const size_t allocated = r.log.find("And, it was allocated in thread ", report);
  const size_t found = r.log.find("allocated it again:", report);
  ASSERT_NE(found, std::string::npos);
  // The three headings come in the order freed, allocated, allocated again, and each function must
  // appear before the next heading. A missing one gives npos, which is not less than any position.
  EXPECT_LT(r.log.find("probe_free_block", freed), allocated);
  EXPECT_LT(r.log.find("probe_allocate_block", allocated), found);
  EXPECT_NE(r.log.find("probe_allocate_again", found), std::string::npos);
  // Off unless asked for.
  ProbeRun quiet = run_probe({"write-after-free"});
  // The same writes without the property must leave no such report.
  EXPECT_EQ(quiet.log.find("WRITE AFTER FREE"), std::string::npos);
}

}  // namespace
