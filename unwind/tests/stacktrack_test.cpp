// stacktrack_unwind: the record, the key, the callback and the timings.
#include <stddef.h>
#include <string.h>
#include <time.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "platform/cost_sampling.h"
#include "unwind/tests/test_util.h"

namespace {

struct Seen {
  int calls = 0;
  uint64_t key = 0;
  uint64_t key_at_168 = 0;
  int depth = 0;
  uint64_t frames[STACKTRACK_MAX_FRAMES];
  uint64_t spin_ns = 0;  // how long the callback keeps the CPU busy
};
thread_local Seen* tl_seen;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

long record_callback(void* arg) {
  auto* req = static_cast<track_request*>(arg);
  Seen& s = *tl_seen;
  ++s.calls;
  const auto* rec = static_cast<const stacktrack_record*>(req->stack);
  s.key = rec->key;
  memcpy(&s.key_at_168, static_cast<const char*>(req->stack) + 168, sizeof s.key_at_168);
  s.depth = rec->depth;
  memcpy(s.frames, rec->frames, sizeof s.frames);
  if (s.spin_ns != 0) {
    const uint64_t until = now_ns() + s.spin_ns;
    while (now_ns() < until) {
    }
  }
  return 7;
}

UNWIND_TEST_FRAME Seen track_here(uint64_t spin_ns = 0, track_request* out_request = nullptr) {
  Seen seen;
  seen.spin_ns = spin_ns;
  tl_seen = &seen;
  track_request req;
  memset(&req, 0, sizeof req);
  req.action = TRACK_ALLOC;
  long result = stacktrack_unwind(&req, record_callback);
  EXPECT_EQ(result, 7);
  if (out_request != nullptr) *out_request = req;
  UNWIND_TEST_KEEP();
  return seen;
}

UNWIND_TEST_FRAME Seen site_a() {
  Seen s = track_here();
  UNWIND_TEST_KEEP();
  return s;
}
UNWIND_TEST_FRAME Seen site_b() {
  Seen s = track_here();
  UNWIND_TEST_KEEP();
  return s;
}

UNWIND_TEST_FRAME Seen recurse(int depth, bool via_b) {
  if (depth > 0) {
    Seen s = recurse(depth - 1, via_b);
    UNWIND_TEST_KEEP();
    return s;
  }
  return via_b ? site_b() : site_a();
}

}  // namespace

TEST(StacktrackUnwind, CallsBackOnceWithTheRecord) {
  Seen s = site_a();
  EXPECT_EQ(s.calls, 1);
  EXPECT_NE(s.key, 0u);
  EXPECT_EQ(s.key_at_168, s.key);
  EXPECT_GE(s.depth, 3);
  EXPECT_LE(s.depth, STACKTRACK_MAX_FRAMES);
  // The first frame is the caller's: track_here.
  const std::string text = print_frames(s.frames, 1);
  EXPECT_NE(text.find("track_here"), std::string::npos) << text;
}

TEST(StacktrackUnwind, KeysTellCallSitesApart) {
  // One site twice: one key.
  std::vector<Seen> same;
  volatile int runs = 2;  // a loop the compiler cannot unroll: one call site
  for (int i = 0; i < runs; ++i) same.push_back(site_a());
  EXPECT_EQ(same[0].key, same[1].key);
  // Two sites at every depth: all keys distinct.
  std::set<uint64_t> keys;
  int stacks = 0;
  for (int depth = 0; depth < 24; ++depth) {
    for (bool via_b : {false, true}) {
      Seen s = recurse(depth, via_b);
      EXPECT_NE(s.key, 0u);
      keys.insert(s.key);
      ++stacks;
    }
  }
  // Stacks deeper than the record holds look alike beyond it; the first 20
  // frames still differ for every depth up to 18 of recursion here.
  EXPECT_GE(static_cast<int>(keys.size()), 2 * 18);
  (void)stacks;
}

TEST(StacktrackUnwind, NullCallbackIsHarmless) {
  track_request req;
  memset(&req, 0, sizeof req);
  EXPECT_EQ(stacktrack_unwind(&req, nullptr), 0);
  EXPECT_EQ(req.stack, nullptr);  // the record is gone after the call
  EXPECT_EQ(stacktrack_unwind(nullptr, record_callback), 0);
}

TEST(StacktrackUnwind, SampledTimingsAddUpToTheTimeSpent) {
  // Every event keeps the CPU 2 us in the callback; the figures must add up
  // to at least that (a loaded machine only adds). A thread's first events
  // are all timed; after them only a sample is, scaled. A thread of its
  // own, so the count starts at 0.
  constexpr uint64_t kSpinNs = 2000;
  struct Phase {
    int events;
    uint64_t fpunwind = 0, stacksum = 0, callback = 0;
    int timed_events = 0;
  };
  Phase phases[2] = {{static_cast<int>(cost_sampling::kFullyTimedEvents)}, {64 * 40}};
  std::thread([&] {
    for (Phase& phase : phases) {
      for (int i = 0; i < phase.events; ++i) {
        track_request req;
        track_here(kSpinNs, &req);
        phase.fpunwind += req.fpunwind_us;
        phase.stacksum += req.stacksum_us;
        phase.callback += req.callback_us;
        if (req.callback_us != 0) ++phase.timed_events;
      }
    }
  }).join();
  for (const Phase& phase : phases) {
    EXPECT_GE(phase.callback, phase.events * kSpinNs / 1000 - 1);
    EXPECT_GE(phase.fpunwind, phase.stacksum);  // the walk's figure includes the key's
  }
  EXPECT_EQ(phases[0].timed_events, phases[0].events);      // few events: every one is timed
  EXPECT_LE(phases[1].timed_events, phases[1].events / 64 + 1);  // then only a sample is
}
