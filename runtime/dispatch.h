// The malloc-dispatch runtime: per-thread delivery state, the delivery of
// one heap event to the installed plug-ins, and the cost sampling of the
// real allocator. Internal to libternix.
//
// Every intercepted call enters through its standard name, which keeps no
// frame (it jumps into glibc, or into its "ternix_" wrapper). The path from
// the application's call to a plug-in's malloc_dispatch_onTrack is exactly
// two frames: the "ternix_" wrapper, then deliver().
#ifndef TERNIX_RUNTIME_DISPATCH_H
#define TERNIX_RUNTIME_DISPATCH_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "host/malloc_dispatch.h"
#include "platform/prim.h"
#include "platform/cost_sampling.h"
#include "runtime/fork_gate.h"
#include "runtime/heap_call.h"
#include "runtime/real_alloc.h"

namespace ternix::runtime {

// ---- per-thread state (initial-exec TLS: touching it never allocates) ----

struct ThreadState {
  uint32_t quiet;        // > 0 while the thread runs the host's own hooks (or forks): nothing is delivered
  uint32_t disabled;     // nesting depth of malloc_dispatch_disable()
  uint32_t on_fatal_path;  // nesting depth of ternix_enter_fatal_path(): the emergency heap serves it
  uint32_t in_plugin;    // plug-ins (bit per slot) whose callback or onStart runs on this thread
  // Allocator calls of each kind, for the 1-in-N cost sample. One count per
  // kind: with a shared one, a program that alternates malloc and free would
  // only ever sample one of the two.
  uint32_t sample_tick[2];
};
extern __thread ThreadState t_state __attribute__((tls_model("initial-exec"), visibility("hidden")));

// Why heap calls leave the plain path into glibc, one bit per reason:
// kRouteDispatch while at least one plug-in is started and dispatching is
// not paused; kRouteEmergency once a thread has entered the fatal path (for
// good: blocks of the emergency heap may be freed by anyone). One byte, so
// the entries pay one load and one test for both. Read relaxed on every
// heap call; the slots it guards are published with release/acquire inside
// deliver().
enum : uint8_t { kRouteDispatch = 1, kRouteEmergency = 2 };
extern std::atomic<uint8_t> g_heap_route;
inline bool heap_call_plain() { return g_heap_route.load(std::memory_order_relaxed) == 0; }
inline bool dispatch_on() { return (g_heap_route.load(std::memory_order_relaxed) & kRouteDispatch) != 0; }
inline bool emergency_route() { return (g_heap_route.load(std::memory_order_relaxed) & kRouteEmergency) != 0; }

// Plug-ins (bit per slot) that see the heap calls made inside the other
// plug-ins' callbacks: a plug-in that keeps the state of every heap block
// (fennick) must hear of a block one plug-in takes inside its callback and
// someone else frees later. Their own heap use reaches no plug-in, so a
// callback of theirs never waits for another plug-in's locks; that keeps
// the order between the plug-ins' locks one-way.
extern std::atomic<uint32_t> g_nested_receivers;
constexpr uint32_t kEveryPlugin = ~0u;

// The plug-ins a heap call of this thread goes to now (0: none): none while
// the thread is quiet, disabled or on the fatal path. The plug-in whose
// callback is running never hears its own heap calls.
inline uint32_t deliverable_plugins() {
  if ((t_state.quiet | t_state.disabled | t_state.on_fatal_path) != 0) return 0;
  const uint32_t inside = t_state.in_plugin;
  if (__builtin_expect(inside == 0, 1)) return kEveryPlugin;
  const uint32_t receivers = g_nested_receivers.load(std::memory_order_relaxed);
  if ((inside & receivers) != 0) return 0;
  return receivers & ~inside;
}
inline bool thread_accepts_events() { return deliverable_plugins() != 0; }

// Keeps the calling thread out of delivery while it lives (the host's own
// hooks: crash dump, exit report). No allocation, no lock.
class QuietScope {
 public:
  QuietScope() { ++t_state.quiet; }
  ~QuietScope() { --t_state.quiet; }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;
};

// The one way into deliver(): publishes the wrapper's frame to the unwinder
// and, for a heap call made outside every plug-in, holds the fork gate
// (fork_gate.h) until the plug-ins returned. Undone when the scope ends.
class DeliveryScope {
 public:
  DeliveryScope(void* wrapper_frame, void* wrapper_cfa)
      : saved_frame_(ternix_heap_call_frame), saved_cfa_(ternix_heap_call_cfa), outermost_(t_state.in_plugin == 0) {
    if (outermost_) fork_gate_enter();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ternix_heap_call_frame = 0;  // a signal handler sees both or neither
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ternix_heap_call_cfa = reinterpret_cast<uintptr_t>(wrapper_cfa);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ternix_heap_call_frame = reinterpret_cast<uintptr_t>(wrapper_frame);
  }
  ~DeliveryScope() {
    ternix_heap_call_frame = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ternix_heap_call_cfa = saved_cfa_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ternix_heap_call_frame = saved_frame_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (outermost_) fork_gate_leave();
  }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  uintptr_t saved_frame_;
  uintptr_t saved_cfa_;
  bool outermost_;
};

// Calls malloc_dispatch_onTrack(type, ptr, a, b) of every started plug-in in
// `targets`, each with its bit set in t_state.in_plugin. Runs on the thread
// that made the heap call; takes no lock and does not allocate itself (the
// plug-ins may: their calls go only where deliverable_plugins() says).
__attribute__((noinline)) void deliver(const DeliveryScope& scope, uint32_t targets, malloc_dispatch_type_t type,
                                       void* ptr, uint64_t a, uint64_t b);

// Delivers one event from a wrapper whose frame is `wrapper_frame`. Always
// inlined, so the wrapper itself calls deliver() (two frames to the plug-in).
__attribute__((always_inline)) inline void deliver_from(void* wrapper_frame,
                                                        malloc_dispatch_type_t type, void* ptr,
                                                        uint64_t a, uint64_t b) {
  const uint32_t targets = deliverable_plugins();
  if (targets == 0) return;
  // Inlined into the wrapper: its own canonical frame address.
  DeliveryScope scope(wrapper_frame, __builtin_dwarf_cfa());
  deliver(scope, targets, type, ptr, a, b);
}

// ---- heap pointer tags (aarch64: 0xB4 in the top byte once enabled) ----

extern bool g_tag_pointers;  // set once at initialisation, read-only afterwards

inline void* tag_block(void* block) {
  if (!prim::kHeapPointersTagged || block == nullptr || !g_tag_pointers) return block;
  return prim::tag_heap_ptr(block);
}
inline void* untag_block(void* block) {
  return prim::kHeapPointersTagged ? prim::untag_ptr(block) : block;
}

// ---- cost sampling of the real allocator ----

// A thread's first calls are all timed, later one in kSampleEvery, which
// then stands for kSampleEvery calls (platform/cost_sampling.h).
constexpr uint32_t kSampleEvery = 1024;
static_assert(cost_sampling::kFullyTimedEvents % kSampleEvery == 0, "the period keeps its phase");
enum CostKind { kCostAlloc = 0, kCostFree = 1 };

inline uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// Adds one timed call that stands for `weight` calls. Lock-free; safe in
// any context.
void record_cost(CostKind kind, uint64_t elapsed_ns, uint32_t weight);
// Measures the clock's own cost so samples can be corrected. At init.
void calibrate_cost_clock();

// How much this call counts in the cost sample: 0 when it is not timed.
inline uint32_t sample_weight(CostKind kind) {
  return cost_sampling::next_weight(t_state.sample_tick[kind], kSampleEvery);
}

template <typename Call>
__attribute__((always_inline)) inline void* timed_alloc(Call call) {
  const uint32_t weight = sample_weight(kCostAlloc);
  if (__builtin_expect(weight == 0, 1)) return call();
  uint64_t t0 = monotonic_ns();
  void* block = call();
  record_cost(kCostAlloc, monotonic_ns() - t0, weight);
  return block;
}

__attribute__((always_inline)) inline void timed_free(void* block) {
  const uint32_t weight = sample_weight(kCostFree);
  if (__builtin_expect(weight == 0, 1)) {
    __libc_free(block);
    return;
  }
  uint64_t t0 = monotonic_ns();
  __libc_free(block);
  record_cost(kCostFree, monotonic_ns() - t0, weight);
}

// ---- plug-in registry and runtime set-up ----

using OnStartFn = void (*)(void* allocator);
using OnTrackFn = void (*)(malloc_dispatch_type_t type, void* ptr, ...);

enum PluginState : int { kSlotEmpty = 0, kSlotStarting = 1, kSlotStarted = 2, kSlotAbandoned = 3 };

// One installed plug-in. Fields are written before `state` is released as
// kSlotStarted and never change afterwards.
struct PluginSlot {
  std::atomic<int> state;
  int starter_tid;         // thread running onStart while kSlotStarting
  const void* base;        // load address of the plug-in's object
  OnStartFn on_start;      // may be null
  OnTrackFn on_track;
  char path[128];          // for log lines
};
constexpr int kMaxPlugins = 8;
extern PluginSlot g_plugins[kMaxPlugins];
extern std::atomic<int> g_plugin_count;  // slots claimed, released after the slot's fields
extern std::atomic<bool> g_paused;

// The descriptor handed to every plug-in's malloc_dispatch_onStart.
extern const malloc_dispatch_allocator_t g_allocator;

// Registers the plug-in that holds `caller` and starts it (once). Takes the
// registry lock briefly (never around a call out); may allocate (dlopen).
void install_plugin(void* caller);

// Runs the runtime's start-up once: tagging, crash handler, fork handlers,
// clock calibration, real malloc_usable_size. Safe to call many times.
void ensure_initialised();

// Keeps the registry lock consistent across fork. At initialisation.
void register_fork_handlers();

// Runs `fn` as the plug-in in `slot` (its bit set in t_state.in_plugin,
// holding the fork gate): its heap calls reach only the nested receivers.
template <typename Fn>
void run_as_plugin(int slot, Fn fn) {
  const uint32_t bit = 1u << slot;
  const bool outermost = t_state.in_plugin == 0;
  if (outermost) fork_gate_enter();
  t_state.in_plugin |= bit;
  fn();
  t_state.in_plugin &= ~bit;
  if (outermost) fork_gate_leave();
}

// Crash handler (crash_handler.cpp): installs the fatal-signal handlers and
// the main thread's alternate signal stack.
void install_crash_handler();

// Exit report (exit_report.cpp): registers the at-exit request for a last
// heap report when TERNIX_REPORT_AT_EXIT=1. Called at the first install.
void register_exit_report();

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_DISPATCH_H
