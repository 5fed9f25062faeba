// Faults the crash tests make on purpose, shared by their test programs.
// Header-only.
#ifndef TERNIX_RUNTIME_TESTS_FAULT_MAKERS_H
#define TERNIX_RUNTIME_TESTS_FAULT_MAKERS_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// The faults write through freed pointers on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"

namespace fault_makers {

// The address glibc sees: without the heap tag aarch64 pointers carry.
inline uintptr_t untagged(const void* p) { return reinterpret_cast<uintptr_t>(p) & ((uintptr_t{1} << 56) - 1); }

// A SIGSEGV for the calling thread that reads like the kernel's for an
// access to `address` (SEGV_MAPERR), but no instruction faulted: when the
// handler returns, nothing faults again. What a fault looks like whose
// memory was mapped while its report was written.
inline void fault_that_does_not_repeat(const void* address) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_addr = const_cast<void*>(address);
  syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGSEGV, &info);
}

inline void* wait_for_ever(void*) {
  for (;;) pause();
  return nullptr;
}

// Makes the next malloc(24) fault inside glibc's allocator while it holds
// the main arena's lock: a chunk in the 32-byte fastbin (the tcache of that
// size full when it was freed) gets a link to an unmapped page, in glibc's
// protected-pointer form; once the tcache is emptied, the malloc takes the
// chunk and follows the link while moving the bin's rest to the tcache.
// A second thread makes glibc lock the arena (a lone thread skips it).
inline void corrupt_the_fastbin() {
  pthread_t idle;
  pthread_create(&idle, nullptr, wait_for_ever, nullptr);
  pthread_detach(idle);
  void* blocks[8];
  for (void*& b : blocks) b = malloc(24);
  for (void* b : blocks) free(b);  // seven fill the tcache, the last goes to the fastbin
  volatile uintptr_t* link = static_cast<volatile uintptr_t*>(blocks[7]);
  *link = (untagged(blocks[7]) >> 12) ^ uintptr_t{0x1000};
  for (int i = 0; i < 7; ++i) {
    void* volatile taken = malloc(24);  // empties the tcache
    (void)taken;
  }
}

}  // namespace fault_makers

#pragma GCC diagnostic pop

#endif  // TERNIX_RUNTIME_TESTS_FAULT_MAKERS_H
