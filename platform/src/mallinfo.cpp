// Heap figures in machine words, from glibc's mallinfo2().
#include <malloc.h>

#include "platform/bionic.h"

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
  info.usmblks = glibc.usmblks;
  info.fsmblks = glibc.fsmblks;
  info.uordblks = glibc.uordblks;
  info.fordblks = glibc.fordblks;
  info.keepcost = glibc.keepcost;
  return info;
}

}  // namespace bionic
