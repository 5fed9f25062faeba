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

#endif  // TERNIX_UNWIND_BACKTRACE_H
