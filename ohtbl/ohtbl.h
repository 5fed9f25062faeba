// ohtbl: a fixed-capacity hash table with open addressing and double
// hashing over caller-owned data pointers. The caller supplies the two hash
// functions, the equality test and an optional release function. A removed
// datum leaves a vacated mark in its slot so that the probe sequences of
// other data stay intact; vacated slots are reused by later inserts but never
// become empty again.
//
// Probe sequence of a datum: position i is (h1 + i * h2) mod positions for
// i = 0 .. positions - 1. With a prime capacity and 1 <= h2 < positions the
// sequence visits every slot once; choosing the functions so is the caller's
// affair.
//
// No locks: one thread at a time per table; callers that share a table
// serialise every call on it. Only ohtbl_init allocates (the slot array);
// only ohtbl_destroy frees. No function of this module writes a message.
#ifndef TERNIX_OHTBL_OHTBL_H
#define TERNIX_OHTBL_OHTBL_H

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*OhtblEventHandler)(int event);

typedef struct OHTbl_ {
  int32_t positions;  // number of slots
  void* vacated;      // mark of a vacated slot: address of the module's static byte
  int (*h1)(const struct OHTbl_* table, const void* data);  // primary position
  int (*h2)(const struct OHTbl_* table, const void* data);  // probe step
  int (*match)(const void* stored, const void* searched);   // nonzero when equal
  void (*destroy)(void* data);  // releases a stored datum at ohtbl_destroy; may be null
  int32_t size;                 // occupied slots
  void** table;                 // `positions` slots

  // The owner's fields: the operations below neither read nor write them,
  // except ohtbl_destroy, which clears them with the rest.
  char* name;
  int32_t __lookup_threshold;
  uint64_t __lookup_fails;
  uint64_t __lookup_total;
  uint64_t __getfree_fails;
  int32_t __position_peak;
  OhtblEventHandler handler;
} OHTbl_;
typedef OHTbl_ OHTbl;

// 0 on success. -1 when the slot array cannot be allocated or `positions` is
// below 1; the record is then left as it was. The owner's fields are not
// touched.
TERNIX_EXPORT int ohtbl_init(OHTbl* htbl, int positions, int (*h1)(const OHTbl_*, const void*),
                             int (*h2)(const OHTbl_*, const void*),
                             int (*match)(const void*, const void*), void (*destroy)(void*));

// Calls `destroy` (when set) for every occupied slot from position 0 up,
// frees the slot array and clears the whole record.
TERNIX_EXPORT void ohtbl_destroy(OHTbl* htbl);

// 0 inserted; 1 an equal datum is already stored (nothing changed); -1 not
// inserted (table full, no free slot on the sequence, or not set up).
TERNIX_EXPORT int ohtbl_insert(OHTbl* htbl, const void* data);

// The stored datum equal to `data`, or null. When the search ends on a
// match or on an empty slot and `pos` is not null, *pos is that position.
TERNIX_EXPORT void* ohtbl_lookup(const OHTbl* htbl, const void* data, unsigned int* pos);

// 0 removed (the slot becomes vacated and *data the stored datum); -1 not
// found. *data is the datum searched for on entry.
TERNIX_EXPORT int ohtbl_remove(OHTbl* htbl, void** data);

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_OHTBL_OHTBL_H
