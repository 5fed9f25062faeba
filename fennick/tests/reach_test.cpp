// How far back the tracker sees, through the hooks on real blocks: the
// warning when the list fills, the counts the fault report gives, freed
// blocks whose memory is mapped again as something else, and the
// write-after-free check at reuse.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "fennick/poison_check.h"
#include "fennick/tests/test_util.h"
#include "fennick/tracking_reach.h"
#include "fennick/unmapped_blocks.h"

namespace {

using fennick_test::entry_of;
using fennick_test::event_address;
using fennick_test::LogCapture;
using fennick_test::reset_fennick;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Reach : ::testing::Test {
  void SetUp() override {
    reset_fennick(8);  // entry 0 and 7 objects
    tracking_reset();
    unmapped_blocks_reset();
  }
  void TearDown() override {
    fennick_set_poison_check(false);
    for (void* p : blocks) free(p);
  }
  void* tracked(size_t size) { return fennick_test::track_new_block(blocks, size); }
  std::vector<void*> blocks;
};

TEST_F(Reach, AFullListWarnsOnceAndCountsWhatWentUntracked) {
  LogCapture log;
  for (int i = 0; i < 7; ++i) tracked(32);
  EXPECT_EQ(tracking_state().untracked, 0u);
  EXPECT_EQ(log.text().find("W TERNIX fennick"), std::string::npos);
  void* late = tracked(32);  // allocated after the list filled
  EXPECT_EQ(entry_of(late), nullptr);
  for (int i = 0; i < 5; ++i) tracked(32);
  const fault_tracking_state s = tracking_state();
  EXPECT_EQ(s.untracked, 6u);
  EXPECT_NE(s.untracked_since_us, 0u);
  EXPECT_LE(s.untracked_since_us, tracking_last_untracked_us());
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "W TERNIX fennick: heapobj_meta_allocate: the metadata list is full (8 entries): new "
                           "objects go untracked"), 1u) << text;
}

TEST_F(Reach, TheRecyclerSaysWhoseEntriesItTook) {
  tracking_note_recycled(true);
  tracking_note_recycled(false);
  tracking_note_recycled(false);
  EXPECT_EQ(tracking_state().recycled_live, 1u);
  EXPECT_EQ(tracking_state().recycled_freed, 2u);
}

TEST_F(Reach, AFreedBlockMappedAgainAsSomethingElseNoLongerMatches) {
  const size_t page = static_cast<size_t>(getpagesize());
  char* area = static_cast<char*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  heapobj_meta_enty freed{};
  freed.index = 1;
  freed.address = area + 16;
  freed.status = HEAPOBJ_DEALLOCATED;
  freed.free_size = static_cast<uint32_t>(4 * page - 32);
  freed.free_time = 1700000000000000ull;
  const uint64_t inside = reinterpret_cast<uint64_t>(area) + page;
  // Not noted: an ordinary freed block matches wherever it is mapped.
  EXPECT_TRUE(entry_is_current(&freed, inside, nullptr));
  unmapped_blocks_note(freed.address, freed.free_time);
  // Noted, and mapped again (as a thread's stack, say): no longer it.
  EXPECT_FALSE(entry_is_current(&freed, inside, nullptr));
  // Noted and unmapped: a use after free of that block.
  munmap(area, 4 * page);
  EXPECT_TRUE(entry_is_current(&freed, inside, nullptr));
  // Another life of the same address is another free.
  freed.free_time += 1;
  EXPECT_FALSE(unmapped_blocks_contains(freed));
}

TEST_F(Reach, AWriteAfterFreeIsFoundWhenTheBlockIsAllocatedAgain) {
  LogCapture log;
  fennick_set_poison_check(true);
  char* block = static_cast<char*>(malloc(64));
  char* p = static_cast<char*>(event_address(block));
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p, 64ul);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, p);
  const uint64_t reported = fennick_writes_after_free_reported();
  p[40] = 0x11;  // through the dangling pointer (the block is still ours here)
  p[42] = 0x33;
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p, 64ul);  // handed out again
  EXPECT_EQ(fennick_writes_after_free_reported(), reported + 1);
  const std::string text = log.text();
  EXPECT_NE(text.find("*** UAF-tracking report: WRITE AFTER FREE ***"), std::string::npos) << text;
  EXPECT_NE(text.find("was written after it was freed: 2 bytes changed between offsets 40 and 42"),
            std::string::npos) << text;
  EXPECT_NE(text.find("  offset 42: 33 (was 5a)"), std::string::npos);
  EXPECT_NE(text.find("allocated it again:"), std::string::npos);
  // An untouched poison says nothing.
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, p);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, p, 64ul);
  EXPECT_EQ(fennick_writes_after_free_reported(), reported + 1);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, p);
  free(block);
}

TEST_F(Reach, NoWriteAfterFreeWhenAnotherObjectUsedTheMemorySince) {
  LogCapture log;
  fennick_set_poison_check(true);
  void* block = malloc(128);
  char* victim = static_cast<char*>(event_address(block));
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, victim, 128ul);
  malloc_dispatch_onTrack(MALLOC_DISPATCH_FREE, nullptr, victim);
  // glibc merged the freed block with the one below and handed out a larger
  // block that covers it; the program wrote there, as it may.
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, victim - 64, 512ul);
  memset(victim + 32, 0x42, 64);
  const uint64_t reported = fennick_writes_after_free_reported();
  malloc_dispatch_onTrack(MALLOC_DISPATCH_MALLOC, victim, 128ul);
  EXPECT_EQ(fennick_writes_after_free_reported(), reported) << log.text();
  free(block);
}

}  // namespace
