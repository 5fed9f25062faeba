// The crash handler in a real crashing process: one crash dump in the log,
// then the signal's default action (the shell sees 128 + signal).
#include <stdio.h>
#include <unistd.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reporter/tests/test_listener.h"
#include "runtime/tests/run_program.h"
#include "tools/ternix/dump_symbols.h"

using namespace runtime_test;

namespace {

// A test name from a crasher mode ("overflow-thread" -> overflow_thread).
const auto name_of_mode = [](const auto& info) {
  std::string name = info.param.mode;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
};

struct CrashCase {
  const char* mode;
  int status;             // as the shell reports it
  const char* signal;     // in the dump's signal line
  const char* frame;      // a module the backtrace must show; "" when not checked
  const char* must_show;  // more text the dump must hold; "" when none
  bool reported = true;   // the dump reaches the report channel
  const char* cause = ""; // the dump's first line starts so; "" when it has no cause
  bool with_fennick = false;          // fennick tracks the program
  std::vector<const char*> in_order = {};  // texts the dump holds in this order
};

// The environment that makes fennick track the crasher.
std::string fennick_environment(const TempDir& dir) {
  const std::string props = dir.file("props");
  FILE* f = fopen(props.c_str(), "w");
  if (f == nullptr) return "";
  fputs("persist.track.malloc.program=runtime_crasher\n", f);
  fclose(f);
  return "TERNIX_PROPERTY_FILE='" + props + "' LD_PRELOAD='" HOST_LIBRARY ":" FENNICK_PLUGIN "' ";
}

// As `ternix` shows and stores the dump: every backtrace frame of the
// program names its function and offset, and the program's own code its
// file and line.
void expect_program_frames_symbolised(const std::string& shown) {
  SCOPED_TRACE(shown);
  const size_t backtrace = shown.rfind("backtrace:");
  ASSERT_NE(backtrace, std::string::npos);
  std::istringstream in(shown.substr(backtrace));
  std::string line;
  int frames = 0, with_line = 0;
  while (std::getline(in, line)) {
    if (line.find(" pc ") == std::string::npos || line.find("/runtime_crasher (") == std::string::npos) continue;
    ++frames;
    EXPECT_NE(line.find("+0x"), std::string::npos) << line;
    EXPECT_LT(line.find("+0x"), line.find(" (BuildId: ")) << line;
    if (line.find(" crasher.cpp:") != std::string::npos || line.find("/crasher.cpp:") != std::string::npos) ++with_line;
  }
  EXPECT_GT(frames, 0);
  EXPECT_GT(with_line, 0);
}

// The dump as the log holds it, without the log's line prefixes.
std::string dump_in_log(const std::string& log) {
  const std::string tag = "F TERNIX crash: ";
  std::istringstream in(log);
  std::string line, dump;
  while (std::getline(in, line)) {
    const size_t at = line.find(tag);
    if (at != std::string::npos) dump += line.substr(at + tag.size()) + "\n";
  }
  return dump;
}

// The first line of the dump in the log (after the log line's prefix).
std::string first_dump_line(const std::string& log) {
  const std::string tag = "F TERNIX crash: ";
  size_t at = log.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  return log.substr(at, log.find('\n', at) - at);
}

// Every backtrace line of the program's own module carries its build ID;
// `some`: there is such a line.
void expect_program_build_ids(const std::string& dump, bool some) {
  const std::string id = readelf_build_id(CRASHER);
  if (id.empty()) return;  // no readelf here
  const size_t backtrace = dump.rfind("backtrace:");
  ASSERT_NE(backtrace, std::string::npos);
  std::istringstream in(dump.substr(backtrace));
  std::string line;
  int frames = 0;
  while (std::getline(in, line)) {
    if (line.find(" pc ") == std::string::npos || line.find("/runtime_crasher") == std::string::npos) continue;
    ++frames;
    EXPECT_NE(line.find("/runtime_crasher (BuildId: " + id + ")"), std::string::npos) << line;
  }
  if (some) {
    EXPECT_GT(frames, 0);
  }
}

class CrashDump : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDump, OneDumpThenTheDefaultAction) {
  const CrashCase& c = GetParam();
  TempDir dir;
  ternix_test::TestListener collector(dir.path());
  ASSERT_TRUE(collector.ok());
  std::string log = dir.file("log");
  const std::string preload = c.with_fennick ? fennick_environment(dir) : "";
  int status = shell(preload + "TERNIX_RUNTIME_DIR='" + dir.path() + "' TERNIX_LOG_FILE='" + log + "' " CRASHER " " +
                     c.mode + " 2>/dev/null");
  std::string text = read_file(log);
  SCOPED_TRACE(text);
  EXPECT_EQ(status, c.status);
  size_t at = 0;
  for (const char* want : c.in_order) {
    const size_t found = text.find(want, at);
    EXPECT_NE(found, std::string::npos) << want << " after offset " << at;
    if (found != std::string::npos) at = found + strlen(want);
  }
  EXPECT_EQ(count_of(text, "TERNIX crash: *** ***"), 1u);
  EXPECT_NE(text.find(std::string("F TERNIX crash: signal ") + c.signal), std::string::npos);
  EXPECT_NE(text.find("pid: "), std::string::npos);
  EXPECT_NE(text.find(">>> runtime_crasher <<<"), std::string::npos);
  EXPECT_NE(text.find("backtrace:"), std::string::npos);
  EXPECT_NE(text.find("#00 pc "), std::string::npos);
#if defined(__x86_64__)
  EXPECT_NE(text.find(" rsp "), std::string::npos);
#else
  EXPECT_NE(text.find(" x29 "), std::string::npos);
#endif
  if (c.frame[0]) {
    EXPECT_NE(text.find(c.frame), std::string::npos);
  }
  if (c.must_show[0]) {
    EXPECT_NE(text.find(c.must_show), std::string::npos);
  }
  expect_program_build_ids(text, strcmp(c.frame, "runtime_crasher") == 0);
  const std::string head = first_dump_line(text);
  if (c.cause[0]) {
    EXPECT_EQ(head.rfind(c.cause, 0), 0u) << head;
    // An overflow names the thread that overflowed: the one that faulted.
    const size_t tid_at = text.find(", tid: ");
    ASSERT_NE(tid_at, std::string::npos);
    const std::string tid = text.substr(tid_at + 7, text.find(',', tid_at + 7) - tid_at - 7);
    if (head.find("stack overflow") != std::string::npos) {
      EXPECT_NE(head.find("thread " + tid + "'s stack"), std::string::npos);
    }
  } else {
    EXPECT_EQ(head.rfind("*** ***", 0), 0u) << head;
  }
  if (!c.reported) {
    EXPECT_TRUE(collector.frames().empty());
    return;
  }
  // The same dump, once, on the report channel at level 7 (fennick sends
  // its statistics there first).
  std::vector<ternix_test::Frame> dumps;
  for (int waited = 0; waited < 10000 && dumps.empty(); waited += 50) {
    for (const ternix_test::Frame& f : collector.frames())
      if (f.level == 7) dumps.push_back(f);
    if (dumps.empty()) usleep(50 * 1000);
  }
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].text.find(std::string("signal ") + c.signal), std::string::npos) << dumps[0].text;
  EXPECT_NE(dumps[0].text.find("backtrace:"), std::string::npos);
  if (strcmp(c.frame, "runtime_crasher") == 0) expect_program_frames_symbolised(ternix::symbolize_crash_dump(dumps[0].text));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashDump,
    ::testing::Values(
        CrashCase{"segv", 139, "11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000000000000010", "runtime_crasher", ""},
        CrashCase{"abort", 134, "6 (SIGABRT)", "", "Abort message: 'crasher: the abort message'"},
        CrashCase{"overflow", 139, "11 (SIGSEGV)", "runtime_crasher", " identical frames)", true,
                  "Cause: stack overflow: fault address 0x"},
        CrashCase{"overflow-thread", 139, "11 (SIGSEGV)", "runtime_crasher", " identical frames)", true,
                  "Cause: stack overflow: fault address 0x"},
        CrashCase{"bus", 135, "7 (SIGBUS)", "runtime_crasher", ""},
        CrashCase{"segv-thread", 139, "11 (SIGSEGV)", "runtime_crasher", ""},
        CrashCase{"crash-in-handler", 139, "11 (SIGSEGV)", "runtime_crasher", "", false},
        CrashCase{"malloc-arena-fault", 139, "11 (SIGSEGV)", "libc.so.6", ""},
        // fennick's report names all three stacks: the first free, the
        // allocation, and the second free, each symbolised.
        CrashCase{"double-free", 134, "6 (SIGABRT)", "runtime_crasher", "", true, "Cause: double free: thread ", true,
                  {"Abort message: '*** UAF-tracking report: DOUBLE FREE ***\n", " was deallocated in thread ",
                   "crasher_free_once()+", "crasher.cpp:", "And, it was allocated in thread ", "crasher_allocate()+",
                   "crasher.cpp:", "Heap object @", "The second free, in thread ", "crasher_free_again()+",
                   "crasher.cpp:", "'\n", "backtrace:"}},
        // fennick leaves a pointer into a block to glibc, which ends the
        // process; its message is the dump's abort message.
        CrashCase{"invalid-free", 134, "6 (SIGABRT)", "runtime_crasher", "Abort message: 'double free or corruption (out)'",
                  true, "", true}
#if !defined(TERNIX_UNDER_EMULATOR)  // qemu-user takes a SIGSEGV with a fault code for a fault of its own
        ,  // the access would succeed if it ran again: the signal still ends it
        CrashCase{"fault-not-repeating", 139, "11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000000000000010", "", ""}
#endif
#if defined(__x86_64__)  // aarch64 neither traps on division nor raises SIGILL for a trap
        ,
        CrashCase{"fpe", 136, "8 (SIGFPE), code 1 (FPE_INTDIV)", "runtime_crasher", ""},
        CrashCase{"ill", 132, "4 (SIGILL)", "runtime_crasher", ""}
#endif
        ),
    name_of_mode);

