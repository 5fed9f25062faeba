// The emergency heap: it serves the heap calls of a thread on the fatal path
// (host/fatal.h) by bump allocation, with frees ignored, from an address
// range reserved when the host starts (inaccessible until a thread first
// needs it, so it costs the process no memory before) and from mappings
// made when that is used up. A thread that faulted inside glibc's malloc
// may hold an arena lock or have left its free lists corrupt: its report
// must not go back there.
#ifndef TERNIX_RUNTIME_EMERGENCY_HEAP_H
#define TERNIX_RUNTIME_EMERGENCY_HEAP_H

#include <stddef.h>

#include "runtime/dispatch.h"

namespace ternix::runtime {

// Reserves the address range. Once, at initialisation; no heap.
void reserve_emergency_heap();

// Makes the reserve usable, once; a thread that finds another one doing it
// goes on without it meanwhile (it maps a chunk of its own if it must).
// Called as a thread enters the fatal path; async-signal-safe.
void open_emergency_heap();

// The calling thread's heap calls go to the emergency heap (see
// ternix_enter_fatal_path). No lock, no heap; async-signal-safe.
inline bool emergency_serves_thread() { return emergency_route() && t_state.on_fatal_path != 0; }

// True when `block` (untagged) was handed out by the emergency heap.
// Lock-free; async-signal-safe.
bool is_emergency_block(const void* block);

// A block of `size` bytes aligned to `alignment` (0: the allocator's 16),
// zero-filled; null when no memory can be had. Lock-free; async-signal-safe.
void* emergency_allocate(size_t size, size_t alignment);

// realloc for a thread on the fatal path: a new emergency block holding the
// old one's bytes (`old` may be a glibc block, whose usable size glibc reads
// without a lock). Null and `old` untouched when no memory can be had.
void* emergency_reallocate(void* old, size_t size);

// The usable size of an emergency block.
size_t emergency_usable_size(const void* block);

// True when a free of `block` (untagged) is the emergency heap's to ignore:
// the calling thread is on the fatal path, or the block is an emergency one.
inline bool emergency_ignores_free(const void* block) {
  return emergency_route() && (t_state.on_fatal_path != 0 || is_emergency_block(block));
}

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_EMERGENCY_HEAP_H
