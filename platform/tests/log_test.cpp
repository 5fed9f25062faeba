// The log writer and the libbase logger, read back from TERNIX_LOG_FILE.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/android_base.h"
#include "platform/android_log.h"
#include "platform/bionic.h"
#include "platform/src/log_levels.h"
#include "platform/src/log_writer.h"
#include "platform/tests/test_util.h"

namespace {

using ternix::test::lines_of;
using ternix::test::read_file;
using ternix::test::TempDir;

// "MM-DD HH:MM:SS.mmm  PID   TID P TAG: message", pid and tid right-aligned
// in at least 5 columns.
struct Line {
  int month, day;
  // Both fields keep their leading blanks so that a test can check the column width. std::stoi
  // skips the blanks when the number itself is wanted.
  std::string pid_field, tid_field;
  char priority;
  std::string tag, message;
};

// True when s[at, at + n) lies inside the string and holds digits alone. After a true result the
// caller may read s[at + n], which at worst is the string's terminator; parse_line relies on this
// for its separators.
bool digits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A right-aligned number of at least 5 columns at `*at`, then one blank.
bool number_field(const std::string& s, size_t* at, std::string* field) {
  size_t start = *at, i = *at;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t first_digit = i;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // The width counts blanks and digits together: "  123" is 5 columns and passes, "123" is 3 and
  // fails, and a 7-digit number may be wider. On failure neither *at nor *field has changed.
  if (i == first_digit || i - start < 5 || i >= s.size() || s[i] != ' ') return false;
  *field = s.substr(start, i - start);
  *at = i + 1;
  return true;
}

// Checks the line from left to right and stops at the first mismatch. The fields are filled as the
// parse goes, so after a false result *out may be partly written and must not be used.
bool parse_line(const std::string& s, Line* out) {
  // MM-DD HH:MM:SS.mmm
  if (!(digits(s, 0, 2) && s[2] == '-' && digits(s, 3, 2) && s[5] == ' ' && digits(s, 6, 2) && s[8] == ':' &&
        digits(s, 9, 2) && s[11] == ':' && digits(s, 12, 2) && s[14] == '.' && digits(s, 15, 3) && s[18] == ' ')) {
    return false;
  }
  out->month = std::stoi(s.substr(0, 2));
  out->day = std::stoi(s.substr(3, 2));
  // The date and time take 18 characters and the blank after them is at index 18, so the pid field
  // starts at 19.
  size_t at = 19;
  if (!number_field(s, &at, &out->pid_field) || !number_field(s, &at, &out->tid_field)) return false;
  if (at + 2 > s.size() || strchr("VDIWEF", s[at]) == nullptr || s[at + 1] != ' ') return false;
  out->priority = s[at];
  // The first ": " after the priority ends the tag. A message may hold ": " itself, as
  // "corvel_init: 42 blocks" does, but a tag with ": " in it would be split too early.
  size_t colon = s.find(": ", at + 2);
  if (colon == std::string::npos) return false;
  out->tag = s.substr(at + 2, colon - (at + 2));
  out->message = s.substr(colon + 2);
  return true;
}

// Each test logs to a file of its own, with the level it sets.
class LogFileTest : public ::testing::Test {
 protected:
  // The reset comes after the environment is set, so that the next log call works from the new
  // values and not from those of the previous test.
  void SetUp() override {
    path_ = dir_.file("log");
    setenv("TERNIX_LOG_FILE", path_.c_str(), 1);
    unsetenv("TERNIX_LOG_LEVEL");
    ternix_log_reset();
  }
  // Clears both variables and resets again, so that later tests in this process do not go on
  // logging to this test's file or with its level.
  void TearDown() override {
    unsetenv("TERNIX_LOG_FILE");
    unsetenv("TERNIX_LOG_LEVEL");
    ternix_log_reset();
  }
  // May be called several times in one test. The file path stays the same, so lines written under
  // different levels are collected in one file.
  void set_level(const char* level) {
    setenv("TERNIX_LOG_LEVEL", level, 1);
    ternix_log_reset();
  }
  std::vector<std::string> lines() const { return lines_of(read_file(path_)); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& text : lines()) {
      Line line;
      // A line that does not parse stays in the result with a mark, so a comparison fails and
      // shows the raw text instead of silently losing a line.
      out.push_back(parse_line(text, &line) ? line.message : "<unparsed> " + text);
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(LogFileTest, LineHasThreadtimeShape) {
  time_t before = time(nullptr);
  int n = __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, "TERNIX corvel", "%s: %d blocks", "corvel_init", 42);
  time_t after = time(nullptr);
  std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 1u);
  // The return value counts the bytes of the whole line, header included, plus the newline that
  // lines() leaves off.
  EXPECT_EQ(n, static_cast<int>(all[0].size() + 1));
  Line line;
  ASSERT_TRUE(parse_line(all[0], &line)) << all[0];
  EXPECT_EQ(line.priority, 'I');
  EXPECT_EQ(line.tag, "TERNIX corvel");
  EXPECT_EQ(line.message, "corvel_init: 42 blocks");
  EXPECT_GE(line.pid_field.size(), 5u);
  EXPECT_GE(line.tid_field.size(), 5u);
  EXPECT_EQ(std::stoi(line.pid_field), getpid());
  EXPECT_EQ(std::stoi(line.tid_field), gettid());
  // Local date, as the clock said around the call.
  bool date_matches = false;
  // Midnight may pass between the two clock readings, so the date of either one is accepted.
  for (time_t t : {before, after}) {
    struct tm local;
    localtime_r(&t, &local);
    date_matches |= (line.month == local.tm_mon + 1 && line.day == local.tm_mday);
  }
  EXPECT_TRUE(date_matches) << all[0];
}

TEST_F(LogFileTest, PriorityLettersAndProgramNameForNullTag) {
  // Without this the default minimum of INFO would drop the VERBOSE and DEBUG cases.
  set_level("V");
  const struct {
    int prio;
    char letter;
  } cases[] = {{ANDROID_LOG_VERBOSE, 'V'}, {ANDROID_LOG_DEBUG, 'D'}, {ANDROID_LOG_INFO, 'I'},
               {ANDROID_LOG_WARN, 'W'},    {ANDROID_LOG_ERROR, 'E'}, {ANDROID_LOG_FATAL, 'F'}};
  for (const auto& c : cases) __android_log_buf_write(LOG_ID_MAIN, c.prio, nullptr, "x");
  // SILENT is a threshold and not a priority to log at: the call writes nothing and returns 0, so
  // the line count below still equals the number of cases.
  EXPECT_EQ(__android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_SILENT, "t", "never"), 0);
  std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); ++i) {
    Line line;
    ASSERT_TRUE(parse_line(all[i], &line)) << all[i];
    EXPECT_EQ(line.priority, cases[i].letter);
    EXPECT_EQ(line.tag, getprogname());
  }
}

