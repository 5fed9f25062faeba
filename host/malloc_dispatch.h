// Malloc-dispatch host interface: what a plug-in exchanges with the host
// library that intercepts the process's heap calls (libternix.so).
//
// The host serves every heap call from the real allocator and, once a
// plug-in has called malloc_dispatch_install(), delivers each call to that
// plug-in's malloc_dispatch_onTrack on the calling thread.
//
// Order of delivery a plug-in may rely on:
//  1. an allocation event arrives after the allocator has returned the block;
//  2. a free event, and a realloc event whose block moved, arrive while the
//     old block is still allocated;
//  3. heap calls a thread makes while inside malloc_dispatch_onTrack (or its
//     malloc_dispatch_onStart) are not delivered to that plug-in (plug-ins
//     allocate inside their hooks under their own locks); they reach only
//     the plug-ins that export malloc_dispatch_sees_plugin_heap.
// At fork() no thread is inside a plug-in's callback: the host holds new
// events back from the start of the fork handlers that plug-ins registered
// in their onStart to their end (the forking thread's own heap calls in that
// window are not delivered).
#ifndef TERNIX_HOST_MALLOC_DISPATCH_H
#define TERNIX_HOST_MALLOC_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Event types. Other values are ignored by the plug-ins.
typedef int malloc_dispatch_type_t;
enum {
  MALLOC_DISPATCH_FREE = 0,      // variadic: freed pointer
  MALLOC_DISPATCH_MALLOC = 1,    // ptr = block; variadic: requested size
  MALLOC_DISPATCH_REALLOC = 2,   // ptr = block or null; variadic: old pointer, size
  MALLOC_DISPATCH_MEMALIGN = 3,  // ptr = block; variadic: alignment, size
};
// All event arguments are 64-bit values; addresses carry no heap tag.

// The host's allocator descriptor, handed to malloc_dispatch_onStart.
typedef struct malloc_dispatch_allocator_t {
  const char* name;      // printed in statistics
  const char* vma_name;  // a substring of the name of every heap mapping
  int32_t granule;       // heap bytes per shadow word (16 for glibc)
} malloc_dispatch_allocator_t;

// The real allocator's mean cost per call, in microseconds.
typedef struct malloc_dispatch_stats_t {
  float malloc_us;
  float free_us;
} malloc_dispatch_stats_t;

// Called by plug-ins. The plug-in that installs is found from the caller's
// address, so several plug-ins can live in one process, each driven on its own.
void malloc_dispatch_install(void);
// Per thread, nesting: heap calls of the calling thread are not delivered
// between disable() and the matching enable().
void malloc_dispatch_disable(void);
void malloc_dispatch_enable(void);
// Process-wide and permanent: no event is delivered any more.
void malloc_dispatch_pause(void);
void malloc_dispatch_stats(malloc_dispatch_stats_t* stats);

// Exported by each plug-in (weak), called by the host.
// onStart runs once per plug-in, after install and before its first event.
void malloc_dispatch_onStart(void* allocator) __attribute__((weak));
void malloc_dispatch_onTrack(malloc_dispatch_type_t type, void* ptr, ...) __attribute__((weak));
// Optional: a plug-in that keeps the state of every heap block exports it
// as a nonzero int. It then also hears the heap calls made inside the other
// plug-ins' callbacks and start-up (blocks they take, which someone may free
// later), and its own heap use reaches no plug-in at all, so that its
// callbacks never wait for another plug-in's locks.
extern const int malloc_dispatch_sees_plugin_heap __attribute__((weak, visibility("default")));

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_HOST_MALLOC_DISPATCH_H
