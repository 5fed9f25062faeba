// The mapping-name registry and the prctl interposition in front of it.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bionic.h"
#include "platform/src/vma_name_registry.h"
#include "platform/vma_names.h"

namespace {

using ternix::VmaNameRegistry;

// Holds its own copy of the name, so results compare by text and stay valid whatever the registry
// does afterwards.
struct Named {
  uint64_t start, end;
  std::string name;
  bool operator==(const Named& o) const { return start == o.start && end == o.end && name == o.name; }
};
// Google Test uses this to print ranges in a failed comparison, in hexadecimal like the tables
// below.
std::ostream& operator<<(std::ostream& os, const Named& n) {
  return os << std::hex << "[" << n.start << "," << n.end << ") " << n.name;
}

// The buffer has room for kMaxRanges entries, so capacity never cuts the result short. The default
// bounds cover the address space up to the exclusive end ~0ull.
std::vector<Named> all_of(const VmaNameRegistry& r, uint64_t start = 0, uint64_t end = ~0ull) {
  std::vector<vma_name_range> out(VmaNameRegistry::kMaxRanges);
  int n = r.overlapping(start, end, out.data(), static_cast<int>(out.size()));
  std::vector<Named> result;
  for (int i = 0; i < n; ++i) result.push_back({out[i].start, out[i].end, out[i].name});
  return result;
}

// Google Test builds a new fixture for each test, so each one starts with an empty registry of its
// own, apart from the process-wide one that PrctlTest uses.
class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<VmaNameRegistry> r_ = std::make_unique<VmaNameRegistry>();
};

// Each case replays its steps in order and compares the complete contents, so a leftover piece
// fails as surely as a missing one. In "covers several", D over [0x1800, 0x5800) trims A to end at
// 0x1800, swallows B whole and leaves C only from 0x5800.
TEST_F(RegistryTest, OverlapsSplitOlderRanges) {
  struct Step {
    uint64_t start, end;
    const char* name;  // null: clear
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Named> expected;
  };
  const Case cases[] = {
      {"one range", {{0x1000, 0x5000, "A"}}, {{0x1000, 0x5000, "A"}}},
      {"inside splits in three",
       {{0x1000, 0x5000, "A"}, {0x2000, 0x3000, "B"}},
       {{0x1000, 0x2000, "A"}, {0x2000, 0x3000, "B"}, {0x3000, 0x5000, "A"}}},
      {"over the left end", {{0x2000, 0x5000, "A"}, {0x1000, 0x3000, "B"}}, {{0x1000, 0x3000, "B"}, {0x3000, 0x5000, "A"}}},
      {"over the right end", {{0x1000, 0x3000, "A"}, {0x2000, 0x5000, "B"}}, {{0x1000, 0x2000, "A"}, {0x2000, 0x5000, "B"}}},
      {"covers several",
       {{0x1000, 0x2000, "A"}, {0x3000, 0x4000, "B"}, {0x5000, 0x6000, "C"}, {0x1800, 0x5800, "D"}},
       {{0x1000, 0x1800, "A"}, {0x1800, 0x5800, "D"}, {0x5800, 0x6000, "C"}}},
      {"exact replacement", {{0x1000, 0x2000, "A"}, {0x1000, 0x2000, "B"}}, {{0x1000, 0x2000, "B"}}},
      {"same name next door merges", {{0x1000, 0x2000, "A"}, {0x2000, 0x3000, "A"}}, {{0x1000, 0x3000, "A"}}},
      {"unordered inserts come out sorted",
       {{0x5000, 0x6000, "C"}, {0x1000, 0x2000, "A"}, {0x3000, 0x4000, "B"}},
       {{0x1000, 0x2000, "A"}, {0x3000, 0x4000, "B"}, {0x5000, 0x6000, "C"}}},
      {"clear in the middle", {{0x1000, 0x5000, "A"}, {0x2000, 0x3000, nullptr}}, {{0x1000, 0x2000, "A"}, {0x3000, 0x5000, "A"}}},
      {"clear all", {{0x1000, 0x5000, "A"}, {0, 0x10000, nullptr}}, {}},
      {"empty range changes nothing", {{0x1000, 0x2000, "A"}, {0x1800, 0x1800, "B"}}, {{0x1000, 0x2000, "A"}}},
  };
  for (const Case& c : cases) {
    // A new registry per case instead of r_, since ranges left by one case would show up in the
    // next.
    auto r = std::make_unique<VmaNameRegistry>();
    for (const Step& s : c.steps) ASSERT_TRUE(r->record(s.start, s.end, s.name)) << c.what;
    EXPECT_EQ(all_of(*r), c.expected) << c.what;
  }
}

