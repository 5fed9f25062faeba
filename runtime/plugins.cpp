// malloc_dispatch_install(): finds the calling plug-in from its return
// address, registers it in a fixed slot table and runs its onStart once.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/android_log.h"
#include "platform/export.h"
#include "reporter/pinned_channel.h"
#include "runtime/dispatch.h"

namespace ternix::runtime {

PluginSlot g_plugins[kMaxPlugins];
std::atomic<int> g_plugin_count{0};

// glibc's heap lives in "[heap]" and in unnamed anonymous mappings (thread
// arenas, mmap-backed large blocks). The empty string is the one text that
// every such name contains, so no genuine heap block fails the check a
// plug-in makes with it. Blocks are 16-byte aligned.
const malloc_dispatch_allocator_t g_allocator = {"glibc", "", 16};

namespace {

constexpr const char* kTag = "TERNIX host";

// Guards claiming a slot only; never held around a call out of the host
// (dlopen, onStart), so it cannot order against the loader lock. Fork
// handlers keep it consistent in the child.
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;

int current_tid() { return static_cast<int>(gettid()); }

PluginSlot* find_slot(const void* base) {
  int count = g_plugin_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i)
    if (g_plugins[i].base == base) return &g_plugins[i];
  return nullptr;
}

// An install of a plug-in that is already known: returns once it is started
// (or at once when this thread is the one starting it, i.e. a nested install
// from its own onStart).
void await_started(PluginSlot& slot) {
  while (slot.state.load(std::memory_order_acquire) == kSlotStarting) {
    if (slot.starter_tid == current_tid()) return;
    sched_yield();
  }
}

using ConfigFn = void (*)(void);

struct Callbacks {
  OnStartFn on_start = nullptr;
  OnTrackFn on_track = nullptr;
  // corvel's threshold configuration: read from the "zd.heap.*" properties
  // once the plug-in has started (it changes and announces nothing when
  // none of them holds a value).
  ConfigFn configure = nullptr;
  bool sees_plugin_heap = false;
};

// The symbol `name` as defined by the object at `base` itself (not by one of
// its dependencies or another plug-in).
void* own_symbol(void* handle, const char* name, const void* base) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) return nullptr;
  Dl_info info;
  if (dladdr(sym, &info) == 0 || info.dli_fbase != base) return nullptr;
  return sym;
}

// A symbol the plug-in may lack. A failed look-up leaves an error message
// on the heap until dlerror() has been called twice; all of it happens
// outside delivery, so no plug-in sees those blocks come and go.
void* optional_own_symbol(void* handle, const char* name, const void* base) {
  QuietScope quiet;
  void* sym = own_symbol(handle, name, base);
  if (sym == nullptr) {
    (void)dlerror();
    (void)dlerror();
  }
  return sym;
}

// Looks the callbacks up in the plug-in's own object. May allocate and takes
// the loader lock (dlopen/dlsym), so it runs before the registry lock.
bool resolve_callbacks(const Dl_info& where, Callbacks* out) {
  void* handle = nullptr;
  if (where.dli_fname != nullptr && where.dli_fname[0] != '\0')
    handle = dlopen(where.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
  if (handle == nullptr) handle = dlopen(nullptr, RTLD_LAZY);  // the main program
  if (handle == nullptr) return false;
  // The handle is kept: a plug-in is never unloaded.
  out->on_track = reinterpret_cast<OnTrackFn>(own_symbol(handle, "malloc_dispatch_onTrack", where.dli_fbase));
  out->on_start = reinterpret_cast<OnStartFn>(own_symbol(handle, "malloc_dispatch_onStart", where.dli_fbase));
  out->configure = reinterpret_cast<ConfigFn>(optional_own_symbol(handle, "corvel_config", where.dli_fbase));
  const auto* sees =
      static_cast<const int*>(optional_own_symbol(handle, "malloc_dispatch_sees_plugin_heap", where.dli_fbase));
  out->sees_plugin_heap = sees != nullptr && *sees != 0;
  return out->on_track != nullptr;
}

// Fork handlers: take and release the registry lock; no allocation.
void fork_prepare() { pthread_mutex_lock(&g_registry_lock); }
void fork_parent() { pthread_mutex_unlock(&g_registry_lock); }
// Only the forking thread survives: a plug-in another thread was starting
// will never finish its onStart here, so nobody may wait for it.
void fork_child() {
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  g_registry_lock = fresh;
  int me = current_tid();
  int count = g_plugin_count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    PluginSlot& slot = g_plugins[i];
    if (slot.state.load(std::memory_order_relaxed) == kSlotStarting) {
      // The forking thread itself may be inside that onStart: its tid
      // changed with the fork, so record the new one.
      slot.starter_tid = me;
    }
  }
}

}  // namespace

