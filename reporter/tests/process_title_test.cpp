// The process title: how command lines become titles, and this process's own.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reporter/process_title.h"

namespace ternix {
namespace {

// The title of `cmdline` (bytes as /proc/PID/cmdline holds them), fed in
// pieces of `piece` bytes, into `capacity` bytes.
std::string title_of(const std::string& cmdline, size_t capacity, size_t piece = 1000) {
  std::vector<char> out(capacity, 'X');
  TitleBuilder title(out.data(), capacity);
  for (size_t at = 0; at < cmdline.size() && !title.full(); at += piece) {
    title.append(cmdline.data() + at, std::min(piece, cmdline.size() - at));
  }
  const size_t length = title.finish();
  EXPECT_EQ(strlen(out.data()), length) << "NUL-terminated at its length";
  return std::string(out.data(), length);
}

TEST(ProcessTitle, CommandLinesBecomeTitles) {
  using namespace std::string_literals;
  const struct {
    std::string cmdline;
    size_t capacity;
    std::string title;
  } cases[] = {
      {"/usr/bin/prog\0--flag\0value\0"s, 256, "/usr/bin/prog --flag value"},
      {"prog"s, 256, "prog"},  // no terminator at all
      // nginx writes its title over the arguments and pads with NULs.
      {"nginx: worker process\0\0\0\0\0\0\0\0\0\0\0\0"s, 256, "nginx: worker process"},
      // a title padded with blanks, then NULs
      {"postgres: checkpointer   \0\0\0"s, 256, "postgres: checkpointer"},
      // empty arguments between others count as one separator
      {"a\0\0\0b\0"s, 256, "a b"},
      {"\0\0a\0"s, 256, "a"},
      {""s, 256, ""},
      {"\0\0\0"s, 256, ""},
      // cut to the capacity, never inside a character
      {"abcdef\0ghi\0"s, 5, "abcd"},
      {"abc\xc3\xa9z\0"s, 5, "abc"},
      {"abc\xc3\xa9\0"s, 6, "abc\xc3\xa9"},
      {"abcd\0efg"s, 6, "abcd"},  // the cut falls on the separator: no trailing blank
      {"anything"s, 1, ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
      EXPECT_EQ(title_of(c.cmdline, c.capacity, piece), c.title) << c.cmdline << " in pieces of " << piece;
    }
  }
}

TEST(ProcessTitle, ThisProcessesTitleIsItsCommandLine) {
  char title[256];
  const size_t length = read_process_title("/proc/self/cmdline", title, sizeof title);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(strlen(title), length);
  EXPECT_NE(std::string(title).find("reporter_unit_tests"), std::string::npos) << title;
  char small[8];
  EXPECT_LE(read_process_title("/proc/self/cmdline", small, sizeof small), 7u);
  EXPECT_EQ(read_process_title("/proc/self/cmdline", nullptr, 10), 0u);
  EXPECT_EQ(read_process_title("/proc/self/cmdline", small, 0), 0u);
  EXPECT_EQ(read_process_title("/nonexistent/cmdline", title, sizeof title), 0u);
  EXPECT_STREQ(title, "");
  errno = 1234;
  read_process_title("/proc/self/cmdline", title, sizeof title);
  EXPECT_EQ(errno, 1234);
}

}  // namespace
}  // namespace ternix
