// callstack_unwind: frames of a known chain, the skip count, cutting.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "unwind/tests/test_util.h"

// Plain static functions: their demangled names are "cu_f3(int, int, Captured*)"
// and so on.
struct Captured {
  int result = 0;
  // Goes in as the capacity and comes back as the number of frames written, so the tests read it
  // only after the call.
  int count = 0;
  // cu_capture passes the capacity on without checking it against this array, so callers must ask
  // for 32 at most.
  callstack_frame frames[32];
};

static UNWIND_TEST_FRAME void cu_capture(int skip, int capacity, Captured* out) {
  // Clearing first lets a test tell an entry that was never written from a filled one.
  memset(out->frames, 0, sizeof out->frames);
  out->count = capacity;
  out->result = callstack_unwind(skip, out->frames, &out->count);
  UNWIND_TEST_KEEP();
}

// Each function of this chain needs a frame of its own: were one inlined or its call made a tail
// call, its name would drop out of the expected list.
static UNWIND_TEST_FRAME void cu_f3(int skip, int capacity, Captured* out) {
  cu_capture(skip, capacity, out);
  UNWIND_TEST_KEEP();
}
static UNWIND_TEST_FRAME void cu_f2(int skip, int capacity, Captured* out) {
  cu_f3(skip, capacity, out);
  UNWIND_TEST_KEEP();
}
static UNWIND_TEST_FRAME void cu_f1(int skip, int capacity, Captured* out) {
  cu_f2(skip, capacity, out);
  UNWIND_TEST_KEEP();
}

namespace an_uncommonly_long_namespace_name_for_cutting_tests {
struct AndAClassWithAnotherRatherLongName {
  static UNWIND_TEST_FRAME void and_a_method_whose_name_is_long_too(Captured* out) {
    cu_capture(0, 32, out);
    UNWIND_TEST_KEEP();
  }
};
}  // namespace an_uncommonly_long_namespace_name_for_cutting_tests

TEST(CallstackUnwind, SkipCountsFromTheCallersPc) {
  struct Case {
    int skip;
    std::vector<std::string> first_functions;
  };
  // Skip 0 starts at cu_capture itself, the caller of callstack_unwind; skip 3 drops cu_capture,
  // cu_f3 and cu_f2, which leaves cu_f1 first.
  const Case cases[] = {
      {0, {"cu_capture(int, int, Captured*)",
           "cu_f3(int, int, Captured*)",
           "cu_f2(int, int, Captured*)",
           "cu_f1(int, int, Captured*)"}},
      {1, {"cu_f3(int, int, Captured*)",
           "cu_f2(int, int, Captured*)",
           "cu_f1(int, int, Captured*)"}},
      {3, {"cu_f1(int, int, Captured*)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("skip " + std::to_string(c.skip));
    Captured got;
    cu_f1(c.skip, 32, &got);
    ASSERT_EQ(got.result & 1, 1);
    // Only a lower bound, as the frames of the test body and its callers follow cu_f1.
    ASSERT_GE(got.count, static_cast<int>(c.first_functions.size()));
    ASSERT_LE(got.count, 32);
    for (size_t i = 0; i < c.first_functions.size(); ++i) {
      EXPECT_EQ(got.frames[i].function, c.first_functions[i]) << "frame " << i;
      EXPECT_STREQ(got.frames[i].module, "unwind_test") << "frame " << i;
      EXPECT_NE(got.frames[i].pc, 0u);
    }
  }
}

// With skip 1 the two frames compared are cu_f3 and cu_f2, whose return addresses lie inside the
// chain. The test body's own frame would differ, since the two calls return to different places in
// it.
TEST(CallstackUnwind, KeptFramesAreTheSameAddressesWithAnyCapacity) {
  Captured wide, narrow;
  cu_f1(1, 32, &wide);
  cu_f1(1, 2, &narrow);
  ASSERT_EQ(narrow.result & 1, 1);
  EXPECT_EQ(narrow.count, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(narrow.frames[i].function, wide.frames[i].function);
    EXPECT_EQ(narrow.frames[i].pc, wide.frames[i].pc);
  }
  // Nothing is written past the capacity.
  EXPECT_EQ(narrow.frames[2].function[0], '\0');
}

TEST(CallstackUnwind, RejectsNoRoomAndSkippingEverything) {
  Captured none;
  cu_f1(0, 0, &none);
  EXPECT_EQ(none.result & 1, 0);
  EXPECT_EQ(none.count, 0);
  Captured all;
  // 200 is meant to exceed the depth of the stack here, so no frame is left to return.
  cu_f1(200, 32, &all);
  EXPECT_EQ(all.result & 1, 0);
  EXPECT_EQ(all.count, 0);
  EXPECT_EQ(callstack_unwind(0, nullptr, nullptr), 0);
}

TEST(CallstackUnwind, CutsLongNamesToFitTerminated) {
  Captured got;
  an_uncommonly_long_namespace_name_for_cutting_tests::AndAClassWithAnotherRatherLongName::
      and_a_method_whose_name_is_long_too(&got);
  ASSERT_EQ(got.result & 1, 1);
  ASSERT_GE(got.count, 2);
  // Frame 0 is cu_capture, so the long-named method is frame 1.
  const callstack_frame& f = got.frames[1];
  // A missing terminator would give the full array size here, one more than expected.
  EXPECT_EQ(strnlen(f.function, sizeof f.function), sizeof f.function - 1);
  // The namespace and "::" take 53 characters, so the cut at 63 falls inside the class name and
  // the method name never shows.
  EXPECT_EQ(std::string(f.function),
            std::string("an_uncommonly_long_namespace_name_for_cutting_tests::AndAClassWithAnotherRatherLongName")
                .substr(0, 63));
}

TEST(CallstackUnwind, RefreshKeepsSymbolising) {
  callstack_refresh_maps();
  Captured got;
  cu_f1(1, 32, &got);
  ASSERT_EQ(got.result & 1, 1);
  EXPECT_STREQ(got.frames[0].function, "cu_f3(int, int, Captured*)");
}

TEST(CallstackUnwind, SymbolisesFromManyThreadsWhileMapsAreRefreshed) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread refresher([&] {
    while (!stop.load()) {
      callstack_refresh_maps();
      usleep(1000);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Captured got;
        cu_f1(1, 32, &got);
        if ((got.result & 1) == 0 || strcmp(got.frames[0].function, "cu_f3(int, int, Captured*)") != 0) ++wrong;
        heapobj_backtrace bt;
        callstack_fpunwind(&bt, 0);
        // Text found later in the string, or not at all (npos), counts as wrong too.
        if (print_frames(bt.frames, bt.depth).find("#00 pc ") != 0) ++wrong;
      }
    });
  }
  // The workers are joined before stop is set, so refreshes go on for as long as any of them
  // symbolises.
  for (auto& w : workers) w.join();
  stop = true;
  refresher.join();
  EXPECT_EQ(wrong.load(), 0);
}