// A failed assert and an uncaught exception: the program's stderr is what
// glibc and the C++ runtime print without us, and the dump's abort message
// says the same, so the stored report keeps it.
struct AbortCause {
  const char* mode;
  std::vector<const char*> on_stderr;
  std::vector<const char*> in_dump;
};

class AbortCauses : public ::testing::TestWithParam<AbortCause> {};

TEST_P(AbortCauses, ReachTheAbortMessageAndStayOnStderr) {
  const AbortCause& c = GetParam();
  TempDir dir;
  std::string log = dir.file("log"), err = dir.file("err");
  int status = shell("TERNIX_RUNTIME_DIR='" + dir.path() + "' TERNIX_LOG_FILE='" + log + "' " CRASHER " " + c.mode +
                     " 2>'" + err + "'");
  std::string text = read_file(log), program_err = read_file(err);
  SCOPED_TRACE(text);
  EXPECT_EQ(status, 134) << program_err;
  for (const char* line : c.on_stderr) EXPECT_NE(program_err.find(line), std::string::npos) << line << " in\n" << program_err;
  for (const char* line : c.in_dump) EXPECT_NE(text.find(line), std::string::npos) << line;
  expect_program_build_ids(text, true);
  expect_program_frames_symbolised(ternix::symbolize_crash_dump(dump_in_log(text)));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, AbortCauses,
    ::testing::Values(
        AbortCause{"assert",
                   {"crasher.cpp:", "check_value()", "Assertion `v == 42' failed."},
                   {"Abort message: 'runtime_crasher: ", "Assertion `v == 42' failed.'"}},
        AbortCause{"terminate",
                   {"terminate called after throwing an instance of 'std::runtime_error'",
                    "what():  unhandled: disk on fire"},
                   {"Abort message: 'terminate called after throwing an instance of 'std::runtime_error'",
                    "what():  unhandled: disk on fire'"}},
        AbortCause{"terminate_own",
                   {"crasher: own terminate handler"},
                   {"Abort message: 'terminate called after throwing an instance of 'std::runtime_error'",
                    "what():  unhandled: disk on fire'"}}),
    [](const auto& info) { return std::string(info.param.mode); });

