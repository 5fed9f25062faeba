// The frame-pointer walker and callstack_fpunwind.
#include "unwind/fp_walk.h"
#include "unwind/cfi_walker.h"
#include "unwind/walker.h"

#include "host/callstack.h"

namespace unwind {

UNWIND_NO_SANITIZE int walk_chain(uint64_t fp, StackRanges* ranges, uint64_t* out, int max, int skip) {
  return walk_chain_with(fp, ranges, max, skip, [out](int i, uint64_t ret) { out[i] = ret; });
}

}  // namespace unwind

// No heap, no lock; safe in a signal handler (also on the alternate stack).
extern "C" TERNIX_EXPORT UNWIND_NO_SANITIZE int fp_walk(uint64_t fp, uint64_t pc, uint64_t* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  int written = 0;
  if (pc != 0) out[written++] = pc;
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  return written + unwind::walk_chain(fp, &ranges, out + written, max - written, 0);
}

// No heap, no lock; safe in a signal handler. Runs inside heap calls (fennick).
// Despite its name it walks by the unwind tables where modules have them
// (code without frame pointers), and by frame records elsewhere.
extern "C" TERNIX_EXPORT UNWIND_NO_SANITIZE __attribute__((noinline)) int callstack_fpunwind(heapobj_backtrace* out, int skip) {
  if (out == nullptr) return 0;
  // Our caller's pc is number 1.
  const unwind::WalkStart start = UNWIND_CALLER_START();
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(start.sp, &ranges);
  out->depth = unwind::cfi_walk(start, &ranges, out->frames, HEAPOBJ_BACKTRACE_FRAMES, skip);
  return out->depth;
}
