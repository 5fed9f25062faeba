// corvel's process-wide thresholds, its seconds clock and the event
// statistics text: what the accounting, the heap report and the
// reference-table interface (corvel/reftable) share.
//
// The six thresholds are plain aligned 32-bit words, statically initialised
// with their defaults and replaced only by corvel_config(). Readers fetch
// them at every use with corvel_threshold() (one relaxed load: a reader sees
// the old or the new value, never a mixture). The byte thresholds are
// compared as unsigned 32-bit numbers; STACKREF_LIVE_THRESH is signed.
//
// Defined in corvel/config.cpp (CMake target corvel_thresholds, an object
// library that code linked into libcorvel.so or its unit tests may link).
#ifndef TERNIX_CORVEL_THRESHOLDS_H
#define TERNIX_CORVEL_THRESHOLDS_H

#include <stdint.h>

#include <sstream>

extern "C" {

// One allocation of at least this many bytes has its stack's frames
// captured (default 1048576). Exported data word.
extern int32_t CORVEL_CHARACTER_ALLOCSZ;
// A stack entry of the reference table whose bytes reach this value raises
// the one-time object-size report (default 52428800).
extern int32_t CORVEL_REPORT_OBJECTSIZE;
// Qualified stack entry of the reference table: bytes at least this value
// (default 32768) ...
extern int32_t STACKREF_SIZE_THRESH;
// ... and age at least this many seconds (default 5; signed).
extern int32_t STACKREF_LIVE_THRESH;
// Configured and announced only (defaults 524288000 and 52428800).
extern int32_t CORVEL_REPORT_TOTALSIZE;
extern int32_t CORVEL_REPORT_TOTALINCR;

// Reads the six "zd.heap.*" properties and replaces each threshold whose
// property holds a number from 0 to INT32_MAX, announcing it on the report
// channel (level 5). May allocate (first use of the reporter); any thread.
void corvel_config(void);

}  // extern "C"

// One relaxed load of a threshold word.
inline int32_t corvel_threshold(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }

// Wall-clock seconds (the coarse real-time clock), the clock of every age and stamp in
// corvel. Goes through one replaceable source so tests can set the time.
// No allocation, no lock; async-signal-safe with the default source.
uint64_t corvel_now_seconds();
// Replaces the clock (tests); null restores the coarse real-time clock. Returns the old one.
using corvel_seconds_fn = uint64_t (*)();
corvel_seconds_fn corvel_set_seconds_source(corvel_seconds_fn source);

// Writes the event statistics of the heap hooks (four lines) into `os` and
// returns it. Allocates (stream text); call with dispatching disabled for
// the calling thread. Defined with the event intake (corvel/corvel_main.cpp).
std::ostringstream& malloc_verbose(std::ostringstream& os);

#endif  // TERNIX_CORVEL_THRESHOLDS_H
