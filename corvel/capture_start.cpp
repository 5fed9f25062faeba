#include "corvel/capture_start.h"

#include <errno.h>
#include <sys/resource.h>
#include <time.h>

#include "platform/properties.h"

namespace {

constexpr uint64_t kUsPerS = 1000000;

uint64_t timespec_us(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * kUsPerS + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

// Where the CPU-time clock cannot be slept on, look again on this period.
void sleep_wall_ms(long ms) {
  timespec pause = {0, ms * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

timespec us_timespec(uint64_t us) {
  timespec t;
  t.tv_sec = static_cast<time_t>(us / kUsPerS);
  t.tv_nsec = static_cast<long>(us % kUsPerS) * 1000;
  return t;
}

uint64_t capture_start_user_us() {
  char text[PROP_VALUE_MAX];
  property_get(kCaptureStartProperty, text, "");
  if (text[0] < '0' || text[0] > '9') return kDefaultCaptureStartMs * 1000;
  uint64_t ms = 0;
  for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
    ms = ms * 10 + static_cast<uint64_t>(*c - '0');
    if (ms > 1000000000) break;  // beyond any useful wait
  }
  return ms * 1000;
}

uint64_t process_user_us() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_utime.tv_sec) * kUsPerS + static_cast<uint64_t>(usage.ru_utime.tv_usec);
}

void wait_for_user_time(uint64_t user_us) {
  for (;;) {
    const uint64_t used = process_user_us();
    if (used >= user_us) return;
    // User time is part of the CPU time: the rest cannot come sooner than
    // that much more CPU time.
    timespec cpu;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) != 0) {
      sleep_wall_ms(100);
      continue;
    }
    const timespec until = us_timespec(timespec_us(cpu) + (user_us - used));
    const int rc = clock_nanosleep(CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &until, nullptr);
    if (rc != 0 && rc != EINTR) sleep_wall_ms(100);
  }
}
