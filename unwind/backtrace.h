// The walk by unwind tables for programs that walk their own stacks (tests,
// benchmarks): the return addresses of the calling thread's stack, as
// callstack_fpunwind finds them, at a depth of the caller's choosing. No
// heap, no lock: safe in a signal handler. The tables are built by the
// host's heap events, or by unwind_tables_refresh().
#ifndef TERNIX_UNWIND_BACKTRACE_H
#define TERNIX_UNWIND_BACKTRACE_H

#include <stdint.h>

#include "platform/export.h"

// Writes the caller's pc and then the return addresses above it, at most
// `max`, innermost first; returns the number written.
extern "C" TERNIX_EXPORT int unwind_backtrace(uint64_t* out, int max);

// The same from the registers of an interrupted thread, typically a
// signal's context on the signal's own thread: pc (exact: the instruction
// that was interrupted), sp and the frame pointer register. pc is written
// first. Any values are safe: a walk reads only the calling thread's
// stacks and ends where they do not hold a frame.
extern "C" TERNIX_EXPORT int unwind_backtrace_from(uint64_t pc, uint64_t sp, uint64_t fp, uint64_t* out, int max);

#endif  // TERNIX_UNWIND_BACKTRACE_H
