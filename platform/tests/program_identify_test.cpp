// Program identification, seen from a program started under chosen names.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/program_identify.h"
#include "platform/bionic.h"
#include "platform/tests/spawn_util.h"

namespace {

// Runs the probe under `argv0` with the extra environment; its stdout.
std::string run_probe(const std::string& argv0, const std::vector<std::string>& extra_env) {
  // A TERNIX_PROGNAME inherited from the caller would override argv0 in each case, so it is
  // dropped. One given in extra_env is added after the drop and still reaches the probe.
  ternix::test::RunResult r = ternix::test::run_program(PROGNAME_PROBE, {argv0}, extra_env, {"TERNIX_PROGNAME="});
  // The marker makes the comparison fail even when the probe printed the right text before ending
  // badly.
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) r.out += "[probe failed]";
  return r.out;
}

std::string expected_output(const std::string& name) {
  return "getprogname=" + name + "\ncallback=" + name + " same-thread during-call\nresult=0 called=1\n";
}

TEST(ProgramIdentifyTest, NameAsTheProgramWasStarted) {
  // With 300 characters after the slash, the name is expected to be cut to its first 255.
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

// The callback gets nothing but the name, so it hands its result to the test through this global.
const char* g_seen = nullptr;
void remember(const char* name) { g_seen = name; }

// Calls the function in this process, so it relies on the test binary running under the name
// platform_tests. A null callback must give -1.
TEST(ProgramIdentifyTest, CallbackRunsDuringTheCall) {
  g_seen = nullptr;
  EXPECT_EQ(soload_program_identify(remember), 0);
  ASSERT_NE(g_seen, nullptr);
  EXPECT_STREQ(g_seen, getprogname());
  EXPECT_STREQ(getprogname(), "platform_tests");
  EXPECT_EQ(soload_program_identify(nullptr), -1);
}

}  // namespace
