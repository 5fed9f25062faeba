// Our registry of anonymous-mapping names, for kernels that refuse
// prctl(PR_SET_VMA_ANON_NAME) (they answer EINVAL). visit_maps shows these
// names as the mappings' names. No heap use; safe from many threads and from
// signal handlers.
#ifndef TERNIX_PLATFORM_VMA_NAMES_H
#define TERNIX_PLATFORM_VMA_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "platform/export.h"

struct vma_name_range {
  uint64_t start;
  uint64_t end;      // exclusive
  const char* name;  // stable storage inside the registry
};

// Records `name` (cut to the registry's text size) for [start, start + length);
// older ranges overlapping it lose the overlapped part. False when full
// (4096 ranges, 1024 distinct names), or from a signal handler that
// interrupted a recording on the same thread. Spins while another thread
// records; no allocation.
TERNIX_EXPORT bool vma_names_record(uint64_t start, uint64_t length, const char* name);

// Forgets the names of [start, start + length) (older ranges keep what lies
// outside it). False only when a split would overflow the registry.
TERNIX_EXPORT bool vma_names_clear(uint64_t start, uint64_t length);

// Copies up to `capacity` recorded ranges that overlap [start, end), in
// ascending address order, clipped to [start, end). Returns the number copied.
// No lock, no allocation; async-signal-safe (never waits for a recording
// that its own thread interrupted).
TERNIX_EXPORT int vma_names_overlapping(uint64_t start, uint64_t end, vma_name_range* out, int capacity);

#endif  // TERNIX_PLATFORM_VMA_NAMES_H
