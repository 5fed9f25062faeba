// visit_maps: what the mappings list shows, with our registry's names.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "platform/vma_names.h"
#include "unwind/tests/test_util.h"

namespace {

// Copies each descriptor by value, since visit_maps may pass a pointer to a local that is reused
// or gone once the visitor returns. Returning true keeps the walk going to the last mapping.
std::vector<vma_desc_t> all_maps() {
  std::vector<vma_desc_t> maps;
  maps.reserve(4096);  // the visitor itself must not need the heap
  visit_maps([&](vma_desc_t* d) {
    maps.push_back(*d);
    return true;
  });
  return maps;
}

// Ranges are half-open: an address equal to `end` belongs to the next mapping. The result points
// into `maps`, so the vector must outlive it; null means no mapping holds `p`.
const vma_desc_t* holding(const std::vector<vma_desc_t>& maps, const void* p) {
  const uint64_t a = reinterpret_cast<uint64_t>(p);
  for (const vma_desc_t& d : maps) {
    if (a >= d.start && a < d.end) return &d;
  }
  return nullptr;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a `tail` longer than
  // `s`.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

}  // namespace

TEST(VisitMaps, ShowsTheStackAndTheProgramInAddressOrder) {
  int local = 0;
  const auto maps = all_maps();
  ASSERT_GT(maps.size(), 5u);
  for (size_t i = 1; i < maps.size(); ++i) {
    // Equality is allowed: neighbouring mappings may touch but not overlap.
    EXPECT_LE(maps[i - 1].end, maps[i].start);
    EXPECT_LT(maps[i].start, maps[i].end);
  }
  // The kernel labels only the initial thread's stack "[stack]", so this must run on the main
  // thread.
  const vma_desc_t* stack = holding(maps, &local);
  ASSERT_NE(stack, nullptr);
  EXPECT_STREQ(stack->name, "[stack]");
  EXPECT_EQ(std::string(stack->perms, 2), "rw");

  const vma_desc_t* code =
      holding(maps, reinterpret_cast<const void*>(&all_maps));
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(ends_with(code->name, "/unwind_test")) << code->name;
  EXPECT_EQ(code->perms[0], 'r');
  EXPECT_EQ(code->perms[2], 'x');
  EXPECT_NE(code->inode, 0u);
}

TEST(VisitMaps, StopsWhenTheVisitorSaysSo) {
  int calls = 0;
  // Calls 1 and 2 return true and call 3 returns false, so a walk that ignored the answer would
  // count past 3.
  visit_maps([&](vma_desc_t*) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(VisitMaps, NamesAnonymousMappingsFromTheRegistry) {
  void* region = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // The kernel keeps the name where it can, our registry where it refuses:
  // either way the list shows it.
  ASSERT_EQ(prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, region, 2 * kPage, "unwind-test:named"), 0);
  const auto maps = all_maps();
  const vma_desc_t* d = holding(maps, region);
  ASSERT_NE(d, nullptr);
  // A kernel-held name arrives as "[anon:unwind-test:named]" and is stripped to the bare name; a
  // registry name is overlaid as it is.
  EXPECT_STREQ(d->name, "unwind-test:named");
  EXPECT_EQ(d->start, reinterpret_cast<uint64_t>(region));
  EXPECT_EQ(d->end, reinterpret_cast<uint64_t>(region) + 2 * kPage);
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, region, 2 * kPage, nullptr);
  munmap(region, 2 * kPage);
}

TEST(VisitMaps, SplitsAMergedLineAtTheRegistryBoundaries) {
  // One mapping of five pages: the kernel shows one line. Pages 1 and 2
  // carry two names, page 3 none, page 4 a third name (straight into the
  // registry, as prctl does where the kernel refuses).
  const size_t len = 5 * kPage;
  char* base = static_cast<char*>(
      mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  const uint64_t b = reinterpret_cast<uint64_t>(base);
  ASSERT_TRUE(vma_names_record(b + 1 * kPage, kPage, "unwind-test:one"));
  ASSERT_TRUE(vma_names_record(b + 2 * kPage, kPage, "unwind-test:two"));
  ASSERT_TRUE(vma_names_record(b + 4 * kPage, kPage, "unwind-test:three"));
  struct Piece {
    uint64_t start, end;
    std::string name;
  };
  std::vector<Piece> pieces;
  for (const vma_desc_t& d : all_maps()) {
    // The kernel may merge the region with unnamed neighbours, so the outer pieces can reach
    // beyond it. Clip them: a piece from b - 2 pages to b + 1 page is kept as b to b + 1 page.
    if (d.end <= b || d.start >= b + len) continue;
    pieces.push_back({d.start < b ? b : d.start, d.end > b + len ? b + len : d.end, d.name});
  }
  const std::vector<Piece> expected = {
      {b, b + kPage, ""},
      {b + kPage, b + 2 * kPage, "unwind-test:one"},
      {b + 2 * kPage, b + 3 * kPage, "unwind-test:two"},
      {b + 3 * kPage, b + 4 * kPage, ""},
      {b + 4 * kPage, b + 5 * kPage, "unwind-test:three"},
  };
  // Must be fatal: the loop below indexes both vectors by the expected count.
  ASSERT_EQ(pieces.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pieces[i].start, expected[i].start);
    EXPECT_EQ(pieces[i].end, expected[i].end);
    EXPECT_EQ(pieces[i].name, expected[i].name);
  }
  // Clear before unmapping, so that a later mapping at the same addresses cannot pick up these
  // names.
  vma_names_clear(b, len);
  munmap(base, len);
}

TEST(VisitMaps, ReportsAMappingWhoseLineIsLongerThanAnyBuffer) {
  // A file whose path makes its maps line longer than 4 KiB.
  char dir_template[] = "/tmp/unwind-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = dir_template;
  std::vector<std::string> dirs;
  const std::string component(100, 'd');
  // The template has 23 characters and each level adds 101, so 38 levels give 3861. The file name
  // then takes 4060 - 3861 - 1 = 198 characters, within the 255 a single path component may have.
  while (path.size() < 3850) {
    path += "/" + component;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    dirs.push_back(path);
  }
  path += "/" + std::string(4060 - path.size() - 1, 'f');  // path: 4060 of at most 4095
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kPage)), 0);
  void* file_map = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(file_map, MAP_FAILED);
  // A mapping made after it, to see that the list goes on past the long line.
  void* later = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(later, MAP_FAILED);

  int local = 0;
  const auto maps = all_maps();
  const vma_desc_t* d = holding(maps, file_map);
  ASSERT_NE(d, nullptr);
  // The path is longer than the name field, so set_name keeps its first sizeof - 1 bytes and puts
  // the terminator in the last one.
  EXPECT_EQ(strlen(d->name), sizeof d->name - 1);  // cut, terminated
  EXPECT_EQ(std::string(d->name), path.substr(0, sizeof d->name - 1));
  EXPECT_EQ(d->end - d->start, kPage);
  EXPECT_NE(holding(maps, later), nullptr);
  // The stack normally lies above the mmap area, so finding it shows that reading resumed
  // correctly at the line after the long one.
  const vma_desc_t* stack = holding(maps, &local);
  ASSERT_NE(stack, nullptr);
  EXPECT_STREQ(stack->name, "[stack]");

  munmap(later, kPage);
  munmap(file_map, kPage);
  close(fd);
  unlink(path.c_str());
  // rmdir removes only empty directories, so the file goes first, then the levels from the deepest
  // up.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) rmdir(it->c_str());
  rmdir(dir_template);
}
