// pthread_create, interposed: every thread the program starts gets an
// alternate signal stack before it runs the program's start routine, so a
// stack overflow on any thread ends with a crash dump like one on the main
// thread. The area is mapped by the creating thread (the new thread's
// start record lives at its low end) and unmapped by a thread-specific
// destructor when the thread ends, by return or pthread_exit.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform/export.h"
#include "runtime/signal_block.h"
#include "runtime/signal_stack.h"
#include "runtime/stack_guard.h"

namespace ternix::runtime {
namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct StartRecord {
  void* (*routine)(void*);
  void* arg;
  SignalStackArea area;
  SignalBlock signal_block;  // the creator's: the new thread inherits its mask
};

std::atomic<CreateFn> g_real_create{nullptr};
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_area_key;
bool g_key_made = false;

// At thread exit (key destructor): no heap, no lock of ours.
// The area is found from its address: a handler may have written over the
// start record by the time the thread ends.
void release_area(void* stack) { drop_signal_stack(signal_stack_area_at(stack)); }

void make_key() { g_key_made = pthread_key_create(&g_area_key, release_area) == 0; }

CreateFn real_create() {
  CreateFn fn = g_real_create.load(std::memory_order_acquire);
  if (fn == nullptr) {
    // The next definition after ours is glibc's.
    fn = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    g_real_create.store(fn, std::memory_order_release);
  }
  return fn;
}

// The new thread's first frame: its alternate stack, then the program's
// routine. Keeps its frame (the routine's frames are above it).
__attribute__((noinline)) void* ternix_thread_start(void* record) {
  StartRecord* r = static_cast<StartRecord*>(record);
  void* (*routine)(void*) = r->routine;
  void* arg = r->arg;
  adopt_signal_block(r->signal_block);
  note_thread_stack(static_cast<int>(gettid()), reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
  if (use_signal_stack(r->area)) {
    // Without the key's value nothing would unmap the area at thread exit.
    if (pthread_setspecific(g_area_key, r->area.stack()) != 0) drop_signal_stack(r->area);
  } else {
    drop_signal_stack(r->area);  // the program's own alternate stack stays
  }
  void* result = routine(arg);
  asm volatile("" ::: "memory");  // not a tail call
  return result;
}

}  // namespace
}  // namespace ternix::runtime

using namespace ternix::runtime;

// Any thread; allocates nothing on the heap (one mmap), takes no lock of
// ours. Not for signal handlers (pthread_create is not either).
extern "C" TERNIX_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                            void* arg) {
  CreateFn create = real_create();
  if (create == nullptr) return EAGAIN;
  pthread_once(&g_key_once, make_key);
  SignalStackArea area;
  if (!g_key_made || !map_signal_stack(&area)) return create(thread, attr, routine, arg);
  // The record sits at the low end of the stack, where a handler reaches
  // last; it is read once, before any handler can run on the area.
  StartRecord* record = static_cast<StartRecord*>(area.stack());
  record->routine = routine;
  record->arg = arg;
  record->area = area;
  record->signal_block = current_signal_block();
  int result = create(thread, attr, ternix_thread_start, record);
  if (result != 0) drop_signal_stack(area);
  return result;
}
