// Fault diagnosis as pure functions over a snapshot of the faulting thread:
// which values it held are heap candidates, which tracked objects contain
// them, and the report text. The signal handler (fennick_fault.cpp) takes
// the snapshot and walks the shadow words; everything here is testable
// without a crash. Allocates (tables, text): the handler disables dispatch
// for its thread first.
#ifndef TERNIX_FENNICK_FAULT_DIAGNOSIS_H
#define TERNIX_FENNICK_FAULT_DIAGNOSIS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <ostream>
#include <string>
#include <unordered_map>

#include "fennick/heapobj_meta.h"

// How far the stack scan goes.
constexpr int kStackScanWords = 64;
constexpr int kStackScanNewAddresses = 4;
constexpr int kMaxSnapshotRegisters = 32;

struct fault_snapshot {
  bool has_fault_address;
  uint64_t fault_address;
  int register_count;
  uint64_t registers[kMaxSnapshotRegisters];
  const char* register_names[kMaxSnapshotRegisters];
  int stack_word_count;  // words read from the stack pointer upwards, below the stack top
  uint64_t stack_words[kStackScanWords];
};

// Heap candidate test: true when a value may point into the tracked heap.
using fault_candidate_test = bool (*)(uint64_t value, void* ctx);

// Address -> label; an address keeps its first label.
using fault_candidates = std::unordered_map<uint64_t, std::string>;

struct fault_match {
  std::string label;
  heapobj_meta_enty* entry;
};
// Ascending address -> where it was found and the object that contains it.
using fault_matches = std::map<uint64_t, fault_match>;

// The candidate address of a value: the value with its tag byte cleared.
uint64_t fault_candidate_address(uint64_t value);

// Candidates in this order: the fault address, the registers in their order,
// then stack words from the stack pointer up, until 4 words have added a new
// address or the 64 words (or fewer, at the stack top) are done.
void collect_fault_candidates(const fault_snapshot& snapshot, fault_candidate_test is_candidate, void* ctx,
                              fault_candidates* out);

// Whether an entry still describes the memory at an address: false for a
// freed block whose mapping was given back and has since been mapped again
// as something else (a thread's stack, say). Null: every entry does.
using fault_entry_current = bool (*)(const heapobj_meta_enty* entry, uint64_t address, void* ctx);

// Moves every candidate that lies in [address, address + max(alloc, free
// size)) of `entry` into `matched`. Returns true while candidates remain.
bool match_fault_candidates(fault_candidates* candidates, fault_matches* matched, heapobj_meta_enty* entry,
                            fault_entry_current is_current = nullptr, void* ctx = nullptr);

// The faulting access as the signal and the instruction tell it.
struct fault_access {
  int signo;
  bool has_fault_address;  // the kernel named the address it could not access
  uint64_t fault_address;  // untagged
  int base_register;       // the access's base register (snapshot index), or -1 when unknown
  const char* base_name;
  uint64_t base_value;     // as the register held it
  bool fault_in_heap;      // the fault address lies in a tracked heap range
  bool base_in_heap;
};

// Distance past an object's end within which an address is still said to
// belong to it ("N bytes past the end of ..."): a few granules.
constexpr uint64_t kNearObjectBytes = 64;

// The tracked objects that cover the fault address and the base register's
// value, or end just below them: filled entry by entry during the walk.
struct fault_cause_target {
  bool wanted;
  uint64_t address;                   // untagged
  const heapobj_meta_enty* inside;    // covers the address (a live object before a freed one)
  uint32_t also_inside;               // other objects that cover it too
  const heapobj_meta_enty* near;      // ends at most kNearObjectBytes below it
  uint64_t near_gap;                  // bytes from that end to the address
};
struct fault_cause_finder {
  fault_cause_target fault;
  fault_cause_target base;
  fault_entry_current is_current;
  void* ctx;
};

// What the tracker can say of how far back it sees.
struct fault_tracking_state {
  uint64_t untracked;           // objects left without an entry because the list was full
  uint64_t untracked_since_us;  // when the first of them was (0: none)
  uint64_t recycled_freed;      // entries of freed objects the recycler took
  uint64_t recycled_live;       // entries of live objects the recycler took
  uint64_t rounds;              // recycler rounds
};

// The extent of an object as it is now: its size when live, its size at
// the free when freed.
uint64_t fault_object_size(const heapobj_meta_enty& entry);

void fault_cause_init(fault_cause_finder* finder, const fault_access& access, fault_entry_current is_current,
                      void* ctx);
// Looks at one entry. True while the finder may still learn something
// from more entries (a target without a live object covering it).
bool fault_cause_consider(fault_cause_finder* finder, const heapobj_meta_enty* entry);
// True when a target still wants entries.
bool fault_cause_wants_more(const fault_cause_finder& finder);

// The cause lines for the head of the crash dump: "Cause: ...", naming an
// object only when the fault address or the base register lies in it (or
// just past its end, said so), else what the fault is and that no tracked
// object covers it; then, when the tracker lost sight of objects, a
// "Tracking: ..." line. `listed` is the number of addresses the report
// lists. Writes at most `capacity` bytes (NUL-terminated); returns the
// length. No heap use of its own (times are written with localtime_r).
size_t compose_fault_cause(char* out, size_t capacity, const fault_access& access, const fault_cause_finder& finder,
                           const fault_tracking_state& tracking, size_t listed);

// Reads the word at an address; false when it cannot be read.
using fault_word_reader = bool (*)(uint64_t address, uint64_t* value);
// Writes a backtrace (PrintBacktraceUnwindstack in the library).
using fault_backtrace_printer = void (*)(std::ostream& os, const uint64_t* frames, long count);

// The cause line of a double free of `entry` (still as the first free left
// it) by thread `tid`. As compose_fault_cause.
size_t compose_double_free_cause(char* out, size_t capacity, const heapobj_meta_enty& entry, int tid);

// The report text, without its last line.
void compose_fault_report(std::ostringstream& os, const fault_matches& matched, fault_word_reader read_word,
                          fault_backtrace_printer print_backtrace);
// The last line: "End of report (N)\n" with the milliseconds spent.
void finish_fault_report(std::ostringstream& os, long elapsed_ms);

// Fault-safe reads of our own memory (process_vm_readv): false when some
// byte cannot be read. No allocation; signal-safe.
bool fault_read_bytes(uint64_t address, void* out, size_t length);
bool fault_read_word(uint64_t address, uint64_t* value);

#endif  // TERNIX_FENNICK_FAULT_DIAGNOSIS_H
