// The channel a tracked process fixes when tracking starts, and the record
// of it that `ternix` reads from /proc/PID/maps.
#include "reporter/pinned_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "reporter/destination.h"

namespace ternix {
namespace {

// The record's path may hold blanks, so it runs to the " (deleted)" suffix or the end of the text,
// not to the first space. Another memfd name or an empty path counts as no record.
TEST(ChannelRecord, IsFoundInAMapsText) {
  struct Case {
    const char* maps;
    const char* expected;  // null: no record
  };
  const Case cases[] = {
      {"7f00-7f01 r--s 00000000 00:01 2137   /memfd:ternix-channel:/tmp/t/sock (deleted)\n", "/tmp/t/sock"},
      {"55-56 r-xp 0 08:01 1 /usr/bin/cat\n7f00-7f01 r--s 0 00:01 9 /memfd:ternix-channel:/run/a b/s (deleted)\n"
       "7f02-7f03 rw-p 0 00:00 0 [stack]\n",
       "/run/a b/s"},
      {"7f00-7f01 r--s 0 00:01 9 /memfd:ternix-channel:/tmp/no-deleted-suffix", "/tmp/no-deleted-suffix"},
      {"7f00-7f01 r--s 0 00:01 9 /memfd:other:/tmp/x (deleted)\n", nullptr},
      {"7f00-7f01 r--s 0 00:01 9 /memfd:ternix-channel: (deleted)\n", nullptr},  // empty path
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char out[kMaxSocketPath + 1];
    const bool found = channel_record_in_maps(c.maps, out, sizeof out);
    EXPECT_EQ(found, c.expected != nullptr) << c.maps;
    if (found && c.expected) {
      EXPECT_STREQ(out, c.expected) << c.maps;
    }
  }
}

// Reads to the end of the stream, because files under /proc do not report their real size.
std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// In a child, so the test process itself stays unpinned.
TEST(PinnedChannel, OutlivesChangesOfTheEnvironmentAndIsPublished) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TERNIX_RUNTIME_DIR", "/tmp/ternix-pinned-test", 1);
    char dir[kMaxSocketPath + 1];
    // Each step has its own exit code, which the parent prints. _exit also keeps the forked child
    // from running the parent's exit handlers.
    if (pinned_runtime_dir(dir, sizeof dir)) _exit(10);  // nothing pinned yet
    pin_report_channel();
    // The variable changes only after pinning: runtime_dir must still give the first value.
    setenv("TERNIX_RUNTIME_DIR", "/tmp/somewhere-else", 1);
    if (!runtime_dir(dir, sizeof dir) || strcmp(dir, "/tmp/ternix-pinned-test") != 0) _exit(11);
    // Starts at a value no process runs under, so a call that returns true without storing a uid
    // is caught.
    unsigned uid = ~0u;
    if (!pinned_owner_uid(&uid) || uid != geteuid()) _exit(12);
    char published[kMaxSocketPath + 1];
    if (!channel_record_in_maps(own_maps().c_str(), published, sizeof published)) _exit(13);
    if (strcmp(published, "/tmp/ternix-pinned-test/data_localsocket_quorvendal_native_socket") != 0) _exit(14);
    pin_report_channel();  // a second call changes nothing, maps no second record
    const std::string maps = own_maps();
    // The first and last match coincide only if there is a single one. The check at step 13 has
    // already shown that a record exists.
    if (maps.find("ternix-channel:") != maps.rfind("ternix-channel:")) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace ternix
