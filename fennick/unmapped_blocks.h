// Freed blocks whose memory went back to the system with the free (glibc
// maps large blocks on their own and unmaps them when they are freed). A
// fault report must not take a later mapping at the same addresses (a
// thread's stack, a file) for the freed block: the frees of such blocks are
// noted here, and at fault time their entries count only for addresses that
// are still unmapped.
#ifndef TERNIX_FENNICK_UNMAPPED_BLOCKS_H
#define TERNIX_FENNICK_UNMAPPED_BLOCKS_H

#include <stdint.h>

#include "fennick/heapobj_meta.h"

// True when glibc holds the block (still allocated) in a mapping of its own
// (the IS_MMAPPED bit of the size word in front of it). Reads one word.
inline bool glibc_block_is_mapped_alone(const void* block) {
  return (static_cast<const uint64_t*>(block)[-1] & 0x2) != 0;
}

// Notes the free of such a block (its entry's address and free time). The
// last 4096 are kept. No allocation, no lock; any thread.
void unmapped_blocks_note(const void* address, uint64_t free_time);

// True when `entry` is a freed block noted here. Signal-safe.
bool unmapped_blocks_contains(const heapobj_meta_enty& entry);

// True when the page of `address` is mapped now (mincore). Signal-safe.
bool address_is_mapped(uint64_t address);

// Whether `entry` still describes the memory at `address`: not when it is
// a noted block and something has been mapped there since. The fault
// report's filter (fault_entry_current). Signal-safe.
bool entry_is_current(const heapobj_meta_enty* entry, uint64_t address, void* ctx);

// Forgets every note (tests).
void unmapped_blocks_reset(void);

#endif  // TERNIX_FENNICK_UNMAPPED_BLOCKS_H
