// The property file: property_get edge cases and property_set rewrites.
#include <errno.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/properties.h"
#include "platform/tests/test_util.h"

namespace {

using ternix::test::read_file;
using ternix::test::TempDir;
using ternix::test::write_file;

// Gives each test its own directory and points TERNIX_PROPERTY_FILE at a file in it that does not
// exist yet. Tests write that file directly or through property_set, then read it back through
// get(). The environment and the umask belong to the whole process, so TearDown undoes both; a
// test may move the variable to another path midway, and later calls are expected to follow it.
class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("properties");
    setenv("TERNIX_PROPERTY_FILE", path_.c_str(), 1);
    old_mask_ = umask(022);  // the files written here are the test's own, for no one else to write
  }
  void TearDown() override {
    unsetenv("TERNIX_PROPERTY_FILE");
    umask(old_mask_);
  }

  // Reads a property into a buffer 16 bytes longer than PROP_VALUE_MAX and prefilled with 'Z'. The
  // byte just past the limit must still be 'Z', and the returned length must equal that of the
  // stored string. Each call made through this helper repeats both checks, whatever the test
  // itself is about.
  static std::string get(const char* key, const char* fallback = "unset") {
    char value[PROP_VALUE_MAX + 16];
    memset(value, 'Z', sizeof value);
    int n = property_get(key, value, fallback);
    EXPECT_EQ(value[PROP_VALUE_MAX], 'Z') << "wrote past PROP_VALUE_MAX";
    EXPECT_EQ(n, static_cast<int>(strlen(value)));
    return value;
  }

  TempDir dir_;
  std::string path_;
  mode_t old_mask_ = 0;
};

TEST_F(PropertiesTest, GetTable) {
  const std::string v91(91, 'a'), v92(92, 'b'), v200(200, 'c');
  const std::string long_line(100000, 'x');
  struct Case {
    const char* what;
    std::string file;
    const char* key;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "persist.track.malloc.program=app,other\n", "persist.track.malloc.program", "app,other"},
      {"comment and blank lines", "# a=commented\n\na=1\n", "a", "1"},
      {"commented out only", "#a=1\n", "a", "unset"},
      {"last definition wins", "a=1\nb=2\na=3\n", "a", "3"},
      {"empty last definition reads as unset", "a=1\na=\n", "a", "unset"},
      {"key that is a prefix of another", "ab=long\na=short\n", "a", "short"},
      {"key longer than the file's", "a=short\n", "ab", "unset"},
      {"no trailing newline", "a=1\nb=tail", "b", "tail"},
      {"value kept as written", "a= spaced value \n", "a", " spaced value "},
      {"blank before '=' belongs to the name", "a =1\n", "a", "unset"},
      {"'=' inside the value", "a=x=y\n", "a", "x=y"},
      {"crlf line end", "a=dos\r\n", "a", "dos"},
      {"91 characters", "a=" + v91 + "\n", "a", v91},
      {"92 characters are cut to 91", "a=" + v92 + "\n", "a", v92.substr(0, 91)},
      {"200 characters are cut to 91", "a=" + v200 + "\nb=2\n", "a", v200.substr(0, 91)},
      {"very long lines around", long_line + "\n#" + long_line + "\na=found\nb=" + long_line + "\n", "a", "found"},
      {"very long value cut", "a=" + long_line + "\n", "a", long_line.substr(0, 91)},
      {"line without '='", "a\n", "a", "unset"},
      {"empty file", "", "a", "unset"},
  };
  for (const Case& c : cases) {
    // Each case replaces the file of the one before, so the reader must pick up new contents on
    // the next call.
    write_file(path_, c.file);
    EXPECT_EQ(get(c.key), c.expected) << c.what;
  }
}

