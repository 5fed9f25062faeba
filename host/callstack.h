// The call-stack library: walks the calling thread's stack and reads the
// process's mappings. Part of libternix.so.
#ifndef TERNIX_HOST_CALLSTACK_H
#define TERNIX_HOST_CALLSTACK_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <ostream>

#include "host/track_request.h"

// One symbolised frame, filled by callstack_unwind. Callers zero the frame
// area before the call; the texts are always NUL-terminated (cut to fit).
struct callstack_frame {
  char module[32];     // base name of the code module holding the frame
  char function[64];   // demangled function name; host wrappers start "ternix_"
  uint32_t pc;         // code offset of the frame inside its module
};
static_assert(sizeof(callstack_frame) == 100, "callstack_frame is 100 bytes");
static_assert(offsetof(callstack_frame, module) == 0, "layout");
static_assert(offsetof(callstack_frame, function) == 32, "layout");
static_assert(offsetof(callstack_frame, pc) == 96, "layout");

enum { HEAPOBJ_BACKTRACE_FRAMES = 21 };

// Return addresses of one stack, filled by callstack_fpunwind.
struct heapobj_backtrace {
  int32_t depth;                              // number of valid frames
  uint64_t frames[HEAPOBJ_BACKTRACE_FRAMES];  // innermost first
};
static_assert(offsetof(heapobj_backtrace, depth) == 0, "layout");
static_assert(offsetof(heapobj_backtrace, frames) == 8, "layout");
static_assert(sizeof(heapobj_backtrace) == 176, "layout");

// One mapping of the process, as handed to a visit_maps visitor. A plain
// record: the visitor may copy it whole.
struct vma_desc_t {
  uint64_t start;      // first byte
  uint64_t end;        // one past the last byte
  uint64_t offset;     // file offset
  uint64_t inode;
  char perms[8];       // as /proc/self/maps shows them, e.g. "rw-p"
  char name[512];      // path, "[heap]", our registry's name, or empty
};

enum { STACKTRACK_MAX_FRAMES = 20 };

// The unwinder's record of one call stack. Valid at least until the
// callback of stacktrack_unwind returns (it lives in the unwinder's frame).
struct stacktrack_record {
  int32_t depth;                           // return addresses in `frames`
  uint32_t reserved;
  uint64_t frames[STACKTRACK_MAX_FRAMES];  // application frames, innermost first
  uint64_t key;                            // 64-bit stack key; never 0 for a real stack
};
static_assert(offsetof(stacktrack_record, key) == 168, "stack key at byte 168");

// Makes later unwinds know code mapped since the last refresh (dlopen).
// Takes a lock and may allocate; not for signal handlers.
extern "C" void callstack_refresh_maps(void);

// Fills `frames` with up to *count symbolised frames and sets *count to the
// number written. Result bit 0 is set on success.
//
// skip: return addresses are counted from the function that called
// callstack_unwind outward (that function's own pc is number 1); the `skip`
// innermost ones are left out. The host's path from the application's heap
// call to a plug-in is fixed at two frames (the "ternix_" wrapper, then the
// host's delivery into malloc_dispatch_onTrack), and stacktrack_unwind is one
// more; so with corvel's accounting path (onTrack -> stacktrack_unwind ->
// corvel_stats -> map find -> its callback, which calls callstack_unwind)
// skip 7 makes frame 0 the application's caller of the heap function.
// May allocate and take locks (symbolisation); not for signal handlers.
extern "C" int callstack_unwind(int skip, callstack_frame* frames, int* count);

// Identifies the current stack, sets request->stack to its record, calls
// callback(request) exactly once and leaves the three timings in the
// request. The key covers the application's frames: on a thread inside a
// delivered heap call the walk starts at the application's caller of the
// heap function. No heap allocation, no lock.
extern "C" long stacktrack_unwind(track_request* request, long (*callback)(void*));

// Frame-pointer walk: leaves out the `skip` innermost return addresses
// (number 1 is the pc in callstack_fpunwind's caller), writes at most 21 and
// sets out->depth. Bounded and fault-free on broken chains: every frame
// pointer is checked against the thread's stack bounds, alignment and
// direction. No allocation, no lock; safe in a signal handler.
// Returns the depth.
extern "C" int callstack_fpunwind(heapobj_backtrace* out, int skip);

// The top (exclusive end) of the stack that holds `sp` as the unwinder sees
// it: the calling thread's own stack, known once the thread has walked its
// stack (every tracked heap event does), else read from /proc/self/maps;
// from a handler on the alternate signal stack, the interrupted stack that
// holds `sp`. 0 when none is known. No heap, no lock (no
// pthread_getattr_np); async-signal-safe.
extern "C" uint64_t callstack_stack_top(uint64_t sp);

// Calls visitor once per mapping of the process until it returns false.
// Reads /proc/self/maps without heap allocation; names recorded with
// prctl(PR_SET_VMA_ANON_NAME) show even where the kernel refused them.
void visit_maps(const std::function<bool(vma_desc_t*)>& visitor);

// Writes `count` return addresses, symbolised, one line each:
//   "#NN pc OFFSET  MODULE (FUNCTION+OFF)" and " FILE:LINE" when known.
// May allocate and take locks.
void PrintBacktraceUnwindstack(std::ostream& os, const uint64_t* frames, long count);

#endif  // TERNIX_HOST_CALLSTACK_H
