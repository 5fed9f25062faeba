// TERNIX_REPORT_AT_EXIT=1: at normal exit the host asks the plug-in for a
// report and waits for it, boundedly, and never kills a process whose
// signal 51 is neither handled nor blocked.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "reporter/tests/test_listener.h"
#include "runtime/tests/run_program.h"

using namespace runtime_test;

namespace {

struct ExitCase {
  const char* name;
  const char* plugin;
  bool report_at_exit;
  bool expect_request;  // the plug-in's capture thread got signal 51
  const char* log_shows;
  const char* env = "";  // added to the program's environment
};

class ReportAtExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ReportAtExit, AsksOnlyWhenItIsSafe) {
  const ExitCase& c = GetParam();
  TempDir dir;
  ternix_test::TestListener collector(dir.path());
  ASSERT_TRUE(collector.ok());
  std::string command = std::string("env LD_PRELOAD='") + HOST_LIBRARY + ":" + c.plugin + "' " +
                        (c.report_at_exit ? "TERNIX_REPORT_AT_EXIT=1 " : "") + c.env + " TERNIX_RUNTIME_DIR='" +
                        dir.path() + "' EXIT_REPORT_MARKER='" + dir.file("asked") + "' TERNIX_LOG_FILE='" +
                        dir.file("log") + "' " HEAP_MIX " threads 1 iterations 1";
  time_t start = time(nullptr);
  EXPECT_EQ(shell(command), 0);
  EXPECT_LT(time(nullptr) - start, 9);  // the delivered report ends the wait
  std::string log = read_file(dir.file("log"));
#if defined(__aarch64__)
  // Under qemu-user the emulator's own threads show in /proc/self/task with
  // the signal unblocked, so the host rightly refuses to send it there.
  if (log.find("neither handled nor blocked") != std::string::npos &&
      std::string(c.log_shows).find("neither handled nor blocked") == std::string::npos)
    GTEST_SKIP() << "emulated process: the emulator's threads do not block signal 51";
#endif
  EXPECT_EQ(!read_file(dir.file("asked")).empty() || access(dir.file("asked").c_str(), F_OK) == 0,
            c.expect_request)
      << log;
  if (c.expect_request) {
    // The report went out before the process ended.
    EXPECT_TRUE(collector.wait_for(1, 10000));
    std::vector<ternix_test::Frame> frames = collector.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].level, 6);
    EXPECT_EQ(frames[0].text, "report\n");
  } else {
    EXPECT_TRUE(collector.frames().empty());
  }
  if (c.log_shows[0]) {
    EXPECT_NE(log.find(c.log_shows), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportAtExit,
    ::testing::Values(ExitCase{"plugin_armed", EXIT_REPORT_PLUGIN, true, true, ""},
                      ExitCase{"not_asked_for", EXIT_REPORT_PLUGIN, false, false, ""},
                      ExitCase{"signal_51_unhandled_and_unblocked", CHECK_PLUGIN, true, false,
                               "signal 51 is neither handled nor blocked; not sent"},
                      // No thread would take it before the exit: not sent, no wait.
                      ExitCase{"capture_thread_not_serving", EXIT_REPORT_PLUGIN, true, false,
                               "report at exit: corvel's capture thread does not serve yet", "EXIT_REPORT_NO_THREAD=1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
