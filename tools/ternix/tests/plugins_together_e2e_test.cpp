// ternix run with corvel, fennick and both in one process, on programs that
// fork, exec, start and end threads and call the heap through pointers they
// looked up themselves: each ends as it does without the tools, within its
// time, and no plug-in reports a fault the program does not have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

const std::vector<std::vector<std::string>> kPluginFlags = {
    {"--corvel"}, {"--fennick"}, {"--corvel", "--fennick"}, {"--fennick", "--corvel"}};

std::string joined(const std::vector<std::string>& flags) {
  std::string text;
  for (const std::string& flag : flags) text += flag + " ";
  return text;
}

class TernixWithPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    env_ = {"TERNIX_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "TERNIX_LOG_FILE=", "TERNIX_PROPERTY_FILE=" + dir_ + "/props"};
  }
  void TearDown() override { remove_tree(dir_); }

  // `program` under ternix run with `flags`. The whole process group is
  // killed after two minutes, so a hung child does not outlive the test
  // (status 137 then).
  Result run_tracked(const std::vector<std::string>& flags, const std::vector<std::string>& program) {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "120", TERNIX_TOOL, "run"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return run(argv, env_, 150000);
  }

  std::string dir_;
  std::vector<std::string> env_;
};

// What the plug-ins must never say about a sound program.
void expect_no_fault_reported(const Result& r) {
  for (const char* sign : {"mismatched", "DOUBLE FREE", " E TERNIX", "crash dump"})
    EXPECT_EQ(r.err.find(sign), std::string::npos) << sign << " in\n" << r.err;
}

// bash forks a subshell inside a forked subshell, perl forks a child that
// forks and allocates, waiting for each with waitpid; each fork in a child
// used to block on a lock the parent's fork had left taken.
TEST_F(TernixWithPlugins, ForkingProgramsEndAsWithoutTheTools) {
  struct Case {
    std::vector<std::string> program;
    const char* out;
  };
  const Case cases[] = {
      {{"bash", "-c", "x=$( (echo a; (echo b)) | wc -l ); echo $x"}, "2\n"},
      {{"perl", "-e",
        "for (1..20) { my $p = fork(); if (!$p) { my $q = fork(); if (!$q) { my @a = map { 'x' x $_ } 1..3000; "
        "exit 0 } waitpid($q, 0); exit 0 } waitpid($p, 0) } print \"ok\\n\""},
       "ok\n"},
  };
  for (const auto& flags : kPluginFlags) {
    for (const Case& c : cases) {
      SCOPED_TRACE(joined(flags) + c.program[0]);
      Result r = run_tracked(flags, c.program);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
      expect_no_fault_reported(r);
    }
  }
}

// Direct calls through dlsym'd pointers (the process's malloc and libc's
// own), realloc that grows, shrinks, moves and frees, a large block whose
// stack corvel captures, four threads that end, and a forked child that
// execs.
TEST_F(TernixWithPlugins, DirectHeapCallsThreadsForksAndExecsRaiseNoFalseFault) {
  for (const auto& flags : kPluginFlags) {
    SCOPED_TRACE(joined(flags));
    Result r = run_tracked(flags, {DIRECT_HEAP_CALLS, "threads", "4", "rounds", "2000", "exec", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    expect_no_fault_reported(r);
  }
}

// The same from python3 through ctypes, single-threaded.
TEST_F(TernixWithPlugins, CtypesHeapCallsRaiseNoFalseFault) {
  const char* script =
      "import ctypes\n"
      "for lib in (ctypes.CDLL(None), ctypes.CDLL('libc.so.6')):\n"
      "    lib.malloc.restype = lib.realloc.restype = ctypes.c_void_p\n"
      "    lib.malloc.argtypes = [ctypes.c_size_t]\n"
      "    lib.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]\n"
      "    lib.free.argtypes = [ctypes.c_void_p]\n"
      "    keep = []\n"
      "    for r in range(6000):\n"
      "        n = [16, 100, 4000, 70000, 200000, 1 << 21][r % 6]\n"
      "        keep.append(lib.realloc(lib.malloc(n), n * 3 // 2 + r % 100))\n"
      "        if len(keep) > 50: lib.free(keep.pop(r * 7 % 50))\n"
      "    for p in keep: lib.free(p)\n"
      "print('ok')\n";
  for (const auto& flags : kPluginFlags) {
    SCOPED_TRACE(joined(flags));
    Result r = run_tracked(flags, {"python3", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    expect_no_fault_reported(r);
  }
}

}  // namespace
