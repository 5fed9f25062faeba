// Whom a collector admits, how its options read, how far its socket opens.
#include "tools/ternix/admission.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace ternix {
namespace {

// The uid the collector is taken to run as. It is a fixed number, so the cases don't depend on who
// runs the tests.
constexpr unsigned kSelf = 1000;

// A peer is written as uid, primary gid and supplementary gids; an admission as uids, then gids.
// Several cases put an admitted number in the wrong place, such as gid 65534 where only uid 65534
// is admitted, to show that the two lists are never mixed.
TEST(Admission, AdmitsUsRootAndWhomTheOperatorNamed) {
  struct Case {
    const char* what;
    Admission admission;
    PeerCredentials peer;
    bool admitted;
  };
  const Admission none;
  const Admission nobody{{65534}, {}};
  const Admission www{{}, {33}};
  const Admission both{{65534, 70}, {33, 44}};
  const Case cases[] = {
      {"our own uid", none, {kSelf, 5000, {}}, true},
      {"root", none, {0, 0, {}}, true},
      {"another uid, no admission", none, {65534, 65534, {}}, false},
      {"another uid in a group, no admission", none, {65534, 33, {33}}, false},
      {"an admitted uid", nobody, {65534, 65534, {}}, true},
      {"an admitted uid in any group", nobody, {65534, 9999, {1, 2}}, true},
      {"a uid next to the admitted one", nobody, {65533, 65534, {}}, false},
      {"the admitted uid's gid is no uid", nobody, {1234, 65534, {65534}}, false},
      {"primary group admitted", www, {33, 33, {}}, true},
      {"supplementary group admitted", www, {1234, 1234, {7, 33}}, true},
      {"no admitted group", www, {1234, 1234, {7, 34}}, false},
      {"a gid equal to an admitted uid", www, {1234, 1234, {}}, false},
      {"second admitted uid", both, {70, 1, {}}, true},
      {"second admitted group", both, {1, 1, {44}}, true},
      {"none of them", both, {71, 45, {32, 34}}, false},
      {"root still, with admissions", both, {0, 12, {}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admitted(c.admission, kSelf, c.peer), c.admitted) << c.what;
  }
}

// Walks the arguments as a command line parser would and returns the last result: 1 for an option
// taken, 0 for one that is not an admission option, -1 for a refused one. It stops at the first
// that is not taken.
int take(std::vector<std::string> args, Admission* admission, std::string* error) {
  std::vector<char*> argv;
  // The pointers lead into args, which is a copy of its own and must not change size while argv is
  // in use.
  for (std::string& arg : args) argv.push_back(arg.data());
  int i = 0;
  int result = 0;
  for (; i < int(argv.size()); ++i) {
    // Gets &i because a value in a separate word has to be skipped by the callee; the loop itself
    // moves on by one word only.
    result = admission_option(int(argv.size()), argv.data(), &i, admission, error);
    if (result <= 0) break;
  }
  return result;
}

TEST(Admission, OptionsTakeNumbersAndNamesAndRefuseTheRest) {
  // The name of uid 0 is looked up instead of being assumed, since a system may call it something
  // else.
  passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  Admission admission;
  std::string error;
  EXPECT_EQ(take({"--allow-uid", "65534", "--allow-uid=70", "--allow-group", "33", "--allow-uid",
                  root->pw_name, "--allow-uid", "70"},
                 &admission, &error),
            1)
      << error;
  // Of the five uid options the second 70 adds nothing, and the user name has become the number 0.
  EXPECT_EQ(admission.uids, (std::vector<unsigned>{65534, 70, 0})) << "each once, in order";
  EXPECT_EQ(admission.gids, (std::vector<unsigned>{33}));

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  // 4294967295 is -1 as a 32-bit uid, which calls such as setresuid read as "leave unchanged", so
  // it can't name a user. The twenty nines don't fit into 64 bits. "-1" and "12x" fall through to
  // the name lookup and fail there.
  const Bad bad[] = {
      {{"--allow-uid"}, "--allow-uid needs a uid or a user name"},
      {{"--allow-group"}, "--allow-group needs a gid or a group name"},
      {{"--allow-uid", "no-such-user-here"}, "--allow-uid: 'no-such-user-here' is neither a number nor the name of a user"},
      {{"--allow-group", "no-such-group-here"}, "--allow-group: 'no-such-group-here' is neither a number nor the name of a group"},
      {{"--allow-uid", "4294967295"}, "--allow-uid: '4294967295' is not a uid"},
      {{"--allow-uid", "99999999999999999999"}, "is not a uid"},
      {{"--allow-uid", "-1"}, "'-1' is neither a number nor"},
      {{"--allow-uid="}, "an empty uid names no one"},
      {{"--allow-group", "12x"}, "'12x' is neither a number nor"},
  };
  for (const Bad& b : bad) {
    Admission unchanged;
    error.clear();
    EXPECT_EQ(take(b.args, &unchanged, &error), -1) << b.args[0];
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
    // A refused option must leave the admission as it was.
    EXPECT_FALSE(unchanged.admits_others());
  }
  Admission other;
  EXPECT_EQ(take({"--db", "x"}, &other, &error), 0) << "another option is left alone";
}

TEST(Admission, TheSocketOpensOnlyAsFarAsTheAdmittedNeed) {
  struct Case {
    const char* what;
    Admission admission;
    bool opened;
    mode_t dir_search;
    mode_t socket_mode;
    long group;
  };
  // A file has one owning group, so a single admitted group can be served by group permissions
  // alone. A second group or any foreign uid can only get in through the bits for everyone. A
  // group of -1 means none is to be set.
  const Case cases[] = {
      {"no one else: private", {}, false, 0, 0600, -1},
      {"one group: the group searches, the socket is the group's", {{}, {33}}, true, S_IXGRP, 0660, 33},
      {"two groups: everyone searches", {{}, {33, 44}}, true, S_IXGRP | S_IXOTH, 0666, -1},
      {"a uid: everyone searches", {{65534}, {}}, true, S_IXGRP | S_IXOTH, 0666, -1},
      {"a uid and a group", {{65534}, {33}}, true, S_IXGRP | S_IXOTH, 0666, -1},
      {"root and ourselves are admitted anyway", {{0, kSelf}, {}}, false, 0, 0600, -1},
      {"ourselves and one group", {{kSelf}, {33}}, true, S_IXGRP, 0660, 33},
  };
  for (const Case& c : cases) {
    const SocketAccess access = socket_access(c.admission, kSelf);
    EXPECT_EQ(access.opened, c.opened) << c.what;
    EXPECT_EQ(access.dir_search, c.dir_search) << c.what;
    EXPECT_EQ(access.socket_mode, c.socket_mode) << c.what;
    EXPECT_EQ(access.group, c.group) << c.what;
    // The search bits belong to the folder; the socket itself gets no execute bit in any case.
    EXPECT_EQ(access.socket_mode & 0111, 0u) << c.what;
  }
}

TEST(Admission, DescribesWhomItAdmits) {
  passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(describe_uid(0), std::string("0 (") + root->pw_name + ")");
  // This number is above 2147483647, so printing it as a signed value would show -294967296. It is
  // expected to have no user name, hence no parentheses.
  EXPECT_EQ(describe_uid(4000000000u), "4000000000");
  const std::string admits = describe_admitted(Admission{{4000000000u}, {4000000001u}}, 0);
  // With uid 0 named root the whole text is "uid 0 (root), uid 4000000000, group 4000000001": the
  // collector's own uid first, then the admitted uids, then the groups.
  EXPECT_EQ(admits, describe_uid(0).insert(0, "uid ") + ", uid 4000000000, group 4000000001") << admits;
}

}  // namespace
}  // namespace ternix
