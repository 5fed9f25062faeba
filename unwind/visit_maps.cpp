// visit_maps: the process's mappings in ascending address order, read from
// /proc/self/maps without the heap, with the names of our mapping-name
// registry overlaid on anonymous mappings the kernel left unnamed. The
// kernel merges neighbouring anonymous mappings of equal flags (it does not
// know our names), so one line may cover several named ranges: such a line
// is reported as several mappings, split at the registry's boundaries, each
// with its own name; the unnamed gaps between them are reported unnamed.
//
// A named anonymous mapping is reported with the name given to prctl, the
// same on every kernel: the registry's names as they are, and a kernel's own
// "[anon:NAME]" as NAME.
#include <string.h>

#include "host/callstack.h"
#include "platform/export.h"
#include "platform/vma_names.h"
#include "unwind/maps_reader.h"

namespace {

struct VisitCtx {
  const std::function<bool(vma_desc_t*)>* visitor;
};

void set_name(vma_desc_t* d, const char* name, size_t length) {
  if (length >= sizeof d->name) length = sizeof d->name - 1;
  memcpy(d->name, name, length);
  d->name[length] = '\0';
}

// A kernel-named anonymous mapping, "[anon:NAME]": NAME.
void set_kernel_name(vma_desc_t* d, const char* name, size_t length) {
  static const char kPrefix[] = "[anon:";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (length > kPrefixLength + 1 && memcmp(name, kPrefix, kPrefixLength) == 0 && name[length - 1] == ']') {
    set_name(d, name + kPrefixLength, length - kPrefixLength - 1);
  } else {
    set_name(d, name, length);
  }
}

bool emit_piece(const VisitCtx& ctx, vma_desc_t* line_desc, uint64_t start, uint64_t end,
                const char* registry_name) {
  vma_desc_t piece = *line_desc;
  piece.offset = line_desc->offset + (start - line_desc->start);
  piece.start = start;
  piece.end = end;
  if (registry_name != nullptr) {
    set_name(&piece, registry_name, strlen(registry_name));
  } else {
    piece.name[0] = '\0';
  }
  return (*ctx.visitor)(&piece);
}

// An unnamed anonymous line: overlay the registry. False when the visitor
// asked to stop.
bool emit_with_registry(const VisitCtx& ctx, vma_desc_t* d) {
  constexpr int kBatch = 32;
  vma_name_range ranges[kBatch];
  uint64_t cursor = d->start;
  while (cursor < d->end) {
    const int n = vma_names_overlapping(cursor, d->end, ranges, kBatch);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const vma_name_range& r = ranges[i];
      if (r.end <= cursor || r.start >= r.end) continue;  // defensive
      const uint64_t from = r.start > cursor ? r.start : cursor;
      if (from > cursor && !emit_piece(ctx, d, cursor, from, nullptr)) return false;
      if (!emit_piece(ctx, d, from, r.end, r.name)) return false;
      cursor = r.end;
    }
    if (n < kBatch) break;
  }
  if (cursor == d->start) return (*ctx.visitor)(d);  // nothing registered here
  if (cursor < d->end) return emit_piece(ctx, d, cursor, d->end, nullptr);
  return true;
}

bool visit_line(const unwind::MapsLine& line, void* arg) {
  const VisitCtx& ctx = *static_cast<VisitCtx*>(arg);
  vma_desc_t d;
  d.start = line.start;
  d.end = line.end;
  d.offset = line.offset;
  d.inode = line.inode;
  memset(d.perms, 0, sizeof d.perms);
  memcpy(d.perms, line.perms, 4);
  set_kernel_name(&d, line.name, line.name_length);
  if (line.inode == 0 && line.name_length == 0) return emit_with_registry(ctx, &d);
  return (*ctx.visitor)(&d);
}

}  // namespace

// Allocates nothing and takes no lock of ours (the registry is lock-free);
// what the visitor does is its own affair.
TERNIX_EXPORT void visit_maps(const std::function<bool(vma_desc_t*)>& visitor) {
  if (!visitor) return;
  VisitCtx ctx{&visitor};
  unwind::for_each_maps_line(visit_line, &ctx);
}
