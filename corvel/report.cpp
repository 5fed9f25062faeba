/*
 * Composes the native heap report as one text and sends it to the log and the report channel. The
 * composer pauses the front, then appends allocation counts, heap growth since a baseline, table
 * statistics and the ten top stacks to a single stream. The visit for those stacks also fills the
 * samples, which are encoded as a profile and sent ahead of the text. Figures must therefore be
 * gathered first, the text composed next, and the samples encoded last.
 */
#include "corvel/report.h"

#include <sys/time.h>

#include <iomanip>

#include "corvel/channel.h"
#include "corvel/counters.h"
#include "corvel/front.h"
#include "corvel/intake.h"
#include "corvel/process_image.h"
#include "corvel/stack_lists.h"
#include "corvel/stack_samples.h"
#include "corvel/thresholds.h"
#include "host/proc_reporter.h"
#include "platform/android_base.h"

namespace {

constexpr const char* kTag = "TERNIX corvel";
char kChannelName[] = "@data/localsocket/quorvendal_native_socket";

// Relaxed, because each counter is read for itself and orders no other memory.
uint64_t get(const corvel_counter& c) { return c.load(std::memory_order_relaxed); }

// A zero denominator is not special: float division then gives nan or inf, which is printed as
// such.
float quotient(uint64_t numerator, uint64_t denominator) {
  return static_cast<float>(numerator) / static_cast<float>(denominator);
}

void accounting_lines(std::ostringstream& os) {
  // Read once, so the printed count and the three averages below share one denominator; 24 us over
  // 12 successes gives 2.000.
  uint64_t success = get(__cb_malloc_success);
  os << "  - malloc    success " << success << ", " << get(__cb_malloc_mr_reuse) << ", failure "
     << get(__cb_malloc_failure) << ", " << get(__cb_malloc_failure2) << ", " << get(__cb_malloc_failure3) << "\n";
  os << "              consume: " << quotient(get(__memref_consume), success) << " +"
     << quotient(get(__memspace_consume), success) << " +" << quotient(get(__stackref_consume), success)
     << " us\n";
  // The threshold is in bytes and the division drops any remainder: 1048576 prints as 1024 KB.
  os << "              large size (" << corvel_threshold(CORVEL_CHARACTER_ALLOCSZ) / 1024 << " KB) request "
     << get(__cb_malloc_largesz) << "\n";
  os << "  - free      failure " << get(__cb_free_failure) << "\n";
}

// The figures are unsigned, so a shrunken one would wrap to a huge number: 100 against a baseline
// of 150 gives 0 instead.
uint64_t growth(size_t current, size_t baseline) { return current > baseline ? current - baseline : 0; }

void heap_growth_lines(std::ostringstream& os, const heap_figures& base, const heap_figures& now) {
  struct Line {
    const char* label;
    // A member pointer lets one row pick the same figure from both the baseline and the current
    // set.
    size_t heap_figures::*field;
  };
  static const Line kLines[] = {
      {"  - total non-mmapped bytes:     ", &heap_figures::arena},
      {"      of free chunks:            ", &heap_figures::ordblks},
      {"      of free fastbin blocks:    ", &heap_figures::smblks},
      {"      of mapped regions:         ", &heap_figures::hblks},
      {"  - bytes in mapped regions:     ", &heap_figures::hblkhd},
      {"  * max. total allocated space:  ", &heap_figures::usmblks},
      {"  - free bytes held in fastbins: ", &heap_figures::fsmblks},
      {"  * total allocated space:       ", &heap_figures::uordblks},
      {"  * total free space:            ", &heap_figures::fordblks},
      {"  - topmost releasable block:    ", &heap_figures::keepcost},
  };
  os << "Memory allocation info.:\n";
  os << "initial malloc/free bytes:       " << base.uordblks << ", " << base.fordblks << "\n";
  os << "current increasement:\n";
  for (const Line& line : kLines) os << line.label << growth(now.*line.field, base.*line.field) << "\n";
  // Taken from the current figures, not from the growth.
  os << "frag. ratio (free/total bytes):  " << quotient(now.fordblks, now.usmblks) << "\n";
}

// The channel refuses frames over 16 MiB: the profile stays below.
constexpr size_t kProfileBudget = 15u << 20;

uint64_t wall_clock_us() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Widened to 64 bits before multiplying, so the product cannot overflow a 32-bit time_t; 3 s and
  // 250000 us give 3250000.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

std::string encode_samples(const StackSamples& samples) {
  heapprof::ProfileHead head = corvel_profile_head();
  // The head carries two times: the wall clock in microseconds and corvel's own seconds, cut to 32
  // bits.
  head.time_us = wall_clock_us();
  head.now_seconds = static_cast<uint32_t>(corvel_now_seconds());
  std::vector<heapprof::RawStack> stacks;
  stacks.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const stack_sample& s = samples.at(i);
    stacks.push_back({s.key, s.size, s.refcnt, s.stamp, s.addrs.depth, s.addrs.ret});
  }
  return heapprof::encode_profile(head, corvel_loaded_modules(), stacks, kProfileBudget);
}

}  // namespace

void corvel_compose_report(std::ostringstream& os, const report_inputs& in, StackSamples* samples) {
  // Ends only when the function returns, so it has to stand before the first count is read.
  FrontPause pause;  // the whole report reads books without pending changes
  // Streaming a null char pointer is undefined, so a missing name prints as empty quotes.
  os << "\"" << (in.progname ? in.progname : "") << "\" reports the statistics of native heap:\n";
  // These settings stick to the stream, so later sections also print their fractions with three
  // decimals.
  os << std::fixed << std::setprecision(3);
  malloc_verbose_with(os, in.dispatch, intake_counts_now());
  accounting_lines(os);
  os << "\n";
  heap_growth_lines(os, in.baseline, in.current);
  os << "\n";
  corvel_verbose_core(os, false);
  os << "\n";
  corvel_verbose_stacks(os);
  os << "\n";
  corvel_report_stacks_sampled(os, 10, samples);
  os << "--------------- End of report ---------------\n";
}

void corvel_emit_report(const heap_figures& baseline) {
  LOG_TO(INFO, kTag) << "****************************************************\n";
  report_inputs in{};
  in.progname = getprogname();
  malloc_dispatch_stats(&in.dispatch);
  in.baseline = baseline;
  // Taken before the text is composed, so the memory that composing needs is not part of the
  // reported figures.
  in.current = bionic::mallinfo();
  std::ostringstream os;
  StackSamples samples;
  corvel_compose_report(os, in, &samples);
  // A copy that outlives both sends; c_str() on the temporary from os.str() would not last.
  std::string text = os.str();
  LOG_TO(INFO, kTag) << text << "\n";
  ProcReporter* reporter = corvel_reporter();
  reporter->specifyName(kChannelName);
  {
    // The inner block frees the encoded profile, which may be several megabytes, before the text
    // goes out. It is binary, so its length is passed along.
    const std::string profile = encode_samples(samples);
    reporter->send(heapprof::kProfileLevel, profile.data(), profile.size());
  }
  // Passed through "%s" so that a percent sign in the text, from a symbol name for example, is not
  // read as a format.
  reporter->report(6, 0, nullptr, "%s", text.c_str());
}
