// corvel_verbose: the statistics of the whole tracker, the live pipeline's
// event and accounting counters and both reference tables.
#include <iomanip>
#include <sstream>

#include "corvel/counters.h"
#include "corvel/reftable/reftable.h"
#include "corvel/reftable/reftable_internal.h"
#include "corvel/thresholds.h"
#include "host/malloc_dispatch.h"
#include "platform/android_base.h"
#include "platform/bionic.h"

namespace {

// Relaxed loads: each counter is read on its own, so the figures of one report need not belong to
// the same instant. The cast keeps the low 32 bits.
unsigned as_u32(const corvel_counter& c) { return static_cast<unsigned>(c.load(std::memory_order_relaxed)); }
float as_float(const corvel_counter& c) { return static_cast<float>(c.load(std::memory_order_relaxed)); }

void report_live_pipeline() {
  // Loaded once so that the averages below share one divisor. It is a float, so before the first
  // success the divisions print a non-finite value rather than trap.
  const float successes = as_float(__cb_malloc_success);
  REFTABLE_REPORT("\t malloc size: %lu\n", 0UL);
  REFTABLE_REPORT("\t malloc    success %u, %u, failure %u, %u, %u; backlog %u, stack match %u (%.3f)\n",
                  as_u32(__cb_malloc_success), as_u32(__cb_malloc_mr_reuse), as_u32(__cb_malloc_failure),
                  as_u32(__cb_malloc_failure2), as_u32(__cb_malloc_failure3), 0u, 0u,
                  static_cast<double>(0.0f / successes));
  // Each accumulated time divided by the successes: a total of 500 over 200 successes prints
  // 2.500.
  REFTABLE_REPORT("\t           success consume: %.3f + %.3f + %.3f us\n",
                  static_cast<double>(as_float(__memref_consume) / successes),
                  static_cast<double>(as_float(__memspace_consume) / successes),
                  static_cast<double>(as_float(__stackref_consume) / successes));
  REFTABLE_REPORT("\t           reset memref %lu and stackref %lu\n", 0UL, 0UL);
  // Whole KB, rounded down: a threshold of 1536 bytes shows as 1.
  REFTABLE_REPORT("\t           large size (%u KB) request %lu\n",
                  static_cast<unsigned>(corvel_threshold(CORVEL_CHARACTER_ALLOCSZ) / 1024),
                  static_cast<unsigned long>(__cb_malloc_largesz.load(std::memory_order_relaxed)));
  REFTABLE_REPORT("\t           realloc in place %u\n", 0u);
  const float free_failures = as_float(__cb_free_failure);
  REFTABLE_REPORT("\t free      success %u, failure %u (%.3f); backlog %u\n", 0u, as_u32(__cb_free_failure),
                  static_cast<double>(free_failures / (0.0f + free_failures)), 0u);
}

}  // namespace

// Writes the event statistics first, then the pipeline counters, then the two reference tables,
// all between one disable and one enable of the dispatch. An early return added in between would
// have to enable it again.
extern "C" void corvel_verbose(void) {
  // The text below is the tool's own heap use, not the program's.
  malloc_dispatch_disable();
  REFTABLE_REPORT("-> \"%s\" dumps the heap stats.:\n", getprogname());
  {
    // The inner block destroys the stream while the dispatch is still disabled, so its buffer is
    // also freed outside the program's accounting. The log level decides only whether the text is
    // written; malloc_verbose runs either way.
    std::ostringstream events;
    events << std::fixed << std::setprecision(3);
    malloc_verbose(events);
    if (android::base::ShouldLog(android::base::INFO, "TERNIX corvel")) {
      android::base::LogMessage(__FILE__, __LINE__, android::base::INFO, "TERNIX corvel", -1).stream() << events.str();
    }
  }
  REFTABLE_REPORT("\n");
  report_live_pipeline();
  memref_table_verbose();
  stackref_table_verbose();
  // Last, since the table reports above are also part of the tool's own work.
  malloc_dispatch_enable();
}
