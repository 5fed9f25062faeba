// fennick's fault report on 64-bit ARM, read the way a user reads it: a real
// program preloaded with libternix.so and libfennick.so dies of a
// use-after-free, and its crash output carries the abort message that names
// the freed object. The pointer sits in a chosen register or stack word, so
// the label ("x19", "@sp+40") and the untagged address are checked exactly.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "tests/aarch64/report_text.h"
#include "tests/aarch64/run_program.h"

namespace ternix::test {
namespace {

struct Scenario {
  const char* mode;   // uaf_victim's argument
  const char* label;  // where the pointer sits at the crash
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.mode; }

class FaultReport : public ::testing::TestWithParam<Scenario> {};

// The address malloc returned, from the victim's "object 0x..." line.
uint64_t noted_object(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("object 0x([0-9a-f]{16})"))) return 0;
  return strtoull(m[1].str().c_str(), nullptr, 16);
}

TEST_P(FaultReport, NamesTheFreedObjectWithItsLabelAndUntaggedAddress) {
  const Scenario& scenario = GetParam();
  ScratchDir dir;
  write_file(dir.file("properties"), "persist.track.malloc.program=uaf_victim\n");
  ProgramRun run = run_program({TERNIX_UAF_VICTIM, scenario.mode},
                               {"LD_PRELOAD=" TERNIX_HOST_LIB ":" TERNIX_FENNICK_LIB,
                                "TERNIX_PROPERTY_FILE=" + dir.file("properties"),
                                "TERNIX_LOG_FILE=" + dir.file("log"), "TERNIX_RUNTIME_DIR=" + dir.path()});
  const std::string log = read_file(dir.file("log"));
  const std::string seen = "--- stderr:\n" + run.err + "--- log:\n" + log;
  ASSERT_FALSE(run.timed_out) << seen;
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV)
      << describe_status(run.status) << "\n" << seen;

  // The host hands out heap pointers tagged 0xB4.
  const uint64_t tagged_object = noted_object(run.err);
  ASSERT_EQ(tagged_object >> 56, 0xB4u) << seen;
  const uint64_t object = tagged_object & ((uint64_t{1} << 56) - 1);
  const uint64_t inner = object + 16;

  const std::string report = uaf_report_text(log + run.err);
  ASSERT_FALSE(report.empty()) << "no UAF-tracking report in the crash output\n" << seen;

  // One matched address: the pointer 16 bytes into the freed 128-byte object,
  // still holding the free poison.
  const std::string pid = std::to_string(run.pid);
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";
  const std::regex expected(
      R"(\*\*\* UAF-tracking report: 1 matched addresses relate with the crash \*\*\*\n)"
      R"(\[0\] )" + std::string(scenario.label) + R"( "0x)" + hex(inner) +
      R"(": 5a5a5a5a5a5a5a5a, refers to Heap object @0x)" + hex(object) + R"('s meta:\n)"
      R"(  Meta index  : [1-9]\d*\n)"
      R"(  Status      : "Deallocated"\n)"
      R"(  Alloc size  : 0\n)"
      R"(  Last free-sz: 128\n)"
      R"(  Alloc tid   : )" + pid + ", at " + time + R"(\n)"
      R"(  Dealloc tid : )" + pid + ", at " + time + R"(\n)"
      R"(Allocated by:\n((.+\n)+)Deallocated by:\n((.+\n)+)End of report \(\d+\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(report, m, expected)) << report;

  // Both stacks start in the routine that allocated and freed the object.
  const std::string routine = std::string("uaf_pointer_") + (scenario.label[0] == 'x' ? "in_x19" : "on_stack");
  EXPECT_NE(m[1].str().find(routine), std::string::npos) << report;
  EXPECT_NE(m[3].str().find(routine), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Aarch64, FaultReport,
                         ::testing::Values(Scenario{"x19", "x19"}, Scenario{"stack", "@sp\\+40"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace ternix::test
