// corvel's records: one per live heap block, one per call stack, and the
// frames buffer a stack record owns once its frames are captured.
#ifndef TERNIX_CORVEL_RECORDS_H
#define TERNIX_CORVEL_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "host/callstack.h"

// A live heap block (a 32-byte block of memref_pool).
struct track_memref {
  uint32_t state;      // 1 once filled
  uint32_t size;       // requested size, low 32 bits
  uint64_t stack_key;  // key of the allocating call stack
};
static_assert(sizeof(track_memref) == 16, "track_memref is 16 bytes");

// One captured stack: a count, then up to 32 frames, innermost first.
enum { CORVEL_FRAME_CAPACITY = 32 };
struct track_frames {
  int32_t count;
  callstack_frame frames[CORVEL_FRAME_CAPACITY];
};
static_assert(sizeof(track_frames) == 3204, "frames buffer is 3204 bytes");
static_assert(offsetof(track_frames, frames) == 4, "frame records follow the count");

// A call stack (a 40-byte block of stackref_pool).
//
// `pins` (in what would be the padding before `frames`) counts the threads'
// fronts that hold pending changes of the record (corvel/front.h): a
// pinned record stays, also at refcnt 0, until its last pin goes. Changed
// under the record's slot lock.
struct track_stackref {
  uint32_t size;         // bytes of the stack's live blocks, modulo 2^32
  uint32_t refcnt;       // live blocks
  uint32_t stamp;        // creation time, wall-clock seconds (32 bits)
  uint32_t pins;         // fronts with pending changes
  track_frames* frames;  // captured frames, or null
};
static_assert(sizeof(track_stackref) == 24, "track_stackref is 24 bytes");
static_assert(offsetof(track_stackref, frames) == 16, "layout");

// The return addresses of a stack's first allocation, innermost first (the
// unwinder's record, at most CORVEL_STACK_ADDRS of them), kept in the stack
// record's companion area of stackref_pool: written once when the record is
// made, so every live stack can be shown with frames later, outside the
// process.
enum { CORVEL_STACK_ADDRS = STACKTRACK_MAX_FRAMES };
struct track_stackaddrs {
  uint32_t depth;
  uint32_t reserved;
  uint64_t ret[CORVEL_STACK_ADDRS];
};

#endif  // TERNIX_CORVEL_RECORDS_H
