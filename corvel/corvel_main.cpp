// Event intake: every heap event the host delivers becomes a track_request
// for the accounting (corvel_stats); allocations and most releases go
// through the unwinder first, which identifies the call stack.
#include <stdarg.h>
#include <string.h>

#include "corvel/corvel_core.h"
#include "corvel/counters.h"
#include "corvel/front.h"
#include "corvel/intake.h"
#include "corvel/thresholds.h"
#include "host/callstack.h"
#include "host/malloc_dispatch.h"
#include "host/track_request.h"
#include "platform/export.h"

corvel_level __alive_counter{0};
corvel_counter __malloc_counter{0};
corvel_counter __realloc_counter{0};
corvel_counter __memalign_counter{0};
corvel_counter __free_counter{0};
corvel_counter __malloc_track_consume{0};
corvel_counter __malloc_fpunwind_consume{0};
corvel_counter __malloc_stacksum_consume{0};
corvel_counter __malloc_callback_consume{0};
corvel_counter __free_track_consume{0};

std::atomic<bool> corvel_capture_due{false};
void (*corvel_capture_starter)(void) = nullptr;

namespace {

__attribute__((noinline, cold)) void start_due_capture() {
  if (!corvel_capture_due.exchange(false)) return;
  if (void (*start)(void) = corvel_capture_starter) start();
}

// Fills action, tag, addr and size and clears every later field.
inline __attribute__((always_inline)) void fill(track_request* r, int action, const char* tag, uintptr_t addr,
                                                uint64_t size) {
  memset(r, 0, sizeof(*r));
  r->action = action;
  r->tag = tag;
  r->addr = addr;
  r->size = size;
}

// An allocation that failed (no block): counted with the allocations of its
// kind and as an accounting failure, never as a live block; nothing is
// logged (a program probing its memory limit fails many in a row).
void count_failed_allocation(corvel_counter& kind) {
  counter_add(kind, 1);
  counter_add(__cb_malloc_failure, 1);
}

}  // namespace

// Once, after malloc_dispatch_install(), before the first event. Allocates.
extern "C" TERNIX_EXPORT void malloc_dispatch_onStart(void*) { corvel_init(); }