TEST_F(RegistryTest, LookupClipsAndHonoursCapacity) {
  ASSERT_TRUE(r_->record(0x1000, 0x3000, "A"));
  ASSERT_TRUE(r_->record(0x4000, 0x6000, "B"));
  // The query starts inside A and ends inside B, so both come back cut to it: A loses everything
  // below 0x2000 and B everything from 0x5000.
  EXPECT_EQ(all_of(*r_, 0x2000, 0x5000), (std::vector<Named>{{0x2000, 0x3000, "A"}, {0x4000, 0x5000, "B"}}));
  // Ends are exclusive, so a query that exactly fills the gap touches both neighbours and overlaps
  // neither.
  EXPECT_EQ(all_of(*r_, 0x3000, 0x4000), std::vector<Named>{});
  vma_name_range one;
  // Two ranges overlap but only one slot is offered: the result is the number copied, and the
  // lowest address wins.
  EXPECT_EQ(r_->overlapping(0, ~0ull, &one, 1), 1);
  EXPECT_STREQ(one.name, "A");
}

TEST_F(RegistryTest, NamesAreCutAndStable) {
  std::string long_name(200, 'n');
  ASSERT_TRUE(r_->record(0x1000, 0x2000, long_name.c_str()));
  std::vector<vma_name_range> out(1);
  ASSERT_EQ(r_->overlapping(0, ~0ull, out.data(), 1), 1);
  // Keeps the raw pointer rather than a copy, because the point is that a reader may go on using
  // it after the range is renamed.
  const char* pointer = out[0].name;
  // One byte of kNameSize goes to the terminating zero, so a 200-character name keeps its first
  // kNameSize - 1 characters.
  EXPECT_EQ(std::string(pointer), long_name.substr(0, VmaNameRegistry::kNameSize - 1));
  ASSERT_TRUE(r_->record(0x1000, 0x2000, "other"));  // the range changes name ...
  EXPECT_EQ(std::string(pointer), long_name.substr(0, VmaNameRegistry::kNameSize - 1));  // ... the text stays
}

TEST_F(RegistryTest, FullTableRefusesWithoutDamage) {
  constexpr uint64_t kStep = 0x2000;  // gaps keep neighbours apart
  for (int i = 0; i < VmaNameRegistry::kMaxRanges; ++i) {
    // All ranges share one name, so the limit reached here is that of ranges and not that of
    // names. Each is 0x1000 long in a step of 0x2000; without the gap they would merge into one.
    ASSERT_TRUE(r_->record(0x100000 + i * kStep, 0x100000 + i * kStep + 0x1000, "fill")) << i;
  }
  EXPECT_EQ(r_->size(), VmaNameRegistry::kMaxRanges);
  std::vector<Named> before = all_of(*r_);
  EXPECT_FALSE(r_->record(0x10, 0x20, "one more"));
  EXPECT_FALSE(r_->record(0x100000 + 0x400, 0x100000 + 0x800, "split"));  // would need two more
  // A refused call must leave the table exactly as it was, with no half-done split.
  EXPECT_EQ(all_of(*r_), before);
  // Work that does not grow the table still succeeds.
  EXPECT_TRUE(r_->record(0x100000, 0x101000, "renamed"));
  // Clearing a whole range frees the slot that the next call needs.
  EXPECT_TRUE(r_->record(0x100000 + kStep, 0x100000 + kStep + 0x1000, nullptr));
  EXPECT_TRUE(r_->record(0x10, 0x20, "fits again"));
}