TEST_F(LogFileTest, EveryTextLineIsALogLine) {
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, "t", "first\nsecond\n\nfourth\n");
  __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_INFO, "t", "");
  // The newline at the end of the first text closes "fourth" and adds no empty line, while the
  // doubled newline inside does give one. The last entry comes from the empty message, which still
  // makes a line.
  EXPECT_EQ(messages(), (std::vector<std::string>{"first", "second", "", "fourth", ""}));
}

TEST_F(LogFileTest, LongFormattedMessageIsCutOnACharacterBoundary) {
  std::string wide;
  // 3000 characters of two bytes each, with the 'x' before them, make 6001 bytes, well past what
  // the formatted print keeps.
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";  // 'é', two bytes each
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, "t", "x%s", wide.c_str());
  std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 2u);  // longer than one line's payload: continued
  // 4095 bytes fit: 'x' and 2047 whole characters; the half one is dropped.
  EXPECT_EQ(got[0] + got[1], "x" + wide.substr(0, 2047 * 2));
  // The 'x' is in the first line, so the second holds two-byte characters alone; an odd size would
  // mean that one was split.
  EXPECT_EQ(got[1].size() % 2, 0u) << "no line starts inside a character";
}

TEST_F(LogFileTest, OverlongTextLineContinuesOnNextLines) {
  // Two full payloads and 17 bytes more must give exactly three lines.
  std::string text(ternix::log::kMaxLinePayload * 2 + 17, 'a');
  // Every seventh byte gets a letter from 'b' to 'u', in a pattern that repeats only after 140
  // bytes. Bytes lost or doubled where one line continues on the next would thus show when the
  // pieces are joined.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('b' + i % 20);
  __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_INFO, "t", text.c_str());
  std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), ternix::log::kMaxLinePayload);
  EXPECT_EQ(got[0] + got[1] + got[2], text);
}

