// Stack ranges of the calling thread. pthread_getattr_np would allocate and
// lock (and is not async-signal-safe), so the thread stack is the readable
// mapping that holds the stack pointer, read once from /proc/self/maps.
// That mapping may be wider than the stack itself (the kernel merges equal
// neighbours; glibc keeps the thread's TLS above it), which is harmless: the
// ranges only keep a walk inside memory that is mapped and readable.
#include "unwind/stack_bounds.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "host/callstack.h"
#include "platform/export.h"
#include "platform/prim.h"
#include "unwind/maps_reader.h"

// The main thread's stack end at start-up, recorded by the dynamic loader.
extern "C" void* __libc_stack_end;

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
bool on_signal_stack(uint64_t sp, uint64_t* lo, uint64_t* hi) {  // sp untagged
  const int saved_errno = errno;
  stack_t ss;
  bool on = sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
  errno = saved_errno;
  if (!on) return false;
  uint64_t base = prim::untag(reinterpret_cast<uint64_t>(ss.ss_sp));
  if (sp < base || sp >= base + ss.ss_size) return false;
  *lo = base;
  *hi = base + ss.ss_size;
  return true;
}

bool contains(const ThreadStack& s, uint64_t addr) { return addr >= s.lo && addr < s.hi; }

// The thread's own stack: for threads glibc starts, the mapping that also
// holds the thread's descriptor (glibc puts it at the top of the stack
// block, also of a stack the program supplies); for the main thread, the
// mapping that holds the stack end the loader recorded at start-up.
bool is_own_stack(const ThreadStack& s) {
  return contains(s, reinterpret_cast<uint64_t>(pthread_self())) ||
         contains(s, reinterpret_cast<uint64_t>(__libc_stack_end));
}

// Changes a cache entry so that a signal handler running at any point in
// between sees either no entry (hi 0) or a whole one.
void store(ThreadStack* entry, uint64_t lo, uint64_t hi) {
  entry->hi = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  entry->lo = lo;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  entry->hi = hi;
}

void use(const ThreadStack& s, uint64_t sp, StackRanges* out) {
  out->lo[0] = sp;
  out->hi[0] = s.hi;
  out->count = 1;
}

}  // namespace

void current_stack_ranges_slow(uint64_t sp, StackRanges* out) {
  // sp comes untagged from current_stack_ranges.
  ThreadStack& own = tls_thread_stack;
  out->count = 0;
  out->from_signal_stack = false;
  uint64_t lo, hi;
  if (on_signal_stack(sp, &lo, &hi)) {
    out->lo[0] = sp;
    out->hi[0] = hi;
    out->count = 1;
    out->from_signal_stack = true;
    return;
  }
  if (contains(own, sp)) {  // a handler filled the cache meanwhile
    use(own, sp, out);
    return;
  }
  // The thread's first walk, a grown main stack, or a stack of the
  // program's own: look it up.
  if (!mapping_of(sp, &lo, &hi)) return;
  const ThreadStack found{lo, hi};
  if (is_own_stack(found)) store(&own, lo, hi);
  use(found, sp, out);
}

bool add_interrupted_stack(uint64_t fp, StackRanges* r) {
  if (!r->from_signal_stack || r->count != 1) return false;
  r->from_signal_stack = false;
  uint64_t lo = 0, hi = 0;
  const ThreadStack& own = tls_thread_stack;
  if (contains(own, fp)) {
    lo = own.lo;
    hi = own.hi;
  } else if (!mapping_of(fp, &lo, &hi)) {
    return false;
  }
  r->lo[1] = lo;
  r->hi[1] = hi;
  r->count = 2;
  return true;
}

}  // namespace unwind

extern "C" TERNIX_EXPORT uint64_t callstack_stack_top(uint64_t sp) {
  if constexpr (prim::kHeapPointersTagged) sp = prim::untag(sp);
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  int i = unwind::range_of(ranges, sp);
  if (i < 0 && unwind::add_interrupted_stack(sp, &ranges)) i = unwind::range_of(ranges, sp);
  return i < 0 ? 0 : ranges.hi[i];
}
