// The frames of a stack entry: a count and 32 frame records (3204 bytes
// from the process heap, owned by the entry), and their capture.
#ifndef TERNIX_CORVEL_REFTABLE_STACKREF_FRAMES_H
#define TERNIX_CORVEL_REFTABLE_STACKREF_FRAMES_H

#include <stdint.h>

#include "corvel/reftable/reftable.h"
#include "host/callstack.h"

struct stackref_frames {
  int32_t count;
  callstack_frame frames[ZD_STACKREF_MAX_FRAMES];
};
static_assert(sizeof(stackref_frames) == 3204, "frames buffer is 3204 bytes");

// Frame 0 inside one of the host's "ternix_" wrappers is shown as corvel's
// own: the prefix is dropped, the module becomes "corvel" and the offset
// its complement kept to 24 bits. Pure; no allocation.
void stackref_mark_host_frame(callstack_frame* frame);

// Captures the frames of the calling stack, leaving out this function,
// zd_stackref_increase and the three nearest callers of the latter (on the
// host's path: the plug-in hook and the host's delivery), so frame 0 is the
// fourth caller above zd_stackref_increase. Refreshes the unwinder's
// maps at most once per 31 seconds (never waits for another refresh).
// Returns a heap buffer, or null when none is available or the unwind
// fails. Adds the capture to the unwind counters. Allocates and takes the
// unwinder's locks; call with dispatching of the thread's heap calls off.
// Called directly by zd_stackref_increase: the frame count depends on it.
stackref_frames* __callstack_acquire() __attribute__((noinline));

#endif  // TERNIX_CORVEL_REFTABLE_STACKREF_FRAMES_H
