// Test helpers: run programs with a given environment, capture their
// output, wait for files. Used by the end-to-end tests of the ternix
// command and of the report channel.
#ifndef TERNIX_TOOLS_TERNIX_TESTS_PROCESS_UTIL_H
#define TERNIX_TOOLS_TERNIX_TESTS_PROCESS_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ternix_test {

inline std::string make_temp_dir() {
  char pattern[] = "/tmp/ternix-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

// An environment of the test's own under `dir`: no collector of the
// user's, no database, property file or log of theirs.
inline std::vector<std::string> private_environment(const std::string& dir) {
  return {"TERNIX_RUNTIME_DIR=" + dir + "/run", "XDG_DATA_HOME=" + dir + "/data",
          "TERNIX_PROPERTY_FILE=" + dir + "/props", "TERNIX_LOG_FILE=" + dir + "/log"};
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline uint64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// Starts `argv` with `env` added to this process's environment, its stdout
// and stderr going to the given files.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out_path, const std::string& err_path) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const std::string& entry : env) putenv(strdup(entry.c_str()));
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(out, 1);
  dup2(err, 2);
  int null_in = open("/dev/null", O_RDONLY);
  dup2(null_in, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Waits up to `timeout_ms`; kills the process when it overstays. Returns
// the wait status, or -1 when it had to be killed.
inline int wait_exit(pid_t pid, int timeout_ms = 60000) {
  const uint64_t deadline = now_ms() + uint64_t(timeout_ms);
  for (;;) {
    int status;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (now_ms() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

struct Result {
  int status = -1;  // exit code, 128 + signal, or -1 when it hung
  std::string out;
  std::string err;
};

inline Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  int timeout_ms = 60000) {
  static int counter = 0;
  std::string base = "/tmp/ternix-test-out." + std::to_string(getpid()) + "." + std::to_string(counter++);
  pid_t pid = spawn(argv, env, base + ".out", base + ".err");
  int status = wait_exit(pid, timeout_ms);
  Result result;
  if (status == -1) result.status = -1;
  else if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else result.status = 128 + WTERMSIG(status);
  result.out = slurp(base + ".out");
  result.err = slurp(base + ".err");
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return result;
}

inline bool wait_for_file(const std::string& path, int timeout_ms = 30000) {
  const uint64_t deadline = now_ms() + uint64_t(timeout_ms);
  struct stat info;
  while (stat(path.c_str(), &info) != 0) {
    if (now_ms() > deadline) return false;
    usleep(10000);
  }
  return true;
}

// The program a `ternix run` (process `run`) started, once it has
// `library` loaded (before its exec the child shows already, and `ternix
// report` rightly refuses it); 0 when none came.
inline pid_t program_of_run(pid_t run, const std::string& library) {
  pid_t program = 0;
  const std::string children = "/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children";
  for (int i = 0; i < 1500 && !program; ++i) {
    usleep(20000);
    program = atoi(slurp(children).c_str());
  }
  if (program == 0) return 0;
  const std::string maps = "/proc/" + std::to_string(program) + "/maps";
  for (int i = 0; i < 1500 && slurp(maps).find(library) == std::string::npos; ++i) usleep(20000);
  return program;
}

// How many times `what` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline void remove_tree(const std::string& dir) {
  if (dir.size() > 5) {
    std::string command = "rm -rf '" + dir + "'";
    int ignored = system(command.c_str());
    (void)ignored;
  }
}

}  // namespace ternix_test

#endif  // TERNIX_TOOLS_TERNIX_TESTS_PROCESS_UTIL_H
