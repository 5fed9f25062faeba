// Program identification, seen from a program started under chosen names.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/program_identify.h"
#include "platform/bionic.h"

extern char** environ;

namespace {

// Runs the probe with `argv0` and the extra environment; its stdout.
std::string run_probe(const std::string& argv0, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TERNIX_PROGNAME=", 0) != 0) env_text.push_back(*e);
  }
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = argv0;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t child;
  int rc = posix_spawn(&child, PROGNAME_PROBE, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return "spawn failed";
  }
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[probe failed]";
  return out;
}

std::string expected_output(const std::string& name) {
  return "getprogname=" + name + "\ncallback=" + name + " same-thread during-call\nresult=0 called=1\n";
}

TEST(ProgramIdentifyTest, NameAsTheProgramWasStarted) {
  const std::string long_base(300, 'p');
  const struct {
    std::string argv0;
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {"/opt/some/where/com.example.longer-than-fifteen", {}, "com.example.longer-than-fifteen"},
      {"plain-name-without-any-slash", {}, "plain-name-without-any-slash"},
      {"./relative/dir/tool", {}, "tool"},
      {"/x/" + long_base, {}, long_base.substr(0, 255)},
      {"/opt/some/where/com.example.longer-than-fifteen", {"TERNIX_PROGNAME=forced.name"}, "forced.name"},
      {"/usr/bin/app", {"TERNIX_PROGNAME="}, "app"},  // empty: not an override
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_probe(c.argv0, c.env), expected_output(c.expected)) << c.argv0;
  }
}

const char* g_seen = nullptr;
void remember(const char* name) { g_seen = name; }

TEST(ProgramIdentifyTest, CallbackRunsDuringTheCall) {
  g_seen = nullptr;
  EXPECT_EQ(soload_program_identify(remember), 0);
  ASSERT_NE(g_seen, nullptr);
  EXPECT_STREQ(g_seen, getprogname());
  EXPECT_STREQ(getprogname(), "platform_tests");
  EXPECT_EQ(soload_program_identify(nullptr), -1);
}

}  // namespace
