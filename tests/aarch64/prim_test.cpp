// The 64-bit ARM primitives as the kernel (or qemu-user) gives them: a heap
// pointer tagged 0xB4 works for loads, stores and system calls once the
// tagged-address ABI is on; a SIGSEGV handler reads x0-x30 and sp from its
// context through prim::register_value; frame records chain through x29.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "platform/prim.h"

extern "C" void fill_registers_and_fault(uintptr_t bad_address);

namespace {

constexpr uint64_t kRegisterPattern = 0x7e57000000000000ull;

TEST(Aarch64Prim, TagHelpersUseTopByte) {
  const uint64_t address = 0x0000'7f12'3456'7890ull;
  EXPECT_EQ(prim::tag_heap(address), 0xB4007f1234567890ull);
  EXPECT_EQ(prim::untag(prim::tag_heap(address)), address);
  EXPECT_TRUE(prim::has_heap_tag(prim::tag_heap(address)));
  EXPECT_FALSE(prim::has_heap_tag(address));
  EXPECT_FALSE(prim::has_heap_tag(0xB3007f1234567890ull));
  EXPECT_EQ(prim::tag_heap(0xFF007f1234567890ull), 0xB4007f1234567890ull);
}

TEST(Aarch64Prim, RegisterNamesAreXnWithSpAsX31) {
  EXPECT_STREQ(prim::register_name(0), "x0");
  EXPECT_STREQ(prim::register_name(19), "x19");
  EXPECT_STREQ(prim::register_name(30), "x30");
  EXPECT_STREQ(prim::register_name(31), "x31");
  EXPECT_EQ(prim::kRegisterCount, 32);
}

TEST(Aarch64Prim, TaggedPointerWorksForMemoryAndSystemCalls) {
  ASSERT_TRUE(prim::enable_tagged_addresses());
  EXPECT_EQ(prctl(PR_GET_TAGGED_ADDR_CTRL, 0, 0, 0, 0) & PR_TAGGED_ADDR_ENABLE, PR_TAGGED_ADDR_ENABLE);
  char* block = static_cast<char*>(malloc(64));
  ASSERT_NE(block, nullptr);
  char* tagged = prim::tag_heap_ptr(prim::untag_ptr(block));
  ASSERT_TRUE(prim::has_heap_tag(reinterpret_cast<uint64_t>(tagged)));

  // Plain loads and stores ignore the top byte.
  strcpy(tagged, "through the tag");
  EXPECT_STREQ(prim::untag_ptr(block), "through the tag");

  // The kernel takes the tagged pointer for both directions of a pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], tagged, 16), 16);
  memset(prim::untag_ptr(block), 0, 64);
  ASSERT_EQ(read(fds[0], tagged + 32, 16), 16);
  EXPECT_STREQ(prim::untag_ptr(block) + 32, "through the tag");
  close(fds[0]);
  close(fds[1]);
  free(block);
}

// What the SIGSEGV handler saw, copied out of its context.
struct SeenFault {
  uint64_t regs[prim::kRegisterCount];
  uint64_t sp, pc, fp;
  uint64_t fault_address;
};
SeenFault g_seen;
sigjmp_buf g_back;

// Runs in the signal handler: copies plain words only, then leaves.
void record_context(int, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  for (int i = 0; i < prim::kRegisterCount; ++i) g_seen.regs[i] = prim::register_value(uc, i);
  g_seen.sp = prim::context_sp(uc);
  g_seen.pc = prim::context_pc(uc);
  g_seen.fp = prim::context_fp(uc);
  g_seen.fault_address = reinterpret_cast<uint64_t>(info->si_addr);
  siglongjmp(g_back, 1);
}

TEST(Aarch64Prim, SignalContextHoldsAllGeneralRegistersAndSp) {
  struct sigaction action = {}, old = {};
  action.sa_sigaction = record_context;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &action, &old), 0);

  const uintptr_t bad = 0x40;  // never mapped
  volatile char here = 0;
  if (sigsetjmp(g_back, 1) == 0) fill_registers_and_fault(bad);
  sigaction(SIGSEGV, &old, nullptr);

  EXPECT_EQ(g_seen.regs[0], bad);
  EXPECT_EQ(g_seen.fault_address, bad);
  for (int i = 1; i <= 30; ++i)
    EXPECT_EQ(g_seen.regs[i], kRegisterPattern + i) << prim::register_name(i);
  // x31 is the interrupted sp: just below this frame, on this thread's stack.
  EXPECT_EQ(g_seen.regs[31], g_seen.sp);
  const uint64_t local = reinterpret_cast<uint64_t>(&here);
  EXPECT_LT(g_seen.sp, local);
  EXPECT_GT(g_seen.sp, local - 64 * 1024);
  EXPECT_EQ(g_seen.fp, kRegisterPattern + 29);
  EXPECT_EQ(g_seen.pc % 4, 0u);
}

// Frame records: [x29] = caller's x29, [x29 + 8] = return address.
struct Walk {
  uintptr_t expected[3];
  uintptr_t walked[3];
};

__attribute__((noinline)) void walk_here(Walk* w) {
  w->expected[0] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t* fp = static_cast<const uintptr_t*>(__builtin_frame_address(0));
  for (int i = 0; i < 3 && fp != nullptr; ++i) {
    w->walked[i] = fp[1];
    fp = reinterpret_cast<const uintptr_t*>(fp[0]);
  }
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void walk_middle(Walk* w) {
  w->expected[1] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  walk_here(w);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void walk_outer(Walk* w) {
  w->expected[2] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  walk_middle(w);
  asm volatile("" ::: "memory");
}

TEST(Aarch64Prim, FramePointerWalkFindsEveryCaller) {
  Walk w = {};
  walk_outer(&w);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(w.expected[i], 0u);
    EXPECT_EQ(w.walked[i], w.expected[i]) << "frame " << i;
  }
}

}  // namespace