TEST_F(LogFileTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  // The file is opened here, before the threads start: in sanitizer builds
  // libternix is not instrumented, so the thread sanitizer cannot see the
  // atomic hand-over of the descriptor between threads.
  ASSERT_EQ(__android_log_is_loggable(ANDROID_LOG_INFO, "TERNIX fennick", ANDROID_LOG_INFO), 1);
  __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_INFO, "TERNIX fennick", "thread -1 line -1 start");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, "TERNIX fennick", "thread %d line %d %s", t, i,
                                "padding padding padding padding padding padding");
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all = lines();
  // 8 threads with 200 lines each, and the start line written before them: 1601.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines + 1));
  std::vector<int> seen(kThreads, 0);
  // Skips the start line, whose thread number -1 would fail the range check below.
  for (const std::string& text : std::vector<std::string>(all.begin() + 1, all.end())) {
    Line line;
    ASSERT_TRUE(parse_line(text, &line)) << text;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.message.c_str(), "thread %d line %d", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // seen[t] is the number of the next line expected from thread t, starting at 0. Lines of
    // different threads may mix freely, but a lost, doubled or reordered line within one thread
    // breaks its count.
    EXPECT_EQ(i, seen[t]++) << "lines of one thread keep their order";
  }
}

TEST_F(LogFileTest, PerTagLevels) {
  struct Case {
    const char* level;
    const char* tag;
    int prio;
    bool written;
  };
  // In " TERNIX corvel = e , d " the blanks around names and levels do not count and small letters
  // are accepted. The item "e" holds for its tag, so WARN is dropped there, while the bare "d"
  // sets the default for other tags, so DEBUG passes.
  const Case cases[] = {
      {"", "any", ANDROID_LOG_INFO, true},  // the default minimum is INFO
      {"", "any", ANDROID_LOG_DEBUG, false},
      {"W", "any", ANDROID_LOG_INFO, false},
      {"W", "any", ANDROID_LOG_WARN, true},
      {"TERNIX corvel=W,*=I", "TERNIX corvel", ANDROID_LOG_INFO, false},
      {"TERNIX corvel=W,*=I", "TERNIX corvel", ANDROID_LOG_ERROR, true},
      {"TERNIX corvel=W,*=I", "TERNIX fennick", ANDROID_LOG_INFO, true},
      {"TERNIX corvel=W,*=I", "TERNIX corvel x", ANDROID_LOG_INFO, true},  // whole tags only
      {"TERNIX corvel=V", "TERNIX corvel", ANDROID_LOG_VERBOSE, true},
      {" TERNIX corvel = e , d ", "TERNIX corvel", ANDROID_LOG_WARN, false},
      {" TERNIX corvel = e , d ", "other", ANDROID_LOG_DEBUG, true},
      {"quiet=S", "quiet", ANDROID_LOG_FATAL, false},  // silent: FATAL too
      {"quiet=silent,*=verbose", "loud", ANDROID_LOG_VERBOSE, true},
      {"t=W,t=D", "t", ANDROID_LOG_DEBUG, true},  // the last setting wins
  };
  for (const Case& c : cases) {
    set_level(c.level);
    // The last argument is the minimum that applies when the level text has no setting for the tag
    // and no default.
    EXPECT_EQ(__android_log_is_loggable(c.prio, c.tag, ANDROID_LOG_INFO), c.written ? 1 : 0)
        << "level \"" << c.level << "\" tag " << c.tag << " prio " << c.prio;
    int n = __android_log_buf_write(LOG_ID_MAIN, c.prio, c.tag, "m");
    // The write must agree with the query above: a positive byte count exactly when the line was
    // due to be written.
    EXPECT_EQ(n > 0, c.written) << c.level;
  }
}

TEST_F(LogFileTest, BadLevelItemsAreReportedOnceAndSkipped) {
  // "loud" is no level, so that item is skipped and the tag falls under *=W: the INFO line is
  // dropped and the WARN line kept. The report about the skipped item comes first in the file,
  // which makes two lines in all.
  set_level("TERNIX corvel=loud,*=W");
  __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_INFO, "TERNIX corvel", "dropped by *=W");
  __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_WARN, "TERNIX corvel", "kept");
  std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("TERNIX_LOG_LEVEL: ignored 1 item(s), first \"TERNIX corvel=loud\""), std::string::npos)
      << got[0];
  EXPECT_EQ(got[1], "kept");
}

TEST_F(LogFileTest, UnopenableFileFallsBackToStderr) {
  // The directories in this path were not created, so opening the file must fail.
  setenv("TERNIX_LOG_FILE", dir_.file("missing/dir/log").c_str(), 1);
  ternix_log_reset();
  ::testing::internal::CaptureStderr();
  // Both the complaint about the file and the line itself are expected from this one call, so the
  // capture has to start before it.
  __android_log_buf_write(LOG_ID_MAIN, ANDROID_LOG_ERROR, "t", "still shown");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open TERNIX_LOG_FILE"), std::string::npos) << err;
  // Matches from the priority letter on, since the time, pid and tid before it differ from run to
  // run.
  EXPECT_NE(err.find(" E t: still shown\n"), std::string::npos) << err;
}

