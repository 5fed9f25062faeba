// Start-up of the host runtime. It runs from the library's highest-priority
// constructor, before any plug-in's constructor (plug-ins link libternix),
// and again on demand from malloc_dispatch_install. Heap calls made before it
// are served by glibc directly (no plug-in can be installed yet).
#include <dlfcn.h>
#include <pthread.h>

#include "runtime/dispatch.h"
#include "runtime/emergency_heap.h"
#include "runtime/signal_block.h"

namespace ternix::runtime {

bool g_tag_pointers = false;

namespace {

using UsableSizeFn = size_t (*)(void*);
std::atomic<UsableSizeFn> g_real_usable_size{nullptr};

pthread_once_t g_init_once = PTHREAD_ONCE_INIT;

void initialise() {
#ifndef TERNIX_SANITIZER_BUILD
  resolve_real_usable_size();  // only the interposer uses it
  resolve_program_start_calls();
  reserve_emergency_heap();    // and only the interposer serves from it
#endif
  calibrate_cost_clock();
  // Tagged heap pointers only where system calls accept them.
  if (prim::kHeapPointersTagged) g_tag_pointers = prim::enable_tagged_addresses();
  fork_gate_init();
  register_fork_handlers();
#ifndef TERNIX_SANITIZER_BUILD
  // A sanitizer reports crashes itself; its handlers stay in place.
  install_crash_handler();
#endif
}

}  // namespace

void resolve_real_usable_size() {
  if (g_real_usable_size.load(std::memory_order_acquire) != nullptr) return;
  // The next definition after ours is glibc's.
  auto fn = reinterpret_cast<UsableSizeFn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  if (fn != nullptr) g_real_usable_size.store(fn, std::memory_order_release);
}

bool real_usable_size(void* block, size_t* usable) {
  UsableSizeFn fn = g_real_usable_size.load(std::memory_order_acquire);
  if (fn == nullptr) {
    resolve_real_usable_size();
    fn = g_real_usable_size.load(std::memory_order_acquire);
    if (fn == nullptr) return false;
  }
  *usable = fn(block);
  return true;
}

void ensure_initialised() { pthread_once(&g_init_once, initialise); }

}  // namespace ternix::runtime

__attribute__((constructor(101))) static void ternix_runtime_init() {
  ternix::runtime::ensure_initialised();
}
