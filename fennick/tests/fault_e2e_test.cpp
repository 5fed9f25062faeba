// End to end, the fault path: the fault probe runs under the host and
// fennick as a user runs a program (through a shell, under a timeout that
// kills), and plain where the tools must not change what happens. The tests
// read what a user reads: the exit status, the output and the log with its
// crash dump.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "fennick/tests/test_util.h"

namespace {

using fennick_test::make_temp_dir;
using fennick_test::read_file;

struct ProbeRun {
  int status = -1;  // as a shell reports it: 128 + N for signal N; 137 when the timeout killed it
  std::string out;
  std::string log;
};

constexpr int kTimeoutS = 120;

// Runs the probe in `mode`; `tracked`: under the host and fennick, with
// `environment` (VAR=value ...) before it.
ProbeRun run_probe(const std::string& mode, bool tracked = true, const std::string& environment = "") {
  const std::string dir = make_temp_dir();
  if (FILE* f = fopen((dir + "/properties").c_str(), "w")) {
    fprintf(f, "persist.track.malloc.program=fennick_fault_probe\n");
    fclose(f);
  }
  std::string command = "cd " + dir + " && ";
  if (tracked) {
    command += std::string("LD_PRELOAD=") + TERNIX_HOST + ":" + FENNICK_PLUGIN + " TERNIX_PROPERTY_FILE=" + dir +
               "/properties TERNIX_LOG_FILE=" + dir + "/log TERNIX_RUNTIME_DIR=" + dir + " " + environment + " ";
  }
  command += "timeout -s KILL " + std::to_string(kTimeoutS) + " " + FAULT_PROBE + " " + mode + " > " + dir +
             "/out 2>/dev/null";
  ProbeRun run;
  const int status = system(command.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  run.out = read_file(dir + "/out");
  run.log = read_file(dir + "/log");
  return run;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The probe's faults whose access would succeed if it ran again: the
// process still ends by SIGSEGV, once reported.
TEST(FennickFaultFate, AFaultEndsTheProcessByItsSignalEvenWhenTheAccessWouldNowSucceed) {
  // The first: deterministic (not under qemu-user, which takes a SIGSEGV
  // with a fault code for a fault of its own). The second: the report's
  // symbolisation maps files, often where the freed block was; one run in a
  // few went on.
#if defined(TERNIX_UNDER_EMULATOR)
  for (const char* mode : {"dangling-large"}) {
#else
  for (const char* mode : {"fault-not-repeating", "dangling-large"}) {
#endif
    for (int i = 0; i < (mode[0] == 'd' ? 5 : 1); ++i) {
      SCOPED_TRACE(std::string(mode) + " run " + std::to_string(i));
      const ProbeRun r = run_probe(mode);
      EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out << r.log;
      EXPECT_EQ(r.out.find("ran on after the fault"), std::string::npos) << r.out;
      EXPECT_EQ(count_of(r.log, "TERNIX crash: *** ***"), 1u) << r.log;
      EXPECT_NE(r.log.find("F TERNIX crash: signal 11 (SIGSEGV), code 1 (SEGV_MAPERR)"), std::string::npos);
      EXPECT_NE(r.log.find("Abort message: '*** UAF-tracking report: "), std::string::npos) << r.log;
      EXPECT_NE(r.log.find("  Status      : \"Deallocated\""), std::string::npos);
    }
  }
}

// A pointer fennick does not know as a live object's start goes to glibc
// untouched: the program sees what it sees without the tools (glibc takes
// the first buffer into its cache and aborts on the second).
TEST(FennickWildFree, StackBufferBehindAFakeHeaderReachesGlibcUntouched) {
  for (const char* mode : {"wild-free", "wild-free-invalid"}) {
    SCOPED_TRACE(mode);
    const ProbeRun plain = run_probe(mode, false);
    const ProbeRun tracked = run_probe(mode);
    EXPECT_NE(plain.out.find("poisoned 0\n"), std::string::npos) << plain.out;
    EXPECT_EQ(tracked.out, plain.out) << tracked.log;
    EXPECT_EQ(tracked.status, plain.status) << tracked.log;
  }
}

// What fennick detects does not depend on what is logged or on whether a
// collector listens: with its tag silenced a double free still ends the
// process, with the crash dump carrying the report as its abort message.
TEST(FennickSilencedTag, DoubleFreeStillEndsTheProcessWithOrWithoutACollector) {
  const ProbeRun plain = run_probe("double-free", false);
  EXPECT_EQ(plain.status, 128 + SIGABRT);
  for (bool collector : {false, true}) {
    SCOPED_TRACE(collector ? "collector listening" : "no collector");
    std::string environment = "TERNIX_LOG_LEVEL=\"TERNIX fennick=S\"";
    fennick_test::ReportSink* sink = collector ? new fennick_test::ReportSink() : nullptr;
    if (sink != nullptr) environment += " TERNIX_RUNTIME_DIR=" + sink->dir();
    const ProbeRun r = run_probe("double-free", true, environment);
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.out << r.log;
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << r.out;
    EXPECT_EQ(r.log.find("TERNIX fennick:"), std::string::npos) << "the tag is silent:\n" << r.log;
    EXPECT_NE(r.log.find("Abort message: '*** UAF-tracking report: DOUBLE FREE ***"), std::string::npos) << r.log;
    if (sink != nullptr) {
      EXPECT_NE(sink->received(3000).find("DOUBLE FREE"), std::string::npos);
    }
    delete sink;
  }
}

// A fault inside glibc's malloc, with its arena lock held by the faulting
// thread: fennick's report and the crash dump never go back into glibc's
// heap, so the process ends by the signal instead of hanging (the timeout
// would end it with 137).
TEST(FennickFaultInsideMalloc, CorruptFreeListEndsWithADumpAndTheSignal) {
  const ProbeRun r = run_probe("malloc-arena-fault");
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out << r.log;
  EXPECT_EQ(r.out.find("malloc returned"), std::string::npos);
  EXPECT_NE(r.log.find("UAF-tracking is notified by sig11"), std::string::npos) << r.log;
  EXPECT_EQ(count_of(r.log, "TERNIX crash: *** ***"), 1u) << r.log;
  EXPECT_NE(r.log.find("F TERNIX crash: signal 11 (SIGSEGV)"), std::string::npos);
  EXPECT_NE(r.log.find("libc.so.6"), std::string::npos) << "the dump's backtrace starts in glibc";
}

#if defined(__x86_64__)
// The stack words are those of the interrupted stack, whatever stack the
// report itself is built on.
TEST(FennickFaultReport, APointerInAStackWordIsFound) {
  const ProbeRun r = run_probe("pointer-on-stack");
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out << r.log;
  const size_t at = r.out.find("object 0x");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string object = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
  // (glibc's free list link has overwritten the poison of the first word)
  const size_t line = r.log.find("] @sp+40 \"" + object + "\": ");
  ASSERT_NE(line, std::string::npos) << r.log;
  EXPECT_NE(r.log.find(", refers to Heap object @" + object + "'s meta:", line), std::string::npos) << r.log;
}
#endif

}  // namespace
