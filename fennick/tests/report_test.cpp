/*
 * Checks two kinds of text: internal-error descriptions formatted into a fixed buffer, and the
 * statistics that malloc_verbose sends to the report channel. The statistics case needs its sink
 * listening before anything is reported; it then delivers one malloc event by hand and searches
 * the received bytes.
 */
#include <gtest/gtest.h>

#include "fennick/tests/test_util.h"
#include "host/proc_reporter.h"

namespace {

using fennick_test::event_address;
using fennick_test::LogCapture;
using fennick_test::ReportSink;
using fennick_test::reset_fennick;

std::string describe(const char* format, ...) {
  // The 128 bytes include the terminating null, so a cut description is 127 characters long: 124
  // of text and three dots.
  char out[128];
  va_list args;
  va_start(args, format);
  format_description(out, sizeof out, format, args);
  va_end(args);
  return out;
}

TEST(InternalErrorDescription, FitsOrIsCutVisibly) {
  EXPECT_EQ(describe("%s free: mismatched size %u against %u in object @%p", "track_on_deallocate", 64u, 48u,
                     reinterpret_cast<void*>(0x1000)),
            "track_on_deallocate free: mismatched size 64 against 48 in object @0x1000");
  const std::string long_one =
      describe("%s malloc: shadow %p points to mismatched status %x in object @%p at %lu.%lu(now)",
               "track_on_allocate", reinterpret_cast<void*>(0x7fffffffffff), 0xa5u,
               reinterpret_cast<void*>(0x7ffff7a01234), 1700000000ul, 999999ul);
  EXPECT_EQ(long_one.size(), 127u);
  EXPECT_EQ(long_one.substr(124), "...");
  EXPECT_EQ(long_one.rfind("track_on_allocate malloc: shadow 0x7fffffffffff points to mismatched status a5", 0), 0u);
}

TEST(Statistics, NineLinesToTheReportChannel) {
  ReportSink sink;
  reset_fennick(100);
  // The channel may have been tried before without a listener; let it retry.
  delete ProcReporter::instance;
  ProcReporter::instance = nullptr;
  void* p = malloc(16);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, event_address(p), 16ul);
  malloc_verbose();
  // Freed only after the report, which therefore still counts the block as alive.
  free(p);
  // Waits up to 2000 ms for the first bytes, then returns after about 100 ms of silence.
  const std::string got = sink.received(2000);
  for (const char* line : {"Alive objects in \"", "\": 1\n", "\t malloc 1 (", "), realloc 0, memalign 0\n",
                           "\t free 0 (", "UAF-tracking over \"test-glibc\", scale sz: 4\n",
                           "\t shadow-mem create: ", "\t mem-list used: 2/100\n", "\t mem-list free: 0\n",
                           "\t mem-list objs: alive 1, dealloc 0\n", "\t mem-list recycles: 0\n"})
    EXPECT_NE(got.find(line), std::string::npos) << "missing " << line << " in:\n" << got;
  // No free yet: its average is 0/0.
  EXPECT_NE(got.find("nan us)\n"), std::string::npos) << got;
}

}  // namespace
