// Fault diagnosis as pure functions over a snapshot of the faulting thread:
// which values it held are heap candidates, which tracked objects contain
// them, and the report text. The signal handler (fennick_fault.cpp) takes
// the snapshot and walks the shadow words; everything here is testable
// without a crash. Allocates (tables, text): the handler disables dispatch
// for its thread first.
#ifndef TERNIX_FENNICK_FAULT_DIAGNOSIS_H
#define TERNIX_FENNICK_FAULT_DIAGNOSIS_H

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

// Moves every candidate that lies in [address, address + max(alloc, free
// size)) of `entry` into `matched`. Returns true while candidates remain.
bool match_fault_candidates(fault_candidates* candidates, fault_matches* matched, heapobj_meta_enty* entry);

// Reads the word at an address; false when it cannot be read.
using fault_word_reader = bool (*)(uint64_t address, uint64_t* value);
// Writes a backtrace (PrintBacktraceUnwindstack in the library).
using fault_backtrace_printer = void (*)(std::ostream& os, const uint64_t* frames, long count);

// The report text, without its last line.
void compose_fault_report(std::ostringstream& os, const fault_matches& matched, fault_word_reader read_word,
                          fault_backtrace_printer print_backtrace);
// The last line: "End of report (N)\n" with the milliseconds spent.
void finish_fault_report(std::ostringstream& os, long elapsed_ms);

// Fault-safe read of one word of our own memory (process_vm_readv).
bool fault_read_word(uint64_t address, uint64_t* value);

#endif  // TERNIX_FENNICK_FAULT_DIAGNOSIS_H
