// PrintBacktraceUnwindstack: the text of a backtrace, with and without
// debug information.
#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "unwind/tests/test_util.h"

namespace {

int g_capture_line;

uint64_t main_program_bias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        return 1;  // the first entry is the program
      },
      &bias);
  return bias;
}

}  // namespace

static UNWIND_TEST_FRAME int pb_static_capture(heapobj_backtrace* bt) {
  g_capture_line = __LINE__; int depth = callstack_fpunwind(bt, 0);  // one line: the call's line
  UNWIND_TEST_KEEP();
  return depth;
}

TEST(PrintBacktrace, NamesStaticFunctionsWithSourceLines) {
  heapobj_backtrace bt;
  ASSERT_GE(pb_static_capture(&bt), 2);
  const auto lines = split_lines(print_frames(bt.frames, bt.depth));
  ASSERT_EQ(lines.size(), static_cast<size_t>(bt.depth));
  const std::regex shape(
      R"(#00 pc ([0-9a-f]{16})  (/\S*/unwind_test) \(pb_static_capture\(heapobj_backtrace\*\)\+0x[0-9a-f]+\) (\S*print_backtrace_test\.cpp):(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), bt.frames[0] - main_program_bias());
  EXPECT_EQ(std::stoi(m[4].str()), g_capture_line);
  // Lines are numbered in order; the caller is this test's body.
  EXPECT_EQ(lines[1].substr(0, 7), "#01 pc ");
  EXPECT_NE(lines[1].find("NamesStaticFunctionsWithSourceLines"), std::string::npos) << lines[1];
}

TEST(PrintBacktrace, WritesNothingForNoFramesAndMarksUnknownCode) {
  uint64_t frames[1] = {0x10};
  EXPECT_EQ(print_frames(frames, 0), "");
  EXPECT_EQ(print_frames(frames, -1), "");
  EXPECT_EQ(print_frames(frames, 1), "#00 pc 0000000000000010  <unknown>\n");
}

TEST(PrintBacktrace, NamesFunctionsOfModulesWithoutDebugInformation) {
  struct Case {
    const char* path;
    bool has_symtab;  // the stripped copy keeps only the dynamic symbols
  };
  const Case cases[] = {{UNWIND_NODEBUG_MODULE, true}, {UNWIND_STRIPPED_MODULE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    void* handle = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto capture = reinterpret_cast<int (*)(heapobj_backtrace*)>(dlsym(handle, "nodebug_exported_capture"));
    ASSERT_NE(capture, nullptr);
    heapobj_backtrace bt;
    ASSERT_GE(capture(&bt), 3);
    const auto lines = split_lines(print_frames(bt.frames, 2));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      // "#NN pc OFFSET  MODULE", then at most a function, never a source line.
      const std::string module = std::string("  ") + c.path;
      const size_t at = line.find(module);
      ASSERT_NE(at, std::string::npos) << line;
      const std::string rest = line.substr(at + module.size());
      EXPECT_TRUE(rest.empty() || (rest.substr(0, 2) == " (" && rest.back() == ')')) << line;
    }
    EXPECT_NE(lines[1].find(" (nodebug_exported_capture+0x"), std::string::npos) << lines[1];
    if (c.has_symtab) {
      EXPECT_NE(lines[0].find(" (nodebug_static_inner(heapobj_backtrace*)+0x"), std::string::npos)
          << lines[0];
    } else {
      EXPECT_EQ(lines[0].find("nodebug_static_inner"), std::string::npos) << lines[0];
    }
    // Not unloaded: symbolisation keeps the module's session open.
  }
}
