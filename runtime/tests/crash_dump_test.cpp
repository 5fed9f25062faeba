// The crash dump text, from snapshots (no real crash needed).
#include "runtime/crash_dump.h"

#include <signal.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

using namespace ternix::runtime;

namespace {

CrashSnapshot sample() {
  CrashSnapshot s;
  memset(&s, 0, sizeof(s));
  s.signo = SIGSEGV;
  s.code = SEGV_MAPERR;
  s.has_fault_address = true;
  s.fault_address = 0x10;
  s.pid = 42;
  s.tid = 43;
  strcpy(s.thread_name, "worker");
  strcpy(s.process_name, "app");
  s.register_count = 5;
  const char* names[] = {"rax", "rbx", "r8", "r15", "rsp"};
  for (int i = 0; i < 5; ++i) {
    s.register_names[i] = names[i];
    s.registers[i] = 0x1000u + static_cast<uint64_t>(i);
  }
  s.pc = 0x5555deadbeef;
  s.frame_count = 2;
  s.frames[0] = {0x5555deadbeef, 0x1139, "/usr/bin/app", false};
  s.frames[1] = {0x7fff00001234, 0, "", false};
  return s;
}

std::string format(const CrashSnapshot& s, size_t capacity = 8192) {
  std::string out(capacity, '\0');
  size_t n = format_crash_dump(s, out.data(), capacity);
  EXPECT_EQ(n, strlen(out.c_str()));
  return out.substr(0, n);
}

TEST(CrashDump, ShowsSignalRegistersAndFrames) {
  std::string text = format(sample());
  EXPECT_NE(text.find("pid: 42, tid: 43, name: worker  >>> app <<<\n"), std::string::npos);
  EXPECT_NE(text.find("signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000000000000010\n"), std::string::npos);
  EXPECT_NE(text.find("    rax 0000000000001000  rbx 0000000000001001  r8  0000000000001002  r15 0000000000001003\n"
                      "    rsp 0000000000001004\n"),
            std::string::npos);
  EXPECT_NE(text.find("    pc  00005555deadbeef\n"), std::string::npos);
  EXPECT_NE(text.find("      #00 pc 0000000000001139  /usr/bin/app\n"), std::string::npos);
  EXPECT_NE(text.find("      #01 pc 00007fff00001234  <unknown>\n"), std::string::npos);
  EXPECT_EQ(text.find("Abort message"), std::string::npos);
}

TEST(CrashDump, SentSignalHasNoFaultAddressAndShowsTheAbortMessage) {
  CrashSnapshot s = sample();
  s.signo = SIGABRT;
  s.code = SI_TKILL;
  s.has_fault_address = false;
  s.abort_message = "first line\nsecond line";
  std::string text = format(s);
  EXPECT_NE(text.find("signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------\n"), std::string::npos);
  EXPECT_NE(text.find("Abort message: 'first line\nsecond line'\n"), std::string::npos);
}

TEST(CrashDump, CutToTheBufferNeverPastIt) {
  CrashSnapshot s = sample();
  for (size_t capacity : {1u, 2u, 17u, 100u}) {
    std::string out(capacity + 8, 'X');
    size_t n = format_crash_dump(s, out.data(), capacity);
    EXPECT_LT(n, capacity);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out.substr(capacity), std::string(8, 'X'));
  }
}

TEST(CrashDump, NamesOfSignalsAndCodes) {
  struct Case {
    int signo, code;
    const char* signal;
    const char* code_name;
    bool fault_address;
  } cases[] = {
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR", true},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR", true},
      {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN", true},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV", true},
      {SIGSEGV, SI_USER, "SIGSEGV", "SI_USER", false},
      {SIGSEGV, SI_KERNEL, "SIGSEGV", "SI_KERNEL", false},
      {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL", false},
      {SIGABRT, 77, "SIGABRT", "?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_STREQ(crash_signal_name(c.signo), c.signal);
    EXPECT_STREQ(crash_code_name(c.signo, c.code), c.code_name);
    EXPECT_EQ(crash_has_fault_address(c.signo, c.code), c.fault_address);
  }
}

}  // namespace
