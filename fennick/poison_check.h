// The check of a freed object's poison when its block is handed out again:
// a byte that is no longer the poison was written through a dangling
// pointer. Pure functions over the object's bytes, testable without a heap.
//
// Left out: the first 32 bytes (glibc keeps its free-list links there: the
// tcache's next and key, the bins' forward and back links, a large chunk's
// size links, also those of a free remainder that starts at the block's
// chunk) and the last word of a small object (the next chunk's prev_size
// while this one is free). A page of the object whose checked bytes all
// read zero was given back to the system while free (a trim), and a chunk
// header that glibc wrote inside the block while it split and merged the
// memory around it (a size word 8 past a 16-byte boundary, with the links
// after it), are not taken as written either.
#ifndef TERNIX_FENNICK_POISON_CHECK_H
#define TERNIX_FENNICK_POISON_CHECK_H

#include <stdint.h>

#include <sstream>

#include "fennick/heapobj_meta.h"

constexpr uint8_t kPoisonByte = 0x5A;
constexpr uint32_t kPoisonBytes = 512;     // poison covers min(size, 512) bytes
constexpr uint32_t kPoisonSkipped = 32;    // glibc's words at the start of a free chunk
constexpr int kPoisonShownChanges = 16;    // changed bytes a report shows one by one

struct poison_change {
  uint32_t checked_from;  // offsets [checked_from, checked_to) were compared
  uint32_t checked_to;
  uint32_t changed;       // bytes that are no longer the poison
  uint32_t first;         // offset of the first of them
  uint32_t last;          // offset of the last
  int shown;              // entries of offsets/bytes filled
  uint32_t offsets[kPoisonShownChanges];
  uint8_t bytes[kPoisonShownChanges];
};

// The offsets [from, to) of an object of `size` bytes that the check
// compares; from >= to when there is nothing to compare.
void poison_checked_range(uint32_t size, uint32_t* from, uint32_t* to);

// True when some checked byte of the freed object at `data` (its address in
// the process is `address`, for page boundaries; `size` its size at the
// free) is no longer the poison; *out says which. Reads at most 512 bytes.
// No allocation, no lock.
bool poison_find_changes(const uint8_t* data, uint64_t address, uint32_t size, uint64_t page_size,
                         poison_change* out);

// Writes a backtrace (PrintBacktraceUnwindstack in the library).
using poison_backtrace_printer = void (*)(std::ostream& os, const uint64_t* frames, long count);

// The write-after-free report on `entry` (as its free left it): what
// changed, its free and allocation stacks, then who found it (`finder`,
// e.g. "thread 12 allocated it again") and that thread's stack (`current`,
// null when there is none to show). Allocates (the stream).
void compose_write_after_free_report(std::ostringstream& os, heapobj_meta_enty* entry, const poison_change& change,
                                     const char* finder, const heapobj_backtrace* current,
                                     poison_backtrace_printer print_backtrace);

#endif  // TERNIX_FENNICK_POISON_CHECK_H
