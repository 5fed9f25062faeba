// Delivery of heap events to the installed plug-ins, the per-thread state
// behind disable/enable and rule 3, and the process-wide pause.
#include <atomic>

#include "platform/export.h"
#include "runtime/dispatch.h"
#include "unwind/modules.h"

// Read by the unwinder: the frame of the wrapper that is delivering.
__thread uintptr_t ternix_heap_call_frame __attribute__((tls_model("initial-exec"), visibility("hidden"))) = 0;
__thread uintptr_t ternix_heap_call_cfa __attribute__((tls_model("initial-exec"), visibility("hidden"))) = 0;

namespace ternix::runtime {

__thread ThreadState t_state __attribute__((tls_model("initial-exec"), visibility("hidden"))) = {};
std::atomic<uint8_t> g_heap_route{0};
std::atomic<bool> g_paused{false};

std::atomic<uint32_t> g_nested_receivers{0};

// Runs on every heap call of a tracked thread: no lock, no allocation. The
// slot count is read with acquire so a slot's fields are complete; a slot
// still starting is skipped (its onStart has not returned yet). While a
// plug-in's callback runs, its bit in in_plugin keeps its own heap calls
// away from it (and, for a nested receiver, from every plug-in).
__attribute__((noinline)) void deliver(const DeliveryScope& scope, uint32_t targets, malloc_dispatch_type_t type,
                                       void* ptr, uint64_t a, uint64_t b) {
  (void)scope;
  // No lock of ours or of a plug-in is held here: the place to learn of
  // modules loaded and unloaded since (for the unwind tables).
  unwind::maintain_modules(type != MALLOC_DISPATCH_FREE);
  int count = g_plugin_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const uint32_t bit = 1u << i;
    if ((targets & bit) == 0) continue;
    PluginSlot& slot = g_plugins[i];
    if (slot.state.load(std::memory_order_acquire) != kSlotStarted) continue;
    t_state.in_plugin |= bit;
    slot.on_track(type, ptr, a, b);
    t_state.in_plugin &= ~bit;
  }
  // Keep this frame on the stack until the plug-ins returned (no tail call).
  asm volatile("" ::: "memory");
}

}  // namespace ternix::runtime

using namespace ternix::runtime;

// Per thread, nesting. Async-signal-safe; no allocation, no lock.
extern "C" TERNIX_EXPORT void malloc_dispatch_disable(void) { ++t_state.disabled; }

extern "C" TERNIX_EXPORT void malloc_dispatch_enable(void) {
  if (t_state.disabled > 0) --t_state.disabled;
}

// Process-wide and permanent. Async-signal-safe.
extern "C" TERNIX_EXPORT void malloc_dispatch_pause(void) {
  g_paused.store(true, std::memory_order_relaxed);
  g_heap_route.fetch_and(static_cast<uint8_t>(~kRouteDispatch), std::memory_order_relaxed);
}
