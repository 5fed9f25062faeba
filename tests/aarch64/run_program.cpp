/*
 * Runs test programs as direct children and collects their wait status and output. The environment
 * is merged first, then a fork leads to an exec with stdout and stderr redirected into files. The
 * parent polls for the end of the child and kills it once the time limit has passed. A foreground
 * run keeps its output files in a scratch directory and reads them into strings before that
 * directory goes; a background run writes both streams to the caller's file and lasts until it is
 * stopped or destroyed.
 */
#include "tests/aarch64/run_program.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ternix::test {
namespace {

// The current environment with `extra` laid over it.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Compares whole names, so with A=1 and B=2 inherited, an extra A=3 yields B=2, A=3 and no
    // duplicate A.
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers borrow the strings' own buffers, so the vector must stay alive and unchanged until
// execve has used them.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child: wires up the output files, then execs. Never returns.
[[noreturn]] void exec_child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out,
                             const std::string& err) {
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // One shared descriptor means one file offset, so the two streams append to each other instead
  // of overwriting.
  int err_fd = err == out ? out_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out_fd < 0 || err_fd < 0) _exit(126);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  // execve does not search PATH, so argv[0] has to be a usable path.
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  auto full_env = merged_environment(env);
  pid_t pid = fork();
  if (pid == 0) exec_child(argv, full_env, out, err);
  return pid;
}

// Waits up to `timeout_s` seconds; kills the child when the time is up.
int wait_bounded(pid_t pid, int timeout_s, bool* timed_out) {
  *timed_out = false;
  timespec step = {0, 20 * 1000 * 1000};
  for (long waited_ms = 0;; waited_ms += 20) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    // Tested after waitpid, so even a limit of 0 polls once before killing. Only the nominal 20 ms
    // sleeps are counted, so the real wait can run longer.
    if (waited_ms >= timeout_s * 1000L) {
      *timed_out = true;
      kill(pid, SIGKILL);
      // Blocks to reap the killed child, which would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      return status;
    }
    nanosleep(&step, nullptr);
  }
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && base[0] ? base : "/tmp") + "/ternix-test-XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // Depth first; leftovers in TMPDIR would be harmless.
  nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_s) {
  ScratchDir dir;
  ProgramRun run;
  pid_t pid = start(argv, env, dir.file("out"), dir.file("err"));
  // After a failed fork both pid and status keep their default of -1.
  if (pid < 0) return run;
  run.pid = pid;
  run.status = wait_bounded(pid, timeout_s, &run.timed_out);
  run.out = read_file(dir.file("out"));
  run.err = read_file(dir.file("err"));
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::string& out_file)
    : pid_(start(argv, env, out_file, out_file)) {}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) stop();
}

int BackgroundProgram::stop(int timeout_s) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  bool timed_out = false;
  int status = wait_bounded(pid_, timeout_s, &timed_out);
  // Makes a later stop() or the destructor a no-op, so a reused pid is never signalled.
  pid_ = -1;
  return status;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string describe_status(int status) {
  if (status == -1) return "could not be started";
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace ternix::test
