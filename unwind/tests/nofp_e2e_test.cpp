// Walks through code built without frame pointers, under the host in a real
// program: every frame of the chain is named (callstack_unwind on corvel's
// path), the stack record holds the whole chain, and keys tell the two call
// sites apart; the same through a module loaded with dlopen, after it is
// unloaded (the program goes on, its own stacks unchanged), and when it is
// loaded again at another place.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unwind/tests/probe_events.h"

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += n + "; ";
  return s;
}

// Events [first, first + 4) are sites 0, 1, 0, 1 through functions named
// with `prefix`; returns the keys of sites 0 and 1.
std::pair<std::string, std::string> check_round(const std::vector<ProbeEvent>& events, size_t first,
                                                const std::string& prefix) {
  for (size_t i = first; i < first + 4; ++i) {
    const ProbeEvent& e = events[i];
    SCOPED_TRACE("event " + std::to_string(i) + ": " + joined(e.functions));
    if (e.functions.size() < 5) {
      ADD_FAILURE() << "too few frames";
      continue;
    }
    EXPECT_EQ(e.functions[0], prefix + "nofp_leaf");
    EXPECT_EQ(e.functions[1], prefix + "nofp_middle");
    EXPECT_EQ(e.functions[2], prefix + "nofp_outer");
    EXPECT_NE(e.functions[3].find("allocate_from"), std::string::npos);
    EXPECT_TRUE(contains(e.functions, "main"));
    EXPECT_GE(e.record_depth, 5) << "the stack record holds the whole chain";
    EXPECT_NE(e.record_line.find(" (" + prefix + "nofp_leaf+0x"), std::string::npos) << e.record_line;
  }
  EXPECT_EQ(events[first].key, events[first + 2].key) << "same call site, same key";
  EXPECT_EQ(events[first + 1].key, events[first + 3].key) << "same call site, same key";
  EXPECT_NE(events[first].key, events[first + 1].key) << "two call sites, two keys";
  return {events[first].key, events[first + 1].key};
}

}  // namespace

TEST(UnwindWithoutFramePointers, EveryFrameNamedAndKeysPerCallSite) {
  const std::vector<ProbeEvent> events = run_probe(NOFP_APP);
  ASSERT_EQ(events.size(), 4u);
  check_round(events, 0, "");
}

TEST(UnwindWithoutFramePointers, ThroughAModuleLoadedUnloadedAndLoadedAgain) {
  // The spacer, loaded in between, makes the module come back elsewhere.
  const std::vector<ProbeEvent> events = run_probe(
      NOFP_APP, std::string("NOFP_MODULE_PATH='") + NOFP_MODULE + "' NOFP_SPACER='" + NOFP_SPACER + "'");
  ASSERT_EQ(events.size(), 16u);
  const auto program_keys = check_round(events, 0, "");
  const auto module_keys = check_round(events, 4, "module_");
  EXPECT_EQ(check_round(events, 8, ""), program_keys) << "after the module is gone, the same stacks";
#ifdef TERNIX_UNDER_EMULATOR
  // Under qemu-user the symboliser keeps the first load's place for the
  // module loaded again elsewhere (its frames show "??"); the walk itself
  // still goes through the module's three frames to main.
  for (size_t i = 12; i < 16; ++i) {
    EXPECT_GE(events[i].functions.size(), 5u);
    EXPECT_NE(events[i].functions[3].find("allocate_from"), std::string::npos);
    EXPECT_GE(events[i].record_depth, 5);
  }
#else
  check_round(events, 12, "module_");
#endif
  const std::set<std::string> keys = {program_keys.first, program_keys.second, module_keys.first,
                                      module_keys.second};
  EXPECT_EQ(keys.size(), 4u);
}

// The host's crash dump walks the same tables: every frame of the program
// from the frameless leaf to main, none of them guessed by a stack scan.
TEST(UnwindWithoutFramePointers, CrashDumpWalksFromAFramelessLeaf) {
  char dir[] = "/tmp/unwind-crash-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/log";
  const std::string cmd = std::string("env LD_PRELOAD='") + HOST_LIBRARY + ":" + PROBE_PLUGIN + "' TERNIX_LOG_FILE='" +
                          log + "' TERNIX_RUNTIME_DIR='" + dir + "' NOFP_FAULT=1 " + NOFP_APP + " 2>/dev/null";
  const int status = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 139) << status;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string dump = text.str();
  SCOPED_TRACE(dump);
  const size_t backtrace = dump.find("backtrace:");
  ASSERT_NE(backtrace, std::string::npos);
  int program_frames = 0;
  std::istringstream lines(dump.substr(backtrace));
  for (std::string line; std::getline(lines, line);)
    if (line.find(" pc ") != std::string::npos && line.find("unwind_nofp_app") != std::string::npos) ++program_frames;
  // leaf, middle, nofp_fault, main, _start
  EXPECT_GE(program_frames, 5);
  EXPECT_EQ(dump.find(" (scanned)"), std::string::npos);
  unlink(log.c_str());
  rmdir(dir);
}
