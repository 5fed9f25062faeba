// Runs a program with a chosen argv and extra environment; its stdout.
#ifndef TERNIX_PLATFORM_TESTS_SPAWN_UTIL_H
#define TERNIX_PLATFORM_TESTS_SPAWN_UTIL_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts a child with a chosen argument list and environment, and collects what it prints. The
// child's environment is this process's own, less the dropped names, plus the extra entries. Its
// stdout goes through a pipe that is read to the end before the child is waited for. If the pipe
// or the spawn fails, status keeps its initial -1, which does not read as a normal exit.
extern char** environ;

namespace ternix::test {

struct RunResult {
  int status = -1;  // as waitpid gives it
  std::string out;
};

// `drop` names variables of this process's environment the program must not
// get (each given as "NAME=").
inline RunResult run_program(const std::string& path, std::vector<std::string> argv,
                             const std::vector<std::string>& extra_env, const std::vector<std::string>& drop = {}) {
  RunResult result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    bool dropped = false;
    for (const std::string& d : drop) dropped |= std::string(*e).rfind(d, 0) == 0;
    if (!dropped) env_text.push_back(*e);
  }
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp, args;
  // Pointers are taken only once env_text is complete, since a later push_back could move the
  // strings.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t child;
  int rc = posix_spawn(&child, path.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end open, the read loop would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  // Waiting before reading could hang, with the child blocked on a full pipe.
  waitpid(child, &result.status, 0);
  return result;
}

}  // namespace ternix::test

#endif  // TERNIX_PLATFORM_TESTS_SPAWN_UTIL_H