// The program's functions as nm lists them: [start, start + size) and name.
struct Symbol {
  unsigned long start, size;
  std::string name;
};

std::vector<Symbol> program_symbols() {
  std::vector<Symbol> out;
  FILE* nm = popen("nm -S --defined-only -C '" CRASHER "' 2>/dev/null", "r");
  if (nm == nullptr) return out;
  char line[1024];
  while (fgets(line, sizeof line, nm)) {
    std::istringstream in(line);
    Symbol s;
    std::string type;
    if (!(in >> std::hex >> s.start >> s.size >> type) || (type != "t" && type != "T")) continue;
    std::getline(in >> std::ws, s.name);
    out.push_back(s);
  }
  pclose(nm);
  return out;
}

// The function of each backtrace frame in the program's own module, in
// order ("?" for an offset inside none). A return address may follow the
// last instruction (a call to a noreturn function): frames after #00 are
// looked up one byte before it.
std::vector<std::string> program_frames(const std::string& dump, const std::vector<Symbol>& symbols) {
  std::vector<std::string> out;
  std::istringstream in(dump.substr(dump.find("backtrace:")));
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find("#");
    size_t module = line.find("/runtime_crasher");
    if (hash == std::string::npos || line.find(" pc ", hash) == std::string::npos || module == std::string::npos) continue;
    unsigned long offset = std::stoul(line.substr(line.find(" pc ", hash) + 4, 16), nullptr, 16);
    if (line.compare(hash, 3, "#00") != 0) offset -= 1;
    std::string name = "?";
    for (const Symbol& s : symbols)
      if (offset >= s.start && offset < s.start + s.size) name = s.name;
    if (name == "_start") continue;  // start-up code, reached where libc keeps frame records
    out.push_back(name);
  }
  return out;
}

