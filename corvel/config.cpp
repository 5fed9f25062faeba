// The six thresholds, their configuration from "zd.heap.*" properties, and
// the seconds clock.
#include <ctype.h>
#include <limits.h>
#include <time.h>

#include "corvel/channel.h"
#include "corvel/thresholds.h"
#include "host/proc_reporter.h"
#include "platform/export.h"
#include "platform/properties.h"

extern "C" {
TERNIX_EXPORT int32_t CORVEL_CHARACTER_ALLOCSZ = 1048576;
int32_t CORVEL_REPORT_OBJECTSIZE = 52428800;
int32_t STACKREF_SIZE_THRESH = 32768;
int32_t STACKREF_LIVE_THRESH = 5;
int32_t CORVEL_REPORT_TOTALSIZE = 524288000;
int32_t CORVEL_REPORT_TOTALINCR = 52428800;
}

namespace {

// The coarse clock: the kernel's last tick, read without the time stamp
// counter (a quarter of gettimeofday's cost). Ages are whole seconds, so a
// tick's lag does not matter; stamps and ages all come from this one clock.
uint64_t wall_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

// Constant-initialised: usable from the load-time constructor on.
corvel_seconds_fn seconds_source = wall_seconds;

// atoi's reading of a property text (leading blanks, optional sign, decimal
// digits up to the first other character; no digits gives 0), except that a
// number outside the signed 32-bit range is refused: false, nothing stored.
bool parse_threshold(const char* text, int32_t* value) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  long long magnitude = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT_MIN || signed_value > INT_MAX) return false;
  *value = static_cast<int32_t>(signed_value);
  return true;
}

enum class Order { kStoreThenAnnounce, kAnnounceThenStore };

struct ThresholdProperty {
  const char* property;
  int32_t* word;
  const char* announcement;
  Order order;
};

}  // namespace

uint64_t corvel_now_seconds() {
  return __atomic_load_n(&seconds_source, __ATOMIC_RELAXED)();
}

corvel_seconds_fn corvel_set_seconds_source(corvel_seconds_fn source) {
  return __atomic_exchange_n(&seconds_source, source ? source : wall_seconds, __ATOMIC_RELAXED);
}

extern "C" TERNIX_EXPORT void corvel_config(void) {
  static const ThresholdProperty kProperties[] = {
      {"zd.heap.qualified.object_size", &STACKREF_SIZE_THRESH, "Native heap qualified size: %u bytes\n",
       Order::kStoreThenAnnounce},
      {"zd.heap.qualified.object_duration", &STACKREF_LIVE_THRESH, "Native heap qualified duration: %u sec\n",
       Order::kStoreThenAnnounce},
      {"zd.heap.character.alloc_size", &CORVEL_CHARACTER_ALLOCSZ, "Native heap character size: %u bytes\n",
       Order::kStoreThenAnnounce},
      {"zd.heap.report.total_size", &CORVEL_REPORT_TOTALSIZE,
       "Native heap report threshold of total size: %u bytes\n", Order::kAnnounceThenStore},
      {"zd.heap.report.total_incremental", &CORVEL_REPORT_TOTALINCR,
       "Native heap report threshold of total incremental: %u bytes\n", Order::kAnnounceThenStore},
      {"zd.heap.report.object_size", &CORVEL_REPORT_OBJECTSIZE,
       "Native heap report threshold of object size: %u bytes\n", Order::kAnnounceThenStore},
  };
  for (const ThresholdProperty& p : kProperties) {
    char buffer[PROP_VALUE_MAX];
    property_get(p.property, buffer, "-1");
    int32_t value;
    if (!parse_threshold(buffer, &value) || value < 0) continue;
    if (p.order == Order::kStoreThenAnnounce) __atomic_store_n(p.word, value, __ATOMIC_RELAXED);
    corvel_reporter()->report(5, 0, nullptr, p.announcement, static_cast<unsigned>(value));
    if (p.order == Order::kAnnounceThenStore) __atomic_store_n(p.word, value, __ATOMIC_RELAXED);
  }
}
