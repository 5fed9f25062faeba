// A module built without debug information (and, in a second copy, with
// its symbol table stripped): PrintBacktraceUnwindstack must still name its
// functions from what the ELF file keeps, and show no source lines.
#include "host/callstack.h"

static __attribute__((noinline)) int nodebug_static_inner(heapobj_backtrace* bt) {
  int depth = callstack_fpunwind(bt, 0);
  asm volatile("" ::: "memory");
  return depth;
}

extern "C" __attribute__((visibility("default"), noinline)) int nodebug_exported_capture(
    heapobj_backtrace* bt) {
  int depth = nodebug_static_inner(bt);
  asm volatile("" ::: "memory");
  return depth;
}
