// The event statistics of the heap hooks, as malloc_verbose writes them.
#ifndef TERNIX_CORVEL_INTAKE_H
#define TERNIX_CORVEL_INTAKE_H

#include <stdint.h>

#include <atomic>
#include <sstream>

#include "host/malloc_dispatch.h"

// One reading of the intake's counters.
struct intake_counts {
  uint64_t alive, mallocs, reallocs, memaligns, frees;
  uint64_t malloc_track_us, malloc_fpunwind_us, malloc_stacksum_us, malloc_callback_us, free_track_us;
};
intake_counts intake_counts_now();

// The four statistics lines for the given figures. Allocates (stream).
std::ostringstream& malloc_verbose_with(std::ostringstream& os, const malloc_dispatch_stats_t& stats,
                                        const intake_counts& counts);

// A forked child's capture thread is created by the child's first heap
// event: its fork handler may not create threads, so it only sets the flag.
// Activation installs the starter; the intake calls it (outside signal
// context, inside the event, whose own heap calls are not delivered).
extern std::atomic<bool> corvel_capture_due;
extern void (*corvel_capture_starter)(void);

#endif  // TERNIX_CORVEL_INTAKE_H
