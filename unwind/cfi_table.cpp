// Building a module's unwind table: rows from the .eh_frame reader,
// merged where neighbours share a rule, packed into one mapping.
#include "unwind/cfi_table.h"

#include <string.h>

#include <new>

#include "unwind/mmap_buffer.h"

namespace unwind {
namespace {

struct Row {
  uint64_t address;
  uint64_t rule;
};

// Keeps rows inside the module's code, in order, without repeats.
class TableSink : public RowSink {
 public:
  TableSink(uint64_t lo, uint64_t hi) : lo_(lo), hi_(hi) {}
  bool row(uint64_t address, Rule rule) override {
    if (address < lo_ || address >= hi_) return true;
    if (rows_.size() > 0) {
      Row& last = rows_.back();
      if (address < last.address) return true;  // overlaps what is known
      // A later row for the same address replaces the rule in place, so the addresses stay
      // strictly ascending, as the binary search in find() needs.
      if (address == last.address) {
        last.rule = rule.bits();
        return true;
      }
      // The previous row's rule holds until the next row, so a row that repeats it adds nothing:
      // rules A, A, B at 0x10, 0x20, 0x30 are kept as 0x10 and 0x30.
      if (last.rule == rule.bits()) return true;
    }
    return rows_.push(Row{address, rule.bits()});
  }
  MmapBuffer<Row>& rows() { return rows_; }

 private:
  uint64_t lo_, hi_;
  MmapBuffer<Row> rows_;
};

}  // namespace

const CfiTable* CfiTable::build(const EhFrameSource& source, uint64_t bias, uint64_t text_lo, uint64_t text_hi) {
  // Row addresses lie below text_hi, so this bound keeps each offset from bias within 32 bits and
  // the narrowing cast in the loop below loses nothing.
  if (text_lo < bias || text_hi - bias > (uint64_t{1} << 32)) return nullptr;
  TableSink sink(text_lo, text_hi);
  if (!parse_eh_frame(source, sink) || sink.rows().size() == 0) return nullptr;
  const size_t count = sink.rows().size();
  // Rounded up so the 64-bit rules start 8-byte aligned: 3 rows need 12 bytes of offsets, and the
  // rules begin at 16.
  const size_t rules_at = (count * sizeof(uint32_t) + 7) & ~size_t{7};
  const size_t bytes = sizeof(CfiTable) + rules_at + count * sizeof(uint64_t);
  void* memory = map_zeroed(bytes);
  if (memory == nullptr) return nullptr;
  CfiTable* table = new (memory) CfiTable;
  table->bytes_ = bytes;
  table->count_ = static_cast<uint32_t>(count);
  table->rules_at_ = static_cast<uint32_t>(rules_at);
  // Both arrays follow the header in the same mapping, at the places offsets() and rules()
  // compute.
  uint32_t* offsets = reinterpret_cast<uint32_t*>(table + 1);
  uint64_t* rules = reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(table + 1) + rules_at);
  const Row* rows = sink.rows().data();
  for (size_t i = 0; i < count; ++i) {
    offsets[i] = static_cast<uint32_t>(rows[i].address - bias);
    rules[i] = rows[i].rule;
  }
  // This has to follow the last store, as the pages are read-only from here on.
  mprotect(memory, bytes, PROT_READ);
  return table;
}

}  // namespace unwind
