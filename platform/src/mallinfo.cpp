// Heap figures in machine words, from glibc's mallinfo2().
#include <malloc.h>

#include <atomic>

#include "platform/bionic.h"

namespace {

// glibc leaves usmblks at 0, which would make every "free/total" ratio
// infinite. We report the largest total obtained from the system that any
// call has seen (main arena plus mapped regions), which is what the field
// is named for.
std::atomic<size_t> max_total_space{0};

size_t raise_max_total_space(size_t total) {
  size_t seen = max_total_space.load(std::memory_order_relaxed);
  while (seen < total &&
         !max_total_space.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
  return seen < total ? total : seen;
}

}  // namespace

namespace bionic {

// Takes the allocator's lock (glibc walks its arenas); not for signal
// handlers.
TERNIX_EXPORT struct mallinfo mallinfo() {
  struct mallinfo2 glibc = ::mallinfo2();
  struct mallinfo info;
  info.arena = glibc.arena;
  info.ordblks = glibc.ordblks;
  info.smblks = glibc.smblks;
  info.hblks = glibc.hblks;
  info.hblkhd = glibc.hblkhd;
  info.usmblks = raise_max_total_space(glibc.arena + glibc.hblkhd);
  info.fsmblks = glibc.fsmblks;
  info.uordblks = glibc.uordblks;
  info.fordblks = glibc.fordblks;
  info.keepcost = glibc.keepcost;
  return info;
}

}  // namespace bionic