TEST_F(RegistryTest, NameTableFull) {
  // Every range brings a new name, so the name table fills up while the range table still has
  // room. The ranges stay far below 0x10000000, so the calls after the loop overlap none of them.
  for (int i = 0; i < VmaNameRegistry::kMaxNames; ++i) {
    ASSERT_TRUE(r_->record(0x1000 * (i + 1), 0x1000 * (i + 1) + 0x800, ("name-" + std::to_string(i)).c_str()));
  }
  EXPECT_FALSE(r_->record(0x10000000, 0x10001000, "one name too many"));
  EXPECT_TRUE(r_->record(0x10000000, 0x10001000, "name-7"));  // known names still work
}

// Readers scan the whole registry while the writers split ranges, and each copy they get must be
// consistent in itself. The test ends with 900 ranges and uses twelve distinct names, within both
// table limits.
TEST_F(RegistryTest, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 6, kRanges = 150;
  std::atomic<bool> done{false};
  std::atomic<long> bad{0};
  auto reader = [&] {
    std::vector<vma_name_range> out(VmaNameRegistry::kMaxRanges);
    while (!done.load()) {
      int n = r_->overlapping(0, ~0ull, out.data(), static_cast<int>(out.size()));
      for (int i = 0; i < n; ++i) {
        // Holds for each single copy: ranges are not empty, are sorted and do not overlap, and
        // each name is one that a writer recorded. Failures are counted and checked after the
        // join.
        bool ok = out[i].start < out[i].end && (i == 0 || out[i - 1].end <= out[i].start) &&
                  strncmp(out[i].name, "writer-", 7) == 0;
        if (!ok) bad.fetch_add(1);
      }
    }
  };
  std::thread r1(reader), r2(reader);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs. The bases
    // lie 0x10000000 apart and a writer covers only 0x12d000 bytes, so writers never touch each
    // other's ranges.
    writers.emplace_back([&, w] {
      std::string name = "writer-" + std::to_string(w);
      uint64_t base = 0x10000000ull * (w + 1);
      for (int i = 0; i < kRanges; ++i) {
        // Each range overlaps the one before, so every write splits.
        EXPECT_TRUE(r_->record(base + i * 0x2000, base + i * 0x2000 + 0x3000, (name + (i % 2 ? "b" : "a")).c_str()));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the readers keep scanning during all of the
  // writes.
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<Named> all = all_of(*r_);
  // A write trims the range before it but never removes it, and the alternating a and b suffixes
  // prevent merging, so all 150 ranges of each writer remain.
  ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kRanges));
  // Recorded up to 0x10003000, then cut at 0x10002000 by the writer's second range.
  EXPECT_EQ(all.front(), (Named{0x10000000, 0x10002000, "writer-0a"}));
  // The last range has no successor to trim it and keeps its full 0x3000 bytes. Its index 149 is
  // odd, hence the b.
  EXPECT_EQ(all.back(), (Named{0x10000000ull * kWriters + (kRanges - 1) * 0x2000,
                               0x10000000ull * kWriters + (kRanges - 1) * 0x2000 + 0x3000, "writer-5b"}));
}

// --- the process's registry, through prctl ---------------------------------

class PrctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    area_ = static_cast<char*>(mmap(nullptr, 8 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area_, MAP_FAILED);
    // The raw system call goes around the interposed prctl, so this is the kernel's own answer. If
    // the kernel accepts the name, the fallback to the registry has nothing to do and the test is
    // skipped.
    long kernel = syscall(SYS_prctl, PR_SET_VMA, PR_SET_VMA_ANON_NAME, area_, page_, "probe");
    if (kernel == 0) GTEST_SKIP() << "this kernel names anonymous mappings itself";
  }
  // Also runs after a skip or a failed SetUp. The registry outlives the test, so the names go
  // before the pages do; a later mapping at the same address would otherwise inherit them.
  void TearDown() override {
    if (area_ != nullptr && area_ != MAP_FAILED) {
      vma_names_clear(reinterpret_cast<uint64_t>(area_), 8 * page_);
      munmap(area_, 8 * page_);
    }
  }
  // Offsets are relative to area_, so expectations can be written in pages. Eight pages hold at
  // most eight page-aligned ranges, so 16 slots are enough.
  std::vector<Named> names() const {
    vma_name_range out[16];
    uint64_t start = reinterpret_cast<uint64_t>(area_);
    int n = vma_names_overlapping(start, start + 8 * page_, out, 16);
    std::vector<Named> result;
    for (int i = 0; i < n; ++i) result.push_back({out[i].start - start, out[i].end - start, out[i].name});
    return result;
  }

  size_t page_ = 0;
  char* area_ = nullptr;
};

