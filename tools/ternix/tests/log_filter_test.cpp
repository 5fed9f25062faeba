// What ternix run shows of a program's log beside the collector's messages.
#include "tools/ternix/log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ternix::LogFilter;
using ternix::LogLine;

// Every line gets the same timestamp, so lines differ only in the fields passed in. Two ids of 11
// characters would need 46 bytes with the terminator, so the 64 of head are enough. An empty
// message leaves the line ending in ": ".
std::string line(int pid, int tid, char priority, const std::string& tag, const std::string& message) {
  char head[64];
  snprintf(head, sizeof head, "12-18 10:49:47.641 %5d %5d %c ", pid, tid, priority);
  return head + tag + ": " + message;
}

// What the log holds for one corvel heap report of pid 7 on thread 8.
std::vector<std::string> report_lines(int pid = 7, int tid = 8) {
  const char* tag = "TERNIX corvel";
  // The report runs from the row of asterisks to the blank line after "End of report". The blank
  // line before that belongs to the body and must not end it.
  return {line(pid, tid, 'I', tag, "****************************************************"),
          line(pid, tid, 'I', tag, "\"app\" reports the statistics of native heap:"),
          line(pid, tid, 'I', tag, "  alive counts: 15"),
          line(pid, tid, 'I', tag, ""),
          line(pid, tid, 'I', tag, "--------------- End of report ---------------"),
          line(pid, tid, 'I', tag, "")};
}

// Joins what take() returns for each line in turn; an empty result means that the filter held all
// of them back.
std::string feed(LogFilter& filter, const std::vector<std::string>& lines) {
  std::string shown;
  for (const std::string& l : lines) shown += filter.take(l);
  return shown;
}

TEST(LogLines, ParseTheLogsShape) {
  LogLine parsed;
  // The tag has a space in it and the message has a ": " of its own, so the tag must end at the
  // first ": ".
  ASSERT_TRUE(ternix::parse_log_line("12-18 10:49:57.430 32576 32577 F TERNIX crash: pid: 1, tid: 2", &parsed));
  EXPECT_EQ(parsed.pid, 32576);
  EXPECT_EQ(parsed.tid, 32577);
  EXPECT_EQ(parsed.priority, 'F');
  EXPECT_EQ(parsed.tag, "TERNIX crash");
  EXPECT_EQ(parsed.message, "pid: 1, tid: 2");
  // Padded ids and an empty message are valid. Reusing parsed shows that the earlier message is
  // overwritten.
  ASSERT_TRUE(ternix::parse_log_line("12-18 10:49:57.430   634   634 I TERNIX corvel: ", &parsed));
  EXPECT_EQ(parsed.pid, 634);
  EXPECT_EQ(parsed.message, "");
  // The last entry has the right shape, but its pid is beyond a 32-bit int, so it must be refused
  // rather than wrapped.
  for (const char* bad : {"", "hello world", "12-18 10:49:57.430 x 1 I tag: m", "12-18 10:49:57.430 1 2 I no colon",
                          "12-18 10:49:57.430 99999999999 2 I t: m"}) {
    EXPECT_FALSE(ternix::parse_log_line(bad, &parsed)) << bad;
  }
}

TEST(LogFilter, ShowsOrdinaryLinesAsTheyComeAndNothingEscapes) {
  LogFilter filter;
  const std::string match = line(7, 7, 'I', "TERNIX corvel", "Match tracking on \"app\"");
  EXPECT_EQ(filter.take(match), match + "\n");
  const std::string error = line(7, 7, 'E', "TERNIX fennick", "track_on_deallocate free: mismatched status 5a");
  EXPECT_EQ(filter.take(error), error + "\n");
  EXPECT_EQ(filter.take("not a log line"), "not a log line\n");
  // The escape byte comes out as the four visible characters \x1b, so a program's log cannot drive
  // the terminal.
  EXPECT_EQ(filter.take("evil \x1b[2J"), "evil \\x1b[2J\n");
  EXPECT_EQ(filter.undelivered(), "");
}

TEST(LogFilter, AHeapReportShowsOnceWhicheverCopyComesFirst) {
  struct Case {
    const char* name;
    bool delivered_before_log;
  };
  for (const Case c : {Case{"log first", false}, Case{"channel first", true}}) {
    LogFilter filter;
    // With the channel first, the filter has to remember a delivery for a report it has not yet
    // seen in the log.
    if (c.delivered_before_log) filter.delivered(7, 6, "\"app\" reports ...");
    std::vector<std::string> lines = report_lines();
    // Another thread goes on logging in the middle of the report.
    const std::string other = line(7, 9, 'I', "TERNIX corvel", "Report heap-tracking stacks");
    // Lands after "alive counts: 15", inside the report. Pid and tag match the report's and only
    // the thread differs, so reports must be followed per thread.
    lines.insert(lines.begin() + 3, other);
    EXPECT_EQ(feed(filter, lines), other + "\n") << c.name;
    if (!c.delivered_before_log) filter.delivered(7, 6, "\"app\" reports ...");
    EXPECT_EQ(filter.undelivered(), "") << c.name;
    // The thread's next line after the report shows again.
    const std::string next = line(7, 8, 'I', "TERNIX corvel", "");
    // This has the same text as the report's last line, so it shows only if the filter has closed
    // the report by then.
    EXPECT_EQ(filter.take(next), next + "\n") << c.name;
  }
}

