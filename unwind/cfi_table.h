// The compact unwind table of one module: sorted code offsets (from the
// module's load bias), each with the Rule that holds from there to the
// next. Built once per module from its .eh_frame, in memory of its own,
// then never changed and never unmapped (a walk on another thread may still
// read it after its module is gone), so a look-up needs no lock and cannot
// fault. Offsets are 32-bit: 12 bytes per row.
#ifndef TERNIX_UNWIND_CFI_TABLE_H
#define TERNIX_UNWIND_CFI_TABLE_H

#include <stdint.h>

#include "unwind/cfi_rule.h"
#include "unwind/eh_frame.h"

namespace unwind {

class CfiTable {
 public:
  // The rule at `offset` (an address minus the load bias); kUnknown below
  // the first row. Binary search; no lock, no allocation.
  Rule find(uint64_t offset) const {
    if (offset >= (uint64_t{1} << 32)) return Rule::unknown();
    const uint32_t* offsets = this->offsets();
    uint32_t lo = 0, n = count_;
    const uint32_t key = static_cast<uint32_t>(offset);
    while (n > 0) {  // first row above key
      const uint32_t half = n / 2;
      if (offsets[lo + half] <= key) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo == 0 ? Rule::unknown() : Rule(rules()[lo - 1]);
  }
  uint32_t rows() const { return count_; }
  uint64_t bytes() const { return bytes_; }

  // Builds the table of the code in [text_lo, text_hi) (absolute addresses)
  // from `source`; `bias` is the module's load bias. Null when there is no
  // usable information or no memory. Allocates only mappings of its own.
  static const CfiTable* build(const EhFrameSource& source, uint64_t bias, uint64_t text_lo, uint64_t text_hi);

 private:
  const uint32_t* offsets() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  const uint64_t* rules() const {
    return reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(this + 1) + rules_at_);
  }
  uint64_t bytes_;     // size of the mapping
  uint32_t count_;     // rows
  uint32_t rules_at_;  // byte offset of the rules after the header
};

}  // namespace unwind

#endif  // TERNIX_UNWIND_CFI_TABLE_H
