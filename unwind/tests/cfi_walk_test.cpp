// The walk by unwind tables over stacks made of anything: return
// addresses of real code (ours, with frame pointers, and libc's, without),
// pointers into the stack, zeros and noise, from any start. Every walk ends,
// within its bound, without a fault.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "unwind/backtrace.h"
#include "unwind/modules.h"

namespace {

// Code addresses with rules of every kind: calls, prologues and epilogues
// of functions with and without frame pointers.
std::vector<uint64_t> code_addresses() {
  const void* functions[] = {reinterpret_cast<const void*>(&memcpy),  reinterpret_cast<const void*>(&qsort),
                             reinterpret_cast<const void*>(&strtod),  reinterpret_cast<const void*>(&getenv),
                             reinterpret_cast<const void*>(&code_addresses),
                             reinterpret_cast<const void*>(&unwind_backtrace_from)};
  std::vector<uint64_t> out;
  for (const void* f : functions)
    for (uint64_t offset = 0; offset < 4096; offset += 3) out.push_back(reinterpret_cast<uint64_t>(f) + offset);
  return out;
}

constexpr int kWords = 1024;

// Fills `words` (on this thread's stack) with a mix and walks from random
// places in it; returns the most frames any walk handed back.
__attribute__((noinline)) int walk_noise(std::mt19937_64& rng, const std::vector<uint64_t>& code, int walks) {
  uint64_t words[kWords];
  const uint64_t base = reinterpret_cast<uint64_t>(words);
  auto pick = [&]() -> uint64_t {
    switch (rng() % 6) {
      case 0: return code[rng() % code.size()];
      case 1: return base + (rng() % kWords) * 8;      // a slot
      case 2: return base + rng() % (kWords * 8);      // anywhere, misaligned too
      case 3: return 0;
      case 4: return base + (rng() % kWords) * 8 + 16;  // a frame record's CFA
      default: return rng();
    }
  };
  int most = 0;
  for (int w = 0; w < walks; ++w) {
    for (uint64_t& word : words) word = pick();
    asm volatile("" ::"r"(words) : "memory");
    for (int start = 0; start < 16; ++start) {
      uint64_t out[64];
      const int max = 1 + static_cast<int>(rng() % 64);
      const uint64_t pc = code[rng() % code.size()];
      const uint64_t sp = base + (rng() % kWords) * 8 + (rng() % 8 == 0 ? rng() % 8 : 0);
      const int n = unwind_backtrace_from(pc, sp, pick(), out, max);
      EXPECT_GE(n, 0);
      EXPECT_LE(n, max);
      if (n > most) most = n;
    }
  }
  return most;
}

TEST(CfiWalk, StacksOfAnythingEndWithinTheirBoundWithoutAFault) {
  ASSERT_GT(unwind_tables_refresh(), 0);
  const std::vector<uint64_t> code = code_addresses();
  std::mt19937_64 rng(20261218);
  const int most = walk_noise(rng, code, 2000);
  EXPECT_GT(most, 1);  // some walks found frames in the noise
}

TEST(CfiWalk, StartsOutsideTheStackWalkNothing) {
  ASSERT_GT(unwind_tables_refresh(), 0);
  uint64_t out[8];
  static uint64_t not_on_stack[64];
  const uint64_t pc = reinterpret_cast<uint64_t>(&memcpy);
  EXPECT_EQ(unwind_backtrace_from(pc, reinterpret_cast<uint64_t>(not_on_stack), 0, out, 8), 0);
  EXPECT_EQ(unwind_backtrace_from(pc, 0x10, 0, out, 8), 0);
  EXPECT_EQ(unwind_backtrace_from(pc, ~uint64_t{0} - 7, 0, out, 8), 0);
  EXPECT_EQ(unwind_backtrace_from(pc, reinterpret_cast<uint64_t>(out), 0, nullptr, 8), 0);
}

}  // namespace
