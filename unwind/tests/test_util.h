// Small helpers shared by the call-stack library's tests.
#ifndef TERNIX_UNWIND_TESTS_TEST_UTIL_H
#define TERNIX_UNWIND_TESTS_TEST_UTIL_H

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/callstack.h"

// Keeps the compiler from merging, inlining away or tail-calling a frame.
#define UNWIND_TEST_FRAME __attribute__((noinline))
#define UNWIND_TEST_KEEP() asm volatile("" ::: "memory")

inline std::string print_frames(const uint64_t* frames, long count) {
  std::ostringstream os;
  PrintBacktraceUnwindstack(os, frames, count);
  return os.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

#endif  // TERNIX_UNWIND_TESTS_TEST_UTIL_H
