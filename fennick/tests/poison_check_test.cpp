// The write-after-free check of a freed object's poison, over made-up
// bytes, and its report text.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fennick/poison_check.h"
#include "fennick/tests/test_util.h"

namespace {

constexpr uint64_t kPage = 4096;

// Builds the bytes of a freed object: poison up to kPoisonBytes, then 0x77. A 64-byte object is
// all poison, while a 4096-byte one has 512 poisoned bytes followed by 3584 others.
std::vector<uint8_t> poisoned(uint32_t size) {
  std::vector<uint8_t> b(size < kPoisonBytes ? size : kPoisonBytes, kPoisonByte);
  b.resize(size, 0x77);  // past the poison: the program's old bytes
  return b;
}

TEST(PoisonCheck, ChangedBytesWithTheirOffsets) {
  std::vector<uint8_t> b = poisoned(64);
  b[40] = 0x11;
  b[41] = 0x22;
  b[42] = 0x33;
  poison_change c;
  // The address is passed apart from the data and serves to place the bytes within pages, so a
  // test can choose the alignment whatever the vector's own address is.
  ASSERT_TRUE(poison_find_changes(b.data(), 0x10000, 64, kPage, &c));
  EXPECT_EQ(c.changed, 3u);
  EXPECT_EQ(c.first, 40u);
  EXPECT_EQ(c.last, 42u);
  ASSERT_EQ(c.shown, 3);
  EXPECT_EQ(c.offsets[2], 42u);
  EXPECT_EQ(c.bytes[0], 0x11);
  // Of 64 bytes only offsets 32 to 55 are compared: the first 32 may hold free-list links and the
  // last 8 are left out, 64 - 8 = 56 being the exclusive end.
  EXPECT_EQ(c.checked_from, 32u);
  EXPECT_EQ(c.checked_to, 56u);  // the last word may be the next chunk's prev_size
}

TEST(PoisonCheck, WhatGlibcKeepsInAFreeChunkIsLeftOut) {
  // Each case writes the listed values at the listed offsets into new poison; found says whether
  // that must count as a change.
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint8_t>> writes;
    bool found;
  } cases[] = {
      {"free-list links in the first 32 bytes", 64, {{0, 1}, {8, 2}, {16, 3}, {31, 4}}, false},
      {"the last word of a small object", 64, {{56, 1}, {63, 2}}, false},
      {"past the 512 poisoned bytes", 4096, {{600, 1}}, false},
      {"within the 512 bytes of a large object", 4096, {{511, 1}}, true},
      {"an object too small to check", 40, {{32, 1}}, false},
      {"a chunk header glibc split off inside", 256,
       {{72, 0x91}, {73, 0}, {74, 0}, {75, 0}, {76, 0}, {77, 0}, {78, 0}, {79, 0}, {80, 0xe0}, {88, 0xe0}}, false},
  };
  // The 40-byte case follows from the checked range: it starts at 32 and ends at 40 - 8 = 32, so
  // it is empty. In the split case offsets 72 to 79 form one little-endian word, 0x91, which reads
  // as a chunk size with its low flag bit set.
  for (const Case& c : cases) {
    std::vector<uint8_t> b = poisoned(c.size);
    for (auto [at, v] : c.writes) b[at] = v;
    poison_change change;
    EXPECT_EQ(poison_find_changes(b.data(), 0x10000, c.size, kPage, &change), c.found) << c.name;
  }
}

TEST(PoisonCheck, APageGivenBackWhileFreeIsNotAWrite) {
  // 512 checked bytes straddling a page boundary at offset 256: the page
  // above it reads zero (trimmed), the one below keeps its poison.
  std::vector<uint8_t> b = poisoned(4096);
  memset(b.data() + 256, 0, 256);
  poison_change c;
  // With the object at 0x10000 - 256, offset 256 falls on the page boundary 0x10000, so the zeros
  // from 256 to 511 fill all of the checked part of the upper page.
  EXPECT_FALSE(poison_find_changes(b.data(), 0x10000 - 256, 4096, kPage, &c));
  b[100] = 0;  // a zero written by the program into the poisoned page
  ASSERT_TRUE(poison_find_changes(b.data(), 0x10000 - 256, 4096, kPage, &c));
  // Offset 100 lies in the lower page, which still has its poison, so a zero there is a real
  // change. The 256 zeros above the boundary still do not count, hence 1 and not 257.
  EXPECT_EQ(c.changed, 1u);
  EXPECT_EQ(c.first, 100u);
}

// Prints only the number of frames, so the stacks in the report are told apart by depth: 2 for the
// allocation, 4 for the free, 3 for the finder.
void frames(std::ostream& os, const uint64_t*, long count) { os << "  <" << count << " frames>\n"; }

TEST(PoisonCheck, ReportShowsTheChangeBothStacksAndWhoFoundIt) {
  std::vector<uint8_t> b = poisoned(64);
  b[40] = 0x11;
  poison_change c;
  ASSERT_TRUE(poison_find_changes(b.data(), 0x10000, 64, kPage, &c));
  heapobj_meta_enty e{};
  e.index = 3;
  e.address = reinterpret_cast<void*>(0x5502861000);
  e.status = HEAPOBJ_DEALLOCATED;
  e.free_size = 64;
  // The two thread ids differ, as do the stack depths, so a report that swapped the allocation and
  // the free would not match.
  e.alloc_tid = 5;
  e.free_tid = 6;
  e.alloc_stack = fennick_test::stack_id_of_depth(2);
  e.free_stack = fennick_test::stack_id_of_depth(4);
  heapobj_backtrace current{};
  current.depth = 3;
  std::ostringstream os;
  compose_write_after_free_report(os, &e, c, "thread 8 allocated it again", &current, frames);
  const std::string text = os.str();
  // Searching backwards from position 0 can match only at the very start, so this also proves that
  // nothing is written before the title.
  EXPECT_EQ(text.rfind("*** UAF-tracking report: WRITE AFTER FREE ***\nMemory address 0x5502861000, a 64-byte "
                       "object, was written after it was freed: 1 byte changed between offsets 40 and 40", 0), 0u)
      << text;
  EXPECT_NE(text.find("  offset 40: 11 (was 5a)\n"), std::string::npos);
  // One unbroken string fixes the order too: free, allocation, finder, then the entry's dump.
  EXPECT_NE(text.find("It was deallocated in thread 6:\n  <4 frames>\nAnd, it was allocated in thread 5:\n  <2 frames>\n"
                      "Found when thread 8 allocated it again:\n  <3 frames>\nHeap object @0x5502861000's meta:"),
            std::string::npos) << text;
}

}  // namespace