TEST_F(PrctlTest, RefusedNameIsRecordedAndSucceeds) {
  // An arbitrary value to recognise: a call that succeeds must leave the caller's errno untouched.
  errno = 1234;
  EXPECT_EQ(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area_, 4 * page_, "heapobj:metadata list"), 0);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area_ + page_, 1, "corvel:freelist-3"), 0);  // length rounds up
  EXPECT_EQ(names(), (std::vector<Named>{{0, page_, "heapobj:metadata list"},
                                         {page_, 2 * page_, "corvel:freelist-3"},
                                         {2 * page_, 4 * page_, "heapobj:metadata list"}}));
  EXPECT_EQ(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area_, 8 * page_, nullptr), 0);  // null clears
  EXPECT_TRUE(names().empty());
}

TEST_F(PrctlTest, RequestsTheKernelWouldRejectStayRejected) {
  const struct {
    const char* what;
    char* addr;
    const char* name;
  } cases[] = {
      {"unaligned start", area_ + 1, "x"},
      {"'[' in the name", area_, "[heap]"},
      {"'$' in the name", area_, "a$b"},
      {"control character", area_, "a\tb"},
      {"80 characters", area_, "0123456789012345678901234567890123456789012345678901234567890123456789012345678X"},
  };
  for (const auto& c : cases) {
    // Reset each time, so an EINVAL from the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, c.addr, page_, c.name), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  // None of the refused requests may have left a name behind.
  EXPECT_TRUE(names().empty());
  // The longest name accepted, one character shorter than the refused case above.
  std::string longest(79, 'n');
  EXPECT_EQ(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area_, page_, longest.c_str()), 0);
  EXPECT_EQ(names(), (std::vector<Named>{{0, page_, longest}}));
}

TEST(PrctlPassThroughTest, OtherOptionsReachTheKernel) {
  char saved[16] = {};
  // The thread's name is saved first and put back below, so the test leaves no trace in the
  // process.
  ASSERT_EQ(prctl(PR_GET_NAME, saved, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "ternix-probe", 0, 0, 0), 0);
  char name[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, name, 0, 0, 0), 0);
  EXPECT_STREQ(name, "ternix-probe");
  prctl(PR_SET_NAME, saved, 0, 0, 0);
  errno = 0;
  EXPECT_EQ(prctl(-12345, 0, 0, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A forked child has only the thread that called fork. If namer held the registry's lock at that
// moment, no thread in the child would release it, and a child that waited for it would hang.
TEST(PrctlForkTest, ChildCanNameAfterFork) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  std::atomic<bool> stop{false};
  std::thread namer([&] {  // keeps the registry's lock busy around the forks
    while (!stop.load()) prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area, page, "busy");
  });
  // Repeated because a single fork may well miss the moment when the lock is held.
  for (int i = 0; i < 20; ++i) {
    pid_t child = fork();
    if (child == 0) {
      // _exit ends the child without running the test program's exit handlers; the result travels
      // in the exit status.
      _exit(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, area, page, "child") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  // Joined before the clear, or namer could record the name again afterwards, on pages about to be
  // unmapped.
  namer.join();
  vma_names_clear(reinterpret_cast<uint64_t>(area), page);
  munmap(area, page);
}

}  // namespace
