// The pure parts of the ternix command: text repair, message layout, the
// run's command line and property file, /proc parsing and the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <ctype.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "tools/ternix/cli.h"
#include "tools/ternix/checkpointer.h"
#include "tools/ternix/descendants.h"
#include "tools/ternix/printer.h"
#include "tools/ternix/procfs.h"
#include "tools/ternix/run_options.h"
#include "tools/ternix/signal_targets.h"
#include "tools/ternix/store.h"
#include "tools/ternix/store_profiles.h"
#include "tools/ternix/tests/first_schema.h"
#include "tools/ternix/tests/process_util.h"
#include "tools/ternix/text.h"

namespace ternix {
namespace {

// Exercises the parts of the ternix command in-process, without starting the tool. Many tests run
// a table of literal inputs through one function and compare the exact output, naming the failing
// case in the message. Others need the system: the descendants test forks a small tree, the signal
// test changes this process's own mask and handlers, and the store tests write SQLite files in a
// temporary directory. Those write through a Store, commit, and read back through a Store or a
// plain SQLite connection, which sees only what was committed.
TEST(Text, Utf8CheckAndRepair) {
  struct Case {
    std::string input;
    bool clean;
    std::string repaired;
  };
  // Each bad byte becomes a U+FFFD (EF BF BD) of its own, not one for the whole sequence: the cut
  // E2 82 gives two, the surrogate ED A0 80 three. NUL is valid UTF-8 but counts as bad here; its
  // string is built with a length, or it would end at the NUL.
  const Case cases[] = {
      {"plain ascii\n", true, "plain ascii\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", false, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", false, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0inside", 10), false, "nul\xEF\xBF\xBDinside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_utf8(c.input), c.clean) << c.input;
    EXPECT_EQ(repair_utf8(c.input), c.repaired) << c.input;
  }
}

// Only the control byte is spelled out. The "[31m" after it stays, as plain text that no longer
// starts a sequence.
TEST(Text, TerminalSafeLetsNoEscapeSequenceThrough) {
  EXPECT_EQ(terminal_safe("red \x1b[31mtext\x1b[0m\tok\nnext\r\x7f"),
            "red \\x1b[31mtext\\x1b[0m\tok\nnext\\x0d\\x7f");
}

TEST(Text, TerminalSafeEscapesEveryControlAndBidiOverride) {
  struct Case {
    const char* what;
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"ESC", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"NUL is repaired, not passed", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"BEL", "\a", "\\x07"},
      {"carriage return", "x\ry", "x\\x0dy"},
      {"unit separator", "\x1f", "\\x1f"},
      {"DEL", "\x7f", "\\x7f"},
      {"newline and tab stay", "a\tb\nc", "a\tb\nc"},
      {"U+0080, first C1 control", "\xC2\x80", "\\u0080"},
      {"U+009B, the 8-bit CSI", "\xC2\x9B" "31m", "\\u009b31m"},
      {"U+009D, the 8-bit OSC", "\xC2\x9D" "0;title\xC2\x9C", "\\u009d0;title\\u009c"},
      {"U+009F, last C1 control", "\xC2\x9F", "\\u009f"},
      {"U+00A0 is text", "\xC2\xA0", "\xC2\xA0"},
      {"U+202A LRE", "\xE2\x80\xAA", "\\u202a"},
      {"U+202B RLE", "\xE2\x80\xAB", "\\u202b"},
      {"U+202C PDF", "\xE2\x80\xAC", "\\u202c"},
      {"U+202D LRO", "\xE2\x80\xAD", "\\u202d"},
      {"U+202E RLO", "evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},
      {"U+2066 LRI", "\xE2\x81\xA6", "\\u2066"},
      {"U+2067 RLI", "\xE2\x81\xA7", "\\u2067"},
      {"U+2068 FSI", "\xE2\x81\xA8", "\\u2068"},
      {"U+2069 PDI", "\xE2\x81\xA9", "\\u2069"},
      {"U+200E LRM", "\xE2\x80\x8E", "\\u200e"},
      {"U+200F RLM", "\xE2\x80\x8F", "\\u200f"},
      {"U+061C ALM", "\xD8\x9C", "\\u061c"},
      {"U+2028 line separator", "\xE2\x80\xA8", "\\u2028"},
      {"U+2029 paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"U+2070 is text", "\xE2\x81\xB0", "\xE2\x81\xB0"},
      {"other scripts are text", "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80"},
      {"a raw 0x9B byte is not UTF-8: repaired", "\x9B" "31m", "\xEF\xBF\xBD" "31m"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.input), c.shown) << c.what;
}

TEST(Text, JsonQuoteEscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(json_quote("plain"), "\"plain\"");
  EXPECT_EQ(json_quote("q\"b\\n\nt\t"), "\"q\\\"b\\\\n\\nt\\u0009\"");
  // The malformed byte is repaired to a literal U+FFFD, not escaped, so the output stays valid
  // UTF-8.
  EXPECT_EQ(json_quote("\x1b[31m \xC2\x9B \xE2\x80\xAE \xFF"), "\"\\u001b[31m \\u009b \\u202e \xEF\xBF\xBD\"");
}

TEST(Cli, SizesAgesAndTimes) {
  uint64_t value = 0;
  // Digits with at most one of K, M or G, in powers of 1024: 16K is 16384. A sign, a fraction, a
  // second letter or a missing number is refused.
  const struct {
    const char* text;
    bool ok;
    uint64_t bytes;
  } sizes[] = {{"0", true, 0}, {"4096", true, 4096}, {"16K", true, 16384}, {"256M", true, 256ull << 20},
               {"2G", true, 2ull << 30}, {"", false, 0}, {"M", false, 0}, {"5T", false, 0}, {"-1", false, 0},
               {"1.5M", false, 0}, {"12MB", false, 0}};
  for (const auto& c : sizes) {
    EXPECT_EQ(parse_size(c.text, &value), c.ok) << c.text;
    // The value is compared only on success; nothing is asked of it after a refusal.
    if (c.ok) {
      EXPECT_EQ(value, c.bytes) << c.text;
    }
  }
  // Unlike a size, an age must have a unit, and just one. The result is in microseconds, so 90s
  // gives 90000000.
  const struct {
    const char* text;
    bool ok;
    uint64_t seconds;
  } ages[] = {{"90s", true, 90}, {"10m", true, 600}, {"2h", true, 7200}, {"1d", true, 86400},
              {"10", false, 0}, {"m", false, 0}, {"1w", false, 0}, {"1h30m", false, 0}, {"-1d", false, 0}};
  for (const auto& c : ages) {
    EXPECT_EQ(parse_age(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.seconds * 1000000) << c.text;
    }
  }
  const uint64_t now = 1766052000ull * 1000000;  // 2025-12-18 10:00:00 UTC
  // An age is taken as a moment that long before now.
  ASSERT_TRUE(parse_time("10m", now, &value));
  EXPECT_EQ(value, now - 600ull * 1000000);
  ASSERT_TRUE(parse_time("2025-12-18T10:00:00Z", now, &value));
  EXPECT_EQ(value, now);
  ASSERT_TRUE(parse_time("2025-12-18T09:30Z", now, &value));
  EXPECT_EQ(value, now - 1800ull * 1000000);
  ASSERT_TRUE(parse_time("2025-12-18Z", now, &value));
  // A date alone means its midnight, ten hours (36000 s) before now.
  EXPECT_EQ(value, now - 36000ull * 1000000);
  // Without the Z the result depends on the machine's time zone, so only acceptance is checked.
  EXPECT_TRUE(parse_time("2025-12-18 10:30", now, &value));  // local time
  EXPECT_TRUE(parse_time("2025-12-18", now, &value));
  // The whole text has to match: a trailing letter, a blank inside an age and fields out of range
  // are all refused.
  for (const char* bad : {"", "yesterday", "2025-13-45", "2025-12-18 25:00", "2025-12-18x", "10 m"}) {
    EXPECT_FALSE(parse_time(bad, now, &value)) << bad;
  }
}

// The level picks the layout the printer tests look for: 4 is a notice, 5 a plain line, 6 a heap
// report and 7 a crash dump.
Message sample(int level, const std::string& text) {
  Message m;
  m.time_us = 1766052000123000ull;
  m.pid = 42;
  m.tid = 43;
  m.level = level;
  m.process = "app";
  m.text = text;
  return m;
}

TEST(Printer, LinesOnePerLineReportsInFull) {
  std::string lines = format_message(sample(5, "first\nsecond\n"));
  EXPECT_NE(lines.find(" app[42] first\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" app[42] second\n"), std::string::npos) << lines;
  // Two lines from two newlines: the final one ends the last line and does not start an empty
  // third.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  std::string report = format_message(sample(6, "\"app\" reports\nbody\n"));
  // Position 0 matters: the heading opens the message, and the body follows with no prefix on its
  // lines.
  EXPECT_EQ(report.find("==== heap report from app[42] thread 43 at "), 0u) << report;
  EXPECT_NE(report.find("\n\"app\" reports\nbody\n"), std::string::npos);

  EXPECT_EQ(format_message(sample(7, "dump")).find("==== crash dump from app[42]"), 0u);

  // A listing names a crash dump by its signal and abort message.
  const std::string dump =
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "pid: 42, tid: 43, name: app  >>> app <<<\n"
      "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------\n"
      "Abort message: '*** UAF-tracking report: DOUBLE FREE ***\n"
      "Memory address 0x10 was deallocated in thread 43:\n'\n";
  // The summary joins the signal's name with the first line of the abort message, leaving out the
  // quote that opens it.
  EXPECT_NE(format_summary(sample(7, dump)).find("  SIGABRT: *** UAF-tracking report: DOUBLE FREE ***\n"),
            std::string::npos)
      << format_summary(sample(7, dump));
  const std::string plain = "*** ***\nsignal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\nbacktrace:\n";
  // With no abort message the signal alone names the crash; with no signal line either, as in the
  // next case, the text's first line has to do.
  EXPECT_NE(format_summary(sample(7, plain)).find("  crash, SIGSEGV\n"), std::string::npos);
  EXPECT_NE(format_summary(sample(7, "odd\ntext")).find("  odd\n"), std::string::npos);
  // A statistics line's leading tab does not shift the column.
  EXPECT_NE(format_summary(sample(5, "\t malloc 5\tx\n")).find("      5  malloc 5 x\n"), std::string::npos)
      << format_summary(sample(5, "\t malloc 5\tx\n"));
  // A notice carries a mark before its text, which a level 5 line does not.
  EXPECT_NE(format_message(sample(4, "n")).find("app[42] notice: n\n"), std::string::npos);
}

TEST(Printer, AClaimedPidShowsBesideTheKernelsAndJsonHasEveryField) {
  Message claimed = sample(5, "hello");
  claimed.pid_claimed = true;
  claimed.claimed_pid = 1;
  // The pid in brackets stays the kernel's 42; the claimed 1 is only mentioned beside it.
  EXPECT_NE(format_message(claimed).find(" app[42] (its frames claimed pid 1) hello\n"), std::string::npos)
      << format_message(claimed);
  EXPECT_NE(format_summary(claimed).find("  hello [claimed pid 1]\n"), std::string::npos) << format_summary(claimed);

  Message m = sample(7, "*** ***\nsignal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n\x1b]0;x\n");
  m.id = 9;
  m.received_us = 1766052000456000ull;
  // Compared as a whole, which pins the order of the keys and the nulls for an absent claim and
  // title. With false as second argument there is no "text" key; the call below passes true and
  // gets it.
  EXPECT_EQ(format_json(m, false),
            "{\"id\": 9, \"time_us\": 1766052000123000, \"received_us\": 1766052000456000, \"pid\": 42,"
            " \"claimed_pid\": null, \"tid\": 43, \"level\": 7, \"kind\": \"crash dump\", \"process\": \"app\","
            " \"title\": null, \"summary\": \"crash, SIGSEGV\", \"repaired\": false}");
  const std::string full = format_json(claimed, true);
  EXPECT_NE(full.find("\"claimed_pid\": 1,"), std::string::npos) << full;
  EXPECT_NE(full.find("\"kind\": \"line\","), std::string::npos) << full;
  EXPECT_NE(full.find(", \"text\": \"hello\"}"), std::string::npos) << full;
}

TEST(Printer, TheTitleShowsInHeadingsAndJsonAndNeverOnEveryLine) {
  Message report = sample(6, "body\n");
  report.title = "nginx: worker process";
  EXPECT_EQ(format_message(report).find("==== heap report from app[42] \"nginx: worker process\" thread 43 at "), 0u)
      << format_message(report);
  EXPECT_NE(format_json(report, false).find("\"process\": \"app\", \"title\": \"nginx: worker process\", "),
            std::string::npos)
      << format_json(report, false);
  Message line = sample(5, "one\ntwo\n");
  line.title = "nginx: master process";
  EXPECT_EQ(format_message(line).find("nginx: master"), std::string::npos) << format_message(line);

  // A long title is cut in a heading, never inside a character, and a
  // title is as terminal-safe as any text.
  Message long_title = sample(7, "dump");
  // The 80 bytes allowed include the "...", so 77 letters remain, and the two-byte characters
  // after the 78th are gone whole.
  long_title.title = std::string(78, 'a') + "\xc3\xa9\xc3\xa9 tail";
  const std::string heading = format_message(long_title);
  EXPECT_NE(heading.find(" \"" + std::string(77, 'a') + "...\" thread 43"), std::string::npos) << heading;
  EXPECT_EQ(shortened_title("ab\x1b]0;x", 80), "ab\\x1b]0;x");
  // A cut at byte 77 would split the two-byte character that begins there, so it moves back to 76
  // and the result is 79 bytes long.
  EXPECT_EQ(shortened_title(std::string(76, 'a') + "\xc3\xa9xxxx", 80), std::string(76, 'a') + "...");
  EXPECT_EQ(shortened_title("short", 80), "short");
}

// A process tree is listed parents first, the children of one parent by
// ascending pid, and every process once.
TEST(Descendants, ParentsComeBeforeTheirChildrenInPidOrder) {
  // The children report over "ready" once their own child exists. "hold" never carries data: its
  // closing is what lets them all go.
  int hold[2], ready[2];
  ASSERT_EQ(pipe(hold), 0);
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; ++i) {
    pid_t child = fork();
    if (child == 0) {
      // A grandchild, then word that both are there; all stay until the
      // test closes the pipe.
      close(hold[1]);
      // Forked after the child closed its write end of "hold", so the grandchild has none either.
      // Any copy left open would keep the reads below from ever seeing the end of the pipe.
      const pid_t grandchild = fork();
      // Only the child writes; the grandchild goes straight on to wait, so one byte stands for one
      // finished pair.
      if (grandchild != 0 && write(ready[1], "r", 1) != 1) _exit(1);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      // The grandchild, whose own value is 0, skips this and exits; the child reaps it first.
      if (grandchild > 0) waitpid(grandchild, nullptr, 0);
      _exit(0);
    }
    kids.push_back(child);
  }
  // With the parent's copy closed, the reads below end with 0 instead of hanging should every
  // child be gone.
  close(ready[1]);
  char byte;
  // Three bytes mean that all three grandchildren exist; listing earlier could miss some.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // Pids can wrap around, so the order of forking need not be the ascending order expected.
  std::sort(kids.begin(), kids.end());
  std::vector<pid_t> expected;
  // Each child is followed at once by its own child, before the next sibling: the order is depth
  // first, not level by level.
  for (pid_t child : kids) {
    expected.push_back(child);
    // The kernel's own list of the child's children, which holds the one grandchild's pid. The
    // parent has no other way to know it.
    const std::string path = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
    expected.push_back(atoi(ternix_test::slurp(path).c_str()));
  }
  EXPECT_EQ(descendants_of(getpid()), expected);
  // Closing both ends releases the tree. Waiting before that would block for ever, as the children
  // leave only when the last write end is gone.
  close(hold[0]);
  close(hold[1]);
  for (pid_t child : kids) waitpid(child, nullptr, 0);
}

// What `report --tree` says of each process once the answers are in.
TEST(TreeSummary, NamesEveryOutcomeWithPidsAndTitles) {
  TargetList targets;
  // Hands back the new entry so that a call can set its note in the same statement.
  auto add = [&](int pid, const char* title, TargetState state, const char* why = "") {
    Target& target = targets.add(pid);
    target.title = title;
    target.state = state;
    target.why = why;
    return &target;
  };
  add(10, "nginx: master process nginx -c /etc/nginx.conf", TargetState::kAnswered);
  add(11, "nginx: worker process", TargetState::kAnswered);
  add(12, "nginx: worker process", TargetState::kAsked)->note = "no thread yet";
  add(13, "", TargetState::kEnded);
  add(14, "sh -c sleep 100", TargetState::kUntracked, "no library");
  add(15, "gone", TargetState::kGone);
  add(16, std::string(100, 'x').c_str(), TargetState::kRefused, "no collector listens on /run/s");
  // The expected text groups the pids by outcome with a count, puts the reason for silence on a
  // line below, and gives a refusal its own line and reason. Pid 13 has no title and shows as a
  // bare number. The title of 100 letters is cut to 60 characters, 57 and "...".
  EXPECT_EQ(tree_summary_text(targets, 51, "libcorvel.so", true, 2.5, "/db"),
            "Answered (2): 10 \"nginx: master process nginx -c /etc/nginx.conf\", 11 \"nginx: worker process\"\n"
            "No answer within 2.5 s (1): 12 \"nginx: worker process\"\n"
            "  12: no thread yet\n"
            "  (a request may still be pending; if the collector uses another database than /db, give it with --db)\n"
            "Ended before answering (1): 13\n"
            "Untracked (no libcorvel.so tracking there) (1): 14 \"sh -c sleep 100\"\n"
            "Ended before they were asked (1): 15 \"gone\"\n"
            "Not asked: 16 \"" + std::string(57, 'x') + "...\": no collector listens on /run/s\n");
  // A restart, or answers that cannot be read here: who was signalled.
  TargetList sent;
  Target& one = sent.add(20);
  one.title = "prog";
  one.state = TargetState::kAsked;
  // Signal 50 is the restart, for which no answer is awaited, so the summary names who was
  // signalled instead of calling it unanswered. The second call gets there by its false argument
  // instead.
  EXPECT_EQ(tree_summary_text(sent, 50, "libcorvel.so", true, 10, "/db"), "Signal 50 sent to (1): 20 \"prog\"\n");
  EXPECT_EQ(tree_summary_text(sent, 56, "libfennick.so", false, 10, "/db"), "Signal 56 sent to (1): 20 \"prog\"\n");
  EXPECT_EQ(describe_targets(sent.in_state(TargetState::kAsked), 3), "20 \"prog\"");
}

TEST(RunOptions, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    ParseResult result;
  };
  // The arguments start at "run" itself. Options count only up to "--" or the first word that is
  // not one, so "--corvel" after "--" does not turn the plug-in on. The report options are refused
  // without it, and a --set needs a name, an "=", and a value on one line that is shorter than 92
  // bytes.
  const Case cases[] = {
      {{"run", "--", "prog", "--corvel"}, ParseResult::kRun},     // after --: the program's
      {{"run", "prog", "-x"}, ParseResult::kRun},                 // first non-option starts it
      {{"run", "--corvel", "--report-every", "2", "--", "p"}, ParseResult::kRun},
      {{"run", "--corvel", "--report-every=0.5", "p"}, ParseResult::kRun},
      {{"run", "--help"}, ParseResult::kHelp},
      {{"run"}, ParseResult::kUsage},
      {{"run", "--"}, ParseResult::kUsage},
      {{"run", "--bogus", "p"}, ParseResult::kUsage},
      {{"run", "--report-every", "2", "p"}, ParseResult::kUsage},  // 51 needs corvel
      {{"run", "--report-at-exit", "p"}, ParseResult::kUsage},
      {{"run", "--corvel", "--report-every", "-1", "p"}, ParseResult::kUsage},
      {{"run", "--set", "novalue", "p"}, ParseResult::kUsage},
      {{"run", "--set", "a=b\nc=d", "p"}, ParseResult::kUsage},  // no smuggled lines
      {{"run", "--set", "=x", "p"}, ParseResult::kUsage},
      {{"run", "--set", "k=" + std::string(92, 'v'), "p"}, ParseResult::kUsage},
  };
  for (const Case& c : cases) {
    // The pointers refer to the strings of the case, which outlive the call; nothing is copied
    // here.
    std::vector<char*> argv;
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    RunOptions options;
    std::string error;
    EXPECT_EQ(parse_run_options(int(argv.size()), argv.data(), &options, &error), c.result)
        << c.args.back() << ": " << error;
  }
}

TEST(RunOptions, PropertyFileNamesTheProgramAndTakesTheSettings) {
  // The same name is set twice to show that the later value wins and that only one line is written
  // for it.
  std::vector<std::string> args = {"run", "--set", "zd.heap.x=1", "--set", "zd.heap.x=2", "--",
                                   "/usr/bin/python3", "-c", "print(1)"};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  RunOptions options;
  std::string error;
  ASSERT_EQ(parse_run_options(int(argv.size()), argv.data(), &options, &error), ParseResult::kRun);
  EXPECT_EQ(options.command.size(), 3u);
  // The program is named by its file name alone: /usr/bin/python3 gives python3.
  EXPECT_EQ(property_file_text(options),
            "# made by ternix run for this run only\n"
            "persist.track.malloc.program=python3\n"
            "zd.heap.x=2\n");
  // The user's own properties come first, so the run's win; a last line
  // without its newline still ends.
  EXPECT_EQ(property_file_text(options, "# mine\npersist.track.malloc.program=other\nzd.heap.y=5"),
            "# made by ternix run for this run only\n"
            "# the user's properties\n"
            "# mine\npersist.track.malloc.program=other\nzd.heap.y=5\n"
            "# the run's own\n"
            "persist.track.malloc.program=python3\n"
            "zd.heap.x=2\n");
}

TEST(RunOptions, TheRunNamesTheSignalThatEndedTheProgram) {
  struct Case {
    int wait_status;
    const char* said;
  } cases[] = {{SIGVTALRM, "killed by signal 26 (SIGVTALRM)"},
               {SIGSEGV | 0x80, "killed by signal 11 (SIGSEGV)"},  // with a core dump
               {SIGKILL, "killed by signal 9 (SIGKILL)"},
               {SIGRTMIN + 2, "killed by signal 36 (SIGRTMIN+2)"},
               {3 << 8, ""},  // exit 3
               {0, ""}};
  for (const Case& c : cases) EXPECT_EQ(end_of_program(c.wait_status), c.said) << c.wait_status;
}

TEST(RunOptions, CorvelServesFromTheStartUnderTheRun) {
  RunOptions options;
  options.command = {"/bin/prog"};
  options.corvel = true;
  // The newline in front makes this match a whole line, not the tail of a longer name.
  EXPECT_NE(property_file_text(options).find("\npersist.corvel.start_cpu_ms=0\n"), std::string::npos);
  options.properties = {{"persist.corvel.start_cpu_ms", "1000"}};  // --set has the last word
  const std::string text = property_file_text(options);
  EXPECT_EQ(text.find("start_cpu_ms=0"), std::string::npos) << text;
  EXPECT_NE(text.find("persist.corvel.start_cpu_ms=1000\n"), std::string::npos) << text;
  // Without corvel the property is not written at all, so no default is left behind for a plug-in
  // that is not loaded.
  options.corvel = false;
  options.properties.clear();
  EXPECT_EQ(property_file_text(options).find("start_cpu_ms"), std::string::npos);
}

// The names setprop knows are the names the components read: every
// "persist.*" or "zd.*" literal in the sources of the host and the plug-ins.
TEST(RunOptions, KnownPropertiesAreTheOnesTheComponentsRead) {
  std::set<std::string> read;
  // The names inside "...": "persist." or "zd." then [a-z0-9_.]+.
  auto literals = [&read](const std::string& text) {
    // Visits every quote, closing ones too; what follows one of those is dropped unless it begins
    // like a property name.
    for (size_t quote = text.find('"'); quote != std::string::npos; quote = text.find('"', quote + 1)) {
      const size_t start = quote + 1;
      if (text.compare(start, 8, "persist.") != 0 && text.compare(start, 3, "zd.") != 0) continue;
      size_t end = start;
      while (end < text.size() && (islower(text[end]) || isdigit(text[end]) || text[end] == '_' || text[end] == '.')) ++end;
      // Only a literal that is a name from quote to quote counts. One that goes on with other
      // characters, such as "zd.x=%d", is passed over.
      if (end < text.size() && text[end] == '"') read.insert(text.substr(start, end - start));
    }
  };
  // Each folder is read without its subfolders. A component in a folder not named here would have
  // its properties reported as unknown.
  for (const char* folder : {"corvel", "fennick", "runtime", "platform/src", "unwind", "reporter", "host"}) {
    const std::string dir = std::string(TERNIX_SOURCE_DIR) + "/" + folder;
    DIR* listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr) << dir;
    while (dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.size() < 3 || (name.substr(name.size() - 4) != ".cpp" && name.substr(name.size() - 2) != ".h")) continue;
      literals(ternix_test::slurp(dir + "/" + name));
    }
    closedir(listing);
  }
  const std::set<std::string> known(known_properties().begin(), known_properties().end());
  // Equality works both ways: a name nobody reads fails here, and so does one that is read but not
  // listed.
  EXPECT_EQ(known, read);
  // Keeps the comparison above from passing on two empty or nearly empty sets.
  EXPECT_GE(known.size(), 8u);
  EXPECT_EQ(unknown_property_warning("zd.heap.report.object_size"), "");
  EXPECT_EQ(unknown_property_warning("zd.heap.report.objectsize"),
            "no component reads property 'zd.heap.report.objectsize' (did you mean 'zd.heap.report.object_size'?);"
            " it is set anyway");
}

TEST(RunOptions, EnvironmentOverridesReplaceOrAdd) {
  auto env = with_overrides({"A=1", "LD_PRELOAD=old", "B=2=3"}, {{"LD_PRELOAD", "new"}, {"C", "x"}});
  // A replaced variable leaves its old place and goes to the end. Its name stops at the first "=",
  // so B=2=3 passes through unchanged.
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2=3", "LD_PRELOAD=new", "C=x"}));
}

TEST(Procfs, FindsALibraryByItsFileNameOnly) {
  const std::string maps =
      "7f00-7f10 r-xp 00000000 08:01 1 /opt/build/corvel/libcorvel.so\n"
      "7f20-7f30 rw-p 00000000 00:00 0 [heap]\n"
      "7f40-7f50 r--p 00000000 08:01 2 /opt/x/libfennick.so.bak\n"
      "7f60-7f70 r--p 00000000 08:01 3 /tmp/old/libstats.so (deleted)\n";
  // The whole last part of the path has to match, apart from the kernel's " (deleted)" mark:
  // libfennick.so.bak is not libfennick.so, and corvel.so is not libcorvel.so.
  EXPECT_TRUE(maps_have_library(maps, "libcorvel.so"));
  EXPECT_FALSE(maps_have_library(maps, "libfennick.so"));
  EXPECT_TRUE(maps_have_library(maps, "libstats.so"));
  EXPECT_FALSE(maps_have_library(maps, "corvel.so"));
  uint64_t mask = 0;
  EXPECT_TRUE(status_mask("Name:\tx\nSigBlk:\t0006000000000000\nSigCgt:\t0000000000004a02\n", "SigBlk", &mask));
  // Signal n is bit n - 1 of the mask: the digit 6 above twelve zeros sets bits 49 and 50.
  EXPECT_EQ(mask, 0x0006000000000000ull);  // signals 50 and 51
  // The colon has to follow the name directly, so a field whose name merely begins alike is not
  // taken.
  EXPECT_FALSE(status_mask("SigBlkX:\t1\n", "SigBlk", &mask));
}

TEST(Procfs, SignalReachOfThisProcess) {
  if (signal_reach(getpid(), 51) == SignalReach::kHandler) {
    GTEST_SKIP() << "an emulator (qemu-user) takes every signal itself";
  }
  // With no handler, a real-time signal ends the process, so sending one here would be fatal.
  EXPECT_EQ(signal_reach(getpid(), 51), SignalReach::kFatal);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, 51);
  // This changes the calling thread's mask only, which is why the checks below need to know that
  // no other thread is there.
  sigprocmask(SIG_BLOCK, &block, nullptr);
  const bool alone = thread_names(getpid()).size() == 1;  // a sanitizer's own thread would not block it
  if (alone) {
    EXPECT_EQ(signal_reach(getpid(), 51), SignalReach::kBlocked);
  }
  // Blocked everywhere, a handler does not run: the signal waits.
  signal(51, [](int) {});
  if (alone) {
    EXPECT_EQ(signal_reach(getpid(), 51), SignalReach::kBlocked);
  }
  sigprocmask(SIG_UNBLOCK, &block, nullptr);
  // The handler installed while the signal was blocked counts once the mask lets it through.
  EXPECT_EQ(signal_reach(getpid(), 51), SignalReach::kHandler);
  // Dispositions belong to the whole process, so they are put back for the tests that run after
  // this one.
  signal(51, SIG_DFL);
  signal(52, SIG_IGN);
  EXPECT_EQ(signal_reach(getpid(), 52), SignalReach::kIgnored);
  signal(52, SIG_DFL);
}

