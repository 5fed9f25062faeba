#include "fennick/poison_check.h"

#include <stdio.h>
#include <string.h>

void poison_checked_range(uint32_t size, uint32_t* from, uint32_t* to) {
  *from = kPoisonSkipped;
  // Past 512 bytes the poison ends before the next chunk's prev_size; below,
  // the word holding the last byte may be that prev_size (or only partly
  // poison).
  *to = size > kPoisonBytes ? kPoisonBytes : (size == 0 ? 0 : (size - 1) / 8 * 8);
}

namespace {

constexpr uint64_t kPoisonWord = 0x5a5a5a5a5a5a5a5aull;

// Fast path: one pass of whole words; true when all are the poison.
bool all_poison(const uint8_t* data, uint32_t from, uint32_t to) {
  uint64_t differs = 0;
  for (uint32_t at = from; at < to; at += 8) {
    uint64_t word;
    memcpy(&word, data + at, sizeof word);
    differs |= word ^ kPoisonWord;
  }
  return differs == 0;
}

// True when every checked byte of the object inside the page that holds
// offset `at` reads zero: that page was given back while the block was free.
bool page_zeroed(const uint8_t* data, uint64_t address, uint64_t page_size, uint32_t from, uint32_t to, uint32_t at) {
  const uint64_t page_start = (address + at) / page_size * page_size;
  const uint64_t lo = page_start > address + from ? page_start - address : from;
  const uint64_t hi = page_start + page_size - address < to ? page_start + page_size - address : to;
  for (uint64_t i = lo; i < hi; ++i)
    if (data[i] != 0) return false;
  return true;
}

// glibc's size word of a chunk: flags in the low 3 bits, a multiple of 16
// of at least 32 bytes.
bool plausible_chunk_size(uint64_t word) {
  const uint64_t size = word & ~uint64_t{7};
  return size >= 32 && size % 16 == 0 && size <= (uint64_t{1} << 32);
}

// While the block was free, glibc may have split and merged the memory
// around it, leaving the header of a chunk that began inside it (its
// prev_size, size, links and size links: 48 bytes from 8 before the size
// word, which lies 8 past a 16-byte boundary). Returns the end of such a
// header that covers offset `at`, or 0.
uint32_t chunk_header_end(const uint8_t* data, uint32_t to, uint32_t at) {
  // A header covering `at` has its size word in (at - 40, at + 8].
  const uint32_t lowest = at >= 40 ? at - 40 : 0;
  for (uint32_t size_at = (lowest / 16) * 16 + 8; size_at <= at + 8; size_at += 16) {
    if (size_at < lowest || size_at < 8 || size_at + 8 > to) continue;
    uint64_t word;
    memcpy(&word, data + size_at, sizeof word);
    if (word != kPoisonWord && plausible_chunk_size(word) && at + 8 >= size_at && at < size_at + 40)
      return size_at + 40;
  }
  return 0;
}

}  // namespace

bool poison_find_changes(const uint8_t* data, uint64_t address, uint32_t size, uint64_t page_size,
                         poison_change* out) {
  uint32_t from, to;
  poison_checked_range(size, &from, &to);
  if (from >= to || all_poison(data, from, to)) return false;
  memset(out, 0, sizeof *out);
  out->checked_from = from;
  out->checked_to = to;
  for (uint32_t at = from; at < to; ++at) {
    if (data[at] == kPoisonByte) continue;
    if (data[at] == 0 && page_zeroed(data, address, page_size, from, to, at)) continue;
    if (const uint32_t end = chunk_header_end(data, to, at)) {
      at = end - 1;  // glibc's, not the program's
      continue;
    }
    if (out->changed == 0) out->first = at;
    out->last = at;
    if (out->shown < kPoisonShownChanges) {
      out->offsets[out->shown] = at;
      out->bytes[out->shown] = data[at];
      ++out->shown;
    }
    ++out->changed;
  }
  return out->changed != 0;
}

void compose_write_after_free_report(std::ostringstream& os, heapobj_meta_enty* entry, const poison_change& change,
                                     const char* finder, const heapobj_backtrace* current,
                                     poison_backtrace_printer print_backtrace) {
  os << "*** UAF-tracking report: WRITE AFTER FREE ***\n";
  os << "Memory address ";
  heapobj_write_pointer(os, entry->address);
  os << std::dec << ", a " << entry->free_size << "-byte object, was written after it was freed: " << change.changed
     << (change.changed == 1 ? " byte" : " bytes") << " changed between offsets " << change.first << " and "
     << change.last << " (bytes " << change.checked_from << " to " << change.checked_to
     << " were checked against the poison 5a)\n";
  char line[64];
  for (int i = 0; i < change.shown; ++i) {
    snprintf(line, sizeof line, "  offset %u: %02x (was 5a)\n", change.offsets[i], change.bytes[i]);
    os << line;
  }
  if (change.changed > static_cast<uint32_t>(change.shown))
    os << "  ... and " << std::dec << change.changed - static_cast<uint32_t>(change.shown) << " more\n";
  os << "It was deallocated in thread " << std::dec << entry->free_tid << ":\n";
  print_backtrace(os, heapobj_free_stack(*entry).frames, heapobj_free_stack(*entry).depth);
  os << "And, it was allocated in thread " << std::dec << entry->alloc_tid << ":\n";
  print_backtrace(os, heapobj_alloc_stack(*entry).frames, heapobj_alloc_stack(*entry).depth);
  os << "Found when " << finder << (current != nullptr ? ":\n" : "\n");
  if (current != nullptr) print_backtrace(os, current->frames, current->depth);
  heapobj_meta_dump(os, entry);
}
