// The frame-pointer walker and callstack_fpunwind.
#include "unwind/fp_walk.h"

#include "host/callstack.h"
#include "platform/prim.h"

namespace unwind {
namespace {

// Return addresses may carry bits above the user address width (pointer
// authentication on aarch64); the code address is below them.
constexpr uint64_t kCodeAddressMask = (uint64_t{1} << prim::kUserAddressBits) - 1;
constexpr uint64_t kRecordSize = 2 * sizeof(uint64_t);

}  // namespace

// Reads frame records of other functions' frames, which the compiler does
// not know about: keep the sanitizers out of it.
__attribute__((no_sanitize("address", "undefined")))
int walk_chain(uint64_t fp, StackRanges* ranges, uint64_t* out, int max, int skip) {
  if (skip < 0) skip = 0;
  if (skip > kMaxSkip) skip = kMaxSkip;
  int cur = range_of(*ranges, fp);
  if (cur < 0 && add_interrupted_stack(fp, ranges)) cur = range_of(*ranges, fp);
  if (cur < 0) return 0;
  int written = 0;
  const int max_steps = max + skip;
  for (int steps = 0; written < max && steps < max_steps; ++steps) {
    if ((fp & (sizeof(uint64_t) - 1)) != 0) break;
    if (fp > ranges->hi[cur] - kRecordSize) break;  // the record must fit
    const uint64_t* record = reinterpret_cast<const uint64_t*>(fp);
    const uint64_t next = record[0];
    const uint64_t ret = record[1] & kCodeAddressMask;
    if (ret == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      out[written++] = ret;
    }
    if (next == 0) break;
    if (next >= ranges->lo[cur] && next < ranges->hi[cur]) {
      if (next <= fp) break;  // frames only go up the stack
    } else if (cur == 0) {
      // Leaving the signal stack for the interrupted thread stack (once).
      int to = range_of(*ranges, next);
      if (to < 0 && add_interrupted_stack(next, ranges)) to = range_of(*ranges, next);
      if (to != 1) break;
      cur = 1;
    } else {
      break;
    }
    fp = next;
  }
  return written;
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
