// Where the calling thread's frames may lie: the stack it runs on, and,
// when it runs on the alternate signal stack, its own thread stack too.
// Async-signal-safe, no heap, no lock: the thread stack's range is found
// once per thread from /proc/self/maps (open/read) and cached in
// initial-exec TLS.
#ifndef TERNIX_UNWIND_STACK_BOUNDS_H
#define TERNIX_UNWIND_STACK_BOUNDS_H

#include <stdint.h>

#include "platform/prim.h"

namespace unwind {

// Readable address ranges [lo, hi) a frame walk may read, in walk order: a
// walk starts in ranges[0] and may move on to ranges[1] once (from the
// signal stack to the interrupted thread stack), never back.
struct StackRanges {
  uint64_t lo[2];
  uint64_t hi[2];
  int count;
  // ranges[0] is the alternate signal stack: ranges[1] is chosen when the
  // walk leaves it, as the stack the interrupted code ran on.
  bool from_signal_stack;
};

// The mapping of this thread's own stack (hi 0: not known yet). Only the
// thread's own stack is cached: it stays mapped for the thread's life (the
// main stack only grows), whereas a stack of the program's own
// (makecontext) may be unmapped and its addresses reused at any time.
struct ThreadStack {
  uint64_t lo;
  uint64_t hi;
};
extern __thread ThreadStack tls_thread_stack
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// current_stack_ranges when sp is not on the known thread stack.
void current_stack_ranges_slow(uint64_t sp, StackRanges* out);

// Ranges for a walk by the current thread whose innermost frame is at or
// above `sp` (an address inside the caller's own frame). ranges[0] starts
// at sp. count 0 when no stack is known for sp.
inline void current_stack_ranges(uint64_t sp, StackRanges* out) {
  // A stack the program made from a heap block carries the heap tag in sp
  // on aarch64 (loads ignore it); the mappings list does not.
  if constexpr (prim::kHeapPointersTagged) sp = prim::untag(sp);
  const ThreadStack& ts = tls_thread_stack;
  if (__builtin_expect(sp >= ts.lo && sp < ts.hi, 1)) {  // on the known thread stack
    out->lo[0] = sp;
    out->hi[0] = ts.hi;
    out->count = 1;
    out->from_signal_stack = false;
    return;
  }
  current_stack_ranges_slow(sp, out);
}

// For a walk that leaves the signal stack (or starts off it) at `fp`: adds
// the stack holding fp as ranges[1], once: the thread's own stack when fp
// lies on it, or else the readable, writable mapping holding fp, looked up
// now (not cached: it is only the interrupted code's claim). False when
// there is none.
bool add_interrupted_stack(uint64_t fp, StackRanges* r);

// The range holding addr, or -1.
inline int range_of(const StackRanges& r, uint64_t addr) {
  for (int i = 0; i < r.count; ++i) {
    if (addr >= r.lo[i] && addr < r.hi[i]) return i;
  }
  return -1;
}

}  // namespace unwind

#endif  // TERNIX_UNWIND_STACK_BOUNDS_H
