// The crash handler in a real crashing process: one crash dump in the log,
// then the signal's default action (the shell sees 128 + signal).
#include <string>

#include <gtest/gtest.h>

#include "reporter/tests/test_listener.h"
#include "runtime/tests/run_program.h"

using namespace runtime_test;

namespace {

struct CrashCase {
  const char* mode;
  int status;             // as the shell reports it
  const char* signal;     // in the dump's signal line
  const char* frame;      // a module the backtrace must show; "" when not checked
  const char* must_show;  // more text the dump must hold; "" when none
  bool reported = true;   // the dump reaches the report channel
};

class CrashDump : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDump, OneDumpThenTheDefaultAction) {
  const CrashCase& c = GetParam();
  TempDir dir;
  ternix_test::TestListener collector(dir.path());
  ASSERT_TRUE(collector.ok());
  std::string log = dir.file("log");
  int status = shell("TERNIX_RUNTIME_DIR='" + dir.path() + "' TERNIX_LOG_FILE='" + log + "' " CRASHER " " +
                     c.mode + " 2>/dev/null");
  std::string text = read_file(log);
  SCOPED_TRACE(text);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(count_of(text, "TERNIX crash: *** ***"), 1u);
  EXPECT_NE(text.find(std::string("F TERNIX crash: signal ") + c.signal), std::string::npos);
  EXPECT_NE(text.find("pid: "), std::string::npos);
  EXPECT_NE(text.find(">>> runtime_crasher <<<"), std::string::npos);
  EXPECT_NE(text.find("backtrace:"), std::string::npos);
  EXPECT_NE(text.find("#00 pc "), std::string::npos);
#if defined(__x86_64__)
  EXPECT_NE(text.find(" rsp "), std::string::npos);
#else
  EXPECT_NE(text.find(" x29 "), std::string::npos);
#endif
  if (c.frame[0]) {
    EXPECT_NE(text.find(c.frame), std::string::npos);
  }
  if (c.must_show[0]) {
    EXPECT_NE(text.find(c.must_show), std::string::npos);
  }
  if (!c.reported) {
    EXPECT_TRUE(collector.frames().empty());
    return;
  }
  // The same dump, once, on the report channel at level 7.
  ASSERT_TRUE(collector.wait_for(1, 10000));
  std::vector<ternix_test::Frame> frames = collector.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].level, 7);
  EXPECT_NE(frames[0].text.find(std::string("signal ") + c.signal), std::string::npos) << frames[0].text;
  EXPECT_NE(frames[0].text.find("backtrace:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashDump,
    ::testing::Values(
        CrashCase{"segv", 139, "11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000000000000010", "runtime_crasher", ""},
        CrashCase{"abort", 134, "6 (SIGABRT)", "", "Abort message: 'crasher: the abort message'"},
        CrashCase{"overflow", 139, "11 (SIGSEGV)", "runtime_crasher", ""},
        CrashCase{"bus", 135, "7 (SIGBUS)", "runtime_crasher", ""},
        CrashCase{"segv-thread", 139, "11 (SIGSEGV)", "runtime_crasher", ""},
        CrashCase{"crash-in-handler", 139, "11 (SIGSEGV)", "runtime_crasher", "", false}
#if defined(__x86_64__)  // aarch64 neither traps on division nor raises SIGILL for a trap
        ,
        CrashCase{"fpe", 136, "8 (SIGFPE), code 1 (FPE_INTDIV)", "runtime_crasher", ""},
        CrashCase{"ill", 132, "4 (SIGILL)", "runtime_crasher", ""}
#endif
        ),
    [](const auto& info) {
      std::string name = info.param.mode;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

}  // namespace
