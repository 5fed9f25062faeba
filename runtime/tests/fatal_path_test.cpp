// The fatal path of host/fatal.h in a program that links the host (its heap
// calls go through the interposer): a thread on it is served by the
// emergency heap and never enters glibc's allocator; the signal that brought
// it there ends the process as its handler returns.
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "host/fatal.h"
#include "platform/prim.h"

// The cases allocate and free on purpose in ways the compiler would drop.
#pragma GCC diagnostic ignored "-Wuse-after-free"

namespace {

struct Range {
  uint64_t lo, hi;
};

// The mappings named as the emergency heap, as the host lists them (the
// kernel may not keep names of anonymous mappings); read while on the fatal
// path too (the listing's own heap use then comes from that heap as well).
std::vector<Range> emergency_mappings() {
  std::vector<Range> out;
  visit_maps([&out](vma_desc_t* vma) {
    if (strstr(vma->name, "ternix:emergency heap") != nullptr) out.push_back({vma->start, vma->end});
    return true;
  });
  return out;
}

bool in_emergency_heap(const void* block) {
  const uint64_t at = prim::untag(reinterpret_cast<uint64_t>(block));
  for (const Range& r : emergency_mappings())
    if (at >= r.lo && at < r.hi) return true;
  return false;
}

bool aligned(const void* p, uintptr_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// One heap call made on the fatal path and how its block must look.
struct HeapCall {
  const char* name;
  void* (*make)();
  uintptr_t alignment;
  size_t zeroed;  // leading bytes that must be zero
};

const HeapCall kCalls[] = {
    {"malloc", [] { return malloc(100); }, 16, 0},
    {"calloc", [] { return calloc(10, 100); }, 16, 1000},
    {"realloc from null", [] { return realloc(nullptr, 50); }, 16, 0},
    {"memalign", [] { return memalign(4096, 100); }, 4096, 0},
    {"aligned_alloc", [] { return aligned_alloc(64, 128); }, 64, 0},
    {"posix_memalign",
     [] {
       void* p = nullptr;
       return posix_memalign(&p, 256, 10) == 0 ? p : nullptr;
     },
     256, 0},
    {"valloc", [] { return valloc(10); }, 4096, 0},
    {"pvalloc", [] { return pvalloc(10); }, 4096, 0},
    {"operator new", [] { return static_cast<void*>(new char[300]); }, 16, 0},
    {"aligned operator new", [] { return operator new(40, std::align_val_t{128}); }, 128, 0},
    {"strdup (inside libc)", [] { return static_cast<void*>(strdup("text")); }, 1, 0},
};

TEST(FatalPath, EveryHeapCallIsServedByTheEmergencyHeapAndGlibcIsNotEntered) {
  void* from_glibc = malloc(64);
  memset(from_glibc, 7, 64);
  const size_t glibc_in_use = mallinfo2().uordblks;
  std::vector<std::string> failures;
  ternix_enter_fatal_path();
  EXPECT_TRUE(ternix_on_fatal_path());
  for (const HeapCall& c : kCalls) {
    void* block = c.make();
    if (block == nullptr || !in_emergency_heap(block) || !aligned(block, c.alignment)) {
      failures.push_back(c.name);
      continue;
    }
    for (size_t i = 0; i < c.zeroed; ++i)
      if (static_cast<unsigned char*>(block)[i] != 0) {
        failures.push_back(std::string(c.name) + ": not zero-filled");
        break;
      }
    free(block);  // ignored
  }
  // realloc keeps the bytes, from an emergency block and from a glibc one.
  char* grown = static_cast<char*>(malloc(8));
  memcpy(grown, "1234567", 8);
  grown = static_cast<char*>(realloc(grown, 5000));
  const bool grown_kept = grown != nullptr && in_emergency_heap(grown) && strcmp(grown, "1234567") == 0;
  const bool usable = malloc_usable_size(grown) >= 5000;
  unsigned char* moved = static_cast<unsigned char*>(realloc(from_glibc, 128));
  const bool moved_kept = moved != nullptr && in_emergency_heap(moved) && moved[0] == 7 && moved[63] == 7;
  free(from_glibc);  // ignored: glibc is not entered, not even to free
  std::string text(10000, 'x');  // the standard library's heap use
  const bool string_there = in_emergency_heap(text.data());
  ternix_leave_fatal_path();

  EXPECT_FALSE(ternix_on_fatal_path());
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
  EXPECT_TRUE(grown_kept);
  EXPECT_TRUE(usable);
  EXPECT_TRUE(moved_kept);
  EXPECT_TRUE(string_there);
  EXPECT_EQ(mallinfo2().uordblks, glibc_in_use);
  // Off the fatal path the thread is glibc's again; emergency blocks may
  // still be freed, by anyone, and are ignored.
  void* again = malloc(32);
  EXPECT_FALSE(in_emergency_heap(again));
  free(again);
  std::thread other([moved] { free(moved); });
  other.join();
}

TEST(FatalPath, OtherThreadsKeepUsingGlibc) {
  ternix_enter_fatal_path();
  void* mine = malloc(40);
  void* theirs = nullptr;
  std::thread other([&theirs] { theirs = malloc(40); });
  other.join();
  const bool mine_there = in_emergency_heap(mine);
  const bool theirs_there = in_emergency_heap(theirs);
  ternix_leave_fatal_path();
  EXPECT_TRUE(mine_there);
  EXPECT_FALSE(theirs_there);
  free(theirs);
}

// A handler that makes the faulting page readable, so that the access
// would succeed if it ran again, hands the signal to ternix_end_by_signal
// and returns.
void map_then_end_by_signal(int sig, siginfo_t* info, void* context) {
  const long page = sysconf(_SC_PAGESIZE);
  void* at = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(info->si_addr) & ~static_cast<uintptr_t>(page - 1));
  mprotect(at, static_cast<size_t>(page), PROT_READ);
  ternix_end_by_signal(sig, context);
}

TEST(FatalPathDeathTest, TheSignalEndsTheProcessAsTheHandlerReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = map_then_end_by_signal;
        action.sa_flags = SA_SIGINFO;
        sigfillset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        const long page = sysconf(_SC_PAGESIZE);
        void* area = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const int value = *static_cast<volatile int*>(area);
        fprintf(stderr, "ran on, read %d\n", value);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");  // qemu-user says so on stderr
}

}  // namespace