TEST_F(PropertiesTest, KeyAcrossReadChunks) {
  // The reader takes the file in 1 KiB pieces; put the key and the value on
  // every offset around a boundary.
  for (int pad = 1000; pad < 1030; ++pad) {
    // The key starts at offset pad + 2 and the line's newline sits at pad + 22. With pad 1000 the
    // whole line ends at 1022, before the boundary at 1024; with pad 1022 the key starts exactly
    // on it, and the values between split the line at each place.
    write_file(path_, "#" + std::string(pad, '-') + "\nzd.heap.thresh=12345\n");
    ASSERT_EQ(get("zd.heap.thresh"), "12345") << pad;
  }
}

TEST_F(PropertiesTest, MissingOrUnreadableFileReadsAsUnset) {
  EXPECT_EQ(get("a", "-1"), "-1");  // no file yet
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // a directory cannot be read as a file
  EXPECT_EQ(get("a", "-1"), "-1");
  // The directory has to go before a regular file can be written under the same name.
  rmdir(path_.c_str());
  // Root can read a file whatever its mode bits say, so this case means something only for other
  // users.
  if (geteuid() != 0) {
    write_file(path_, "a=1\n");
    chmod(path_.c_str(), 0);
    EXPECT_EQ(get("a", "-1"), "-1");
  }
  setenv("TERNIX_PROPERTY_FILE", dir_.file("no/such/dir/properties").c_str(), 1);
  EXPECT_EQ(get("a", "-1"), "-1");
}

TEST_F(PropertiesTest, DefaultsAndBadKeys) {
  write_file(path_, "a=1\n=x\n");
  EXPECT_EQ(get("b", ""), "");
  EXPECT_EQ(get("b", nullptr), "");
  // The fallback is held to the same limit as a stored value: 150 characters come back as 91.
  EXPECT_EQ(get("b", std::string(150, 'd').c_str()), std::string(91, 'd'));
  // The file holds the lines "=x" and "a=1", yet neither an empty key nor a key containing '=' may
  // match them; both give the fallback, as does a null key.
  EXPECT_EQ(get("", "dflt"), "dflt");
  EXPECT_EQ(get("a=1", "dflt"), "dflt");
  EXPECT_EQ(get(nullptr, "dflt"), "dflt");
}

TEST_F(PropertiesTest, DefaultPathUnderConfigHome) {
  unsetenv("TERNIX_PROPERTY_FILE");
  std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  const char* saved_xdg_env = getenv("XDG_CONFIG_HOME");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer getenv returned.
  std::string saved_xdg = saved_xdg_env != nullptr ? saved_xdg_env : "";

  setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
  // The folders under the default path do not exist yet, so property_set has to make them.
  // XDG_CONFIG_HOME is tried while it is set; HOME with .config serves once it is unset.
  ASSERT_EQ(property_set("where", "xdg"), 0) << strerror(errno);
  EXPECT_EQ(read_file(dir_.file("xdg/ternix/properties")), "where=xdg\n");
  EXPECT_EQ(get("where"), "xdg");

  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", dir_.file("home").c_str(), 1);
  ASSERT_EQ(property_set("where", "home"), 0) << strerror(errno);
  EXPECT_EQ(read_file(dir_.file("home/.config/ternix/properties")), "where=home\n");
  EXPECT_EQ(get("where"), "home");

  setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg_env != nullptr) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

