// Test fixture for corvel's accounting and report: fresh tables, a clock
// the test sets, an unwinder that hands out known frames, and helpers that
// feed heap events to corvel_stats the way the unwinder does.
#ifndef TERNIX_CORVEL_TESTS_CORVEL_FIXTURE_H
#define TERNIX_CORVEL_TESTS_CORVEL_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "corvel/corvel_core.h"
#include "corvel/counters.h"
#include "corvel/front.h"
#include "corvel/thresholds.h"
#include "host/callstack.h"
#include "host/track_request.h"

namespace corvel_test {

inline std::atomic<uint64_t> g_now{1700000000};
inline std::atomic<int> g_unwinds{0};
inline std::atomic<int> g_last_skip{-1};
inline std::atomic<bool> g_unwind_fails{false};

inline uint64_t test_seconds() { return g_now.load(); }

// Two frames: the "leaking" function and its caller.
inline int fake_unwind(int skip, callstack_frame* frames, int* count) {
  g_unwinds++;
  g_last_skip = skip;
  if (g_unwind_fails) return 0;
  EXPECT_EQ(*count, 32);
  strcpy(frames[0].module, "app");
  strcpy(frames[0].function, "leak_here");
  frames[0].pc = 0x1a2b;
  strcpy(frames[1].module, "libc.so.6");
  strcpy(frames[1].function, "__libc_start_main");
  frames[1].pc = 0x2724a;
  *count = 2;
  return 1;
}
inline void fake_refresh() {}

// Feeds corvel_stats as the unwinder would for an allocation on `key`,
// whose stack has the return addresses `ret`.
inline void alloc_at(uintptr_t addr, uint64_t size, uint64_t key, const std::vector<uint64_t>& ret) {
  stacktrack_record stack = {};
  stack.key = key;
  stack.depth = static_cast<int32_t>(ret.size());
  for (size_t i = 0; i < ret.size() && i < STACKTRACK_MAX_FRAMES; ++i) stack.frames[i] = ret[i];
  track_request r = {};
  r.action = TRACK_ALLOC;
  r.tag = "malloc";
  r.addr = addr;
  r.size = size;
  r.stack = &stack;
  corvel_stats(&r);
}

// The same for a stack the unwinder walked no frames of.
inline void alloc(uintptr_t addr, uint64_t size, uint64_t key) { alloc_at(addr, size, key, {}); }

inline void release(uintptr_t addr) {
  track_request r = {};
  r.action = TRACK_RELEASE;
  r.tag = "free";
  r.addr = addr;
  corvel_stats(&r);
}

// The stack record of `key` as it is now, once the threads' fronts have
// handed their changes over (null when absent).
inline track_stackref* stack_of(uint64_t key) {
  corvel_front_settle_all();
  return static_cast<track_stackref*>(stackref_map->find(key, nullptr, nullptr));
}
inline track_memref* block_at(uintptr_t addr) {
  corvel_front_settle_all();
  return static_cast<track_memref*>(memref_map->find(addr, nullptr, nullptr));
}

// The accounting counters, read together.
struct Counts {
  uint64_t success, mr_reuse, failure, failure2, failure3, largesz;
  static Counts now() {
    auto g = [](const corvel_counter& c) { return c.load(); };
    return {g(__cb_malloc_success), g(__cb_malloc_mr_reuse), g(__cb_malloc_failure),
            g(__cb_malloc_failure2), g(__cb_malloc_failure3), g(__cb_malloc_largesz)};
  }
  Counts minus(const Counts& o) const {
    return {success - o.success, mr_reuse - o.mr_reuse, failure - o.failure,
            failure2 - o.failure2, failure3 - o.failure3, largesz - o.largesz};
  }
  bool operator==(const Counts& o) const {
    return success == o.success && mr_reuse == o.mr_reuse && failure == o.failure && failure2 == o.failure2 &&
           failure3 == o.failure3 && largesz == o.largesz;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{success " << c.success << ", reuse " << c.mr_reuse << ", failure " << c.failure << "/"
            << c.failure2 << "/" << c.failure3 << ", largesz " << c.largesz << "}";
}

// Fresh tables; the old ones stay reachable (tables are never destroyed).
inline void keep_tables() {
  static auto* kept = new std::vector<void*>();
  if (memref_map != nullptr) kept->insert(kept->end(), {memref_pool, memref_map, stackref_pool, stackref_map});
}
inline void fresh_tables() {
  keep_tables();
  corvel_build_tables();
}

class CorvelTables : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_tables();
    corvel_set_seconds_source(test_seconds);
    corvel_set_unwinder(fake_unwind, fake_refresh);
    g_unwinds = 0;
    g_unwind_fails = false;
    before_ = Counts::now();
  }
  void TearDown() override {
    corvel_set_seconds_source(nullptr);
    corvel_set_unwinder(nullptr, nullptr);
  }
  Counts delta() const { return Counts::now().minus(before_); }

  Counts before_;
};

}  // namespace corvel_test

#endif  // TERNIX_CORVEL_TESTS_CORVEL_FIXTURE_H
