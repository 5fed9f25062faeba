/*
 * Checks how environment values and destination names turn into a runtime directory, a socket file
 * name and a full socket path. The cases follow the order in which a path is built: directory
 * first, then file name, then both joined and held to the length of a Unix address.
 */
#include "reporter/destination.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace ternix {
namespace {

TEST(Destination, RuntimeDirFollowsTheVariablesInOrder) {
  struct Case {
    const char* ternix_dir;
    const char* xdg_dir;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/t", "/run/user/7", "/srv/t"},
      {nullptr, "/run/user/7", "/run/user/7/ternix"},
      {"", "/run/user/7", "/run/user/7/ternix"},        // empty counts as unset
      {nullptr, nullptr, "/tmp/ternix-7"},
      {"relative/dir", "also/relative", "/tmp/ternix-7"},  // only absolute paths count
  };
  for (const Case& c : cases) {
    char out[kMaxSocketPath + 1];
    ASSERT_TRUE(runtime_dir_for(c.ternix_dir, c.xdg_dir, 7, out, sizeof out));
    EXPECT_STREQ(out, c.expected) << (c.ternix_dir ? c.ternix_dir : "(null)");
  }
  // The path has 19 characters, so 8 bytes cannot hold it: the call must return false, not hand
  // back a cut path.
  char small[8];
  EXPECT_FALSE(runtime_dir_for("/a/much/longer/path", nullptr, 7, small, sizeof small));
}

TEST(Destination, NamesBecomeOneSafeFileName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // A leading @ goes and other unusual characters become underscores, one for one. A name that
  // starts with a dot gets an underscore in front, so ".." cannot name the parent directory.
  const Case cases[] = {
      {"@data/localsocket/quorvendal_native_socket", "data_localsocket_quorvendal_native_socket"},
      {nullptr, "data_localsocket_quorvendal_native_socket"},  // the default destination
      {"", "data_localsocket_quorvendal_native_socket"},
      {"../../etc/passwd", "_.._.._etc_passwd"},
      {"..", "_.."},
      {"@", "_"},
      {"a b;$(rm -rf)\n", "a_b___rm_-rf__"},
  };
  for (const Case& c : cases) {
    char out[kMaxSocketFileName + 1];
    socket_file_name(c.name, out);
    EXPECT_STREQ(out, c.expected) << (c.name ? c.name : "(null)");
  }
}

TEST(Destination, LongNamesAreCutAndKeptApartByAHash) {
  std::string a(300, 'a'), b = std::string(299, 'a') + "b";
  char file_a[kMaxSocketFileName + 1], file_b[kMaxSocketFileName + 1];
  socket_file_name(a.c_str(), file_a);
  socket_file_name(b.c_str(), file_b);
  EXPECT_EQ(strlen(file_a), kMaxSocketFileName);
  EXPECT_STRNE(file_a, file_b);
  EXPECT_EQ(strchr(file_a, '/'), nullptr);
}

TEST(Destination, SocketPathMustFitAUnixAddress) {
  char out[256];
  ASSERT_TRUE(socket_path_in("/run/user/1000/ternix", nullptr, out, sizeof out));
  EXPECT_STREQ(out, "/run/user/1000/ternix/data_localsocket_quorvendal_native_socket");
  // 81 characters of directory, a slash and the 41-character default name make 123. That fits the
  // 256-byte buffer, so the refusal comes from the address limit.
  std::string deep = "/" + std::string(80, 'd');
  EXPECT_FALSE(socket_path_in(deep.c_str(), nullptr, out, sizeof out));
}

}  // namespace
}  // namespace ternix
