#include "runtime/stack_guard.h"

#include <atomic>

namespace ternix::runtime {
namespace {

constexpr int kSlots = kRecordedThreadStacks;

// A slot is rewritten under its own sequence number (odd while it
// changes), so a reader never takes a torn entry.
struct Slot {
  std::atomic<uint64_t> sequence{0};
  std::atomic<int> tid{0};
  std::atomic<uint64_t> address{0};
};
Slot g_slots[kSlots];
std::atomic<uint64_t> g_next{0};

// The stack mapping a guard search found, and how the fault relates to it.
struct StackBelow {
  const MapRange* stack;
  bool below_guard;
};

// The stack the fault hits the guard of: a guard mapping holding the fault
// or just above it with the stack right on top, or a stack with no guard
// mapping (a main stack's gap, a thread made without a guard) just above.
bool stack_above_fault(uint64_t fault, const MapRange* above, int count, StackBelow* out) {
  if (count == 0) return false;
  const MapRange& first = above[0];
  if (first.inaccessible) {
    const bool in_guard = fault >= first.lo;
    if (!in_guard && first.lo - fault > kBelowGuardReach) return false;
    if (count < 2 || above[1].lo != first.hi || above[1].inaccessible) return false;
    *out = {&above[1], !in_guard};
    return true;
  }
  if (fault >= first.lo) return false;  // a fault in an accessible mapping is no overflow
  const uint64_t reach = first.main_stack ? kMainStackGap : kBelowGuardReach;
  if (first.lo - fault > reach) return false;
  *out = {&first, !first.main_stack};
  return true;
}

}  // namespace

void note_thread_stack(int tid, uint64_t address) {
  const uint64_t n = g_next.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = g_slots[n % kSlots];
  const uint64_t odd = 2 * n + 1;
  slot.sequence.store(odd, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.tid.store(tid, std::memory_order_relaxed);
  slot.address.store(address, std::memory_order_relaxed);
  slot.sequence.store(odd + 1, std::memory_order_release);
}

int recorded_thread_stacks(ThreadStack* out, int max) {
  const uint64_t next = g_next.load(std::memory_order_acquire);
  int written = 0;
  for (uint64_t i = 0; i < kSlots && i < next && written < max; ++i) {
    const uint64_t n = next - 1 - i;
    Slot& slot = g_slots[n % kSlots];
    const uint64_t before = slot.sequence.load(std::memory_order_acquire);
    ThreadStack entry = {slot.tid.load(std::memory_order_relaxed), slot.address.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before != 2 * n + 2 || slot.sequence.load(std::memory_order_relaxed) != before) continue;
    out[written++] = entry;
  }
  return written;
}

bool find_stack_overflow(uint64_t fault, const MapRange* above, int above_count, const ThreadStack* stacks,
                         int stack_count, int main_tid, StackOverflow* out) {
  StackBelow found;
  if (!stack_above_fault(fault, above, above_count, &found)) return false;
  const MapRange& stack = *found.stack;
  for (int i = 0; i < stack_count; ++i) {
    // An sp already moved into the guard counts too: nothing else lies
    // between the fault and the stack.
    if (stacks[i].address >= fault && stacks[i].address < stack.hi) {
      *out = {stacks[i].tid, found.below_guard};
      return true;
    }
  }
  if (!stack.main_stack) return false;
  *out = {main_tid, found.below_guard};
  return true;
}

}  // namespace ternix::runtime
