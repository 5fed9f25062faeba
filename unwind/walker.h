// The frame-pointer walker itself, inlined into the library's hot paths.
// Internal to libternix (see fp_walk.h for the rules every walk keeps).
#ifndef TERNIX_UNWIND_WALKER_H
#define TERNIX_UNWIND_WALKER_H

#include <stdint.h>

#include "platform/prim.h"
#include "unwind/stack_bounds.h"

namespace unwind {

// Most return addresses a walk leaves out before it starts writing.
constexpr int kMaxSkip = 256;

// Return addresses may carry bits above the user address width (pointer
// authentication on aarch64); the code address is below them.
constexpr uint64_t kCodeAddressMask = (uint64_t{1} << prim::kUserAddressBits) - 1;
constexpr uint64_t kRecordSize = 2 * sizeof(uint64_t);

// A frame address as the mappings list names it. On aarch64 a stack the
// program made from a heap block (makecontext) carries the heap tag in sp
// and in every saved frame pointer; loads ignore it, range checks must not.
// Nothing to do where heap pointers are untagged.
inline uint64_t frame_address(uint64_t fp) {
  if constexpr (prim::kHeapPointersTagged) return prim::untag(fp);
  return fp;
}

// Walks the chain from the frame record at `fp`, leaving out the first
// `skip` return addresses and handing at most `max` to `sink(i, ret)`
// (i from 0, innermost first). `ranges` come from current_stack_ranges (and
// may gain the interrupted stack). Returns the number handed over.
//
// The inner loop is the hot path of every tracked heap event: one pair of
// loads per frame and a single unsigned compare for "above the previous
// frame pointer, with a whole record below the top of this stack". Every
// iteration either consumes a skip or hands over an address, so the walk
// ends after at most skip + max records. It reads frame records of other
// functions, which the compiler does not know about: sanitizers stay out.
// Every function that the walker is inlined into carries this too (an
// instrumented caller would instrument the inlined reads).
#define UNWIND_NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))

template <typename Sink>
UNWIND_NO_SANITIZE __attribute__((always_inline)) inline int walk_chain_with(
    uint64_t fp, StackRanges* ranges, int max, int skip, Sink&& sink) {
  if (skip < 0) skip = 0;
  if (skip > kMaxSkip) skip = kMaxSkip;
  if (max <= 0) return 0;
  fp = frame_address(fp);
  int cur = range_of(*ranges, fp);
  if (cur < 0 && add_interrupted_stack(fp, ranges)) cur = range_of(*ranges, fp);
  if (cur < 0) return 0;
  int written = 0;
  for (;;) {
    const uint64_t limit = ranges->hi[cur] - kRecordSize;  // last place a record fits
    if ((fp & (sizeof(uint64_t) - 1)) != 0 || fp > limit) return written;
    uint64_t next;
    for (;;) {
      const uint64_t* record = reinterpret_cast<const uint64_t*>(fp);
      next = frame_address(record[0]);
      const uint64_t ret = record[1] & kCodeAddressMask;
      if (__builtin_expect(ret == 0, 0)) return written;
      if (__builtin_expect(skip > 0, 0)) {
        --skip;
      } else {
        sink(written++, ret);
        if (written == max) return written;
      }
      // fp < next <= limit, and aligned.
      if (__builtin_expect(next - fp - 1 >= limit - fp || (next & (sizeof(uint64_t) - 1)) != 0, 0)) {
        break;
      }
      fp = next;
    }
    // The chain leaves this stack, ends, or is broken.
    if (next == 0 || cur != 0) return written;
    if (next >= ranges->lo[cur] && next < ranges->hi[cur]) return written;  // not upward
    // From the signal stack to the interrupted thread stack (once).
    int to = range_of(*ranges, next);
    if (to < 0 && add_interrupted_stack(next, ranges)) to = range_of(*ranges, next);
    if (to != 1) return written;
    cur = 1;
    fp = next;
  }
}

// walk_chain_with, writing the addresses to out[0..max).
UNWIND_NO_SANITIZE int walk_chain(uint64_t fp, StackRanges* ranges, uint64_t* out, int max, int skip);

}  // namespace unwind

#endif  // TERNIX_UNWIND_WALKER_H
