// The global operator new / delete forms, interposed. They call glibc
// directly (never through ternix_malloc), so a C++ allocation is as deep as a
// C one: the application's caller, the "ternix_" wrapper, deliver(). Built
// with frame pointers, so a frame-pointer walk reaches the C++ caller (the
// distribution's libstdc++ operator new has none).
//
// Standard semantics: the throwing forms run the new-handler loop and throw
// std::bad_alloc; the nothrow forms return null instead. A failed attempt is
// delivered with a null result.
// Hooks: as the C wrappers (a thread on the fatal path is served by the
// emergency heap); the throwing forms may throw std::bad_alloc.
#include <new>

#include "platform/export.h"
#include "runtime/dispatch.h"
#include "runtime/emergency_heap.h"

using namespace ternix::runtime;

#define TERNIX_WRAPPER extern "C" TERNIX_EXPORT __attribute__((noinline))
#define FRAME() __builtin_frame_address(0)

namespace {

inline uint64_t u64(const void* p) { return reinterpret_cast<uint64_t>(p); }

__attribute__((always_inline)) inline void* allocate(size_t size, size_t alignment) {
  if (__builtin_expect(emergency_serves_thread(), 0)) return emergency_allocate(size, alignment);
  if (!dispatch_on())
    return alignment == 0 ? __libc_malloc(size) : __libc_memalign(alignment, size);
  if (alignment == 0) return timed_alloc([&] { return __libc_malloc(size); });
  return timed_alloc([&] { return __libc_memalign(alignment, size); });
}

__attribute__((always_inline)) inline void deliver_allocation(void* frame, void* block, size_t size,
                                                              size_t alignment) {
  if (!dispatch_on()) return;
  if (alignment == 0)
    deliver_from(frame, MALLOC_DISPATCH_MALLOC, block, size, 0);
  else
    deliver_from(frame, MALLOC_DISPATCH_MEMALIGN, block, alignment, size);
}

// The new-handler loop. Returns the block, or null when a nothrow form gives
// up; the throwing forms throw std::bad_alloc after delivering the failure.
__attribute__((always_inline)) inline void* new_block(void* frame, size_t size, size_t alignment,
                                                      bool nothrow) {
  for (;;) {
    void* block = allocate(size, alignment);
    if (block != nullptr) {
      deliver_allocation(frame, block, size, alignment);
      return tag_block(block);
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      deliver_allocation(frame, nullptr, size, alignment);
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (!nothrow) {
      handler();
      continue;
    }
    try {
      handler();
    } catch (...) {
      deliver_allocation(frame, nullptr, size, alignment);
      return nullptr;
    }
  }
}

__attribute__((always_inline)) inline void delete_block(void* frame, void* block) {
  block = untag_block(block);
  if (block == nullptr) return;
  if (__builtin_expect(emergency_ignores_free(block), 0)) return;
  if (!dispatch_on()) {
    __libc_free(block);
    return;
  }
  deliver_from(frame, MALLOC_DISPATCH_FREE, block, u64(block), 0);
  timed_free(block);
}

size_t alignment_of(std::align_val_t alignment) { return static_cast<size_t>(alignment); }

}  // namespace

TERNIX_WRAPPER void* ternix_operator_new(size_t size) { return new_block(FRAME(), size, 0, false); }

TERNIX_WRAPPER void* ternix_operator_new_nothrow(size_t size, const std::nothrow_t&) noexcept {
  return new_block(FRAME(), size, 0, true);
}

TERNIX_WRAPPER void* ternix_operator_new_aligned(size_t size, std::align_val_t alignment) {
  return new_block(FRAME(), size, alignment_of(alignment), false);
}

TERNIX_WRAPPER void* ternix_operator_new_aligned_nothrow(size_t size, std::align_val_t alignment,
                                                         const std::nothrow_t&) noexcept {
  return new_block(FRAME(), size, alignment_of(alignment), true);
}

TERNIX_WRAPPER void ternix_operator_delete(void* block) noexcept { delete_block(FRAME(), block); }

TERNIX_WRAPPER void ternix_operator_delete_sized(void* block, size_t) noexcept {
  delete_block(FRAME(), block);
}

TERNIX_WRAPPER void ternix_operator_delete_nothrow(void* block, const std::nothrow_t&) noexcept {
  delete_block(FRAME(), block);
}

TERNIX_WRAPPER void ternix_operator_delete_aligned(void* block, std::align_val_t) noexcept {
  delete_block(FRAME(), block);
}

TERNIX_WRAPPER void ternix_operator_delete_sized_aligned(void* block, size_t, std::align_val_t) noexcept {
  delete_block(FRAME(), block);
}

TERNIX_WRAPPER void ternix_operator_delete_aligned_nothrow(void* block, std::align_val_t,
                                                           const std::nothrow_t&) noexcept {
  delete_block(FRAME(), block);
}

// ---- the standard names: entries that never keep a frame of their own ----
//
// As for the C functions: with dispatching off an entry serves the call
// from glibc directly (a failed allocation goes on to the wrapper for the
// new-handler loop); otherwise it jumps into its "ternix_" wrapper as a
// sibling call. Only here are sibling calls allowed.
#define TERNIX_ENTRY TERNIX_EXPORT __attribute__((optimize("optimize-sibling-calls")))

#define TERNIX_NEW_ENTRY(signature, wrapper, args, fast_alloc)     \
  TERNIX_ENTRY void* operator signature {                          \
    if (__builtin_expect(heap_call_plain(), 1)) {                  \
      void* block = fast_alloc;                                    \
      if (__builtin_expect(block != nullptr, 1)) return tag_block(block); \
    }                                                              \
    return wrapper args;                                           \
  }

#define TERNIX_DELETE_ENTRY(signature, wrapper, args)                                \
  TERNIX_ENTRY void operator signature noexcept {                                    \
    if (__builtin_expect(heap_call_plain(), 1)) return __libc_free(untag_block(block)); \
    return wrapper args;                                                             \
  }

TERNIX_NEW_ENTRY(new(size_t size), ternix_operator_new, (size), __libc_malloc(size))
TERNIX_NEW_ENTRY(new[](size_t size), ternix_operator_new, (size), __libc_malloc(size))
TERNIX_NEW_ENTRY(new(size_t size, const std::nothrow_t& tag) noexcept, ternix_operator_new_nothrow,
                 (size, tag), __libc_malloc(size))
TERNIX_NEW_ENTRY(new[](size_t size, const std::nothrow_t& tag) noexcept, ternix_operator_new_nothrow,
                 (size, tag), __libc_malloc(size))
TERNIX_NEW_ENTRY(new(size_t size, std::align_val_t al), ternix_operator_new_aligned, (size, al),
                 __libc_memalign(alignment_of(al), size))
TERNIX_NEW_ENTRY(new[](size_t size, std::align_val_t al), ternix_operator_new_aligned, (size, al),
                 __libc_memalign(alignment_of(al), size))
TERNIX_NEW_ENTRY(new(size_t size, std::align_val_t al, const std::nothrow_t& tag) noexcept,
                 ternix_operator_new_aligned_nothrow, (size, al, tag), __libc_memalign(alignment_of(al), size))
TERNIX_NEW_ENTRY(new[](size_t size, std::align_val_t al, const std::nothrow_t& tag) noexcept,
                 ternix_operator_new_aligned_nothrow, (size, al, tag), __libc_memalign(alignment_of(al), size))

TERNIX_DELETE_ENTRY(delete(void* block), ternix_operator_delete, (block))
TERNIX_DELETE_ENTRY(delete[](void* block), ternix_operator_delete, (block))
TERNIX_DELETE_ENTRY(delete(void* block, size_t size), ternix_operator_delete_sized, (block, size))
TERNIX_DELETE_ENTRY(delete[](void* block, size_t size), ternix_operator_delete_sized, (block, size))
TERNIX_DELETE_ENTRY(delete(void* block, const std::nothrow_t& tag), ternix_operator_delete_nothrow, (block, tag))
TERNIX_DELETE_ENTRY(delete[](void* block, const std::nothrow_t& tag), ternix_operator_delete_nothrow, (block, tag))
TERNIX_DELETE_ENTRY(delete(void* block, std::align_val_t al), ternix_operator_delete_aligned, (block, al))
TERNIX_DELETE_ENTRY(delete[](void* block, std::align_val_t al), ternix_operator_delete_aligned, (block, al))
TERNIX_DELETE_ENTRY(delete(void* block, size_t size, std::align_val_t al), ternix_operator_delete_sized_aligned,
                    (block, size, al))
TERNIX_DELETE_ENTRY(delete[](void* block, size_t size, std::align_val_t al), ternix_operator_delete_sized_aligned,
                    (block, size, al))
TERNIX_DELETE_ENTRY(delete(void* block, std::align_val_t al, const std::nothrow_t& tag),
                    ternix_operator_delete_aligned_nothrow, (block, al, tag))
TERNIX_DELETE_ENTRY(delete[](void* block, std::align_val_t al, const std::nothrow_t& tag),
                    ternix_operator_delete_aligned_nothrow, (block, al, tag))
