// Frame-pointer walks: bounded and fault-free on broken chains, correct on
// real ones, and working from a signal handler on an alternate stack.
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "unwind/fp_walk.h"
#include "unwind/tests/test_util.h"

namespace {

// A fake frame record, as the walker reads it.
struct Record {
  uint64_t next;
  uint64_t ret;
};

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

enum class Chain { kOutsideStack, kCycle, kSelfLoop, kMisaligned, kDownward, kLong, kNullEnd };

// Builds a broken chain in `recs` (on the caller's stack) and walks it.
UNWIND_TEST_FRAME int walk_fake_chain(Chain kind, Record* recs, int n, uint64_t* out, int max) {
  static uint64_t not_a_stack[4];
  for (int i = 0; i < n; ++i) recs[i] = {i + 1 < n ? addr(&recs[i + 1]) : 0, 0x1000u + i};
  switch (kind) {
    case Chain::kOutsideStack: recs[1].next = addr(not_a_stack); break;
    case Chain::kCycle: recs[2].next = addr(&recs[0]); break;
    case Chain::kSelfLoop: recs[0].next = addr(&recs[0]); break;
    case Chain::kMisaligned: recs[1].next = addr(&recs[2]) + 3; break;
    case Chain::kDownward: recs[1].next = addr(&recs[0]) - 4096; break;
    case Chain::kLong: break;
    case Chain::kNullEnd: recs[2].next = 0; break;
  }
  int got = fp_walk(addr(&recs[0]), 0, out, max);
  UNWIND_TEST_KEEP();
  return got;
}

}  // namespace

TEST(FpWalk, StopsAtEveryKindOfBrokenChain) {
  struct Case {
    const char* name;
    Chain kind;
    int expected;
  };
  const Case cases[] = {
      {"chain leaves the stack", Chain::kOutsideStack, 2},
      {"cycle back to an older record", Chain::kCycle, 3},
      {"record pointing at itself", Chain::kSelfLoop, 1},
      {"misaligned frame pointer", Chain::kMisaligned, 2},
      {"frame pointer pointing downward", Chain::kDownward, 2},
      {"null frame pointer ends the chain", Chain::kNullEnd, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record recs[8];
    uint64_t out[64];
    memset(out, 0, sizeof out);
    int got = walk_fake_chain(c.kind, recs, 8, out, 64);
    ASSERT_EQ(got, c.expected);
    for (int i = 0; i < got; ++i) EXPECT_EQ(out[i], 0x1000u + i);
  }
}

TEST(FpWalk, IsBoundedByItsCapacity) {
  Record recs[100];
  uint64_t out[100];
  EXPECT_EQ(walk_fake_chain(Chain::kLong, recs, 100, out, 21), 21);
  EXPECT_EQ(walk_fake_chain(Chain::kLong, recs, 100, out, 100), 100);
}

TEST(FpWalk, RejectsStartsOutsideTheStack) {
  uint64_t out[4];
  static Record not_on_stack[2] = {{0, 0x1000}, {0, 0x1001}};
  EXPECT_EQ(fp_walk(addr(not_on_stack), 0, out, 4), 0);
  EXPECT_EQ(fp_walk(0x10, 0, out, 4), 0);
  EXPECT_EQ(fp_walk(~uint64_t{0} - 7, 0, out, 4), 0);
  // With a pc, the pc alone.
  EXPECT_EQ(fp_walk(0x10, 0x4242, out, 4), 1);
  EXPECT_EQ(out[0], 0x4242u);
  EXPECT_EQ(fp_walk(addr(not_on_stack), 0, out, 0), 0);
}

namespace {

// Overwrites this frame's saved frame pointer, as code built without frame
// pointers leaves garbage there, walks, and restores it before returning.
UNWIND_TEST_FRAME int fpunwind_with_saved_fp(uint64_t garbage, heapobj_backtrace* bt) {
  volatile uint64_t* saved = static_cast<volatile uint64_t*>(__builtin_frame_address(0));
  const uint64_t original = *saved;
  *saved = garbage;
  UNWIND_TEST_KEEP();
  int depth = callstack_fpunwind(bt, 0);
  UNWIND_TEST_KEEP();
  *saved = original;
  return depth;
}

UNWIND_TEST_FRAME int fpunwind_depth(heapobj_backtrace* bt, int skip) {
  int depth = callstack_fpunwind(bt, skip);
  UNWIND_TEST_KEEP();
  return depth;
}

}  // namespace

TEST(CallstackFpunwind, SurvivesGarbageInASavedFramePointer) {
  uint64_t local = 0;
  const uint64_t garbage[] = {0x10,
                              0xdeadbeefdeadbeefull,
                              addr(&local) + 1,          // misaligned
                              addr(&local) - (1 << 20),  // below the walk
                              reinterpret_cast<uint64_t>(&malloc)};
  for (uint64_t g : garbage) {
    SCOPED_TRACE(std::to_string(g));
    heapobj_backtrace bt;
    memset(&bt, 0xee, sizeof bt);
    int depth = fpunwind_with_saved_fp(g, &bt);
    // The first record (ours) is intact: its return address into this test
    // is there; the garbage stops the walk right after it.
    EXPECT_EQ(depth, bt.depth);
    EXPECT_EQ(depth, 2);
  }
}

TEST(CallstackFpunwind, SkipLeavesOutInnermostFrames) {
  heapobj_backtrace bt[2];
  volatile int runs = 2;  // a loop the compiler cannot unroll: one call site
  for (int skip = 0; skip < runs; ++skip) fpunwind_depth(&bt[skip], skip);
  const heapobj_backtrace& all = bt[0];
  const heapobj_backtrace& skipped = bt[1];
  ASSERT_GE(all.depth, 3);
  ASSERT_LE(all.depth, HEAPOBJ_BACKTRACE_FRAMES);
  EXPECT_EQ(skipped.depth, all.depth - 1);
  for (int i = 0; i < skipped.depth; ++i) EXPECT_EQ(skipped.frames[i], all.frames[i + 1]) << i;
  // The innermost return address is in fpunwind_depth.
  const std::string text = print_frames(all.frames, 1);
  EXPECT_NE(text.find("fpunwind_depth"), std::string::npos) << text;
}

namespace {

heapobj_backtrace g_in_handler;
volatile sig_atomic_t g_handler_ran;

void on_signal(int) {
  callstack_fpunwind(&g_in_handler, 0);
  g_handler_ran = 1;
}

// Sends the signal with a bare system call, so the interrupted code is ours
// (glibc's raise may use the frame pointer register for other things).
UNWIND_TEST_FRAME void sig_raiser() {
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGUSR1);
  UNWIND_TEST_KEEP();
}
UNWIND_TEST_FRAME void sig_outer() {
  sig_raiser();
  UNWIND_TEST_KEEP();
}

// Runs sig_outer with SIGUSR1 handled, on an alternate stack or not; returns
// the handler's backtrace, printed.
std::string walk_in_handler(bool on_alt_stack) {
  static char alt_stack[64 * 1024] __attribute__((aligned(16)));
  stack_t ss{}, old_ss{};
  if (on_alt_stack) {
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    EXPECT_EQ(sigaltstack(&ss, &old_ss), 0);
  }
  struct sigaction sa{}, old_sa{};
  sa.sa_handler = on_signal;
  sa.sa_flags = on_alt_stack ? SA_ONSTACK : 0;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old_sa);
  memset(&g_in_handler, 0, sizeof g_in_handler);
  g_handler_ran = 0;
  sig_outer();
  // A sanitizer may hold the signal back until its next intercepted call.
  for (int i = 0; i < 2000 && g_handler_ran == 0; ++i) usleep(1000);
  sigaction(SIGUSR1, &old_sa, nullptr);
  if (on_alt_stack) sigaltstack(&old_ss, nullptr);
  EXPECT_EQ(g_handler_ran, 1);
  EXPECT_GE(g_in_handler.depth, 1);
  EXPECT_LE(g_in_handler.depth, HEAPOBJ_BACKTRACE_FRAMES);
  return print_frames(g_in_handler.frames, g_in_handler.depth);
}

}  // namespace

