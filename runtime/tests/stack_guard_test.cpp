// Naming a stack overflow from the mappings around the fault address.
#include "runtime/stack_guard.h"

#include <gtest/gtest.h>

using namespace ternix::runtime;

namespace {

// A one-page guard (0x1000 bytes) sits directly under an 8 MiB stack, so kStackLo is both the
// guard's end and the stack's first byte.
constexpr uint64_t kGuardLo = 0x7000'0000'0000, kStackLo = kGuardLo + 0x1000, kStackHi = kStackLo + 0x80'0000;
constexpr MapRange kGuard = {kGuardLo, kStackLo, true, false};
constexpr MapRange kStack = {kStackLo, kStackHi, false, false};
constexpr MapRange kMainStack = {kStackLo, kStackHi, false, true};
// Starts 0x10000 bytes above the stack's end, so it touches neither the stack nor the guard.
constexpr MapRange kHeap = {kStackHi + 0x10000, kStackHi + 0x20000, false, false};

struct GuardCase {
  const char* name;
  uint64_t fault;
  // In ascending order, starting with the mapping that holds the fault or else the next one up;
  // empty when nothing lies above it.
  std::vector<MapRange> above;
  bool overflow;
  // Checked, like below_guard, only when an overflow is expected; 0 is a filler in the other rows.
  int tid;
  bool below_guard;
};

class StackGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(StackGuard, NamesTheThreadWhoseGuardWasHit) {
  const GuardCase& c = GetParam();
  // Threads 12 and 13 both lie in kStack and the expected answer is 12, so the earlier entry wins.
  // Thread 7's address is inside kHeap, which makes that range count as its stack.
  const ThreadStack stacks[] = {{7, kHeap.lo + 8}, {12, kStackHi - 64}, {13, kStackHi - 128}};
  StackOverflow found = {0, false};
  const bool overflow = find_stack_overflow(c.fault, c.above.data(), static_cast<int>(c.above.size()), stacks, 3, 1, &found);
  EXPECT_EQ(overflow, c.overflow);
  if (!overflow) return;
  EXPECT_EQ(found.tid, c.tid);
  EXPECT_EQ(found.below_guard, c.below_guard);
}

// The limits are distances: 0x2000 below the guard still counts, 0x100000 does not; under the main
// stack 0x80000 counts, 0x200000 does not. The lambda turns each name into a test name, so names
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, StackGuard,
    ::testing::Values(GuardCase{"in_a_threads_guard", kGuardLo + 0xff8, {kGuard, kStack, kHeap}, true, 12, false},
                      GuardCase{"just_below_the_guard", kGuardLo - 0x2000, {kGuard, kStack}, true, 12, true},
                      GuardCase{"far_below_the_guard", kGuardLo - 0x100000, {kGuard, kStack}, false, 0, false},
                      GuardCase{"guard_without_a_stack_on_top", kGuardLo + 8, {kGuard, kHeap}, false, 0, false},
                      GuardCase{"in_an_accessible_mapping", kStackLo + 8, {kStack}, false, 0, false},
                      GuardCase{"below_a_mapping_no_thread_runs_on", kHeap.lo - 8, {kHeap}, true, 7, true},
                      GuardCase{"gap_below_the_main_stack", kStackLo - 0x80000, {kMainStack}, true, 12, false},
                      GuardCase{"below_the_main_stacks_gap", kStackLo - 0x200000, {kMainStack}, false, 0, false},
                      GuardCase{"above_every_mapping", kStackHi + 0x100000, {}, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StackGuard, AStackNoThreadIsKnownOnIsNoOverflow) {
  StackOverflow found;
  EXPECT_FALSE(find_stack_overflow(kGuardLo + 8, &kGuard, 1, nullptr, 0, 1, &found));
  const MapRange around[] = {kGuard, kStack};
  EXPECT_FALSE(find_stack_overflow(kGuardLo + 8, around, 2, nullptr, 0, 1, &found));
  // With no recorded threads, only a main stack can still be named: its tid comes from the
  // argument 1 before &found.
  const MapRange main_stack[] = {kGuard, kMainStack};
  ASSERT_TRUE(find_stack_overflow(kGuardLo + 8, main_stack, 2, nullptr, 0, 1, &found));
  EXPECT_EQ(found.tid, 1);
}

TEST(StackGuard, RecordedStacksNewestFirst) {
  note_thread_stack(101, 0x1000);
  note_thread_stack(102, 0x2000);
  ThreadStack out[4];
  // At least two, not exactly two: the record is shared by the whole process and may already hold
  // other entries.
  ASSERT_GE(recorded_thread_stacks(out, 4), 2);
  EXPECT_EQ(out[0].tid, 102);
  EXPECT_EQ(out[0].address, 0x2000u);
  EXPECT_EQ(out[1].tid, 101);
  // Tids 200 to 2199 overfill the ring, so the newest 1024 remain: 2199 down to 1176.
  for (int i = 0; i < 2000; ++i) note_thread_stack(200 + i, 0x3000 + static_cast<uint64_t>(i));
  ThreadStack all[2048];
  const int n = recorded_thread_stacks(all, 2048);
  EXPECT_EQ(n, 1024);  // the ring's size: the oldest went
  EXPECT_EQ(all[0].tid, 2199);
  EXPECT_EQ(all[n - 1].tid, 2199 - 1023);
}

}  // namespace
