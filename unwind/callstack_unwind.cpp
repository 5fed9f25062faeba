// callstack_unwind, callstack_refresh_maps and PrintBacktraceUnwindstack:
// the symbolising side of the call-stack library. They allocate and take
// the symboliser's lock; callers run them with dispatching disabled or from
// inside a delivered event, never from a signal handler.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "host/callstack.h"
#include "platform/export.h"
#include "unwind/cfi_walker.h"
#include "unwind/modules.h"
#include "unwind/stack_bounds.h"
#include "unwind/symbolizer.h"
#include "unwind/walker.h"

namespace {

// Frames a callstack_unwind may fill (the frames buffer holds 32).
constexpr int kMaxUnwindFrames = 64;

// Copies `src` into `dst` of `size` bytes, cut to fit, always terminated.
void copy_cut(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// The unwind tables learn of the change at the next heap event (refreshing
// them takes the loader's lock, which callers of this one may not wait for:
// corvel calls it under a map slot's lock).
extern "C" TERNIX_EXPORT void callstack_refresh_maps(void) {
  unwind::refresh_modules();
  unwind::request_module_refresh();
}

extern "C" TERNIX_EXPORT __attribute__((noinline)) int callstack_unwind(
    int skip, callstack_frame* frames, int* count) {
  if (frames == nullptr || count == nullptr) return 0;
  int capacity = *count;
  *count = 0;
  if (capacity <= 0) return 0;
  if (capacity > kMaxUnwindFrames) capacity = kMaxUnwindFrames;
  // Our caller's pc is number 1.
  const unwind::WalkStart start = UNWIND_CALLER_START();
  uint64_t pcs[kMaxUnwindFrames];
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  const int depth = unwind::cfi_walk(start, &ranges, pcs, capacity, skip);
  if (depth == 0) return 0;  // nothing kept: the caller retries later

  unwind::SymbolInfo infos[kMaxUnwindFrames];
  unwind::symbolize_return_addresses(pcs, depth, infos, /*with_lines=*/false);
  for (int i = 0; i < depth; ++i) {
    const unwind::SymbolInfo& info = infos[i];
    callstack_frame& f = frames[i];
    copy_cut(f.module, sizeof f.module,
             info.has_module ? unwind::base_name(info.module_path.c_str()) : "??");
    copy_cut(f.function, sizeof f.function, info.has_function ? info.function.c_str() : "??");
    f.pc = static_cast<uint32_t>(info.has_module ? info.module_offset : pcs[i]);
  }
  *count = depth;
  return 1;
}

TERNIX_EXPORT void PrintBacktraceUnwindstack(std::ostream& os, const uint64_t* frames, long count) {
  if (frames == nullptr || count <= 0) return;
  constexpr int kBatch = 32;
  unwind::SymbolInfo infos[kBatch];
  for (long base = 0; base < count; base += kBatch) {
    const int n = static_cast<int>(count - base < kBatch ? count - base : kBatch);
    unwind::symbolize_return_addresses(frames + base, n, infos, /*with_lines=*/true);
    for (int i = 0; i < n; ++i) {
      const unwind::SymbolInfo& info = infos[i];
      char head[48];
      snprintf(head, sizeof head, "#%02ld pc %016" PRIx64 "  ", base + i,
               info.has_module ? info.module_offset : frames[base + i]);
      os << head << (info.has_module ? info.module_path : std::string("<unknown>"));
      if (info.has_function) {
        char off[24];
        snprintf(off, sizeof off, "+0x%" PRIx64, info.function_offset);
        os << " (" << info.function << off << ')';
      }
      if (info.has_line) os << ' ' << info.file << ':' << info.line;
      os << '\n';
    }
  }
}
