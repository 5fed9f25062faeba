// The statistics lines and the internal-error report.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fennick/fennick.h"
#include "fennick/fennick_log.h"
#include "host/callstack.h"
#include "host/fatal.h"
#include "host/proc_reporter.h"
#include "platform/bionic.h"

namespace {

// Creates the shared instance on first use without a lock. Threads that race here may each build
// one, but the compare-and-swap publishes a single pointer, so callers all end up with the same
// object.
ProcReporter* reporter() {
  ProcReporter* current = __atomic_load_n(&ProcReporter::instance, __ATOMIC_ACQUIRE);
  if (current != nullptr) return current;
  ProcReporter* made = new ProcReporter();
  if (__atomic_compare_exchange_n(&ProcReporter::instance, &current, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return made;
  // The failed exchange has loaded the winner's pointer into `current`, so the loser drops its own
  // copy and returns the published one.
  delete made;
  return current;
}

// Keeps the low 32 bits to match the %u formats, so a printed count wraps: 4294967301 shows as 5.
unsigned low32(const std::atomic<uint64_t>& v) { return static_cast<unsigned>(v.load(std::memory_order_relaxed)); }
unsigned low32(const sharded_counter& v) { return static_cast<unsigned>(v.load()); }

// With a count of zero this is a float 0/0, which prints as nan rather than trapping.
float average(const sharded_counter& sum, const sharded_counter& count) {
  return static_cast<float>(sum.load()) / static_cast<float>(count.load());
}

}  // namespace

// Counters are read one after another while other threads go on changing them, so the lines are
// not one consistent snapshot.
void malloc_verbose(void) {
  malloc_dispatch_stats_t stats = {0, 0};
  malloc_dispatch_stats(&stats);
  ProcReporter* out = reporter();
  const char* allocator = __shadow_mempool.allocator != nullptr && __shadow_mempool.allocator->name != nullptr
                              ? __shadow_mempool.allocator->name : "";
  out->report(5, 0, nullptr, "Alive objects in \"%s\": %u\n", getprogname(), low32(__alive_counter));
  out->report(5, 0, nullptr, "\t malloc %u (%.3f +%.3f us), realloc %u, memalign %u\n", low32(__malloc_counter),
              stats.malloc_us, average(__malloc_track_consume, __malloc_counter), low32(__realloc_counter),
              low32(__memalign_counter));
  out->report(5, 0, nullptr, "\t free %u (%.3f +%.3f us)\n", low32(__free_counter), stats.free_us,
              average(__free_track_consume, __free_counter));
  out->report(5, 0, nullptr, "UAF-tracking over \"%s\", scale sz: %u\n", allocator,
              static_cast<unsigned>(__shadow_mempool.scale));
  out->report(5, 0, nullptr, "\t shadow-mem create: %u\n", low32(__shadow_mempool.creates));
  // The used figure still includes released entries. With 900/1000 here and 300 on the next line,
  // 1000 - 900 + 300 = 400 entries are available.
  out->report(5, 0, nullptr, "\t mem-list used: %u/%u\n", heapobj_meta_used(&__meta_list), __meta_list.capacity);
  out->report(5, 0, nullptr, "\t mem-list free: %u\n", heapobj_meta_released(&__meta_list));
  out->report(5, 0, nullptr, "\t mem-list objs: alive %u, dealloc %u\n", low32(__meta_list.alive),
              low32(__meta_list.dealloc));
  out->report(5, 0, nullptr, "\t mem-list recycles: %u\n", low32(__meta_list.recycles));
}

void format_description(char* out, size_t size, const char* format, va_list args) {
  if (size == 0) return;
  // vsnprintf returns the length the full text needs, not what it stored. For 200 characters and a
  // size of 128 it keeps 127, then the dots go to offsets 124 to 126 and the terminator to 127.
  const int wanted = vsnprintf(out, size, format, args);
  if (wanted < 0) {
    snprintf(out, size, "%s", "<description cannot be formatted>");
  } else if (static_cast<size_t>(wanted) >= size && size > 4) {
    // Cut: say so rather than end in the middle of a number.
    memcpy(out + size - 4, "...", 4);
  }
}

// `entry` must not be null, as its fields and both stacks are read. Returns to the caller unless
// `severity` is FATAL.
void raise_internal_error(heapobj_meta_enty* entry, android::base::LogSeverity severity, const char* format, ...) {
  const bool fatal = severity == android::base::FATAL;
  if (fatal) {
    // Has to come before the statistics and the string stream below, since both may allocate.
    ternix_enter_fatal_path();  // the report that ends the process does not lean on the heap
    malloc_dispatch_pause();
  }
  malloc_verbose();
  mempool_verbose(&__shadow_mempool);

  char description[128];
  va_list args;
  va_start(args, format);
  format_description(description, sizeof description, format, args);
  va_end(args);

  std::ostringstream text;
  text << "??? UAF-tracking internal error ???\n";
  text << "-> " << description << "\n";
  heapobj_meta_dump(text, entry);
  text << "Allocated by:\n";
  PrintBacktraceUnwindstack(text, heapobj_alloc_stack(*entry).frames, heapobj_alloc_stack(*entry).depth);
  text << "Deallocated by:\n";
  PrintBacktraceUnwindstack(text, heapobj_free_stack(*entry).frames, heapobj_free_stack(*entry).depth);
  heapobj_backtrace current;
  // Zeroed first, so an unwind that stores nothing leaves a depth of 0 and prints no frames.
  memset(&current, 0, sizeof current);
  callstack_fpunwind(&current, 0);
  if (!fatal) {
    text << "\nCurrent backtrace:\n";
  } else {
    // The report that ends the process says where too, after its own text.
    text << "Found in this heap call, in thread " << gettid() << ":\n";
  }
  PrintBacktraceUnwindstack(text, current.frames, current.depth);
  // FATAL ends the process whatever the log level; the text is only logged
  // where the level lets it through.
  if (fatal) FENNICK_FATAL() << text.str();
  // Only non-fatal reports get here; the statistics above have been sent even if this text is
  // dropped.
  if (!android::base::ShouldLog(severity, FENNICK_TAG)) return;
  android::base::LogMessage(__FILE__, __LINE__, severity, FENNICK_TAG, -1).stream() << text.str();
}
