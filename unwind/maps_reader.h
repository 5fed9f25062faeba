// Reads /proc/self/maps line by line without the heap: open/read into a
// buffer on the caller's stack. Async-signal-safe; takes no lock.
#ifndef TERNIX_UNWIND_MAPS_READER_H
#define TERNIX_UNWIND_MAPS_READER_H

#include <stddef.h>
#include <stdint.h>

namespace unwind {

// One line of the maps list as the kernel wrote it. `name` points into the
// reader's buffer (valid during the callback only) and is NUL-terminated;
// a name longer than the buffer holds is cut (name_cut set), never lost.
struct MapsLine {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  uint64_t inode;
  char perms[5];
  const char* name;
  size_t name_length;
  bool name_cut;
};

// Parses one maps line (without its line end). False when it is malformed.
bool parse_maps_line(char* line, size_t length, MapsLine* out);

// Calls fn(line, ctx) for every line of /proc/self/maps, in the kernel's
// order (ascending addresses), until fn returns false. Lines longer than the
// buffer are reported with their name cut and the rest of the line skipped.
// Returns false when the list cannot be read.
bool for_each_maps_line(bool (*fn)(const MapsLine& line, void* ctx), void* ctx);

}  // namespace unwind

#endif  // TERNIX_UNWIND_MAPS_READER_H