void register_fork_handlers() { pthread_atfork(fork_prepare, fork_parent, fork_child); }

void install_plugin(void* caller) {
  ensure_initialised();
  // Before the program can change its uid or environment.
  ternix::pin_report_channel();
  Dl_info where;
  if (dladdr(caller, &where) == 0 || where.dli_fbase == nullptr) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag,
                            "malloc_dispatch_install: caller %p is in no loaded object\n", caller);
    return;
  }
  if (PluginSlot* known = find_slot(where.dli_fbase)) {
    await_started(*known);
    return;
  }
  Callbacks callbacks;
  if (!resolve_callbacks(where, &callbacks)) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag,
                            "malloc_dispatch_install: %s exports no malloc_dispatch_onTrack\n",
                            where.dli_fname ? where.dli_fname : "?");
    return;
  }

  pthread_mutex_lock(&g_registry_lock);
  PluginSlot* slot = find_slot(where.dli_fbase);
  bool claimed = false;
  int count = g_plugin_count.load(std::memory_order_relaxed);
  if (slot == nullptr && count < kMaxPlugins) {
    slot = &g_plugins[count];
    slot->base = where.dli_fbase;
    slot->on_start = callbacks.on_start;
    slot->on_track = callbacks.on_track;
    slot->starter_tid = current_tid();
    strncpy(slot->path, where.dli_fname ? where.dli_fname : "", sizeof(slot->path) - 1);
    slot->state.store(kSlotStarting, std::memory_order_relaxed);
    if (callbacks.sees_plugin_heap) g_nested_receivers.fetch_or(1u << count, std::memory_order_relaxed);
    g_plugin_count.store(count + 1, std::memory_order_release);
    claimed = true;
  }
  pthread_mutex_unlock(&g_registry_lock);

  if (slot == nullptr) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag,
                            "malloc_dispatch_install: no room for %s (%d plug-ins at most)\n",
                            where.dli_fname ? where.dli_fname : "?", kMaxPlugins);
    return;
  }
  if (!claimed) {  // another thread registered it meanwhile
    await_started(*slot);
    return;
  }

  if (slot->on_start != nullptr) {
    // The plug-in's start-up heap use is its own, like its callbacks'.
    run_as_plugin(static_cast<int>(slot - g_plugins),
                  [slot] { slot->on_start(const_cast<malloc_dispatch_allocator_t*>(&g_allocator)); });
  }
  // After the fork handlers the plug-in registered in its onStart: the gate
  // closes before their preparation and opens after them.
  fork_gate_register();
  slot->state.store(kSlotStarted, std::memory_order_release);
  register_exit_report();
  g_heap_route.fetch_or(kRouteDispatch, std::memory_order_relaxed);
  if (g_paused.load(std::memory_order_seq_cst))
    g_heap_route.fetch_and(static_cast<uint8_t>(~kRouteDispatch), std::memory_order_relaxed);
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, kTag, "dispatching heap events to %s\n", slot->path);
  if (callbacks.configure != nullptr) {
    QuietScope quiet;
    callbacks.configure();
  }
}

}  // namespace ternix::runtime

// Must stay a real call (not inlined, not a tail call): its return address
// names the calling plug-in. May allocate and takes the loader lock (dladdr,
// dlopen) and the registry lock briefly; runs the plug-in's onStart on the
// calling thread. Fine from a library constructor; not for signal handlers.
extern "C" TERNIX_EXPORT __attribute__((noinline)) void malloc_dispatch_install(void) {
  ternix::runtime::install_plugin(__builtin_return_address(0));
  asm volatile("" ::: "memory");
}