struct BacktraceCase {
  const char* mode;
  std::vector<std::string> functions;  // the program's frames, innermost first
  bool scanned;                        // the dump marks some frame as found by scanning
};

class CrashBacktrace : public ::testing::TestWithParam<BacktraceCase> {};

// Where the interrupted code keeps no frame pointers (libc's abort path, a
// frameless leaf), the backtrace still names every frame of the program's
// own, and nothing in memory that merely looked like a frame record.
TEST_P(CrashBacktrace, ListsTheProgramsOwnFrames) {
  const BacktraceCase& c = GetParam();
  std::vector<Symbol> symbols = program_symbols();
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  TempDir dir;
  std::string log = dir.file("log");
  int status = shell("TERNIX_RUNTIME_DIR='" + dir.path() + "' TERNIX_LOG_FILE='" + log + "' " CRASHER " " + c.mode +
                     " 2>/dev/null");
  std::string text = read_file(log);
  SCOPED_TRACE(text);
  EXPECT_TRUE(status == 134 || status == 139) << status;
  ASSERT_NE(text.find("backtrace:"), std::string::npos);
  std::vector<std::string> frames = program_frames(text, symbols);
  std::vector<std::string> expected;
  for (const std::string& f : frames)
    for (const std::string& want : c.functions)
      if (f.find(want) != std::string::npos) expected.push_back(want);
  EXPECT_EQ(expected, c.functions) << "every wanted function once, in order";
  EXPECT_EQ(frames.size(), c.functions.size()) << "no frame of the program outside the wanted functions";
  EXPECT_EQ(text.find("[anon]"), std::string::npos);
  EXPECT_EQ(text.find("<unknown>"), std::string::npos);
  EXPECT_EQ(text.find(" (scanned)") != std::string::npos, c.scanned);
}

// Debian's x86_64 libc keeps no frame pointers, so its abort path needs the
// scan; its aarch64 libc keeps frame records, and the chain alone suffices.
#if defined(__aarch64__)
constexpr bool kAbortPathNeedsScan = false;
#else
constexpr bool kAbortPathNeedsScan = true;
#endif

INSTANTIATE_TEST_SUITE_P(
    Frames, CrashBacktrace,
    ::testing::Values(BacktraceCase{"abort-nested", {"abort_inner", "abort_outer", "main"}, kAbortPathNeedsScan}
#if defined(__x86_64__)
                      ,
                      BacktraceCase{"leaf", {"crasher_frameless_leaf", "call_leaf", "main"}, true}
#endif
                      ),
    name_of_mode);

}  // namespace
