// The capture thread's start rule and the queue of requests that reach
// corvel's handler before (or while) the capture thread serves.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvel/capture_start.h"
#include "corvel/request_queue.h"

namespace {

TEST(SignalRequestQueue, KeepsArrivalOrderAndRefusesOnlyWhenFull) {
  static signal_request_queue queue;
  queue.reset();
  EXPECT_EQ(queue.pop(), 0);
  const int sent[] = {51, 50, 51, 51};
  for (int sig : sent) EXPECT_TRUE(queue.push(sig));
  for (int sig : sent) EXPECT_EQ(queue.pop(), sig);
  EXPECT_EQ(queue.pop(), 0);
  for (uint32_t i = 0; i < signal_request_queue::kCapacity; ++i) EXPECT_TRUE(queue.push(50 + int(i % 2)));
  EXPECT_FALSE(queue.push(51));  // full: refused, nothing overwritten
  for (uint32_t i = 0; i < signal_request_queue::kCapacity; ++i) EXPECT_EQ(queue.pop(), 50 + int(i % 2));
  EXPECT_EQ(queue.pop(), 0);
  queue.push(50);
  queue.reset();  // a forked child starts empty
  EXPECT_EQ(queue.pop(), 0);
}

// Producers on many threads, one consumer: every request that was taken
// in comes out once.
TEST(SignalRequestQueue, ManyProducersLoseNothing) {
  static signal_request_queue queue;
  queue.reset();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  int taken[2] = {0, 0};
  std::thread consumer([&] {
    for (;;) {
      const int sig = queue.pop();
      if (sig != 0) {
        ASSERT_TRUE(sig == 50 || sig == 51);
        ++taken[sig - 50];
      } else if (done.load()) {
        const int last = queue.pop();
        if (last == 0) break;
        ++taken[last - 50];
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        while (!queue.push(50 + t % 2)) std::this_thread::yield();
        accepted.fetch_add(1);
      }
    });
  }
  for (std::thread& p : producers) p.join();
  done.store(true);
  consumer.join();
  while (int sig = queue.pop()) ++taken[sig - 50];
  EXPECT_EQ(accepted.load(), kThreads * kEach);
  EXPECT_EQ(taken[0], kThreads / 2 * kEach);
  EXPECT_EQ(taken[1], kThreads / 2 * kEach);
}

// The start share of user-mode time: one second unless the setting gives
// another number of milliseconds.
TEST(CaptureStart, SettingGivesTheUserTimeBeforeServing) {
  char path[] = "/tmp/corvel-capture-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* text;
    uint64_t us;
  } cases[] = {{"", 1000000},
               {"persist.corvel.start_cpu_ms=0\n", 0},
               {"persist.corvel.start_cpu_ms=250\n", 250000},
               {"persist.corvel.start_cpu_ms=abc\n", 1000000},
               {"persist.corvel.start_cpu_ms=-5\n", 1000000}};
  const char* saved = getenv("TERNIX_PROPERTY_FILE");
  setenv("TERNIX_PROPERTY_FILE", path, 1);
  for (const Case& c : cases) {
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs(c.text, f);
    fclose(f);
    EXPECT_EQ(capture_start_user_us(), c.us) << c.text;
  }
  if (saved) setenv("TERNIX_PROPERTY_FILE", saved, 1);
  else unsetenv("TERNIX_PROPERTY_FILE");
  close(fd);
  unlink(path);
}

// The wait ends once the process has used the time in user mode (another
// thread burns it), and at once when it has already.
TEST(CaptureStart, WaitEndsOnceTheProcessHasUsedTheUserTime) {
  wait_for_user_time(0);
  const uint64_t target = process_user_us() + 200000;
  std::atomic<bool> stop{false};
  std::thread burner([&] {
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  wait_for_user_time(target);
  EXPECT_GE(process_user_us(), target);
  stop.store(true);
  burner.join();
}

}  // namespace
