// PrintBacktraceUnwindstack: the text of a backtrace, with and without
// debug information.
#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "unwind/tests/test_util.h"

namespace {

// Written by pb_static_capture just before its walk and read by the first test, which builds the
// expected FILE:LINE from it, so adding lines above the call breaks nothing.
int g_capture_line;

// The load bias: a run-time address minus this gives the address as the ELF file numbers it. The
// non-zero return from the callback ends the iteration, so later libraries can't overwrite the
// value.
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
  // Two frames at least, because lines[1] is read at the end.
  ASSERT_GE(pb_static_capture(&bt), 2);
  const auto lines = split_lines(print_frames(bt.frames, bt.depth));
  ASSERT_EQ(lines.size(), static_cast<size_t>(bt.depth));
  // "#00 pc OFFSET  MODULE (FUNCTION+0xOFF) FILE:LINE"
  const std::string& line = lines[0];
  SCOPED_TRACE(line);
  ASSERT_EQ(line.substr(0, 7), "#00 pc ");
  // Fixed columns: 7 characters of "#00 pc ", 16 hex digits in 7 to 22, two spaces, then the
  // absolute module path from column 25.
  const std::string offset = line.substr(7, 16);
  ASSERT_EQ(offset.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The printed offset is the return address itself less the bias, not moved back into the call:
  // frame 0x555555555234 with bias 0x555555554000 prints 0000000000001234.
  EXPECT_EQ(std::stoull(offset, nullptr, 16), bt.frames[0] - main_program_bias());
  ASSERT_EQ(line.substr(23, 3), "  /");
  const size_t module_end = line.find(' ', 25);
  ASSERT_NE(module_end, std::string::npos);
  EXPECT_TRUE(line.substr(25, module_end - 25).ends_with("/unwind_test"));
  const std::string function = " (pb_static_capture(heapobj_backtrace*)+0x";
  ASSERT_EQ(line.substr(module_end, function.size()), function);
  // The parenthesis closing the parameter list is followed by "+", so only the one after the hex
  // offset matches. With module_end at 60 and a prefix of 42 characters, "1a" puts close at 104,
  // leaving two digits to check.
  const size_t close = line.find(") ", module_end + function.size());
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(line.substr(module_end + function.size(), close - module_end - function.size())
                .find_first_not_of("0123456789abcdef"),
            std::string::npos);
  const std::string where = line.substr(close + 2);
  const std::string file_line = "print_backtrace_test.cpp:" + std::to_string(g_capture_line);
  EXPECT_TRUE(where.ends_with("/" + file_line)) << where;
  // Lines are numbered in order; the caller is this test's body.
  EXPECT_EQ(lines[1].substr(0, 7), "#01 pc ");
  EXPECT_NE(lines[1].find("NamesStaticFunctionsWithSourceLines"), std::string::npos) << lines[1];
}

TEST(PrintBacktrace, WritesNothingForNoFramesAndMarksUnknownCode) {
  uint64_t frames[1] = {0x10};
  EXPECT_EQ(print_frames(frames, 0), "");
  EXPECT_EQ(print_frames(frames, -1), "");
  // No module holds 0x10, so the address is printed unchanged, padded to 16 digits.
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
    // Inner function, exported function and this test; only the first two lie in the module, so
    // only they are printed.
    ASSERT_GE(capture(&bt), 3);
    const auto lines = split_lines(print_frames(bt.frames, 2));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      // "#NN pc OFFSET  MODULE", then at most a function, never a source line.
      const std::string module = std::string("  ") + c.path;
      const size_t at = line.find(module);
      ASSERT_NE(at, std::string::npos) << line;
      const std::string rest = line.substr(at + module.size());
      // Ending in ")" is what rules out a trailing FILE:LINE.
      EXPECT_TRUE(rest.empty() || (rest.substr(0, 2) == " (" && rest.back() == ')')) << line;
    }
    // An exported name is in the dynamic symbol table, which stripping keeps; extern "C" leaves it
    // without a parameter list.
    EXPECT_NE(lines[1].find(" (nodebug_exported_capture+0x"), std::string::npos) << lines[1];
    if (c.has_symtab) {
      EXPECT_NE(lines[0].find(" (nodebug_static_inner(heapobj_backtrace*)+0x"), std::string::npos)
          << lines[0];
    } else {
      // A static function is named only in the full symbol table.
      EXPECT_EQ(lines[0].find("nodebug_static_inner"), std::string::npos) << lines[0];
    }
    // Not unloaded: symbolisation keeps the module's session open.
  }
}
