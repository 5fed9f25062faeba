// fennick, the use-after-free tracker: the library-wide state and the steps
// its parts share. Everything here exists once per process, as statics of
// libfennick.so, constructed before any callback can reach them.
#ifndef TERNIX_FENNICK_FENNICK_H
#define TERNIX_FENNICK_FENNICK_H

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <sstream>
#include <string>

#include "fennick/heapobj_meta.h"
#include "fennick/heapobj_shadow.h"
#include "fennick/stack_table.h"
#include "host/malloc_dispatch.h"
#include "platform/android_base.h"
#include "platform/export.h"

#ifndef FENNICK_META_CAPACITY
#define FENNICK_META_CAPACITY 200000  // entries of the metadata list, entry 0 included
#endif
// Call stacks each half of the stack table holds (entries name at most two
// each; the table is renewed at three quarters), and its hash chains.
#ifndef FENNICK_STACK_CAPACITY
#define FENNICK_STACK_CAPACITY (1u << 20)
#endif
#define FENNICK_STACK_BUCKETS (1u << 18)

extern heapobj_shadow_mempool& __shadow_mempool;
extern heapobj_meta_list& __meta_list;
extern struct sigaction __old_sigaction[64];  // saved SIGILL, SIGBUS, SIGSEGV dispositions

extern sharded_counter __malloc_counter;
extern sharded_counter __free_counter;
extern sharded_counter __realloc_counter;
extern sharded_counter __memalign_counter;
extern sharded_counter __alive_counter;
extern sharded_counter __malloc_track_consume;
extern sharded_counter __free_track_consume;

extern std::atomic<bool> uaf_error_detected;  // a double free has been reported
extern std::ostringstream& uaf_report_oss;     // the fault report's text, one report at a time

// Allocation kinds of track_on_allocate.
enum { TRACK_KIND_MALLOC = 1, TRACK_KIND_REALLOC = 2, TRACK_KIND_MEMALIGN = 3, TRACK_KIND_REALLOC_IN_PLACE = 16 };

// Entry points seen by the host and the loader.
extern "C" {
// Load-time constructor: hands start_up_by_progname to the identification
// library. Allocates (the property list); not in a signal handler.
TERNIX_EXPORT void fennick_ctor(void);
// Installs the fault handler and starts dispatch whatever the properties
// say; logs nothing. Maps the report stack; not in a signal handler.
TERNIX_EXPORT int fennick_stub(void);
// Does nothing; returns 0.
TERNIX_EXPORT int fennick_stub2(void);
// The host's start callback, once: maps the metadata list, sets up the pool
// and starts the recycler's thread. Allocates; no lock held.
TERNIX_EXPORT void malloc_dispatch_onStart(void* allocator);
// Every heap event on the calling thread. Takes the object's busy bit and,
// briefly, the list's free-index lock; allocates only on reporting paths and
// when a new heap mapping needs a region (its heap calls are not
// delivered). Never runs in a signal handler.
TERNIX_EXPORT void malloc_dispatch_onTrack(malloc_dispatch_type_t type, void* ptr, ...);
}

// True when `name` is on the comma-separated `list` (wildcard entries only
// when `wildcard` is set). Pure; allocates.
bool fennick_program_matches(const std::string& list, bool wildcard, const char* name);

// The identification callback: reads the properties and installs on a match.
// Allocates (the split list); no lock; not in a signal handler.
void start_up_by_progname(const char* name);

// The hooks (run inside delivered heap events: they take busy bits and the
// list's spin locks and allocate only on the reporting paths).
// `now_us` 0: the hook reads the clock itself once it has something to
// record. `ref`, when known, is the address's shadow word and its bit (else
// looked up).
void track_on_allocate(int kind, void* address, unsigned long size, unsigned long now_us, shadow_ref ref = {});
void track_on_deallocate(void* address, unsigned long now_us, shadow_ref ref = {});

// Microseconds since the epoch (gettimeofday). No lock, no allocation;
// async-signal-safe.
inline uint64_t fennick_now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}
// Forgets the calling thread's cached id (in a forked child).
void fennick_forget_thread_id(void);

// The nine statistics lines, to the report channel at level 5. Reads the
// counters without locks (the lines may mix moments); no heap use unless
// the reporter must be created. Runs in hooks, the recycler thread and the
// fault handler.
void malloc_verbose(void);

// Everything known about an inconsistent entry, to the log; FATAL ends the
// process whatever the log level (dispatch paused first, the text built on
// the fatal path of host/fatal.h). Allocates.
void raise_internal_error(heapobj_meta_enty* entry, android::base::LogSeverity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats the internal-error description into `out` (`size` bytes); a
// longer text is cut and ends in "...". Pure.
void format_description(char* out, size_t size, const char* format, va_list args);

// Maps the stack the fault report is built on. Once, before the handler is
// installed; not in a signal handler.
void fennick_prepare_fault_report(void);

// The fault handler for 56, SIGILL, SIGBUS and SIGSEGV. Runs in a signal
// handler with every signal blocked; for the three faults it enters the
// fatal path (host/fatal.h: its heap use, tables, text and symbolisation,
// comes from the emergency heap, never from glibc), turns dispatch off for
// its thread, waits for no lock beyond a bound (the pool's read lock, the
// symboliser's, another thread's report), and then lets the fault end the
// process by its signal, unless a handler of the program's was there
// before us.
void mempol_signal_handler(int sig, siginfo_t* info, void* context);

// The statistics request (signal 56): its log line and the statistics.
// No heap use once the reporter exists; async-signal-safe then. Runs in the
// fault handler and on the recycler thread, which takes the signals sent to
// it (`ternix stats` aims at it, so no program thread sees them).
constexpr int kStatisticsSignal = 56;
void fennick_answer_statistics_request(int sig);

// Starts the recycler thread, once per process: it begins watching one
// second later. Normal context only (creates a thread, which allocates).
void fennick_start_recycler(void);
// In a forked child, starts the child's recycler at its first heap event;
// called by the hooks outside signal context. Cheap when there is nothing
// to do.
void fennick_start_recycler_if_due(void);

// The write-after-free check (fennick_poison.cpp). Off unless the property
// "persist.fennick.check_poison" is 1.
void fennick_set_poison_check(bool on);
// Write-after-free reports made so far.
uint64_t fennick_writes_after_free_reported(void);
// A freed entry's block is allocated again (malloc, memalign): checks its
// poison. The allocation hook, under the object's busy bit; allocates only
// to report.
void fennick_check_poison_at_reuse(heapobj_meta_enty* entry);
// The recycler takes a freed entry: checks its poison, reading without
// faulting. Recycler thread, under the word's busy bit.
void fennick_check_poison_at_recycle(heapobj_meta_enty* entry);

// Renews the stack table when it asks for it (or always, with `force`):
// the other half becomes current and every entry's stack ids move into it,
// under their busy bits (waited for briefly; an entry whose bit stays held
// is left for the next renewal). The recycler's thread (and tests):
// allocates nothing, takes the pool's read lock and busy bits.
void fennick_renew_stack_table(bool force);

// Availability of the metadata list, as the recycler computes it.
float fennick_meta_availability(const heapobj_meta_list* list);

// The recycler's per-word step.
void recycle_by_shadow(void* word, int seq, long now_s, int level, int* recycled);

#endif  // TERNIX_FENNICK_FENNICK_H
