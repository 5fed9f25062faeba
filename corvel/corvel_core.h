// The accounting of live heap blocks per call stack: corvel_stats is the
// callback of every heap event. An allocation stores a live-block record in
// memref_map and credits its stack's record in stackref_map (created on the
// stack's first live block, frames captured once it qualifies); a release
// undoes both, and a stack whose last block goes disappears.
//
// Lock order, never reversed: a memref_map slot, then a stackref_map slot,
// then the pools' locks.
#ifndef TERNIX_CORVEL_CORVEL_CORE_H
#define TERNIX_CORVEL_CORVEL_CORE_H

#include <stdint.h>

#include <sstream>

#include "concurrent/concurrent.h"
#include "corvel/records.h"
#include "host/callstack.h"

extern FreeListPool* memref_pool;
extern ConcurrentMap* memref_map;
extern FreeListPool* stackref_pool;
extern ConcurrentMap* stackref_map;

// A stack's frames are captured once it holds this many bytes and is older
// than kCaptureAge seconds, or at a single allocation of
// CORVEL_CHARACTER_ALLOCSZ bytes or more.
constexpr uint32_t kQualifiedSize = 32768;
constexpr int64_t kCaptureAge = 4;
// At least this many seconds between two refreshes of the unwinder's maps.
constexpr uint64_t kRefreshInterval = 21;
// Frames left out by callstack_unwind: the capture runs in the stackref_map
// find's callback, seven frames above the application's heap call
// (ternix_ wrapper, host delivery, malloc_dispatch_onTrack,
// stacktrack_unwind, corvel_stats, ConcurrentMap::find, the callback).
constexpr int kCaptureSkip = 7;

extern "C" {
// Builds the two pools and two maps, once; later calls do nothing.
// Allocates and maps memory; call before the first event.
void corvel_init(void);
// The accounting step for one track_request; returns 0. Heap-event
// threads; takes map and pool spin locks; allocates only for new chunks of
// a map slot, a pool's growth and a frame capture.
long corvel_stats(void* request);
// Captures the calling stack into a new frames buffer (null when unwinding
// fails). Allocates, takes the unwinder's locks.
void* acquire_stack(void);
void release_stack(void* buffer);
}

// The map callbacks. None is for signal handlers.
// Under a memref_map slot: moves a reused address's record to its new stack
// (takes a stackref_map slot and a pool lock; frees frames).
void memref_insert_at(bool inserted, void* existing, void* incoming);
// Under a memref_map slot: always true. No lock, no allocation.
bool memref_remove_at(void* record, void* ctx);
// Under a stackref_map slot: credits or creates the stack record and
// captures its frames once it qualifies (pool locks; allocates the frames
// buffer; the unwinder may allocate and lock). Calls callstack_unwind from
// its own frame.
void* stackref_incr_refcnt(void* found, void* memref);
// The same for the accounting path: `credit` is a stack_credit, whose
// unwinder record gives a new stack record its return addresses.
void* stackref_credit(void* found, void* credit);
// Under a stackref_map slot: debits the record; true when its last block
// went (frees its frames). No lock.
bool stackref_decr_refcnt(void* stackref, void* memref);
// Under a stackref_map slot: applies a front's pending changes (a
// stack_delta) to the record and drops the front's pin; true when the
// record has neither blocks nor pins left (frees its frames). No lock.
bool stackref_apply_delta(void* stackref, void* delta);

// What the accounting hands the stackref_map find: the live block (a copy)
// and the unwinder's record of its stack (null when there is none).
// With a front, `delta` is the front's entry of the stack (its pending
// changes go to the record with this allocation, and a fresh entry pins
// the record); null without one.
struct stack_delta;
struct stack_credit {
  track_memref memref;
  const stacktrack_record* stack;
  stack_delta* delta;
};

// The return addresses kept for a stack record of stackref_pool. Read and
// written under the record's slot lock. No lock, no allocation.
track_stackaddrs* stackref_addrs(const track_stackref* rec);

// Builds fresh tables whatever was there (tests).
void corvel_build_tables();

// The unwinder's two calls, replaceable by tests (null restores the host's).
using corvel_unwind_fn = int (*)(int skip, callstack_frame* frames, int* count);
using corvel_refresh_fn = void (*)();
void corvel_set_unwinder(corvel_unwind_fn unwind, corvel_refresh_fn refresh);

#endif  // TERNIX_CORVEL_CORVEL_CORE_H
