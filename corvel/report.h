// The heap report of signal 51: composed in one string stream, then sent
// as a whole to the log and to the report channel.
#ifndef TERNIX_CORVEL_REPORT_H
#define TERNIX_CORVEL_REPORT_H

#include <sstream>
#include <string>

#include "host/malloc_dispatch.h"
#include "platform/bionic.h"

// The heap figures of bionic::mallinfo() (the function hides the type name).
using heap_figures = struct bionic::mallinfo;

// What the report reads from outside corvel's own tables.
struct report_inputs {
  const char* progname;
  malloc_dispatch_stats_t dispatch;
  heap_figures baseline;
  heap_figures current;
};

class StackSamples;

// The whole report text. Allocates; reads the tables one slot at a time.
// With `samples`, the top list's visit also copies every stack there (the
// heap profile of the report).
void corvel_compose_report(std::ostringstream& os, const report_inputs& in, StackSamples* samples = nullptr);

// Builds the report from the live figures and sends it: the log (INFO,
// "TERNIX corvel") and the report channel (level 6), preceded there by the
// heap profile of the same visit (heapprof::kProfileLevel), so a reader
// that has the report has its profile too. For the capture thread
// with dispatching disabled for it; allocates, takes slot locks.
void corvel_emit_report(const heap_figures& baseline);

#endif  // TERNIX_CORVEL_REPORT_H