// Gives each store test an empty directory, removed afterwards with the databases and any log
// files beside them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ternix_test::make_temp_dir(); }
  void TearDown() override { ternix_test::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(StoreTest, KeepsRowsFiltersThemAndKeepsBadBytes) {
  // Nothing here makes "sub": the writing open has to create the missing folder.
  const std::string path = dir_ + "/sub/reports.db";
  std::string error;
  {
    Store store;
    ASSERT_TRUE(store.open(path, true, &error)) << error;
    ASSERT_TRUE(store.add(1, 10, 100, 100, 101, 5, "app", "line", &error)) << error;
    // A process name that is also a piece of SQL. It must be kept, and later matched, as plain
    // text; pasted into a query, it would select other rows.
    ASSERT_TRUE(store.add(2, 20, 200, 200, 201, 6, "x' OR '1'='1", "report", &error));
    ASSERT_TRUE(store.add(3, 30, 100, 100, 102, 5, "app", "bad \xFF", &error));
    ASSERT_TRUE(store.commit(&error)) << error;
  }
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // 077 masks the permission bits of the group and of everyone else, which must all be clear.
  EXPECT_EQ(info.st_mode & 077, 0u) << "the database is the owner's only";
  Store reader;
  ASSERT_TRUE(reader.open(path, false, &error)) << error;
  std::vector<Message> rows;
  MessageFilter by_pid;
  by_pid.pid = 100;
  ASSERT_TRUE(reader.list(by_pid, &rows, &error));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "line");
  EXPECT_EQ(rows[1].text, "bad \xEF\xBF\xBD");
  EXPECT_TRUE(rows[1].repaired);
  MessageFilter by_name;
  by_name.process = "x' OR '1'='1";
  // The list replaces what the vector held: two rows become one, and then none.
  ASSERT_TRUE(reader.list(by_name, &rows, &error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].level, 6);
  by_name.process = "nothing' OR 1=1 --";
  ASSERT_TRUE(reader.list(by_name, &rows, &error));
  EXPECT_TRUE(rows.empty());
  MessageFilter last_one;
  last_one.limit = 1;
  ASSERT_TRUE(reader.list(last_one, &rows, &error));
  ASSERT_EQ(rows.size(), 1u);
  // A limit keeps the newest rows, not the first ones found.
  EXPECT_EQ(rows[0].id, 3);
  Message one;
  EXPECT_TRUE(reader.get(2, &one, &error));
  EXPECT_FALSE(reader.get(99, &one, &error));
  // An id that does not exist is not an error: get returns false and leaves the text empty, which
  // lets a caller tell it from a failed read.
  EXPECT_TRUE(error.empty());

  // The bytes as sent are kept beside the repaired text.
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT raw FROM messages WHERE id = 3", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // SQLite owns the blob's memory until the statement is stepped or finalized, so it is copied
  // into a string first. The length comes from SQLite because the bytes need not end with a NUL.
  EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                        size_t(sqlite3_column_bytes(statement, 0))),
            "bad \xFF");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(StoreTest, RefusesNewerSchemasAndForeignFiles) {
  const std::string path = dir_ + "/future.db";
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Store store;
  std::string error;
  EXPECT_FALSE(store.open(path, true, &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;

  const std::string empty = dir_ + "/empty.db";
  ASSERT_EQ(sqlite3_open(empty.c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  Store reader;
  // A reader does not create the tables it misses; it refuses a database that has none.
  EXPECT_FALSE(reader.open(empty, false, &error));
  EXPECT_FALSE(reader.open(dir_ + "/missing.db", false, &error));
  EXPECT_NE(error.find("no database"), std::string::npos) << error;
}

// Reads the version through a connection of its own, so it sees what is in the file and not what a
// Store believes. It gives -1 when the file does not open or no row comes.
int user_version(const std::string& path) {
  sqlite3* db;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_stmt* statement;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

// Version 2: the first schema with the heap profile tables added.
void make_second_schema(const std::string& path) {
  ternix_test::make_first_schema(path);
  sqlite3* db;
  // A failed assertion leaves only this helper, not the test that called it, and it can be used
  // here only because the helper returns nothing.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string error;
  EXPECT_TRUE(add_profile_tables(db, &error)) << error;
  // Set by hand so that the next open takes the file for version 2 and does not add the same
  // tables again.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(StoreTest, AnOlderSchemaIsUpgradedWithEveryMessageKept) {
  const struct {
    int from;
    bool by_collector;
  } cases[] = {{1, true}, {1, false}, {2, true}, {2, false}};
  // Both old versions are opened both ways. Only the writing open may upgrade; a reader has to
  // cope with the old layout.
  for (const auto& [from, by_collector] : cases) {
    SCOPED_TRACE(std::string(by_collector ? "opened by the collector" : "opened by a reader") + " from version " +
                 std::to_string(from));
    // Every case gets a file of its own, such as 1reader.db or 2collector.db; the last of these is
    // opened again after the loop.
    const std::string path = dir_ + "/" + std::to_string(from) + (by_collector ? "collector.db" : "reader.db");
    if (from == 1) ternix_test::make_first_schema(path);
    else make_second_schema(path);
    std::string error;
    Store store;
    ASSERT_TRUE(store.open(path, by_collector, &error)) << error;
    EXPECT_EQ(user_version(path), by_collector ? kSchemaVersion : from) << "a reader leaves it as it is";
    std::vector<Message> rows;
    ASSERT_TRUE(store.list(MessageFilter{}, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "a line");
    EXPECT_EQ(rows[1].level, 6);
    EXPECT_EQ(rows[2].pid, 200);
    EXPECT_TRUE(rows[2].repaired);
    for (const Message& row : rows) {
      // Old rows hold neither a claim nor a title and must read as having none, from an upgraded
      // file and from one left as it was.
      EXPECT_FALSE(row.pid_claimed) << row.id;
      EXPECT_TRUE(row.title.empty()) << row.id;
    }
    if (by_collector) {
      // The third argument is the kernel's pid and the fourth the claimed one. 300 against 301
      // marks the row as claimed, and its id goes on from the three old rows.
      ASSERT_TRUE(store.add(41, 40, 300, 301, 302, 5, "new", "after the upgrade", &error)) << error;
      ASSERT_TRUE(store.commit(&error)) << error;
      ASSERT_TRUE(store.list(MessageFilter{}, &rows, &error)) << error;
      ASSERT_EQ(rows.size(), 4u);
      EXPECT_EQ(rows[3].id, 4);
      EXPECT_TRUE(rows[3].pid_claimed);
    }
  }
  // Opened again: nothing to do, nothing changes.
  Store again;
  std::string error;
  ASSERT_TRUE(again.open(dir_ + "/2collector.db", true, &error)) << error;
  std::vector<Message> rows;
  ASSERT_TRUE(again.list(MessageFilter{}, &rows, &error));
  // Still the three old rows and the one added: a second writing open neither repeats the upgrade
  // nor doubles a row.
  EXPECT_EQ(rows.size(), 4u);
}

TEST_F(StoreTest, KeepsTheClaimedPidBesideTheKernelsOnly) {
  const std::string path = dir_ + "/r.db";
  std::string error;
  Store store;
  ASSERT_TRUE(store.open(path, true, &error)) << error;
  // Equal pids leave no claim on record; the next row differs and keeps its claimed 1.
  ASSERT_TRUE(store.add(1, 1, 500, 500, 501, 5, "honest", "a", &error));
  ASSERT_TRUE(store.add(2, 2, 500, 1, 501, 5, "liar", "b", &error));
  ASSERT_TRUE(store.commit(&error));
  MessageFilter by_pid;
  by_pid.pid = 500;
  std::vector<Message> rows;
  ASSERT_TRUE(store.list(by_pid, &rows, &error));
  ASSERT_EQ(rows.size(), 2u) << "both are found under the kernel's pid";
  EXPECT_FALSE(rows[0].pid_claimed);
  EXPECT_TRUE(rows[1].pid_claimed);
  EXPECT_EQ(rows[1].claimed_pid, 1);
  by_pid.pid = 1;
  ASSERT_TRUE(store.list(by_pid, &rows, &error));
  EXPECT_TRUE(rows.empty()) << "a claim does not file a message under another process";
}

TEST_F(StoreTest, KeepsEachMessagesTitleAsWellFormedText) {
  const std::string path = dir_ + "/r.db";
  std::string error;
  {
    Store store;
    ASSERT_TRUE(store.open(path, true, &error)) << error;
    Message m;
    m.received_us = 5;
    m.time_us = 4;
    // Both pids are set alike, or the rows would read back as carrying a claim.
    m.pid = m.claimed_pid = 600;
    m.tid = 601;
    m.level = 6;
    m.process = "nginx";
    m.text = "report";
    // One message is added three times with only the title changed: a normal one, none at all, and
    // one with a malformed byte.
    for (const char* title : {"nginx: worker process", "", "bad \xFF title"}) {
      m.title = title;
      ASSERT_TRUE(store.add(m, &error)) << error;
    }
    ASSERT_TRUE(store.commit(&error)) << error;
  }
  Store reader;
  ASSERT_TRUE(reader.open(path, false, &error)) << error;
  std::vector<Message> rows;
  ASSERT_TRUE(reader.list(MessageFilter{}, &rows, &error)) << error;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].title, "nginx: worker process");
  EXPECT_EQ(rows[0].process, "nginx");
  EXPECT_EQ(rows[0].tid, 601);
  EXPECT_FALSE(rows[0].pid_claimed);
  EXPECT_EQ(rows[1].title, "");
  EXPECT_EQ(rows[2].title, "bad \xEF\xBF\xBD title");
  // The mark speaks of the text alone; the repair of the title does not set it.
  EXPECT_FALSE(rows[2].repaired) << "the text was sent as it is";
  Message one;
  ASSERT_TRUE(reader.get(rows[0].id, &one, &error)) << error;
  EXPECT_EQ(one.title, "nginx: worker process");
}

TEST_F(StoreTest, PrunesTheOldestBySizeAndByAgeAndListsBySince) {
  const std::string path = dir_ + "/r.db";
  std::string error;
  Store store;
  ASSERT_TRUE(store.open(path, true, &error)) << error;
  const std::string text(10000, 'x');
  // Row i is stamped i seconds in the first argument, the time that pruning by age and listing by
  // since go by. The texts alone come to 4000000 bytes.
  for (int i = 1; i <= 400; ++i) ASSERT_TRUE(store.add(uint64_t(i) * 1000000, 0, 7, 7, 7, 5, "p", text, &error));
  ASSERT_TRUE(store.commit(&error));
  uint64_t used = 0, removed = 0;
  ASSERT_TRUE(store.used_bytes(&used, &error));
  EXPECT_GT(used, 4000000u);

  Retention by_size;
  by_size.max_bytes = 1 << 20;
  ASSERT_TRUE(store.prune(by_size, 0, &removed, &error)) << error;
  ASSERT_TRUE(store.used_bytes(&used, &error));
  EXPECT_LE(used, 1u << 20);
  // Guards the other side: emptying the store would satisfy the limit as well.
  EXPECT_GT(used, (1u << 20) / 2) << "no more than needed goes";
  std::vector<Message> rows;
  MessageFilter all;
  ASSERT_TRUE(store.list(all, &rows, &error));
  ASSERT_FALSE(rows.empty());
  // The count reported and the rows left have to add up to all that was added.
  EXPECT_EQ(rows.size() + removed, 400u);
  EXPECT_EQ(rows.back().id, 400) << "the newest stay";
  EXPECT_EQ(rows.front().id, int64_t(removed) + 1) << "the oldest go first";

  Retention by_age;
  by_age.max_age_us = 10 * 1000000ull;
  ASSERT_TRUE(store.prune(by_age, 400 * 1000000ull, &removed, &error)) << error;
  ASSERT_TRUE(store.list(all, &rows, &error));
  // Now is 400 s and the age 10 s, so rows from 390 s on stay, the one at exactly 390 included: 11
  // rows.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows.front().id, 390);

  MessageFilter since;
  since.since_us = 395 * 1000000ull;
  ASSERT_TRUE(store.list(since, &rows, &error));
  // The start is inclusive as well: 395 to 400 are six rows.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front().id, 395);
}

// A file that is not there counts as size 0, so a log that has been removed passes as being under
// the limit.
uint64_t size_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// The checkpoints reach the database while it is written, and the log's
// file is cut back once it is over the limit.
TEST_F(StoreTest, TheCheckpointerFoldsTheLogIntoTheDatabaseAndCutsItBack) {
  const std::string path = dir_ + "/r.db";
  std::string error;
  Store store;
  ASSERT_TRUE(store.open(path, true, &error)) << error;
  Checkpointer checkpointer;
  // It is given the path, not the store, and works beside the store's open connection.
  checkpointer.start(path);
  const std::string text(100000, 'c');
  // 40 commits of 10 texts of 100000 bytes make 40000000 bytes, well above the 30 MiB asked of the
  // database file below. A checkpoint can move only committed pages, hence a commit before each
  // nudge.
  for (int batch = 0; batch < 40; ++batch) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.add(1, 1, 1, 1, 1, 6, "p", text, &error)) << error;
    ASSERT_TRUE(store.commit(&error)) << error;
    checkpointer.nudge();
  }
  // Rounds come every second and on each nudge; wait for one that finds
  // the log over the limit.
  for (int i = 0; i < 300 && size_of(path + "-wal") > kWalLimitBytes; ++i) {
    checkpointer.nudge();
    usleep(100 * 1000);
  }
  EXPECT_LE(size_of(path + "-wal"), kWalLimitBytes);
  // Measured while the store is still open: SQLite folds the log in by itself when the last
  // connection closes, which would hide a checkpointer that did nothing.
  EXPECT_GT(size_of(path), 30u << 20) << "the pages reached the database while it ran";
  checkpointer.stop();
}

}  // namespace
}  // namespace ternix
