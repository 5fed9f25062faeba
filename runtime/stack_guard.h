// Stack overflows: which thread's stack each stack address belongs to,
// recorded as threads start (before any fault), and the check that names a
// fault in or just below a stack's guard as that thread's overflow.
#ifndef TERNIX_RUNTIME_STACK_GUARD_H
#define TERNIX_RUNTIME_STACK_GUARD_H

#include <stdint.h>

namespace ternix::runtime {

// An address on a thread's stack, and the thread.
struct ThreadStack {
  int tid;
  uint64_t address;
};

// How many stacks the ring keeps.
constexpr int kRecordedThreadStacks = 1024;

// Notes that `address` lies on thread `tid`'s stack (called by each thread
// as it starts). Lock-free, no heap; a fixed ring, the oldest entries
// overwritten when it is full.
void note_thread_stack(int tid, uint64_t address);

// The recorded stacks, newest first, at most `max`. Lock-free, no heap:
// safe in a signal handler.
int recorded_thread_stacks(ThreadStack* out, int max);

// A mapping near the fault address, as /proc/self/maps shows it.
struct MapRange {
  uint64_t lo, hi;
  bool inaccessible;  // "---p" without a file: a guard
  bool main_stack;    // "[stack]": the kernel keeps a gap below it
};

// Below a guard (or a main stack's gap) a fault still counts as an
// overflow this far down: a frame larger than the guard skips it.
constexpr uint64_t kBelowGuardReach = 64 * 1024;
// The gap the kernel keeps below a growing main stack.
constexpr uint64_t kMainStackGap = 1024 * 1024;

struct StackOverflow {
  int tid;           // whose stack
  bool below_guard;  // just below the guard, not in it
};

// True when `fault` lies in the guard below a thread's stack (or just
// below it). `above` holds the mappings that end above the fault, lowest
// first (the one holding the fault, if any, first); `stacks` the known
// stack addresses in order of preference; `main_tid` names a "[stack]"
// that none of them lies in. Pure.
bool find_stack_overflow(uint64_t fault, const MapRange* above, int above_count, const ThreadStack* stacks,
                         int stack_count, int main_tid, StackOverflow* out);

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_STACK_GUARD_H
