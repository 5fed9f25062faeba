// The walking side of the call-stack library never touches the heap (it
// runs inside heap calls and signal handlers): counted by a malloc of this
// program's own, which every library in the process calls.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "unwind/fp_walk.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

__thread int tl_watching __attribute__((tls_model("initial-exec")));
std::atomic<int> g_heap_calls{0};

void count() {
  if (tl_watching) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
}

// Counts the heap calls `fn` makes on this thread.
template <typename Fn>
int heap_calls_of(Fn&& fn) {
  const int before = g_heap_calls.load();
  tl_watching = 1;
  fn();
  tl_watching = 0;
  return g_heap_calls.load() - before;
}

long noop(void*) { return 0; }

}  // namespace

extern "C" {
void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  count();
  *out = __libc_memalign(a, n);
  return *out != nullptr ? 0 : ENOMEM;
}
void free(void* p) {
  if (p != nullptr) count();
  __libc_free(p);
}
}

void* operator new(size_t n) {
  count();
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

TEST(NoHeap, CountingSeesTheLibrarysOwnHeapUse) {
  EXPECT_GE(heap_calls_of([] { free(malloc(10)); }), 2);
  // Symbolisation does allocate (libdw, demangling): the counter sees it.
  EXPECT_GT(heap_calls_of([] {
              callstack_frame frames[4];
              int count = 4;
              callstack_unwind(0, frames, &count);
            }),
            0);
}

TEST(NoHeap, WalksAndTheMappingsListAllocateNothing) {
  // The first walk of a thread looks its stack up: run everything on a
  // fresh thread so that path is counted too.
  int calls = -1;
  std::thread t([&] {
    calls = heap_calls_of([] {
      heapobj_backtrace bt;
      callstack_fpunwind(&bt, 0);
      callstack_fpunwind(&bt, 3);
      uint64_t frames[8];
      fp_walk(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), 0x1234, frames, 8);
      track_request req{};
      stacktrack_unwind(&req, noop);
      int mappings = 0;
      visit_maps([&](vma_desc_t*) {
        ++mappings;
        return true;
      });
      EXPECT_GT(mappings, 0);
    });
  });
  t.join();
  EXPECT_EQ(calls, 0);
}