// Every heap event, on the thread that made the call, many threads at once.
// Takes the pools' and maps' spin locks (inside corvel_stats), allocates only
// as the accounting does; not for signal handlers. Every stacktrack_unwind
// call is made from this frame: the frame count of a capture relies on it.
extern "C" TERNIX_EXPORT __attribute__((noinline)) void malloc_dispatch_onTrack(malloc_dispatch_type_t type, void* ptr,
                                                                                ...) {
  if (__builtin_expect(t_front_settling != 0, 0)) return;  // corvel's own, as inside a callback
  va_list ap;
  va_start(ap, ptr);
  track_request request;
  switch (type) {
    case MALLOC_DISPATCH_FREE: {
      const uint32_t weight = corvel_timing_weight<TimingSite::kFree>();
      const uint64_t t0 = weight != 0 ? corvel_now_ns() : 0;
      fill(&request, TRACK_RELEASE, "free", static_cast<uintptr_t>(va_arg(ap, uint64_t)), 0);
      corvel_stats(&request);
      counter_add(__free_counter, 1);
      counter_decrement_floor(__alive_counter);
      if (weight != 0)
        counter_add(__free_track_consume, corvel_timed_us<TimedFigure::kFreeTrack>(t0, corvel_now_ns(), weight));
      break;
    }
    case MALLOC_DISPATCH_MALLOC: {
      if (ptr == nullptr) {
        count_failed_allocation(__malloc_counter);
        break;
      }
      // The block's set of the thread's cache is rarely cached: its load
      // overlaps the walk.
      corvel_front_prefetch(reinterpret_cast<uintptr_t>(ptr));
      const uint32_t weight = corvel_timing_weight<TimingSite::kMalloc>();
      const uint64_t t0 = weight != 0 ? corvel_now_ns() : 0;
      fill(&request, TRACK_ALLOC, "malloc", reinterpret_cast<uintptr_t>(ptr), va_arg(ap, uint64_t));
      stacktrack_unwind(&request, corvel_stats);
      counter_add(__malloc_counter, 1);
      counter_add(__alive_counter, 1);
      counter_add(__malloc_fpunwind_consume, request.fpunwind_us);
      counter_add(__malloc_stacksum_consume, request.stacksum_us);
      counter_add(__malloc_callback_consume, request.callback_us);
      if (weight != 0)
        counter_add(__malloc_track_consume, corvel_timed_us<TimedFigure::kMallocTrack>(t0, corvel_now_ns(), weight));
      break;
    }
    case MALLOC_DISPATCH_REALLOC: {
      uintptr_t old = static_cast<uintptr_t>(va_arg(ap, uint64_t));
      uint64_t size = va_arg(ap, uint64_t);
      if (old != 0 && size == 0) {
        fill(&request, TRACK_RELEASE, "realloc-free", old, 0);
        stacktrack_unwind(&request, corvel_stats);
        counter_decrement_floor(__alive_counter);
        break;
      }
      if (ptr == nullptr || size == 0) break;
      if (old != 0) {
        fill(&request, TRACK_RELEASE, "realloc-oldaddr", old, 0);
        stacktrack_unwind(&request, corvel_stats);
      } else {
        counter_add(__realloc_counter, 1);
        counter_add(__alive_counter, 1);
      }
      fill(&request, TRACK_ALLOC, "realloc", reinterpret_cast<uintptr_t>(ptr), size);
      stacktrack_unwind(&request, corvel_stats);
      break;
    }
    case MALLOC_DISPATCH_MEMALIGN: {
      if (ptr == nullptr) {
        count_failed_allocation(__memalign_counter);
        break;
      }
      va_arg(ap, uint64_t);  // alignment, not read
      fill(&request, TRACK_ALLOC, "memalign", reinterpret_cast<uintptr_t>(ptr), va_arg(ap, uint64_t));
      stacktrack_unwind(&request, corvel_stats);
      counter_add(__memalign_counter, 1);
      counter_add(__alive_counter, 1);
      break;
    }
    default:
      break;
  }
  va_end(ap);
  if (__builtin_expect(corvel_capture_due.load(std::memory_order_relaxed), false)) start_due_capture();
}

namespace {
float quotient(uint64_t numerator, uint64_t denominator) {
  return static_cast<float>(numerator) / static_cast<float>(denominator);
}
uint64_t get(const corvel_counter& c) { return c.load(); }
uint64_t get(const corvel_level& c) { return c.load(std::memory_order_relaxed); }
}  // namespace

intake_counts intake_counts_now() {
  return intake_counts{get(__alive_counter),          get(__malloc_counter),         get(__realloc_counter),
                       get(__memalign_counter),       get(__free_counter),           get(__malloc_track_consume),
                       get(__malloc_fpunwind_consume), get(__malloc_stacksum_consume), get(__malloc_callback_consume),
                       get(__free_track_consume)};
}

std::ostringstream& malloc_verbose_with(std::ostringstream& os, const malloc_dispatch_stats_t& stats,
                                        const intake_counts& c) {
  // The key's share is part of the unwinder's time; the floor keeps a
  // skewed reading from wrapping.
  uint64_t unwind_only = c.malloc_fpunwind_us > c.malloc_stacksum_us ? c.malloc_fpunwind_us - c.malloc_stacksum_us : 0;
  os << "  alive counts: " << c.alive << "\n";
  os << "  malloc " << c.mallocs << " (" << stats.malloc_us << " +" << quotient(c.malloc_track_us, c.mallocs)
     << " us), realloc " << c.reallocs << ", memalign " << c.memaligns << "\n";
  os << "  - track: unwind " << quotient(unwind_only, c.mallocs) << " +" << quotient(c.malloc_stacksum_us, c.mallocs)
     << " us, callback " << quotient(c.malloc_callback_us, c.mallocs) << " us\n";
  os << "  free " << c.frees << " (" << stats.free_us << " +" << quotient(c.free_track_us, c.frees) << " us)\n";
  return os;
}

TERNIX_EXPORT std::ostringstream& malloc_verbose(std::ostringstream& os) {
  malloc_dispatch_stats_t stats{};
  malloc_dispatch_stats(&stats);
  return malloc_verbose_with(os, stats, intake_counts_now());
}