TEST_F(LogFileTest, ErrnoIsKept) {
  // SetUp has just reset the writer, so the call below is the first write and covers the opening
  // of the file as well. The caller's errno must survive that too.
  errno = ERANGE;
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, "t", "x");
  EXPECT_EQ(errno, ERANGE);
}

// --- libbase ---------------------------------------------------------------

TEST_F(LogFileTest, LogMessageLinesAndLocation) {
  // INFO lines carry no source location, unlike the WARNING and ERROR lines below, and the newline
  // at the end adds no empty line.
  LOG_TO(INFO, "TERNIX corvel") << "report line 1\nreport line 2\n";
  // Holds the line number of the statement right below, so the two must stay on adjacent lines.
  int warning_line = __LINE__ + 1;
  LOG_TO(WARNING, "TERNIX corvel") << "w1\nw2";
  { android::base::LogMessage(__FILE__, 7, android::base::ERROR, "TERNIX corvel", ENOENT).stream() << "open"; }
  // Logs with the letter F but lets the process go on; otherwise nothing after this statement
  // would run.
  LOG_TO(FATAL_WITHOUT_ABORT, "TERNIX corvel") << "goes on";
  std::string where = "log_test.cpp:" + std::to_string(warning_line) + "] ";
  std::vector<std::string> got = messages();
  // Two report lines, two warning lines, one error line with the errno text after its message, and
  // the FATAL_WITHOUT_ABORT line.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
            (std::vector<std::string>{"report line 1", "report line 2", where + "w1", where + "w2",
                                      "log_test.cpp:7] open: No such file or directory"}));
  // The last line is checked apart from the others because its source line number was not
  // recorded.
  Line last;
  ASSERT_TRUE(parse_line(lines().back(), &last));
  EXPECT_EQ(last.priority, 'F');
  EXPECT_NE(last.message.find("] goes on"), std::string::npos);
}

TEST_F(LogFileTest, LogWithoutTagUsesProgramName) {
  LOG(ERROR) << "no tag";
  Line line;
  ASSERT_EQ(lines().size(), 1u);
  ASSERT_TRUE(parse_line(lines()[0], &line));
  EXPECT_EQ(line.tag, getprogname());
}

// Declared here because the next test installs it as a handler before its definition.
void show_abort_message(int);

TEST_F(LogFileTest, ShouldLogFollowsTagLevels) {
  using android::base::ShouldLog;
  // "TERNIX fennick" has no item here and there is no default, so the INFO minimum applies to it:
  // INFO passes and DEBUG does not.
  set_level("TERNIX corvel=E,quiet=S");
  EXPECT_FALSE(ShouldLog(android::base::INFO, "TERNIX corvel"));
  EXPECT_TRUE(ShouldLog(android::base::ERROR, "TERNIX corvel"));
  EXPECT_TRUE(ShouldLog(android::base::INFO, "TERNIX fennick"));
  EXPECT_FALSE(ShouldLog(android::base::DEBUG, "TERNIX fennick"));
  EXPECT_FALSE(ShouldLog(android::base::FATAL, "quiet"));
  EXPECT_FALSE(ShouldLog(android::base::FATAL_WITHOUT_ABORT, "quiet"));
  // A silenced tag keeps FATAL off the log, but the process still ends,
  // with the text as its abort message.
  EXPECT_EXIT(
      {
        signal(SIGABRT, show_abort_message);
        LOG_TO(FATAL, "quiet") << "broken invariant";
      },
      ::testing::ExitedWithCode(3), "abort message: broken invariant");
  // ShouldLog answers without writing, and the silenced FATAL must leave no line either.
  EXPECT_TRUE(lines().empty());
}

// A SIGABRT handler that shows the abort message the way a crash dump does.
void show_abort_message(int) {
  const char* message = android_get_abort_message();
  const char head[] = "abort message: ";
  // Uses write() and _exit() because they may be called in a signal handler, which stdio may not.
  // The size leaves out the terminator of head.
  ssize_t ignored = write(STDERR_FILENO, head, sizeof head - 1);
  if (message != nullptr) ignored = write(STDERR_FILENO, message, strlen(message));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  // Code 3 tells the parent that the handler ran. If it returned, abort() would still end the
  // process by SIGABRT and ExitedWithCode(3) would fail.
  _exit(3);
}

