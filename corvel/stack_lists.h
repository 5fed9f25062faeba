// The stack lists of the heap report: every qualified stack, and the top-n
// stacks by live bytes with their frames. The lists visit stackref_map one
// slot at a time under its lock and print copies taken under that lock, so
// a record that a concurrent release gives back is never read afterwards.
// All allocate (stream text, copies); for the reporting thread, with
// dispatching disabled for it.
#ifndef TERNIX_CORVEL_STACK_LISTS_H
#define TERNIX_CORVEL_STACK_LISTS_H

#include <sstream>

#include "corvel/records.h"

class StackSamples;

// Qualification of the report's list (bytes, seconds of age).
constexpr uint32_t kListedSize = 32768;
constexpr int64_t kListedAge = 5;

// One stack entry; its frames only when `with_frames` and captured.
void stackref_dump(std::ostringstream& os, unsigned long key, const track_stackref* rec, bool with_frames);

// Statistics of the two pools and two maps.
void corvel_verbose_core(std::ostringstream& os, bool verbose);
// Every stack of at least kListedSize bytes and kListedAge seconds.
void corvel_verbose_stacks(std::ostringstream& os);
// The total of all stacks and the n largest, with frames.
void corvel_report_stacks(std::ostringstream& os, int n);
// The same, also copying every stack it visits into `samples` (when not
// null): the heap profile of the same moment.
void corvel_report_stacks_sampled(std::ostringstream& os, int n, StackSamples* samples);

#endif  // TERNIX_CORVEL_STACK_LISTS_H
