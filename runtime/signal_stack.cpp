/*
 * Maps, installs and removes alternate signal stacks through mmap and sigaltstack. An area comes
 * from map_signal_stack, goes to use_signal_stack and ends in drop_signal_stack, also when
 * installing it did not succeed. Nothing here records which area is in use: the kernel's
 * per-thread setting tells, so use and drop must run on the thread concerned.
 */
#include "runtime/signal_stack.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ternix::runtime {

namespace {

size_t page_bytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool is_current(const SignalStackArea& area, stack_t* current) {
  return sigaltstack(nullptr, current) == 0 && !(current->ss_flags & SS_DISABLE) && current->ss_sp == area.stack();
}

}  // namespace

bool map_signal_stack(SignalStackArea* area) {
  const size_t length = page_bytes() + kSignalStackBytes;
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  mprotect(base, page_bytes(), PROT_NONE);  // an overflow of the handler stops here
  area->base = base;
  area->length = length;
  return true;
}

// Inverse of SignalStackArea::stack(): with 4096-byte pages, a stack at 0x11000 gives base 0x10000
// and length 69632.
SignalStackArea signal_stack_area_at(void* stack) {
  SignalStackArea area;
  area.base = static_cast<char*>(stack) - page_bytes();
  area.length = page_bytes() + kSignalStackBytes;
  return area;
}

bool use_signal_stack(const SignalStackArea& area) {
  const int saved_errno = errno;
  stack_t current;
  bool free_to_use = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE);
  bool used = false;
  if (free_to_use) {
    stack_t alt = {};
    alt.ss_sp = area.stack();
    alt.ss_size = kSignalStackBytes;
    used = sigaltstack(&alt, nullptr) == 0;
  }
  errno = saved_errno;
  return used;
}

void drop_signal_stack(const SignalStackArea& area) {
  const int saved_errno = errno;
  stack_t current;
  if (is_current(area, &current)) {
    // Switched off before the munmap below, or the next SA_ONSTACK handler would start on unmapped
    // memory.
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) != 0) {  // running on it: keep it mapped
      errno = saved_errno;
      return;
    }
  }
  munmap(area.base, area.length);
  errno = saved_errno;
}

void install_main_signal_stack() {
  // Thread id and process id are equal only on the main thread.
  if (syscall(SYS_gettid) != getpid()) return;
  SignalStackArea area;
  if (!map_signal_stack(&area)) return;
  if (!use_signal_stack(area)) drop_signal_stack(area);
}

}  // namespace ternix::runtime
