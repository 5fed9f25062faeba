// The host linked into this program gives every thread an alternate signal
// stack and takes it back when the thread ends.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/signal_stack.h"

namespace {

using ternix::runtime::kSignalStackBytes;

size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

stack_t current_signal_stack() {
  stack_t ss = {};
  sigaltstack(nullptr, &ss);
  return ss;
}

pthread_barrier_t g_all_reported;

// Stays until every thread has looked: an ended thread's area may be
// mapped again at the same place for the next one.
void* report_signal_stack(void* out) {
  *static_cast<stack_t*>(out) = current_signal_stack();
  pthread_barrier_wait(&g_all_reported);
  return nullptr;
}

void* end_by_pthread_exit(void*) { pthread_exit(nullptr); }
void* end_by_return(void*) { return nullptr; }

TEST(SignalStacks, EveryThreadHasItsOwn) {
  stack_t main_stack = current_signal_stack();
  EXPECT_FALSE(main_stack.ss_flags & SS_DISABLE);
  EXPECT_EQ(main_stack.ss_size, kSignalStackBytes);

  stack_t seen[2] = {};
  pthread_t threads[2];
  pthread_barrier_init(&g_all_reported, nullptr, 2);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pthread_create(&threads[i], nullptr, report_signal_stack, &seen[i]), 0);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  pthread_barrier_destroy(&g_all_reported);
  for (const stack_t& s : seen) {
    EXPECT_FALSE(s.ss_flags & SS_DISABLE);
    EXPECT_EQ(s.ss_size, kSignalStackBytes);
    EXPECT_NE(s.ss_sp, main_stack.ss_sp);
  }
  EXPECT_NE(seen[0].ss_sp, seen[1].ss_sp);
}

TEST(SignalStacks, EndedThreadsLeaveNoMappingBehind) {
  // Warm up: the first thread maps glibc's stack cache and our key.
  pthread_t warm;
  ASSERT_EQ(pthread_create(&warm, nullptr, end_by_return, nullptr), 0);
  pthread_join(warm, nullptr);
  const size_t before = mapping_count();
  for (int i = 0; i < 300; ++i) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, i % 2 ? end_by_pthread_exit : end_by_return, nullptr), 0);
    pthread_join(t, nullptr);
  }
  // A start that fails gives its area back too.
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, size_t{1} << 62);  // beyond any address space: fails at once
  pthread_t never;
  EXPECT_NE(pthread_create(&never, &huge, end_by_return, nullptr), 0);
  pthread_attr_destroy(&huge);
  // glibc keeps a few thread stacks cached; 300 areas left behind would show.
  EXPECT_LT(mapping_count(), before + 20);
}

}  // namespace