TEST(CallstackFpunwind, WalksFromASignalHandlerIntoTheInterruptedCode) {
  struct Case {
    const char* name;
    bool alt_stack;
    bool fresh_thread;  // the thread's first walk happens in the handler
  };
  const Case cases[] = {
      {"thread stack", false, false},
      {"alternate stack", true, false},
      {"alternate stack, first walk of a new thread", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.fresh_thread) {
      std::thread t([&] { text = walk_in_handler(c.alt_stack); });
      t.join();
    } else {
      heapobj_backtrace warm;
      callstack_fpunwind(&warm, 0);
      text = walk_in_handler(c.alt_stack);
    }
#if !defined(__SANITIZE_THREAD__)
    // The walk left the handler's stack and reached the interrupted code's
    // callers (TSan runs handlers from its own frames, so only no fault is
    // checked there).
    EXPECT_NE(text.find("sig_outer"), std::string::npos) << text;
#endif
  }
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)  // no swapcontext there
namespace {

ucontext_t g_main_context, g_coroutine_context;
heapobj_backtrace g_on_coroutine;

UNWIND_TEST_FRAME void coroutine_leaf() {
  callstack_fpunwind(&g_on_coroutine, 0);
  UNWIND_TEST_KEEP();
}

void coroutine_body() {
  coroutine_leaf();
  swapcontext(&g_coroutine_context, &g_main_context);
}

}  // namespace

TEST(CallstackFpunwind, WalksOnAStackOfTheProgramsOwnAndAfterwardsOnItsOwn) {
  heapobj_backtrace before, after;
  callstack_fpunwind(&before, 0);
  std::vector<char> stack(256 * 1024);
  getcontext(&g_coroutine_context);
  g_coroutine_context.uc_stack.ss_sp = stack.data();
  g_coroutine_context.uc_stack.ss_size = stack.size();
  g_coroutine_context.uc_link = &g_main_context;
  makecontext(&g_coroutine_context, coroutine_body, 0);
  memset(&g_on_coroutine, 0, sizeof g_on_coroutine);
  ASSERT_EQ(swapcontext(&g_main_context, &g_coroutine_context), 0);
  ASSERT_GE(g_on_coroutine.depth, 1);
  EXPECT_NE(print_frames(g_on_coroutine.frames, 1).find("coroutine_leaf"), std::string::npos);
  // The walk stays on that stack: coroutine_leaf, coroutine_body and at most
  // the context's start routine; whatever the start left in the frame
  // pointer (the thread stack's) is not followed.
  EXPECT_LE(g_on_coroutine.depth, 3);
  callstack_fpunwind(&after, 0);
  EXPECT_EQ(after.depth, before.depth);
}
#endif
