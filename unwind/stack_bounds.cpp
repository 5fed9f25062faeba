// Stack ranges of the calling thread. pthread_getattr_np would allocate and
// lock (and is not async-signal-safe), so the thread stack is the readable
// mapping that holds the stack pointer, read once from /proc/self/maps.
// That mapping may be wider than the stack itself (the kernel merges equal
// neighbours; glibc keeps the thread's TLS above it), which is harmless: the
// ranges only keep a walk inside memory that is mapped and readable.
#include "unwind/stack_bounds.h"

#include <errno.h>
#include <signal.h>

#include "unwind/maps_reader.h"

namespace unwind {

__thread ThreadStack tls_thread_stack __attribute__((tls_model("initial-exec"), visibility("hidden")));

namespace {

struct FindCtx {
  uint64_t addr;
  uint64_t lo;
  uint64_t hi;
};

bool find_mapping(const MapsLine& line, void* ctx) {
  auto* f = static_cast<FindCtx*>(ctx);
  if (f->addr >= line.start && f->addr < line.end) {
    if (line.perms[0] == 'r' && line.perms[1] == 'w') {
      f->lo = line.start;
      f->hi = line.end;
    }
    return false;
  }
  return line.start <= f->addr;  // the list is sorted: stop once past addr
}

// The readable, writable mapping that holds addr, or false.
bool mapping_of(uint64_t addr, uint64_t* lo, uint64_t* hi) {
  FindCtx f{addr, 0, 0};
  if (!for_each_maps_line(find_mapping, &f) || f.hi == 0) return false;
  *lo = f.lo;
  *hi = f.hi;
  return true;
}

// The alternate signal stack, when sp lies on it.
bool on_signal_stack(uint64_t sp, uint64_t* lo, uint64_t* hi) {
  const int saved_errno = errno;
  stack_t ss;
  bool on = sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
  errno = saved_errno;
  if (!on) return false;
  uint64_t base = reinterpret_cast<uint64_t>(ss.ss_sp);
  if (sp < base || sp >= base + ss.ss_size) return false;
  *lo = base;
  *hi = base + ss.ss_size;
  return true;
}

}  // namespace

void current_stack_ranges_slow(uint64_t sp, StackRanges* out) {
  ThreadStack& ts = tls_thread_stack;
  out->count = 0;
  out->thread_stack_unknown = false;
  if (sp >= ts.lo && sp < ts.hi) {
    out->lo[0] = sp;
    out->hi[0] = ts.hi;
    out->count = 1;
    return;
  }
  uint64_t lo, hi;
  if (on_signal_stack(sp, &lo, &hi)) {
    out->lo[0] = sp;
    out->hi[0] = hi;
    out->count = 1;
    // The interrupted code's frames are on the thread stack.
    if (ts.hi != 0) {
      out->lo[1] = ts.lo;
      out->hi[1] = ts.hi;
      out->count = 2;
    } else {
      out->thread_stack_unknown = true;
    }
    return;
  }
  // First walk on this thread, a grown main stack, or a stack of the
  // program's own (makecontext): look it up.
  if (!mapping_of(sp, &lo, &hi)) return;
  // Cache only a stack that contains the old one or replaces an unknown one,
  // so a walk on a user context stack does not evict the thread's own.
  if (ts.hi == 0 || (lo <= ts.lo && hi >= ts.hi)) {
    ts.lo = lo;
    ts.hi = hi;
  }
  out->lo[0] = sp;
  out->hi[0] = hi;
  out->count = 1;
}

bool add_interrupted_stack(uint64_t fp, StackRanges* r) {
  if (!r->thread_stack_unknown || r->count != 1) return false;
  r->thread_stack_unknown = false;
  uint64_t lo, hi;
  if (!mapping_of(fp, &lo, &hi)) return false;
  r->lo[1] = lo;
  r->hi[1] = hi;
  r->count = 2;
  return true;
}

}  // namespace unwind
