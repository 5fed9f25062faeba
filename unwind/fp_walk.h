// Frame-pointer walks. On x86_64 and aarch64 the frame pointer points at a
// frame record {saved frame pointer, return address}; the chain ends at a
// null frame pointer or return address. Every walk here is bounded and
// never faults on a broken chain (code built without frame pointers, a
// corrupt stack): each frame pointer must be 8-byte aligned, lie in the
// current thread's stack (or its alternate signal stack), and be above the
// previous one on the same stack. No heap, no lock: safe in signal handlers.
#ifndef TERNIX_UNWIND_FP_WALK_H
#define TERNIX_UNWIND_FP_WALK_H

#include <stdint.h>

#include "platform/export.h"

// For fault handlers: writes `pc` (when not 0) and then the return addresses
// of the chain that starts at the frame record at `fp`, at most `max` in all,
// innermost first. Typically pc and fp of a signal's user context. Returns
// the number written. Async-signal-safe.
extern "C" TERNIX_EXPORT int fp_walk(uint64_t fp, uint64_t pc, uint64_t* out, int max);

#endif  // TERNIX_UNWIND_FP_WALK_H
