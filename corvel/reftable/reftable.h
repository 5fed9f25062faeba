// corvel's reference-table interface: a table-based form of the per-address
// and per-stack accounting, exported for the host or a diagnostic tool that
// loads libcorvel.so. Nothing inside corvel calls it.
//
// Memory references (zd_memref_*): one table of 300007 positions named
// "memref blocks" and one record per position in a single anonymous mapping
// named "corvel:memref" (7200168 bytes), made by zd_memref_initialize; no
// operation allocates. Stack references (zd_stackref_*): one table of 50021
// positions named "stackref table" that charges references and bytes to a
// stack key, captures the stack's frames once it qualifies, and lists,
// purges and ranks the stacks.
//
// Every operation but the two initialisers, zd_memref_tablesize and
// zd_stackref_match_stack fails without output until its table is set up:
// null, false, 0 or -1 as its result type allows.
//
// Locks: one spin lock per table (the memref create only tries it, 10000
// attempts). Statistics are read without it. None of these may run in a
// signal handler; the heap-using ones are marked.
#ifndef TERNIX_CORVEL_REFTABLE_REFTABLE_H
#define TERNIX_CORVEL_REFTABLE_REFTABLE_H

#include <stddef.h>
#include <stdint.h>

#include <sstream>

#include "platform/export.h"

struct zd_memref_t {
  void* addr;      // the block's address, also the table key; 0 in a free record
  uint64_t size;   // the caller's size
  uint64_t value;  // a caller value, stored and returned unchanged
};
static_assert(sizeof(zd_memref_t) == 24, "three 64-bit words");

enum {
  ZD_MEMREF_CAPACITY = 300007,
  ZD_STACKREF_CAPACITY = 50021,
  ZD_STACKREF_MAX_FRAMES = 32,
};

extern "C" {

// Memory references.
// Sets up the table (once; only the first call's handler(int) is kept) and
// maps the record pool (again on a later call if the mapping failed). Not
// concurrently with any other zd_memref_*. The handler gets 10 when a create
// reaches the load limit, under the table's spin lock on the creating
// thread: it must not call zd_memref_* and should not block.
TERNIX_EXPORT void zd_memref_initialize(void* handler);
// Enters addr and fills its record; null on failure or when the lock stays
// taken for 10000 attempts. At the load limit the address is entered but the
// result is null and its record stays unfilled.
TERNIX_EXPORT zd_memref_t* zd_memref_create(void* addr, unsigned long size, unsigned long value);
// Replaces the size and value of a present addr; the former ones go to the
// two pointers (both required). Null when absent or inconsistent.
TERNIX_EXPORT zd_memref_t* zd_memref_replace(void* addr, unsigned long size, unsigned long value,
                                             unsigned long* old_size, unsigned long* old_value);
// Removes addr, copying its record to *out when out is set. True when present.
TERNIX_EXPORT bool zd_memref_destroy(void* addr, zd_memref_t* out);
// Empties the table (walks all positions under the lock).
TERNIX_EXPORT void zd_memref_resetall(void);
// One report line per present address (walks all positions under the lock).
TERNIX_EXPORT void zd_memref_dumpall(void);
// The table's statistics lines; 0 (-1 before the pool exists).
TERNIX_EXPORT long zd_memref_stats(void);
// The statistics lines and the peak entry count.
TERNIX_EXPORT void zd_memref_verbose(void);
// Entries in the table (0 before the first zd_memref_initialize).
TERNIX_EXPORT long zd_memref_tablesize(void);

// Stack references.
// Creates the table on the first call with handler(int); sets up the lock on
// every call. Not concurrently with any other zd_stackref_*. The handler gets
// 10 when an increase reaches the load limit, under the table's spin lock:
// it must not call zd_stackref_* and should not block.
TERNIX_EXPORT void zd_stackref_initialize(void* handler);
// Charges one reference and `size` bytes to key. mode 0: never capture
// frames; 2: capture whenever the entry has none; other: capture when the
// entry is qualified and has none. Returns the entry's position when this
// call captured its frames, 0 when it did not, -1 on failure. A capture
// allocates the frames buffer and symbolises (the host must not deliver the
// calling thread's own heap calls meanwhile).
TERNIX_EXPORT int zd_stackref_increase(unsigned long key, unsigned int size, void* unused, char mode);
// Discharges one reference and `size` bytes; removes the entry (and frees
// its frames) when its reference count reaches 0.
TERNIX_EXPORT void zd_stackref_decrease(unsigned long key, unsigned int size);
// Removes every entry that is not qualified.
TERNIX_EXPORT void zd_stackref_purge(void);
// Reports every qualified entry. Allocates (text).
TERNIX_EXPORT void zd_stackref_dumpstacks(void);
// Appends the k entries with the largest byte totals, with frames, to os.
// Allocates (list, text).
TERNIX_EXPORT void zd_stackref_topk(std::ostringstream& os, int k);
// Sum of all byte totals; the number of entries goes to *count when set.
TERNIX_EXPORT unsigned long zd_stackref_totalsz(unsigned long* count);
// Consumes a pending request for key; false when there is none.
TERNIX_EXPORT bool zd_stackref_match_stack(unsigned long key);
// The table's statistics lines and its counters.
TERNIX_EXPORT void zd_stackref_verbose(void);

// Statistics of the whole tracker: the live pipeline's counters and both
// reference tables. Allocates (text).
TERNIX_EXPORT void corvel_verbose(void);

}  // extern "C"

// One stack entry as text; with_frames adds its frames. Internal.
void zd_statckref_showinfo(std::ostringstream& os, int position, bool with_frames);

// Owns one buffer from the process heap and frees it; nothing creates one.
class MemRefBacklog {
 public:
  explicit MemRefBacklog(size_t bytes);
  virtual ~MemRefBacklog();
  MemRefBacklog(const MemRefBacklog&) = delete;
  MemRefBacklog& operator=(const MemRefBacklog&) = delete;
  void* buffer() const { return buffer_; }

 private:
  void* buffer_;
};

#endif  // TERNIX_CORVEL_REFTABLE_REFTABLE_H