TEST(LogFilter, WhatTheChannelNeverDeliveredShowsAtTheEnd) {
  LogFilter filter;
  std::vector<std::string> lines = report_lines(7, 8);
  std::vector<std::string> second = report_lines(7, 8);
  lines.insert(lines.end(), second.begin(), second.end());
  feed(filter, lines);
  // Two whole reports of pid 7 are held and this settles one, so one is left for undelivered().
  filter.delivered(7, 6, "one of them");
  filter.delivered(5, 6, "another process's report settles nothing of pid 7");
  // A report cut short by the end of the process.
  feed(filter, {line(7, 8, 'I', "TERNIX corvel", "\"app\" reports the statistics of native heap:"),
                line(7, 8, 'I', "TERNIX corvel", "  alive counts: 3")});
  const std::string rest = filter.undelivered();
  // The title follows the heading directly, which means the row of asterisks was dropped.
  EXPECT_NE(rest.find("==== heap report of pid 7, from its log (the report channel did not deliver it) ====\n" +
                      line(7, 8, 'I', "TERNIX corvel", "\"app\" reports the statistics of native heap:")),
            std::string::npos)
      << rest;
  EXPECT_NE(rest.find("==== unfinished heap report of pid 7"), std::string::npos) << rest;
  EXPECT_NE(rest.find("alive counts: 3\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("****"), std::string::npos) << "the separator is not part of the report";
}

TEST(LogFilter, ACrashDumpAndTheFatalTextInItShowOnce) {
  const std::vector<std::string> fatal = {
      line(9, 9, 'F', "TERNIX fennick", "fennick_hooks.cpp:73] *** UAF-tracking report: DOUBLE FREE ***"),
      line(9, 9, 'F', "TERNIX fennick", "fennick_hooks.cpp:73] Memory address 0x10 was deallocated in thread 9:")};
  const std::vector<std::string> crash = {
      line(9, 9, 'F', "TERNIX crash", "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------"),
      line(9, 9, 'F', "TERNIX crash", "Abort message: '*** UAF-tracking report: DOUBLE FREE ***")};
  // Holds the first fatal message without its "fennick_hooks.cpp:73] " prefix, and nothing of the
  // second. The "delivered" case still expects no fatal text at the end, so a match cannot require
  // all of it.
  const std::string dump =
      "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------\n"
      "Abort message: '*** UAF-tracking report: DOUBLE FREE ***\n";
  struct Case {
    const char* name;
    int delivered_pid;           // 0: no crash dump delivered
    const char* delivered_text;
    bool fatal_shown_at_end;
    bool crash_shown_at_end;
  };
  // A dump settles the crash lines by pid, but the fatal lines only if its text repeats them. In
  // the second case pid 9 matches and the abort message does not, so just the fatal error is left.
  const Case cases[] = {
      {"delivered", 9, dump.c_str(), false, false},
      {"delivered without the fatal text", 9, "signal 6 (SIGABRT)\nAbort message: 'another'\n", true, false},
      {"dump of another process", 10, dump.c_str(), true, true},
      {"nothing delivered", 0, "", true, true},
  };
  for (const Case& c : cases) {
    LogFilter filter;
    EXPECT_EQ(feed(filter, fatal), "") << c.name;
    EXPECT_EQ(feed(filter, crash), "") << c.name;
    if (c.delivered_pid) filter.delivered(c.delivered_pid, 7, c.delivered_text);
    // Lines of the dump logged after its delivery are not shown either.
    EXPECT_EQ(filter.take(line(9, 9, 'F', "TERNIX crash", "backtrace:")), "") << c.name;
    const std::string rest = filter.undelivered();
    // Comparing with the flag checks both ways: the heading must be there when expected and absent
    // otherwise.
    EXPECT_EQ(rest.find("==== fatal error of pid 9") != std::string::npos, c.fatal_shown_at_end) << c.name << rest;
    EXPECT_EQ(rest.find("==== crash dump of pid 9") != std::string::npos, c.crash_shown_at_end) << c.name << rest;
    if (c.crash_shown_at_end) {
      // The line fed after delivered() was held back, not lost: it joins the crash dump shown at
      // the end.
      EXPECT_NE(rest.find("backtrace:\n"), std::string::npos) << rest;
    }
  }
}

}  // namespace
