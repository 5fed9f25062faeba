// How far back the tracker sees: the objects it could not track because
// the metadata list was full, and the entries the recycler took back. The
// fault report says so beside what it found, so that "no tracked object"
// is not read as "not a heap bug".
#ifndef TERNIX_FENNICK_TRACKING_REACH_H
#define TERNIX_FENNICK_TRACKING_REACH_H

#include <stdint.h>

#include "fennick/fault_diagnosis.h"

// A heap event found no entry to be had: its object goes untracked. The
// first one logs a WARNING (once per process). Heap-event path, every event
// of a new object while the list is full: no allocation, no lock beyond the
// log's, no line that all threads write.
void tracking_note_untracked(void);

// When the last object went untracked, microseconds since the epoch (0:
// none yet). No lock.
uint64_t tracking_last_untracked_us(void);

// The recycler took an entry (of a live object when `live`). Recycler
// thread; no allocation, no lock.
void tracking_note_recycled(bool live);

// The counts so far; the recycler's rounds from the list. No lock, no
// allocation: safe in the fault handler.
fault_tracking_state tracking_state(void);

// Back to nothing seen (tests, a forked child keeps its parent's counts).
void tracking_reset(void);

#endif  // TERNIX_FENNICK_TRACKING_REACH_H