TEST(LogFatalDeathTest, FatalLogsSetsAbortMessageAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no log file set the lines go to stderr, which is where EXPECT_EXIT looks for its pattern.
  // The threadsafe style runs this test again in the child, so these steps take effect there too.
  unsetenv("TERNIX_LOG_FILE");
  unsetenv("TERNIX_LOG_LEVEL");
  ternix_log_reset();
  // The number 0x1000 is streamed in decimal, hence 4096. Each log line gets its own header and
  // location, while the abort message keeps the plain text with its newline and no location.
  EXPECT_EXIT(
      {
        signal(SIGABRT, show_abort_message);
        LOG_TO(FATAL, "TERNIX corvel") << "corrupt header at " << 0x1000 << "\nsecond line";
      },
      ::testing::ExitedWithCode(3),
      " F TERNIX corvel: log_test.cpp:[0-9]+\\] corrupt header at 4096\n"
      ".* F TERNIX corvel: log_test.cpp:[0-9]+\\] second line\n"
      "abort message: corrupt header at 4096\nsecond line\n");
}

TEST(LogFatalDeathTest, FatalEndsTheProcessByAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No handler is installed here, so the process must die of SIGABRT itself and not leave with an
  // exit code.
  EXPECT_EXIT({ LOG_TO(FATAL, "TERNIX fennick") << "double free"; }, ::testing::KilledBySignal(SIGABRT),
              "F TERNIX fennick: .*double free");
}

// --- TERNIX_LOG_LEVEL parsing ----------------------------------------------

TEST(LogLevelsTest, ParseTable) {
  using ternix::log::LevelTable;
  // The expected result of parsing text: default_priority is 0 when no default was given, tags
  // counts the settings stored for single tags, and bad counts the items skipped.
  struct Case {
    const char* text;
    int default_priority;
    int tags;
    int bad;
  };
  // Empty items between commas are passed over without being counted as bad, so ",,a=W,," gives
  // one tag and no bad item. A missing name, a missing level or a second '=' makes the whole item
  // bad.
  const Case cases[] = {
      {nullptr, 0, 0, 0},
      {"", 0, 0, 0},
      {"I", ANDROID_LOG_INFO, 0, 0},
      {"warning", ANDROID_LOG_WARN, 0, 0},
      {"*=e", ANDROID_LOG_ERROR, 0, 0},
      {"a=W,b=D,*=F", ANDROID_LOG_FATAL, 2, 0},
      {",,a=W,,", 0, 1, 0},
      {"a=", 0, 0, 1},
      {"=W", 0, 0, 1},
      {"X", 0, 0, 1},
      {"a=W=E", 0, 0, 1},
      {"IW", 0, 0, 1},
  };
  for (const Case& c : cases) {
    // A new table for each case, so that no counts carry over from the one before.
    LevelTable table;
    ternix::log::parse_levels(c.text, &table);
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(table.default_priority, c.default_priority);
    EXPECT_EQ(table.count, c.tags);
    EXPECT_EQ(table.bad_items, c.bad);
  }
}

TEST(LogLevelsTest, TooManyOrTooLongTagsAreBadItemsNotOverflows) {
  std::string text;
  // Three more settings than the table holds: tag0 up to tag(kMaxTagLevels - 1) fit and the last
  // three do not. With the 200-character name added below, that makes the 4 bad items.
  for (int i = 0; i < ternix::log::kMaxTagLevels + 3; ++i) text += "tag" + std::to_string(i) + "=W,";
  text += std::string(200, 'x') + "=E";
  ternix::log::LevelTable table;
  ternix::log::parse_levels(text.c_str(), &table);
  EXPECT_EQ(table.count, ternix::log::kMaxTagLevels);
  EXPECT_EQ(table.bad_items, 4);
  // first_bad keeps the earliest rejected item, which is the first one past the full table, and
  // later bad items do not replace it.
  EXPECT_STREQ(table.first_bad, ("tag" + std::to_string(ternix::log::kMaxTagLevels) + "=W").c_str());
  EXPECT_EQ(ternix::log::min_priority(table, "tag0", ANDROID_LOG_INFO), ANDROID_LOG_WARN);
  // tag99 has no setting in the table, so the fallback passed in is returned.
  EXPECT_EQ(ternix::log::min_priority(table, "tag99", ANDROID_LOG_INFO), ANDROID_LOG_INFO);
}

}  // namespace
