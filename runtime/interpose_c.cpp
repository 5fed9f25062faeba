// The C heap functions, interposed. Each standard name is an entry (at the
// end of this file) that jumps into glibc or into its "ternix_" wrapper.
// The wrapper serves the call from glibc's __libc_* entry points and, while
// dispatching is on, delivers the event from its own frame.
//
// Hooks: every wrapper may run in any context the application calls the heap
// from; it takes no lock of ours and allocates only through glibc, or, for a
// thread on the fatal path, from the emergency heap.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/export.h"
#include "runtime/dispatch.h"
#include "runtime/emergency_heap.h"

using namespace ternix::runtime;

#define TERNIX_WRAPPER extern "C" TERNIX_EXPORT __attribute__((noinline))
#define FRAME() __builtin_frame_address(0)

namespace {

inline uint64_t u64(const void* p) { return reinterpret_cast<uint64_t>(p); }

bool multiply_overflows(size_t a, size_t b, size_t* product) { return __builtin_mul_overflow(a, b, product); }

// A realloc whose block fits keeps it; one that must move (or would leave
// most of a large block unused) allocates the new block, copies, delivers
// while the old block is still allocated, then frees it. glibc's own realloc
// is not used while dispatching: it may free the old block before we could
// deliver the event.
bool keep_in_place(size_t usable, size_t size) {
  if (size > usable) return false;
  size_t spare = usable - size;
  return spare < 4096 || spare < usable / 2;
}

__attribute__((always_inline)) inline void* realloc_dispatched(void* frame, void* old, size_t size) {
  if (old == nullptr) {
    void* block = timed_alloc([&] { return __libc_malloc(size); });
    deliver_from(frame, MALLOC_DISPATCH_REALLOC, block, 0, size);
    return block;
  }
  if (size == 0) {  // glibc frees the block and returns null
    deliver_from(frame, MALLOC_DISPATCH_REALLOC, nullptr, u64(old), 0);
    timed_free(old);
    return nullptr;
  }
  size_t usable = 0;
  if (!real_usable_size(old, &usable)) {  // cannot happen once initialised
    void* block = __libc_realloc(old, size);
    deliver_from(frame, MALLOC_DISPATCH_REALLOC, block, u64(old), size);
    return block;
  }
  if (keep_in_place(usable, size)) {
    deliver_from(frame, MALLOC_DISPATCH_REALLOC, old, u64(old), size);
    return old;
  }
  void* block = timed_alloc([&] { return __libc_malloc(size); });
  if (block == nullptr) {  // the old block stays as it was
    deliver_from(frame, MALLOC_DISPATCH_REALLOC, nullptr, u64(old), size);
    return nullptr;
  }
  memcpy(block, old, usable < size ? usable : size);
  deliver_from(frame, MALLOC_DISPATCH_REALLOC, block, u64(old), size);
  timed_free(old);
  return block;
}

__attribute__((always_inline)) inline void* memalign_dispatched(void* frame, size_t alignment, size_t size) {
  if (__builtin_expect(emergency_serves_thread(), 0)) return tag_block(emergency_allocate(size, alignment));
  if (!dispatch_on()) return tag_block(__libc_memalign(alignment, size));
  void* block = timed_alloc([&] { return __libc_memalign(alignment, size); });
  deliver_from(frame, MALLOC_DISPATCH_MEMALIGN, block, alignment, size);
  return tag_block(block);
}

// A realloc the emergency heap serves: any of a thread on the fatal path,
// and one of an emergency block by anyone.
bool emergency_takes_realloc(void* old) {
  return t_state.on_fatal_path != 0 || (old != nullptr && is_emergency_block(old));
}

// realloc's rules on the emergency heap: size 0 frees (ignored) and gives
// null; failure leaves the old block as it was.
void* emergency_realloc_call(void* old, size_t size) {
  if (old != nullptr && size == 0) return nullptr;
  void* block = emergency_reallocate(old, size);
  if (block == nullptr) errno = ENOMEM;
  return block;
}

size_t page_size() {
  static size_t page = 0;
  if (page == 0) page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

TERNIX_WRAPPER void* ternix_malloc(size_t size) noexcept {
  if (__builtin_expect(emergency_serves_thread(), 0)) return tag_block(emergency_allocate(size, 0));
  if (!dispatch_on()) return tag_block(__libc_malloc(size));
  void* block = timed_alloc([&] { return __libc_malloc(size); });
  deliver_from(FRAME(), MALLOC_DISPATCH_MALLOC, block, size, 0);
  return tag_block(block);
}

TERNIX_WRAPPER void ternix_free(void* block) noexcept {
  block = untag_block(block);
  if (__builtin_expect(emergency_ignores_free(block), 0)) return;
  if (!dispatch_on() || block == nullptr) {
    __libc_free(block);
    return;
  }
  deliver_from(FRAME(), MALLOC_DISPATCH_FREE, block, u64(block), 0);
  timed_free(block);
}

// Delivered as a malloc of the total size (SIZE_MAX when it overflows).
TERNIX_WRAPPER void* ternix_calloc(size_t count, size_t size) noexcept {
  size_t total;
  const bool overflows = multiply_overflows(count, size, &total);
  if (__builtin_expect(emergency_serves_thread(), 0)) {  // its blocks are zero-filled
    if (!overflows) return tag_block(emergency_allocate(total, 0));
    errno = ENOMEM;
    return nullptr;
  }
  if (!dispatch_on()) return tag_block(__libc_calloc(count, size));
  void* block = timed_alloc([&] { return __libc_calloc(count, size); });
  if (overflows) total = SIZE_MAX;
  deliver_from(FRAME(), MALLOC_DISPATCH_MALLOC, block, total, 0);
  return tag_block(block);
}

TERNIX_WRAPPER void* ternix_realloc(void* old, size_t size) noexcept {
  old = untag_block(old);
  if (__builtin_expect(emergency_route(), 0) && emergency_takes_realloc(old))
    return tag_block(emergency_realloc_call(old, size));
  if (!dispatch_on()) return tag_block(__libc_realloc(old, size));
  return tag_block(realloc_dispatched(FRAME(), old, size));
}

TERNIX_WRAPPER void* ternix_reallocarray(void* old, size_t count, size_t size) noexcept {
  old = untag_block(old);
  size_t total;
  if (multiply_overflows(count, size, &total)) {
    errno = ENOMEM;
    if (dispatch_on()) deliver_from(FRAME(), MALLOC_DISPATCH_REALLOC, nullptr, u64(old), SIZE_MAX);
    return nullptr;
  }
  if (__builtin_expect(emergency_route(), 0) && emergency_takes_realloc(old))
    return tag_block(emergency_realloc_call(old, total));
  if (__builtin_expect(!dispatch_on(), 1)) return tag_block(__libc_realloc(old, total));
  return tag_block(realloc_dispatched(FRAME(), old, total));
}

TERNIX_WRAPPER void* ternix_memalign(size_t alignment, size_t size) noexcept {
  return memalign_dispatched(FRAME(), alignment, size);
}

TERNIX_WRAPPER void* ternix_aligned_alloc(size_t alignment, size_t size) noexcept {
  return memalign_dispatched(FRAME(), alignment, size);
}

TERNIX_WRAPPER int ternix_posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (!power_of_two || alignment % sizeof(void*) != 0) return EINVAL;
  int saved_errno = errno;
  void* block = memalign_dispatched(FRAME(), alignment, size);
  errno = saved_errno;
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

TERNIX_WRAPPER void* ternix_valloc(size_t size) noexcept {
  if (__builtin_expect(emergency_serves_thread(), 0)) return tag_block(emergency_allocate(size, page_size()));
  if (!dispatch_on()) return tag_block(__libc_valloc(size));
  void* block = timed_alloc([&] { return __libc_valloc(size); });
  deliver_from(FRAME(), MALLOC_DISPATCH_MEMALIGN, block, page_size(), size);
  return tag_block(block);
}

TERNIX_WRAPPER void* ternix_pvalloc(size_t size) noexcept {
  if (__builtin_expect(emergency_serves_thread(), 0)) {
    const size_t page = page_size();
    return tag_block(emergency_allocate(size == 0 ? page : (size + page - 1) / page * page, page));
  }
  if (!dispatch_on()) return tag_block(__libc_pvalloc(size));
  void* block = timed_alloc([&] { return __libc_pvalloc(size); });
  deliver_from(FRAME(), MALLOC_DISPATCH_MEMALIGN, block, page_size(), size);
  return tag_block(block);
}

// Not an event. Accepts tagged pointers.
TERNIX_WRAPPER size_t ternix_malloc_usable_size(void* block) noexcept {
  size_t usable = 0;
  block = untag_block(block);
  if (block == nullptr) return 0;
  if (__builtin_expect(emergency_route(), 0) && is_emergency_block(block)) return emergency_usable_size(block);
  if (!real_usable_size(block, &usable)) return 0;
  return usable;
}

// ---- the standard names: entries that never keep a frame of their own ----
//
// With dispatching off, an entry jumps straight into glibc; with it on, it
// jumps into its "ternix_" wrapper (a sibling call, so the application's
// return address sits right above the wrapper's frame: frame 0 inside the
// host is always a "ternix_" function, and the path to a plug-in stays two
// frames). Only here are sibling calls allowed.
#define TERNIX_ENTRY extern "C" TERNIX_EXPORT __attribute__((optimize("optimize-sibling-calls")))

TERNIX_ENTRY void* malloc(size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_malloc(size));
  return ternix_malloc(size);
}

TERNIX_ENTRY void free(void* block) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return __libc_free(untag_block(block));
  return ternix_free(block);
}

TERNIX_ENTRY void* calloc(size_t count, size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_calloc(count, size));
  return ternix_calloc(count, size);
}

TERNIX_ENTRY void* realloc(void* old, size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_realloc(untag_block(old), size));
  return ternix_realloc(old, size);
}

TERNIX_ENTRY void* reallocarray(void* old, size_t count, size_t size) noexcept {
  return ternix_reallocarray(old, count, size);
}

TERNIX_ENTRY void* memalign(size_t alignment, size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_memalign(alignment, size));
  return ternix_memalign(alignment, size);
}

TERNIX_ENTRY void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_memalign(alignment, size));
  return ternix_aligned_alloc(alignment, size);
}

TERNIX_ENTRY int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  return ternix_posix_memalign(out, alignment, size);
}

TERNIX_ENTRY void* valloc(size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_valloc(size));
  return ternix_valloc(size);
}

TERNIX_ENTRY void* pvalloc(size_t size) noexcept {
  if (__builtin_expect(heap_call_plain(), 1)) return tag_block(__libc_pvalloc(size));
  return ternix_pvalloc(size);
}

TERNIX_ENTRY size_t malloc_usable_size(void* block) noexcept { return ternix_malloc_usable_size(block); }
