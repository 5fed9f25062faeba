// Alternate signal stacks, so that a stack overflow still reaches the crash
// handler: the main thread gets one when the host starts, and every thread
// the program starts through pthread_create gets its own before it runs the
// program's code (the interposer in thread_start.cpp), unmapped when the
// thread ends.
#ifndef TERNIX_RUNTIME_SIGNAL_STACK_H
#define TERNIX_RUNTIME_SIGNAL_STACK_H

#include <stddef.h>

namespace ternix::runtime {

// The usable size of every alternate stack we map; an inaccessible guard
// page lies below it.
constexpr size_t kSignalStackBytes = 64 * 1024;

// One mapping: the guard page, then the stack.
struct SignalStackArea {
  void* base = nullptr;  // the mapping (the guard page)
  size_t length = 0;     // guard page + kSignalStackBytes
  void* stack() const { return static_cast<char*>(base) + (length - kSignalStackBytes); }
};

// Maps an area. No heap, no lock; not for signal handlers (mmap is fine
// there, but nothing needs it).
bool map_signal_stack(SignalStackArea* area);

// Makes `area` the calling thread's alternate stack unless the thread has
// one already (the program's own stays). True when `area` is in use now.
bool use_signal_stack(const SignalStackArea& area);

// The area whose stack starts at `stack` (an area of map_signal_stack),
// found from the address alone.
SignalStackArea signal_stack_area_at(void* stack);

// Stops using `area` if it is the calling thread's alternate stack, then
// unmaps it. Leaves it mapped when it cannot be switched off (the thread
// is running on it).
void drop_signal_stack(const SignalStackArea& area);

// The main thread's stack, mapped once and kept.
void install_main_signal_stack();

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_SIGNAL_STACK_H
