// The frame-pointer walker and callstack_fpunwind.
#include "unwind/fp_walk.h"

#include "host/callstack.h"

namespace unwind {

int walk_chain(uint64_t fp, StackRanges* ranges, uint64_t* out, int max, int skip) {
  return walk_chain_with(fp, ranges, max, skip, [out](int i, uint64_t ret) { out[i] = ret; });
}

}  // namespace unwind

extern "C" TERNIX_EXPORT int fp_walk(uint64_t fp, uint64_t pc, uint64_t* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  int written = 0;
  if (pc != 0) out[written++] = pc;
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  return written + unwind::walk_chain(fp, &ranges, out + written, max - written, 0);
}

extern "C" TERNIX_EXPORT __attribute__((noinline)) int callstack_fpunwind(heapobj_backtrace* out, int skip) {
  if (out == nullptr) return 0;
  // Our own frame record holds the return address into the caller: that is
  // number 1.
  const uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(fp, &ranges);
  out->depth = unwind::walk_chain(fp, &ranges, out->frames, HEAPOBJ_BACKTRACE_FRAMES, skip);
  return out->depth;
}
