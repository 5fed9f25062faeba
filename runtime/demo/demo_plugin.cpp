// The demo plug-in: installs itself, counts the heap events the host
// delivers, shows the first few as they arrive, and prints a summary when
// the program ends. Its own heap use inside the hook is not delivered back.
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "host/malloc_dispatch.h"

namespace {

const char* const kNames[] = {"free", "malloc", "realloc", "memalign"};
std::atomic<unsigned long> g_counts[4];
std::atomic<unsigned long> g_bytes{0};
std::atomic<int> g_shown{0};
constexpr int kShow = 8;
const malloc_dispatch_allocator_t* g_allocator = nullptr;

// Formats into a stack buffer and writes it in one piece.
void say(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n < 256 ? n : 255)) < 0) {
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onStart(void* allocator) {
  g_allocator = static_cast<const malloc_dispatch_allocator_t*>(allocator);
  say("[demo] started on allocator \"%s\" (granule %d)\n", g_allocator->name, g_allocator->granule);
}

// Runs on the thread that made the heap call; may allocate (not delivered).
extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onTrack(malloc_dispatch_type_t type,
                                                                               void* ptr, ...) {
  if (type < 0 || type > 3) return;
  va_list ap;
  va_start(ap, ptr);
  unsigned long a = va_arg(ap, unsigned long);
  unsigned long b = va_arg(ap, unsigned long);
  va_end(ap);
  g_counts[type].fetch_add(1, std::memory_order_relaxed);
  unsigned long size = type == MALLOC_DISPATCH_MALLOC ? a : type == MALLOC_DISPATCH_FREE ? 0 : b;
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (g_shown.fetch_add(1) >= kShow) return;
  switch (type) {
    case MALLOC_DISPATCH_FREE: say("[demo] free(%#lx)\n", a); break;
    case MALLOC_DISPATCH_MALLOC: say("[demo] malloc(%lu) = %p\n", a, ptr); break;
    case MALLOC_DISPATCH_REALLOC: say("[demo] realloc(%#lx, %lu) = %p\n", a, b, ptr); break;
    default: say("[demo] memalign(%lu, %lu) = %p\n", a, b, ptr); break;
  }
}

__attribute__((constructor)) static void demo_plugin_ctor() { malloc_dispatch_install(); }

__attribute__((destructor)) static void demo_plugin_dtor() {
  malloc_dispatch_stats_t stats = {0, 0};
  malloc_dispatch_stats(&stats);
  say("[demo] events delivered: %lu malloc, %lu free, %lu realloc, %lu memalign; %lu bytes requested\n",
      g_counts[1].load(), g_counts[0].load(), g_counts[2].load(), g_counts[3].load(), g_bytes.load());
  say("[demo] glibc's own cost: %.3f us per allocation, %.3f us per free (sampled)\n", stats.malloc_us,
      stats.free_us);
}
