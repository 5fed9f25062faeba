// bionic::mallinfo: glibc's figures in machine words.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "platform/bionic.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's allocator serves malloc
#else
constexpr bool kSanitized = false;
#endif

TEST(MallinfoTest, FiguresAddUpAndFollowTheHeap) {
  struct bionic::mallinfo before = bionic::mallinfo();
  EXPECT_EQ(before.uordblks + before.fordblks, before.arena);
  if (kSanitized) GTEST_SKIP() << "glibc's heap is not used under the sanitizer";
  constexpr size_t kBig = 8u << 20;  // served by mmap
  void* big = malloc(kBig);
  ASSERT_NE(big, nullptr);
  memset(big, 1, kBig);
  struct bionic::mallinfo during = bionic::mallinfo();
  EXPECT_GE(during.hblkhd, before.hblkhd + kBig);
  EXPECT_GE(during.hblks, before.hblks + 1);
  free(big);
  struct bionic::mallinfo after = bionic::mallinfo();
  EXPECT_LT(after.hblkhd, during.hblkhd);
}

// glibc never fills usmblks; ours is the high-water mark of the space taken
// from the system, so a free/total ratio stays finite and it never falls.
TEST(MallinfoTest, MaxTotalSpaceIsAHighWaterMark) {
  if (kSanitized) GTEST_SKIP() << "glibc's heap is not used under the sanitizer";
  struct bionic::mallinfo first = bionic::mallinfo();
  EXPECT_GT(first.usmblks, 0u);
  EXPECT_GE(first.usmblks, first.arena + first.hblkhd);
  constexpr size_t kBig = 16u << 20;
  void* big = malloc(kBig);
  ASSERT_NE(big, nullptr);
  memset(big, 1, kBig);
  struct bionic::mallinfo during = bionic::mallinfo();
  EXPECT_GE(during.usmblks, during.arena + during.hblkhd);
  free(big);
  struct bionic::mallinfo after = bionic::mallinfo();
  EXPECT_GE(after.usmblks, during.usmblks);
}

}  // namespace