TEST_F(PropertiesTest, SetCreatesReplacesAndKeepsTheRest) {
  ASSERT_EQ(property_set("a", "1"), 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(path_), "a=1\n");

  // Two definitions of "a" surround "ab", and the last line has no newline. The rewrite must drop
  // both old lines, leave the comment and "ab" alone, end "b=2" with a newline and append the new
  // definition.
  write_file(path_, "# settings\na=old\nab=keep\na=older\nb=2");
  // A mode other than the 0600 of a newly created file, so that keeping it can be told from
  // creating it again.
  chmod(path_.c_str(), 0640);
  ASSERT_EQ(property_set("a", "new value"), 0);
  EXPECT_EQ(read_file(path_), "# settings\nab=keep\nb=2\na=new value\n");
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(get("a"), "new value");
  EXPECT_EQ(get("ab"), "keep");

  ASSERT_EQ(property_set("a", ""), 0);
  EXPECT_EQ(get("a"), "unset");

  // Nothing but the file is left in the directory.
  DIR* d = opendir(dir_.path().c_str());
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST_F(PropertiesTest, SetRejectsWhatCouldNotBeReadBack) {
  // Each entry would change meaning in the file: '=' ends a key, '#' starts a comment, a newline
  // ends the line, and a trailing carriage return is stripped on reading.
  const struct {
    const char* key;
    const char* value;
  } bad[] = {{"", "v"}, {"a=b", "v"}, {"a\nb", "v"}, {"#a", "v"}, {nullptr, "v"}, {"a", "x\ny"}, {"a", "x\r"},
             {"a", nullptr}};
  for (const auto& c : bad) {
    errno = 0;
    EXPECT_EQ(property_set(c.key, c.value), -1) << (c.key ? c.key : "(null)");
    EXPECT_EQ(errno, EINVAL);
  }
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0) << "nothing was written";
}

// Each set rewrites a shared file, so two setters working from the same old contents would lose
// one key. All 90 keys must survive. Values are t * 100 + k, which differ for each pair as k stays
// below 100: thread 2 stores 207 under k2.7.
TEST_F(PropertiesTest, ConcurrentSettersLoseNothing) {
  constexpr int kThreads = 6, kKeys = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "k" + std::to_string(t) + "." + std::to_string(k);
        EXPECT_EQ(property_set(key.c_str(), std::to_string(t * 100 + k).c_str()), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "k" + std::to_string(t) + "." + std::to_string(k);
      EXPECT_EQ(get(key.c_str()), std::to_string(t * 100 + k));
    }
  }
}

// A file counts only if neither group nor others may write it: 0644 is used, while 0620 and 0602
// each fail on a single bit. The modes are set with chmod, which the umask does not alter.
TEST_F(PropertiesTest, AFileAnotherUserCouldWriteIsIgnored) {
  const struct {
    mode_t mode;
    bool used;
  } cases[] = {{0600, true}, {0644, true}, {0444, true}, {0660, false}, {0620, false}, {0602, false},
               {0666, false}, {0777, false}};
  for (const auto& c : cases) {
    write_file(path_, "a=1\n");
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    EXPECT_EQ(get("a"), c.used ? "1" : "unset") << std::oct << c.mode;
  }
  if (geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    // The mode is still 0644 here, so ownership alone makes the file ignored.
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(get("a"), "unset") << "a file of another user";
    ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
    EXPECT_EQ(get("a"), "1") << "root's file";
  }
}

// Folders are made for the default path but not for a file named by the variable: a missing one
// gives ENOENT, and a plain file in its place gives ENOTDIR.
TEST_F(PropertiesTest, SetRefusesAMissingFolderOfANamedFileAndTakesAwayOthersWrite) {
  const std::string missing = dir_.file("no/such/properties");
  setenv("TERNIX_PROPERTY_FILE", missing.c_str(), 1);
  errno = 0;
  EXPECT_EQ(property_set("a", "1"), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  EXPECT_NE(stat(dir_.file("no").c_str(), &st), 0) << "no folder was made";
  write_file(dir_.file("plain"), "");
  setenv("TERNIX_PROPERTY_FILE", dir_.file("plain/properties").c_str(), 1);
  EXPECT_EQ(property_set("a", "1"), -1);
  EXPECT_EQ(errno, ENOTDIR);

  setenv("TERNIX_PROPERTY_FILE", path_.c_str(), 1);
  write_file(path_, "b=2\n");
  // At 0666 property_get would ignore this file, but property_set still keeps its "b=2" line. The
  // rewrite clears the write bits of group and others, giving 0644, so "b" can be read afterwards.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  ASSERT_EQ(property_set("a", "1"), 0);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(get("b"), "2");
}

}  // namespace
