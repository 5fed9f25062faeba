// The abort message: first message wins, kept whole up to 64 KiB, outside
// the heap. Each case runs in a fresh process (the message is process-wide).
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bionic.h"
#include "platform/vma_names.h"

namespace {

// Runs `body` in a fresh process; it ends with _exit(0) when all held.
#define IN_FRESH_PROCESS(body)                                                    \
  do {                                                                            \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                               \
    EXPECT_EXIT({ body; _exit(::testing::Test::HasFailure() ? 1 : 0); },          \
                ::testing::ExitedWithCode(0), "");                                \
  } while (0)

// A failed condition prints its text and ends the child at once with code 2, which the parent's
// ExitedWithCode(0) turns into a test failure. Exit code 1 stays for failed gtest expectations.
// The do/while makes the macro a single statement.
#define CHECK_OR_EXIT(cond)                                   \
  do {                                                        \
    if (!(cond)) {                                            \
      fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); \
      _exit(2);                                               \
    }                                                         \
  } while (0)

// The getter must give null before the first set. Afterwards neither a second message nor a null
// may replace the first. Changing the caller's buffer after the call would show as "Xirst message"
// if the setter had kept the pointer.
TEST(AbortMessageDeathTest, FirstMessageWins) {
  IN_FRESH_PROCESS({
    CHECK_OR_EXIT(android_get_abort_message() == nullptr);
    std::string first = "first message";
    android_set_abort_message(first.c_str());
    first[0] = 'X';  // the message is a copy
    android_set_abort_message("second message");
    android_set_abort_message(nullptr);
    CHECK_OR_EXIT(strcmp(android_get_abort_message(), "first message") == 0);
  });
}

TEST(AbortMessageDeathTest, RacingSettersLeaveOneWholeMessage) {
  // Each message carries its thread number and 5000 copies of a letter of its own, 'a' for thread
  // 0 up to 'h' for thread 7. A text mixed from two setters therefore equals none of them, and
  // matches stays 0.
  IN_FRESH_PROCESS({
    constexpr int kThreads = 8;
    std::vector<std::string> messages;
    for (int t = 0; t < kThreads; ++t) messages.push_back("message of thread " + std::to_string(t) + std::string(5000, 'a' + t));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while threads start. The other
      // captures are references, valid because every thread is joined before they go out of scope.
      threads.emplace_back([&, t] {
        // Spinning until all threads exist makes the setters run as close together as possible.
        while (!go.load()) {
        }
        android_set_abort_message(messages[t].c_str());
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    const char* kept = android_get_abort_message();
    CHECK_OR_EXIT(kept != nullptr);
    int matches = 0;
    for (const std::string& m : messages) matches += (m == kept);
    CHECK_OR_EXIT(matches == 1);
  });
}

TEST(AbortMessageDeathTest, LongMessageIsCutAt64KiBInANamedMapping) {
  // The cut leaves 65535 characters, which with the terminator fill exactly 64 KiB. Asking for the
  // single byte at the start of the text is enough to find the range that holds it.
  IN_FRESH_PROCESS({
    std::string big(100000, 'm');
    android_set_abort_message(big.c_str());
    const char* kept = android_get_abort_message();
    CHECK_OR_EXIT(kept != nullptr);
    CHECK_OR_EXIT(strlen(kept) == 64 * 1024 - 1);
    CHECK_OR_EXIT(std::string(kept) == big.substr(0, 64 * 1024 - 1));
    vma_name_range range;
    uint64_t at = reinterpret_cast<uint64_t>(kept);
    CHECK_OR_EXIT(vma_names_overlapping(at, at + 1, &range, 1) == 1);
    CHECK_OR_EXIT(strcmp(range.name, "abort message") == 0);
  });
}

}  // namespace
