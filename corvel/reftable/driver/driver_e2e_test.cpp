// The driver against the real plug-in: the host preloaded, libcorvel.so
// loaded with dlopen, every reference-table export driven, and the level-5
// lines read where a user reads them, in the collector's output.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/spawn_util.h"

namespace {

// A file that is missing or can't be opened reads as an empty string, so polling can begin before
// the file is there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 50 ms, and 600 rounds make the 30 s. The last call after the loop catches a
// condition that came true during the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {  // 30 s: a loaded machine is slow
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DriverE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a string literal.
    char dir[] = "/tmp/reftable-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    out_path_ = dir_ + "/collector.out";
    std::string tool = TERNIX_TOOL;
    std::vector<std::string> argv = {tool, "collect", "--socket-dir", dir_, "--db", dir_ + "/reports.db"};
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which must stay alive and unchanged until
    // posix_spawn returns. The null entry after the loop ends the list.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child as its standard output, and the test reads the collector's
    // lines from there.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&collector_, tool.c_str(), &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The collector is up once its socket exists.
    const std::string socket = dir_ + "/data_localsocket_quorvendal_native_socket";
    ASSERT_TRUE(WaitFor([&] {
      struct stat st;
      return stat(socket.c_str(), &st) == 0;
    })) << "no collector socket in " << dir_;
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp failed. The starting value -1 must not reach kill,
    // where it would address every process the user may signal.
    if (collector_ > 0) {
      kill(collector_, SIGTERM);
      int status;
      waitpid(collector_, &status, 0);
    }
  }

  std::string dir_, out_path_;
  pid_t collector_ = -1;
};

TEST_F(DriverE2ETest, EveryExportRunsAndTheStatisticsReachTheCollector) {
  // The driver's runtime directory is the collector's socket directory, which ties the two
  // processes together. Host log lines go to a separate file, checked at the end.
  const ternix::test::RunResult run = ternix::test::run_program(
      REFTABLE_DRIVER, {"reftable_driver", "--lib", CORVEL_LIB, "--blocks", "2000", "--stacks", "200"},
      {std::string("LD_PRELOAD=") + TERNIX_HOST_LIB, "TERNIX_RUNTIME_DIR=" + dir_,
       "TERNIX_LOG_FILE=" + dir_ + "/log", "TERNIX_LOG_LEVEL=I", "TERNIX_PROGNAME=reftable_driver"},
      {"LD_PRELOAD=", "TERNIX_RUNTIME_DIR=", "TERNIX_LOG_FILE=", "TERNIX_LOG_LEVEL="});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_NE(run.out.find("PASSED: 0 check(s) failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\t # 0 "), std::string::npos) << "the top-3 listing shows captured frames\n" << run.out;

  // corvel_verbose's last line closes the run.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out_path_).find("\t qualified ") != std::string::npos; }))
      << ReadFile(out_path_);
  const std::string seen = ReadFile(out_path_);
  // The figures follow from the arguments. Of 2000 blocks the driver destroys block 0 and then
  // blocks 1 to 999, so size is 1000 while the peak stays 2000. The 200 stack keys and the extra
  // key 0x6000 make 201 inserts. 52428800 bytes is 50 MiB, the single charge made to 0x6000.
  for (const char* line : {
           "-> \"memref blocks\" stats.:",
           "\t size: 1000, capacity: 300007",
           "-> memref peaksz: 2000",
           "-> ohtbl \"memref blocks\" resets all, ",
           "-> \"reftable_driver\" dumps the qualified objects (32768, 5 sec):",
           "the qualified stackref have 0, and 0 are unwinded; ",
           "OBJECT_SIZE_EVENT",
           "The object size increased up to 52428800 bytes:",
           " are purged in 200 stackref; ",
           "-> \"stackref table\" stats.:",
           "-> stackref insert 201 (failure 0), remove 1, decr failure 0",
           "-> \"reftable_driver\" dumps the heap stats.:",
           "\t           large size (1024 KB) request ",
       }) {
    EXPECT_NE(seen.find(line), std::string::npos) << "missing: " << line << "\n" << seen;
  }
  EXPECT_NE(ReadFile(dir_ + "/log").find("alive counts: "), std::string::npos)
      << "the event statistics go to the log";
}

TEST(DriverCommandLineTest, HelpAnswersAndBadArgumentsAreRefused) {
  const ternix::test::RunResult help = ternix::test::run_program(REFTABLE_DRIVER, {"reftable_driver", "--help"}, {});
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  EXPECT_NE(help.out.find("usage: reftable_driver"), std::string::npos);
  // Each case ends in status 2 at a different point: a value that is no number, a number that
  // parses but is above the 30000 stack limit, an unknown option, and an explicit library path,
  // for which the driver tries no other place.
  for (std::vector<std::string> argv : {std::vector<std::string>{"reftable_driver", "--blocks", "many"},
                                        std::vector<std::string>{"reftable_driver", "--stacks", "40000"},
                                        std::vector<std::string>{"reftable_driver", "--frobnicate"},
                                        std::vector<std::string>{"reftable_driver", "--lib", "/nonexistent.so"}}) {
    const ternix::test::RunResult bad = ternix::test::run_program(REFTABLE_DRIVER, argv, {});
    ASSERT_TRUE(WIFEXITED(bad.status));
    EXPECT_EQ(WEXITSTATUS(bad.status), 2) << argv.back();
  }
}

}  // namespace
