// The frames a capture keeps, counted from the caller chain of
// zd_stackref_increase, and the rewrite of a host wrapper in frame 0.
#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <sstream>
#include <string>

#include "corvel/reftable/reftable.h"
#include "corvel/reftable/stackref_frames.h"
#include "corvel/reftable/tests/reftable_test_env.h"
#include "host/callstack.h"

namespace {

struct MarkCase {
  const char* function;
  const char* module;
  uint32_t pc;
  const char* want_function;
  const char* want_module;
  uint32_t want_pc;
};

TEST(StackrefMarkHostFrameTest, OnlyTheHostPrefixIsRewritten) {
  const std::string longest = "ternix_" + std::string(56, 'f');  // 63 characters, the most a record holds
  const MarkCase cases[] = {
      {"ternix_malloc", "libternix.so", 0x12345678, "malloc", "corvel", 0x00cba987},
      {"ternix_", "libternix.so", 0, "", "corvel", 0x00ffffff},
      {"ternix_realloc", "libternix.so", 0xffffffff, "realloc", "corvel", 0},
      {longest.c_str(), "libternix.so", 0x00ffffff, longest.c_str() + 7, "corvel", 0},
      {"malloc", "libc.so.6", 0x1234, "malloc", "libc.so.6", 0x1234},
      {"ternixmalloc", "libternix.so", 0x1234, "ternixmalloc", "libternix.so", 0x1234},
      {"my_ternix_malloc", "app", 0x10, "my_ternix_malloc", "app", 0x10},
  };
  for (const MarkCase& c : cases) {
    callstack_frame frame;
    memset(&frame, 0x7f, sizeof(frame));
    strcpy(frame.function, c.function);
    strcpy(frame.module, c.module);
    frame.pc = c.pc;
    stackref_mark_host_frame(&frame);
    EXPECT_STREQ(frame.function, c.want_function) << c.function;
    EXPECT_STREQ(frame.module, c.want_module) << c.function;
    EXPECT_EQ(frame.pc, c.want_pc) << c.function;
  }
}

callstack_frame g_raw_frame;

}  // namespace

// A stand-in for one of the host's wrappers and the path from it into the
// plug-in: frame 0 of a capture from zd_stackref_increase is the fourth
// caller above it, as the host's wrapper is.
extern "C" {

// Counted from here: 1 this function, 2 hop1, 3 hop2, 4 hop3, then the wrapper.
__attribute__((noinline)) void reftable_probe_raw_frame() {
  callstack_frame frames[ZD_STACKREF_MAX_FRAMES];
  memset(frames, 0, sizeof(frames));
  int count = ZD_STACKREF_MAX_FRAMES;
  if ((callstack_unwind(4, frames, &count) & 1) && count > 0) g_raw_frame = frames[0];
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int reftable_hop1(unsigned long key) {
  reftable_probe_raw_frame();
  const int result = zd_stackref_increase(key, 64, nullptr, 2);
  asm volatile("" ::: "memory");
  return result;
}

__attribute__((noinline)) int reftable_hop2(unsigned long key) {
  const int result = reftable_hop1(key);
  asm volatile("" ::: "memory");
  return result + 0;
}

__attribute__((noinline)) int reftable_hop3(unsigned long key) {
  const int result = reftable_hop2(key);
  asm volatile("" ::: "memory");
  return result;
}

TERNIX_EXPORT __attribute__((noinline)) int ternix_test_malloc(unsigned long key) {
  const int result = reftable_hop3(key);
  asm volatile("" ::: "memory");
  return result;
}

}  // extern "C"

namespace {

TEST(StackrefCaptureTest, AHostWrapperInFrameZeroBecomesCorvelsOwn) {
  zd_stackref_initialize(nullptr);
  memset(&g_raw_frame, 0, sizeof(g_raw_frame));
  const unsigned long key = 0x3c3c;
  ASSERT_EQ(ternix_test_malloc(key), static_cast<int>(key % ZD_STACKREF_CAPACITY));
  ASSERT_STREQ(g_raw_frame.function, "ternix_test_malloc") << "the unwinder names the wrapper";

  std::ostringstream os;
  zd_statckref_showinfo(os, static_cast<int>(key % ZD_STACKREF_CAPACITY), true);
  const std::string text = os.str();
  char frame0[128];
  snprintf(frame0, sizeof frame0, "\t # 0 %8x: test_malloc, corvel\n", ~g_raw_frame.pc & 0x00ffffffu);
  EXPECT_NE(text.find(frame0), std::string::npos) << text << "\nraw pc " << std::hex << g_raw_frame.pc;
  // The frames beyond the wrapper are the test's own, untouched.
  EXPECT_TRUE(std::regex_search(text, std::regex("\t # 1 [ 0-9a-f]{8}: [^\n]*StackrefCaptureTest[^\n]*, [^\n]+\n")))
      << text;
  EXPECT_EQ(text.find("ternix_test_malloc"), std::string::npos);
}

}  // namespace
