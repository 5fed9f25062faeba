// Reads a module's .eh_frame call-frame information (as the program
// carries it in memory, found through .eh_frame_hdr) and turns it into
// rows: from an address on, until the next row's address, one Rule says
// how to find the caller's frame. Every read stays inside the byte range
// the caller vouches for, so broken or hostile data yields fewer rows,
// never a fault. No heap (scratch memory is mapped); no lock.
#ifndef TERNIX_UNWIND_EH_FRAME_H
#define TERNIX_UNWIND_EH_FRAME_H

#include <stdint.h>

#include "unwind/cfi_rule.h"

namespace unwind {

struct EhFrameSource {
  uint64_t lo;            // readable bytes [lo, hi) holding both sections
  uint64_t hi;
  uint64_t eh_frame_hdr;  // address of .eh_frame_hdr
};

// Receives rows in ascending address order; a row's rule holds up to the
// next row (the last row is always kUnknown, ending the covered code).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // False stops the parse (out of memory).
  virtual bool row(uint64_t address, Rule rule) = 0;
};

// The rows of every frame description entry. Overlapping entries are cut
// at the start of the next one. False when the header is unusable.
bool parse_eh_frame(const EhFrameSource& source, RowSink& sink);

}  // namespace unwind

#endif  // TERNIX_UNWIND_EH_FRAME_H
