// Debian's own programs, built without frame pointers, walked whole: a
// python3 script that keeps a growing list, under `ternix run --corvel
// --report-at-exit` (the stack holding the memory shows its call chain
// through the interpreter and libc), and `git status` under the host with
// the probe plug-in, which keeps the stack records of sampled allocations
// (each goes through git and libc). Skipped where the programs are missing
// and under an emulator (they are the build machine's own).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unwind/tests/test_util.h"

namespace {

bool under_emulator() {
#ifdef TERNIX_UNDER_EMULATOR
  return true;
#else
  return false;
#endif
}

std::string make_temp_dir() {
  char dir[] = "/tmp/unwind-real-XXXXXX";
  return mkdtemp(dir) != nullptr ? dir : "";
}

std::string run_output(const std::string& cmd) {
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The frame lines that follow the report line of the stack holding at
// least `bytes`, in the report as `ternix run` shows it (the last copy: the
// log's copy before it may be cut).
std::vector<std::string> frames_of_stack_holding(const std::string& output, long bytes) {
  std::vector<std::string> frames;
  bool in_stack = false;
  const size_t top = output.rfind("here gives Top-10");
  for (const std::string& line : split_lines(output.substr(top == std::string::npos ? 0 : top))) {
    if (line.rfind("-> stack key", 0) == 0) {
      const size_t at = line.find(", size ");
      in_stack = at != std::string::npos && atol(line.c_str() + at + 7) >= bytes;
      if (in_stack && !frames.empty()) break;
      continue;
    }
    if (in_stack && line.find(" # ") != std::string::npos) frames.push_back(line);
  }
  return frames;
}

bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(UnwindRealPrograms, Python3GrowingListShowsItsCallChain) {
  if (under_emulator()) GTEST_SKIP() << "the build machine's python3 is not the target's";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string dir = make_temp_dir();
  const std::string script = dir + "/grow.py";
  std::ofstream(script) << "import ctypes\n"
                           "keep = []\n"
                           "def grow():\n"
                           "    for i in range(20):\n"
                           "        keep.append(bytearray(1 << 21))\n"
                           "        keep.append([j for j in range(1000)])\n"
                           "grow()\n"
                           "ctypes.pythonapi.Py_IncRef(ctypes.py_object(keep))  # still held at exit\n";
  // The run's collector stores into a database of the test's own, never the user's.
  const std::string report = run_output("XDG_DATA_HOME=" + dir + " TERNIX_RUNTIME_DIR=" + dir + " " +
                                        std::string(TERNIX_TOOL) + " run --corvel --report-at-exit -- /usr/bin/python3 " +
                                        script + " 2>&1");
  const std::vector<std::string> frames = frames_of_stack_holding(report, 20L << 21);
  std::string shown;
  for (const std::string& f : frames) shown += f + "\n";
  EXPECT_GT(frames.size(), 5u) << report;
  SCOPED_TRACE(shown);
  EXPECT_TRUE(any_contains(frames, "_PyEval_EvalFrameDefault, python3")) << report;
  EXPECT_TRUE(any_contains(frames, "PyEval_EvalCode, python3")) << report;
  unlink(script.c_str());
  rmdir(dir.c_str());
}

TEST(UnwindRealPrograms, GitStatusStacksGoThroughGitAndLibc) {
  if (under_emulator()) GTEST_SKIP() << "the build machine's git is not the target's";
  if (access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/git";
  const std::string dir = make_temp_dir();
  const std::string git = "cd " + dir + " && /usr/bin/git -c user.name=t -c user.email=t@t ";
  run_output(git + "init -q && for i in 1 2 3 4 5 6 7 8; do echo $i > f$i; done && " + git + "add . && " + git +
             "commit -qm files && echo 9 > f9");
  const std::string out = dir + "/samples";
  run_output(std::string("cd ") + dir + " && env LD_PRELOAD='" + HOST_LIBRARY + ":" + PROBE_PLUGIN +
             "' UNWIND_PROBE_OUT='" + out + "' UNWIND_PROBE_EVERY=5 /usr/bin/git status >/dev/null");
  const std::vector<std::string> lines = split_lines(read_file(out));
  int samples = 0, deep = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("sample ", 0) != 0) continue;
    ++samples;
    const int depth = atoi(lines[i].c_str() + 7);
    EXPECT_GE(depth, 2) << lines[i + 1];
    std::vector<std::string> frames(lines.begin() + static_cast<long>(i) + 1,
                                    lines.begin() + static_cast<long>(std::min(lines.size(), i + 1 + depth)));
    if (depth >= 4 && any_contains(frames, "/usr/bin/git") && any_contains(frames, "libc.so.6 (__libc_start_call_main"))
      ++deep;
  }
  EXPECT_GE(samples, 10);
  EXPECT_GE(deep * 2, samples) << "most stacks reach main through git's frames";
  run_output("rm -rf " + dir);
}
