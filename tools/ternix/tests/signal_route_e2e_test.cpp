// The plug-ins' request signals reach the plug-ins' own threads: a program
// that blocks every signal and reads them all from a signalfd is reported
// and answered under corvel, fennick and both, and never reads a request;
// where only the program's threads could take one, `ternix` sends nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/private_dir_test.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

class SignalRoute : public PrivateDirTest {};

TEST_F(SignalRoute, ASignalfdProgramIsAnsweredAndNeverReadsARequest) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "under qemu-user the thread names seen from outside are the emulator's";
#endif
  struct Case {
    std::vector<std::string> flags;
    const char* library;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {{"--corvel", "--report-every", "0.5"}, "libcorvel.so", {"report", "restart"}},
      {{"--fennick"}, "libfennick.so", {"stats"}},
      {{"--corvel", "--fennick"}, "libfennick.so", {"stats", "report", "stats"}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& flag : c.flags) name += flag + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> command = {TERNIX_TOOL, "run", "--quiet"};
    command.insert(command.end(), c.flags.begin(), c.flags.end());
    command.insert(command.end(), {"--", SIGNALFD_PROGRAM, "6"});
    const pid_t tracked = spawn(command, env_, dir_ + "/run.out", dir_ + "/run.err");
    const pid_t program = program_of_run(tracked, c.library);
    ASSERT_GT(program, 0);
    const std::string pid = std::to_string(program);
    for (const std::string& request : c.commands) {
      Result r = run({TERNIX_TOOL, request, "--timeout", "60", pid}, env_, 90000);
      EXPECT_EQ(r.status, 0) << request << "\n" << r.out << r.err;
      if (request == "report") {
        EXPECT_NE(r.out.find("==== heap report from signalfd_program[" + pid + "]"), std::string::npos) << r.out;
      } else if (request == "stats") {
        EXPECT_NE(r.out.find("Alive objects in \"signalfd_program\": "), std::string::npos) << r.out;
      }
      // Aimed at the plug-in's thread, which the process has from the start.
      EXPECT_EQ(r.out.find("has no thread"), std::string::npos) << r.out;
    }
    const int status = wait_exit(tracked);
    const std::string out = slurp(dir_ + "/run.out");
    EXPECT_EQ(out.find("got signal"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out << slurp(dir_ + "/run.err");
  }
}

// fennick loaded but not tracking (the program is not on the list): no
// thread of fennick's, and every thread blocks signal 56. Sent to the
// process, only the program could read it: `ternix stats` waits for
// fennick's thread, then refuses, and the program reads nothing.
TEST_F(SignalRoute, NothingIsSentWhereOnlyTheProgramsThreadsCouldTakeIt) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "under qemu-user the signal masks seen from outside are the emulator's";
#endif
  std::vector<std::string> env = env_;
  env.push_back("TERNIX_PROGNAME=not-on-the-list");
  pid_t collector = spawn({TERNIX_TOOL, "collect", "--quiet"}, env_, dir_ + "/c.out", dir_ + "/c.err");
  ASSERT_TRUE(wait_for_file(dir_ + "/run/data_localsocket_quorvendal_native_socket"));
  const pid_t tracked = spawn({TERNIX_TOOL, "run", "--quiet", "--fennick", "--", SIGNALFD_PROGRAM, "4"}, env,
                              dir_ + "/run.out", dir_ + "/run.err");
  const pid_t program = program_of_run(tracked, "libfennick.so");
  ASSERT_GT(program, 0);
  usleep(300 * 1000);  // past the program's own start, where it blocks everything
  Result r = run({TERNIX_TOOL, "stats", "--timeout", "1", std::to_string(program)}, env_, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("has no thread \"fennick:recyc\" yet"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("every thread of it blocks signal 56: sent to the process, it could only be taken by the "
                       "program's own threads"),
            std::string::npos)
      << r.err;
  const int status = wait_exit(tracked);
  const std::string out = slurp(dir_ + "/run.out");
  EXPECT_EQ(out.find("got signal"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
  kill(collector, SIGTERM);
  wait_exit(collector);
}

// corvel blocks its signals in the thread that loads it; the program sees
// none of that: neither in the mask it reads, nor in the mask of a program
// it starts (here without the tools' preload, so that the kernel's view of
// the new program shows what it inherited), however it starts it. What the
// program blocks itself it hands on as without the tools.
TEST_F(SignalRoute, TheProgramAndWhatItStartsSeeTheirOwnMaskOnly) {
#ifdef TERNIX_UNDER_EMULATOR
  GTEST_SKIP() << "under qemu-user the signal masks the kernel shows are the emulator's";
#endif
  const std::vector<std::vector<std::string>> setups = {{}, {"--corvel"}, {"--corvel", "--fennick"}};
  const std::vector<std::string> prefixes[] = {{}, {"--block-50"}, {"--save-restore"}};
  for (const char* how : {"execve", "execvp", "execl", "vfork", "posix_spawn", "system", "popen"}) {
    for (const std::vector<std::string>& prefix : prefixes) {
      std::vector<std::string> probe = {EXEC_MASK_PROBE};
      probe.insert(probe.end(), prefix.begin(), prefix.end());
      probe.push_back(how);
      std::string plain;
      for (const std::vector<std::string>& flags : setups) {
        std::string name = std::string(how) + " " + (prefix.empty() ? "" : prefix[0]) + " under";
        for (const std::string& flag : flags) name += " " + flag;
        SCOPED_TRACE(name);
        std::vector<std::string> command = probe;
        if (!flags.empty()) {
          command = {TERNIX_TOOL, "run", "--quiet"};
          command.insert(command.end(), flags.begin(), flags.end());
          command.push_back("--");
          command.insert(command.end(), probe.begin(), probe.end());
        }
        Result r = run(command, env_, 60000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (flags.empty()) {
          plain = r.out;
          const std::string mask = !prefix.empty() && prefix[0] == "--block-50" ? "0002000000000000"
                                                                                  : "0000000000000000";
          // (system and popen start a shell, which sets a mask of its own.)
          const bool shell = strcmp(how, "system") == 0 || strcmp(how, "popen") == 0;
          EXPECT_EQ(plain.substr(0, plain.find('\n') + 1), "seen: " + mask + "\n");
          if (!shell) {
            EXPECT_EQ(plain, "seen: " + mask + "\nSigBlk:\t" + mask + "\n");
          }
        } else {
          EXPECT_EQ(r.out, plain);
        }
      }
    }
  }
}

}  // namespace
