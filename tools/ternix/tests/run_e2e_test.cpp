// The ternix command on real programs: run (status, arguments, property
// file, messages), report/stats refusals, getprop/setprop, reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/ternix/tests/private_dir_test.h"
#include "tools/ternix/tests/process_util.h"

namespace {

using namespace ternix_test;

// Tests that need another environment copy env_, append to the copy and call run or spawn
// directly, so a change made for one case does not reach the next.
class TernixCommand : public PrivateDirTest {
 protected:
  // Takes the arguments by value so it can put the tool's path in front: {"getprop", "x"} runs as
  // TERNIX_TOOL getprop x, and an empty list runs the bare tool.
  Result ternix(std::vector<std::string> args) {
    args.insert(args.begin(), TERNIX_TOOL);
    return run(args, env_);
  }
};

TEST_F(TernixCommand, RunEndsWithTheProgramsStatus) {
  struct Case {
    const char* script;
    int status;
  };
  // A program ended by a signal is reported the way shells do it, as 128 plus the signal's number:
  // SIGSEGV is 11, so 139, and SIGTERM is 15, so 143. $$ is the shell's own pid, so the program
  // itself dies of the signal.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -SEGV $$", 139}, {"kill -TERM $$", 143}};
  for (const Case& c : cases) {
    Result r = ternix({"run", "--quiet", "--", "sh", "-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
  }
  // Without --quiet the run may print messages of its own; the exact match on stdout requires that
  // they stay out of the program's output.
  Result python = ternix({"run", "--", "python3", "-c", "print(42)"});
  EXPECT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, "42\n");
}

TEST_F(TernixCommand, RunPassesArgumentsUnchanged) {
  // printf repeats its format for each argument left over, so each one comes back on its own
  // bracketed line. A split, dropped or expanded argument would change the lines: the empty one
  // must still give [], and $HOME and * must arrive unexpanded. Only the first -- belongs to
  // ternix; -x and the second -- are the program's.
  Result r = ternix({"run", "--", "printf", "[%s]\\n", "a b", "it's", "\"q\"", "", "$HOME", "*", "-x", "--"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[a b]\n[it's]\n[\"q\"]\n[]\n[$HOME]\n[*]\n[-x]\n[--]\n");
}

TEST_F(TernixCommand, RunGivesTheProgramItsOwnPropertyFileAndTheHost) {
  // What the user set with setprop holds for the run, unless the run says otherwise.
  ASSERT_EQ(ternix({"setprop", "zd.heap.stack.size", "100"}).status, 0);
  // Set by the user alone, so it must turn up in the run's file untouched, while the stack size
  // and the program name are each defined again by the run.
  ASSERT_EQ(ternix({"setprop", "persist.fennick.wildcard", "1"}).status, 0);
  ASSERT_EQ(ternix({"setprop", "persist.track.malloc.program", "someone.else"}).status, 0);
  // One stdout carries three answers in order: the property file's text, its mode, and the preload
  // list. The escaped quotes leave the variables to the inner shell, which sees the environment
  // the run prepared.
  Result r = ternix({"run", "--set", "zd.heap.stack.size=4096", "--", "sh", "-c",
                     "cat \"$TERNIX_PROPERTY_FILE\"; stat -c %a \"$TERNIX_PROPERTY_FILE\"; echo \"$LD_PRELOAD\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("persist.track.malloc.program=sh\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zd.heap.stack.size=4096\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("persist.fennick.wildcard=1\n"), std::string::npos) << r.out;
  // The last definition wins: the run's come after the user's.
  EXPECT_LT(r.out.find("someone.else"), r.out.find("persist.track.malloc.program=sh"));
  // find gives npos, the largest size_t, for text that is absent, so the comparison also fails if
  // the user's own line is missing from the file.
  EXPECT_LT(r.out.find("zd.heap.stack.size=100"), r.out.find("zd.heap.stack.size=4096"));
  // The mode stands on a line of its own, followed by a preload path that starts with a slash. 600
  // means only the owner can read or write the file.
  EXPECT_NE(r.out.find("\n600\n/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/libternix.so\n"), std::string::npos) << r.out;
}

TEST_F(TernixCommand, RunShowsAndStoresWhatTheProgramReports) {
  // Two times three messages plus one final heap report make the 7 delivered. Counting from 0, "
  // t1 m2 " below is the last of the six.
  Result r = ternix({"run", "--", REPORT_SENDER, "2", "3", "40"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "delivered 7 dropped 0\n");
  // What the program reports goes to stderr; the exact match on stdout above shows it is not mixed
  // into the program's own output.
  EXPECT_NE(r.err.find("report_sender["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" t1 m2 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("==== heap report from report_sender["), std::string::npos) << r.err;

  Result list = ternix({"reports", "list", "--process", "report_sender"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 8) << list.out;  // heading + 7
  Result reports = ternix({"reports", "list", "--level", "6"});
  EXPECT_NE(reports.out.find("final report"), std::string::npos) << reports.out;
  // Takes the id from the first row of the table: drop the heading line, skip the blanks that pad
  // the column, then cut at the next blank. A row "  7 ..." gives "7".
  std::string id = reports.out.substr(reports.out.find('\n') + 1);
  id = id.substr(id.find_first_not_of(' '));
  id = id.substr(0, id.find(' '));
  Result show = ternix({"reports", "show", id});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("==== heap report from report_sender["), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("final report\n"), std::string::npos) << show.out;
  // A well-formed id that is not stored fails with 1; an argument that is not a number is a usage
  // error, 2.
  EXPECT_EQ(ternix({"reports", "show", "999999"}).status, 1);
  EXPECT_EQ(ternix({"reports", "list", "--pid", "x"}).status, 2);
}

TEST_F(TernixCommand, RunUsesACollectorThatAlreadyListens) {
  pid_t collector = spawn({TERNIX_TOOL, "collect", "--quiet", "--db", dir_ + "/external.db"}, env_,
                          dir_ + "/c.out", dir_ + "/c.err");
  // The socket's file shows that the collector is up. Without this wait the run could start first
  // and find no collector to use.
  ASSERT_TRUE(wait_for_file(dir_ + "/run/data_localsocket_quorvendal_native_socket"));
  Result r = ternix({"run", "--", REPORT_SENDER, "1", "2", "10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "delivered 3 dropped 0\n");
  EXPECT_NE(r.err.find("receives the program's messages"), std::string::npos) << r.err;
  // The collector is stopped and reaped before its database is read, so the list is taken after
  // its last write. Four lines are the heading plus one times two messages and the final report.
  kill(collector, SIGTERM);
  wait_exit(collector);
  Result list = ternix({"reports", "list", "--db", dir_ + "/external.db"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 4) << list.out << list.err;
}

// Where the program's log goes: a file of the run that the run shows
// (filtered), the user's TERNIX_LOG_FILE, or stderr when the run shows no
// messages of its own.
TEST_F(TernixCommand, RunSendsTheProgramsLogWhereItCanShowIt) {
  // A null log_setting leaves env_ as it is, with the user's log file in it; "TERNIX_LOG_FILE=" is
  // appended to give the variable an empty value.
  struct Case {
    const char* name;
    const char* log_setting;
    std::vector<std::string> options;
    const char* expected;  // "run": a file in the run's folder
  };
  // Must outlive the cases, since one of them keeps a pointer into this string.
  const std::string users = dir_ + "/log";
  const Case cases[] = {
      {"shown by the run", "TERNIX_LOG_FILE=", {}, "run"},
      {"the user's file", nullptr, {}, users.c_str()},
      {"quiet: stderr", "TERNIX_LOG_FILE=", {"--quiet"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = env_;
    if (c.log_setting) env.push_back(c.log_setting);
    std::vector<std::string> args = {TERNIX_TOOL, "run"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The brackets make an empty value visible: it prints as [] and not as a blank line.
    args.insert(args.end(), {"--", "sh", "-c", "echo \"[$TERNIX_LOG_FILE]\""});
    Result r = run(args, env);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    // The run's folder has a name the test does not know beforehand, so only its fixed prefix and
    // the file name at the end are checked.
    if (std::string(c.expected) == "run") {
      EXPECT_NE(r.out.find("/ternix-run-"), std::string::npos) << c.name << r.out;
      EXPECT_NE(r.out.find("/log]\n"), std::string::npos) << c.name << r.out;
    } else {
      EXPECT_EQ(r.out, "[" + std::string(c.expected) + "]\n") << c.name;
    }
  }
}

// The log lines show while the program runs; a crash dump that reached the
// log but not the collector still shows, once, when the run ends.
TEST_F(TernixCommand, RunShowsLogLinesAsTheyComeAndWhatTheChannelDidNotDeliver) {
  std::vector<std::string> env = env_;
  env.push_back("TERNIX_LOG_FILE=");
  const std::string go = dir_ + "/go";
  // The script plays a crashing program by writing the log lines itself, so nothing reaches the
  // report channel and the script still exits with 0. It stops after the first line until the go
  // file exists, which lets the test prove that this line showed while the program was running.
  // The last text has no newline on purpose.
  const std::string script =
      "log() { echo \"12-18 10:00:00.000 $$ $$ $1\" >> \"$TERNIX_LOG_FILE\"; }\n"
      "log 'I TERNIX host: first line'\n"
      "while [ ! -e '" + go + "' ]; do sleep 0.05; done\n"
      "log 'F TERNIX crash: signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0'\n"
      "log 'F TERNIX crash: backtrace:'\n"
      "printf 'a last line without its newline' >> \"$TERNIX_LOG_FILE\"\n";
  const std::string err_path = dir_ + "/run.err";
  pid_t tool = spawn({TERNIX_TOOL, "run", "--", "sh", "-c", script}, env, dir_ + "/run.out", err_path);
  // The first line shows before the program goes on.
  bool shown = false;
  // Looks at the tool's stderr file every 20 ms, for at most 60 s, and stops as soon as the line
  // is there.
  for (uint64_t deadline = now_ms() + 60000; !shown && now_ms() < deadline; usleep(20000)) {
    shown = slurp(err_path).find("I TERNIX host: first line\n") != std::string::npos;
  }
  EXPECT_TRUE(shown) << slurp(err_path);
  // The temporary stream closes the file at the end of this statement; its existence is what lets
  // the script go on.
  std::ofstream(go).put('\n');
  int status = wait_exit(tool);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = slurp(err_path);
  // The heading has the pid in its middle, so its end is searched first and its beginning then
  // backwards from there.
  size_t heading = err.find(", from its log (the report channel did not deliver it) ====\n");
  ASSERT_NE(heading, std::string::npos) << err;
  EXPECT_NE(err.rfind("==== crash dump of pid ", heading), std::string::npos) << err;
  // find returns the first occurrence, so this also fails if the crash lines had already been
  // shown above the heading.
  EXPECT_LT(heading, err.find("F TERNIX crash: signal 11 (SIGSEGV)")) << err;
  EXPECT_LT(heading, err.find("F TERNIX crash: backtrace:\n")) << err;
  // The first and the last occurrence are the same place, so the line shown live is not repeated
  // when the run ends.
  EXPECT_EQ(err.find("first line"), err.rfind("first line")) << "once: " << err;
  // Text left without a newline at the end of the log is still shown, and the run ends the line
  // itself.
  EXPECT_NE(err.find("a last line without its newline\n"), std::string::npos) << err;
}

TEST_F(TernixCommand, UsageErrorsAndMissingPrograms) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // 2 stands for a command line that cannot be used, 127 for a program that cannot be started, as
  // in shells, and 0 for help. The --set value with a newline in it is refused: the property file
  // holds one definition a line. --report-every is refused here, where --corvel is not given.
  const Case cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"run"}, 2},
      {{"run", "--report-every", "1", "--", "true"}, 2},
      {{"run", "--set", "a=b\nc", "--", "true"}, 2},
      {{"run", "--", "/nonexistent/program"}, 127},
      {{"report"}, 2},
      {{"report", "12x"}, 2},
      {{"stats", "-5"}, 2},
      {{"getprop"}, 2},
      {{"setprop", "only-name"}, 2},
      {{"setprop", "bad=name", "v"}, 2},
      {{"--help"}, 0},
      {{"run", "--help"}, 0},
      {{"report", "--help"}, 0},
      {{"reports", "--help"}, 0},
      {{"getprop", "--help"}, 0},
  };
  for (const Case& c : cases) {
    Result r = ternix(c.args);
    // The empty case has no args[0] to print, hence the label.
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]) << " " << r.err;
  }
}

TEST_F(TernixCommand, SignalCommandsRefuseProcessesWithoutThePlugIn) {
  // A plain sleep has no handler for the request signals, and their default action ends a process.
  // The pause gives the child time to become sleep before it is inspected.
  pid_t sleeper = spawn({"sleep", "30"}, {}, "/dev/null", "/dev/null");
  usleep(100 * 1000);
  for (const char* command : {"report", "restart", "stats"}) {
    Result r = ternix({command, std::to_string(sleeper)});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("would end it, so it is not sent"), std::string::npos) << r.err;
  }
  EXPECT_EQ(kill(sleeper, 0), 0) << "the process must survive";
  kill(sleeper, SIGKILL);
  wait_exit(sleeper);
  // The largest 32-bit int is a well-formed pid but above any that Linux hands out, so this fails
  // with 1 and not as a usage error.
  EXPECT_EQ(ternix({"report", "2147483647"}).status, 1);
}

TEST_F(TernixCommand, ReportSaysPlainlyWhenTheCaptureThreadIsNotThereYet) {
  std::vector<std::string> env = env_;
  env.push_back(std::string("LD_PRELOAD=") + FAKE_CORVEL);
  pid_t target = spawn({REPORT_SENDER, "0", "0", "0", "30"}, env, "/dev/null", "/dev/null");
  usleep(200 * 1000);
  // Asked before any collector is started: the refusal must name that reason, not the missing
  // thread that the second request meets.
  Result no_collector = ternix({"report", std::to_string(target)});
  EXPECT_EQ(no_collector.status, 1);
  EXPECT_NE(no_collector.err.find("no collector listens"), std::string::npos) << no_collector.err;

  pid_t collector = spawn({TERNIX_TOOL, "collect", "--quiet"}, env_, dir_ + "/c.out", dir_ + "/c.err");
  ASSERT_TRUE(wait_for_file(dir_ + "/run/data_localsocket_quorvendal_native_socket"));
  // Every thread blocks the signal and none is corvel's: sent to the
  // process, only the program's own threads could take it. It waits for the
  // thread, then refuses and sends nothing.
  Result pending = ternix({"report", "--timeout", "1", std::to_string(target)});
  EXPECT_NE(pending.out.find("has no thread \"corvel:sigc\" yet"), std::string::npos) << pending.out << pending.err;
  EXPECT_EQ(pending.status, 1) << pending.err;
  EXPECT_EQ(kill(target, 0), 0) << "the process must live on";
#ifndef TERNIX_UNDER_EMULATOR  // qemu-user shows its own signal masks and dispositions
  EXPECT_NE(pending.out.find("could only reach its program's own threads"), std::string::npos) << pending.out;
  EXPECT_NE(pending.err.find("every thread of it blocks signal 51: sent to the process, it could only be taken by "
                             "the program's own threads"),
            std::string::npos)
      << pending.err;
  // Read while the target is alive. ShdPnd holds the signals pending for the process as a whole;
  // since every thread blocks 51, one that had been sent would still be waiting there.
  const std::string status = slurp("/proc/" + std::to_string(target) + "/status");
  const size_t shared = status.find("ShdPnd:\t");
  ASSERT_NE(shared, std::string::npos) << status;
  // The label with its tab is 8 characters long and a hex mask follows. Signal N is bit N - 1, so
  // 51 is bit 50, 0x0004000000000000; the shift needs the 64-bit 1ull.
  EXPECT_EQ(std::stoull(status.substr(shared + 8), nullptr, 16) & (1ull << (51 - 1)), 0u) << "a signal was sent";
#endif
  kill(target, SIGKILL);
  wait_exit(target);
  kill(collector, SIGTERM);
  wait_exit(collector);
}

TEST_F(TernixCommand, SetpropAndGetpropShareThePropertyFile) {
  EXPECT_EQ(ternix({"setprop", "persist.track.malloc.program", "app,other"}).status, 0);
  EXPECT_EQ(ternix({"setprop", "zd.heap.x", "7"}).status, 0);
  // Setting a name again replaces what is read back: getprop must print 8, not 7.
  EXPECT_EQ(ternix({"setprop", "zd.heap.x", "8"}).status, 0);
  Result got = ternix({"getprop", "zd.heap.x"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "8\n");
  EXPECT_EQ(ternix({"getprop", "persist.track.malloc.program"}).out, "app,other\n");
  EXPECT_EQ(ternix({"getprop", "not.there"}).status, 1);
  // A value of 92 characters is already too long and is refused as a usage error.
  EXPECT_EQ(ternix({"setprop", "zd.heap.y", std::string(92, 'v')}).status, 2);
  // --file reads the given file in place of the shared one, so the value set above is not found
  // there.
  Result other = ternix({"getprop", "--file", dir_ + "/elsewhere", "zd.heap.x"});
  EXPECT_EQ(other.status, 1);
}

TEST_F(TernixCommand, SetpropRefusesAMissingFolderAndWarnsOfUnknownNames) {
  Result missing = ternix({"setprop", "--file", dir_ + "/nonexistent/dir/p", "persist.fennick.wildcard", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  struct stat info;
  // Looks at the upper of the two missing folders, so a partly created path would be noticed too.
  EXPECT_NE(stat((dir_ + "/nonexistent").c_str(), &info), 0) << "no folder was made";

  // One letter short of a known name: the warning offers the right one, yet the property is set
  // and the status is 0.
  Result typo = ternix({"setprop", "persist.fenick.wildcard", "1"});
  EXPECT_EQ(typo.status, 0) << typo.err;
  EXPECT_NE(typo.err.find("warning: no component reads property 'persist.fenick.wildcard' (did you mean "
                          "'persist.fennick.wildcard'?)"),
            std::string::npos)
      << typo.err;
  // Nothing known is close to this name. The semicolon directly after it in the expected text
  // leaves no place for a suggestion.
  Result far = ternix({"setprop", "my.own.setting", "1"});
  EXPECT_EQ(far.status, 0);
  EXPECT_NE(far.err.find("no component reads property 'my.own.setting'; it is set anyway"), std::string::npos)
      << far.err;
  // Names that must be set without a word: stderr has to be empty, so a name the tool stopped
  // recognising would fail here with its warning.
  for (const char* known : {"persist.track.malloc.program", "persist.fennick.wildcard",
                            "persist.fennick.check_poison", "persist.corvel.start_cpu_ms",
                            "zd.heap.qualified.object_size",
                            "zd.heap.qualified.object_duration", "zd.heap.character.alloc_size",
                            "zd.heap.report.total_size", "zd.heap.report.total_incremental",
                            "zd.heap.report.object_size"}) {
    Result set = ternix({"setprop", known, "1"});
    EXPECT_EQ(set.status, 0) << known;
    EXPECT_EQ(set.err, "") << known;
  }
  // Names given to run with --set get the same check, and here too the warning does not stop the
  // program.
  Result run_typo = ternix({"run", "--set", "zd.heap.report.totalsize=1", "--", "true"});
  EXPECT_EQ(run_typo.status, 0);
  EXPECT_NE(run_typo.err.find("did you mean 'zd.heap.report.total_size'?"), std::string::npos) << run_typo.err;
}

TEST_F(TernixCommand, APropertyFileOthersCouldWriteIsIgnoredWithAWarning) {
  // Set and read back first, so that the later failure can only come from the changed mode and not
  // from a value that was never stored.
  ASSERT_EQ(ternix({"setprop", "zd.heap.report.total_size", "12345"}).status, 0);
  ASSERT_EQ(ternix({"getprop", "zd.heap.report.total_size"}).out, "12345\n");
  ASSERT_EQ(chmod((dir_ + "/props").c_str(), 0666), 0);
  // An ignored file counts as holding nothing, so the status is the one for a property that is not
  // set. The reason goes to the log file, which is read next.
  Result got = ternix({"getprop", "zd.heap.report.total_size"});
  EXPECT_EQ(got.status, 1) << got.out;
  const std::string log = slurp(dir_ + "/log");
  EXPECT_NE(log.find("property file " + dir_ + "/props is writable by others (mode 666): ignored"),
            std::string::npos)
      << log;
  // ternix run does not hand what it holds on to the program either.
  Result r = ternix({"run", "--", "sh", "-c", "cat \"$TERNIX_PROPERTY_FILE\""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("12345"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: ignoring " + dir_ + "/props: another user could have written it"),
            std::string::npos)
      << r.err;
}

}  // namespace
