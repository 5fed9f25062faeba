// The host linked into this test program, which is its own plug-in (it
// exports the two callbacks): each interposed call is made with recording
// on and must arrive as exactly the expected events, with their arguments.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/callstack.h"
#include "host/malloc_dispatch.h"
#include "platform/prim.h"

// The cases compare the addresses of freed blocks with the events (values
// only, never dereferenced), and make allocations that must fail.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="

namespace {

// As the cases below expect them, type 0 is a free with the block in both ptr and a. Type 1 is a
// malloc with the size in a. Type 2 is a realloc with the old block in a and the new size in b.
// Type 3 is an aligned allocation with the alignment in a and the size in b. In each, ptr is the
// call's result or the block freed.
struct Event {
  int type;
  uint64_t ptr, a, b;
  bool operator==(const Event& o) const { return type == o.type && ptr == o.ptr && a == o.a && b == o.b; }
};

std::string show(const std::vector<Event>& events) {
  std::string s;
  char line[128];
  for (const Event& e : events) {
    snprintf(line, sizeof(line), "{%d, %#lx, %#lx, %#lx} ", e.type, (unsigned long)e.ptr, (unsigned long)e.a,
             (unsigned long)e.b);
    s += line;
  }
  return s;
}

constexpr int kMaxEvents = 64;
// A fixed array, so that storing an event inside the hook makes no heap call of its own.
Event g_events[kMaxEvents];
// Keeps counting past kMaxEvents, so readers must clamp it before using it as a length.
std::atomic<int> g_event_count{0};
std::atomic<int> g_on_start_calls{0};
malloc_dispatch_allocator_t g_descriptor;
// Per thread, so another thread's heap calls stay out of the events unless it sets the flag
// itself. The initial-exec model lets the hook reach the flag without the dynamic TLS path, which
// may allocate.
__thread bool t_recording __attribute__((tls_model("initial-exec")));
__thread bool t_unwinding __attribute__((tls_model("initial-exec")));

// What the C++ allocation test learns inside the hook.
callstack_frame g_frames[32];
int g_frame_count = 0;
callstack_frame g_host_frames[32];
int g_host_frame_count = 0;
uint64_t g_key_frame0 = 0;
heapobj_backtrace g_fp_backtrace;

// Callback for stacktrack_unwind: saves the first frame of the finished stack record. An empty
// record leaves 0, which then fails the range check in IsReachedByEveryWalk.
long keep_first_frame(void* raw) {
  auto* request = static_cast<track_request*>(raw);
  auto* record = static_cast<stacktrack_record*>(request->stack);
  g_key_frame0 = record->depth > 0 ? record->frames[0] : 0;
  return 0;
}

// Recording on for the calling thread while it lives.
struct Recording {
  // The count is reset before recording goes on. The destructor clears just the flag, so the
  // events can still be read after the object is gone.
  explicit Recording(bool unwind = false) {
    g_event_count = 0;
    t_unwinding = unwind;
    t_recording = true;
  }
  ~Recording() { t_recording = false; }
  std::vector<Event> events() const {
    // The end of the range is worked out before the vector allocates. If recording is still on,
    // the event of that allocation lands behind the copied range and does not show up in the
    // result.
    return std::vector<Event>(g_events, g_events + std::min(g_event_count.load(), kMaxEvents));
  }
};

// Events carry untagged addresses; the program gets tagged ones where heap
// pointers are tagged.
uint64_t u(const void* p) { return prim::untag(reinterpret_cast<uint64_t>(p)); }

class Dispatch : public ::testing::Test {
 protected:
  // Runs once for this suite and once for each suite derived from it, so the install call is
  // repeated within one process.
  static void SetUpTestSuite() { malloc_dispatch_install(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onStart(void* allocator) {
  // Copied by value, so later tests do not depend on how long the host's object lives.
  g_descriptor = *static_cast<malloc_dispatch_allocator_t*>(allocator);
  g_on_start_calls.fetch_add(1);
}

// Runs inside the heap call being tracked, on the calling thread. It stores the event first and
// then, if asked, walks the stack in four ways for HeapCallCaller. The skip counts depend on the
// number of calls between here and the heap function's caller.
extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onTrack(malloc_dispatch_type_t type,
                                                                               void* ptr, ...) {
  if (!t_recording) return;
  va_list ap;
  va_start(ap, ptr);
  uint64_t a = va_arg(ap, uint64_t);
  uint64_t b = va_arg(ap, uint64_t);
  va_end(ap);
  // The expected events hold 0 in b for free and malloc, so whatever was read as the second
  // argument is dropped for these two types.
  if (type == MALLOC_DISPATCH_FREE) b = 0;
  if (type == MALLOC_DISPATCH_MALLOC) b = 0;
  // The atomic increment gives each event its own slot, even when two threads record at once.
  // Events from the 65th on are counted but not stored.
  int i = g_event_count.fetch_add(1);
  if (i < kMaxEvents) g_events[i] = {type, u(ptr), a, b};
  if (t_unwinding) {
    // Cleared before the walks: they run for the first event alone, and an allocation made by a
    // walk on this thread cannot start another one.
    t_unwinding = false;
    memset(g_frames, 0, sizeof(g_frames));
    // Passed in as the room in the array and read back as the number of frames. It is set to 0
    // when the walk does not report success, so the test's check on the count fails.
    g_frame_count = 32;
    // onTrack is number 1, deliver() 2, the wrapper 3: skip 3 keeps the
    // caller of operator new first.
    if (!(callstack_unwind(3, g_frames, &g_frame_count) & 1)) g_frame_count = 0;
    memset(g_host_frames, 0, sizeof(g_host_frames));
    g_host_frame_count = 32;
    // One frame fewer is skipped than above, so the host's wrapper comes first and its caller
    // second.
    if (!(callstack_unwind(2, g_host_frames, &g_host_frame_count) & 1)) g_host_frame_count = 0;
    memset(&g_fp_backtrace, 0, sizeof(g_fp_backtrace));
    callstack_fpunwind(&g_fp_backtrace, 3);
    // The third walk builds a stack record as for an allocation and hands it to keep_first_frame,
    // which saves the first frame for the test.
    track_request request = {};
    request.action = TRACK_ALLOC;
    stacktrack_unwind(&request, keep_first_frame);
  }
}

namespace {

constexpr size_t kHuge = SIZE_MAX / 4;
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// Up to three expected events, built without heap use (recording may
// still be on while a case builds them).
struct Expected {
  // Expected{} comes here with an empty list and leaves count at 0, meaning that no event may
  // arrive. A case with more than three events needs a larger array, as the length is not checked
  // here.
  Expected(std::initializer_list<Event> list) {
    for (const Event& e : list) events[count++] = e;
  }
  int count = 0;
  Event events[3];
};

// The name becomes part of the gtest name, so it must be unique and made of letters, digits and
// underscores.
struct CallCase {
  const char* name;
  // Makes the call(s) with recording on; returns the events expected.
  std::function<Expected()> run;
  // Later events are the exception object's allocation and release.
  bool then_exception = false;
};

// The empty asm makes the compiler treat the pointer as unknown and used, so it can neither fold a
// null nor drop a malloc and free pair whose result is otherwise unused.
void* hide(void* p) {
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

// Where a case has an inner block, the block ends recording before the clean-up free, which would
// otherwise arrive as an extra event. Cases that can tell a wrong outcome themselves return an
// event that cannot match, such as type -1, and so fail in the common comparison.
const CallCase kCalls[] = {
    {"malloc_then_free",
     [] {
       Recording r;
       void* p = malloc(100);
       free(p);
       return Expected{{1, u(p), 100, 0}, {0, u(p), u(p), 0}};
     }},
    {"free_null_is_not_delivered",
     [] {
       Recording r;
       free(hide(nullptr));
       return Expected{};
     }},
    {"failed_malloc_has_null_result",
     [] {
       Recording r;
       // The condition is false at run time, so the size is kHuge, but the compiler cannot know
       // that and treat the call as a constant failure.
       void* p = malloc(hide(nullptr) ? 1 : kHuge);
       return Expected{{1, u(p), kHuge, 0}};
     }},
    {"calloc_is_a_malloc_of_the_total",
     [] {
       void* p;
       {
         Recording r;
         p = calloc(10, 20);
       }
       Expected expected{{1, u(p), 200, 0}};
       free(p);
       return expected;
     }},
    {"calloc_overflow",
     [] {
       Recording r;
       // kHuge * 16 does not fit in size_t, so there is no true total to report: the event carries
       // SIZE_MAX as the size and a null result.
       void* p = calloc(kHuge, 16);
       return Expected{{1, u(p), SIZE_MAX, 0}};
     }},
    {"realloc_of_null",
     [] {
       void* p;
       {
         Recording r;
         p = realloc(hide(nullptr), 50);
       }
       free(p);
       return Expected{{2, u(p), 0, 50}};
     }},
    {"realloc_that_moves_keeps_the_contents",
     [] {
       char* old = static_cast<char*>(malloc(16));
       memcpy(old, "0123456789abcde", 16);
       void* p;
       {
         Recording r;
         p = realloc(old, 5000);
       }
       // If the block did not move or lost its contents, the expected result becomes 0 and the
       // comparison fails.
       bool kept = p != old && memcmp(p, "0123456789abcde", 16) == 0;
       free(p);
       return Expected{{2, kept ? u(p) : 0, u(old), 5000}};
     }},
    {"realloc_that_fits_returns_the_same_block",
     [] {
       void* old = malloc(100);
       void* p;
       {
         Recording r;
         p = realloc(old, 8);
       }
       free(p);
       // Expects old as the result rather than p, so a block that moved while shrinking from 100
       // to 8 bytes fails the case.
       return Expected{{2, u(old), u(old), 8}};
     }},
    {"realloc_to_zero_frees",
     [] {
       void* old = malloc(100);
       Recording r;
       // Recording is still on here, so a separate free event for old would show up as one too
       // many: the call must arrive as a single realloc with size 0.
       void* p = realloc(old, 0);
       return Expected{{2, u(p), u(old), 0}};
     }},
    {"failed_realloc_keeps_the_block",
     [] {
       void* old = malloc(100);
       void* p;
       {
         Recording r;
         p = realloc(old, kHuge);
       }
       // A failed realloc leaves the old block allocated, so the case still has to release it.
       free(old);
       return Expected{{2, u(p), u(old), kHuge}};
     }},
    {"reallocarray",
     [] {
       void* old = malloc(10);
       void* p;
       {
         Recording r;
         p = reallocarray(old, 50, 100);
       }
       free(p);
       return Expected{{2, u(p), u(old), 5000}};
     }},
    {"reallocarray_overflow",
     [] {
       void* old = malloc(10);
       void* p;
       {
         Recording r;
         p = reallocarray(old, kHuge, 16);
       }
       // errno is read before free(old) is called. If it is not ENOMEM, the expected old block
       // becomes 0 and the case fails.
       bool kept = errno == ENOMEM;
       free(old);
       return Expected{{2, u(p), kept ? u(old) : 0, SIZE_MAX}};
     }},
    {"memalign",
     [] {
       void* p;
       {
         Recording r;
         p = memalign(64, 100);
       }
       free(p);
       return Expected{{3, u(p), 64, 100}};
     }},
    {"posix_memalign",
     [] {
       void* p = nullptr;
       int rc;
       {
         Recording r;
         rc = posix_memalign(&p, 256, 100);
       }
       free(p);
       // On failure the expected address is 1, which no 256-aligned result can equal.
       return Expected{{3, rc == 0 ? u(p) : 1, 256, 100}};
     }},
    {"posix_memalign_bad_alignment_is_no_event",
     [] {
       void* p = nullptr;
       Recording r;
       // 24 is not a power of two, so the call is refused with EINVAL before anything is
       // allocated.
       int rc = posix_memalign(&p, 24, 100);
       return rc == EINVAL ? Expected{} : Expected{{-1, 0, 0, 0}};
     }},
    {"aligned_alloc",
     [] {
       void* p;
       {
         Recording r;
         p = aligned_alloc(128, 256);
       }
       free(p);
       return Expected{{3, u(p), 128, 256}};
     }},
    {"valloc_aligns_to_the_page",
     [] {
       void* p;
       {
         Recording r;
         p = valloc(100);
       }
       free(p);
       return Expected{{3, u(p), kPage, 100}};
     }},
    {"pvalloc_aligns_to_the_page",
     [] {
       void* p;
       {
         Recording r;
         // pvalloc hands out whole pages, yet the event must carry the 100 bytes that were asked
         // for.
         p = pvalloc(100);
       }
       free(p);
       return Expected{{3, u(p), kPage, 100}};
     }},
    {"malloc_usable_size_is_no_event",
     [] {
       void* p = malloc(100);
       size_t usable;
       {
         Recording r;
         usable = malloc_usable_size(p);
       }
       free(p);
       return usable >= 100 ? Expected{} : Expected{{-1, 0, 0, 0}};
     }},
    {"new_and_delete",
     [] {
       Recording r;
       int* p = new int(5);
       delete p;
       return Expected{{1, u(p), sizeof(int), 0}, {0, u(p), u(p), 0}};
     }},
    {"array_new_and_delete",
     [] {
       Recording r;
       char* p = new char[300];
       delete[] p;
       return Expected{{1, u(p), 300, 0}, {0, u(p), u(p), 0}};
     }},
    {"aligned_new_and_sized_delete",
     [] {
       // The 200 bytes are padded to a multiple of 128, so sizeof(Wide) is 256. The alignment is
       // above the default for new, so the aligned operator new is chosen and arrives as type 3,
       // while the delete is a plain free event.
       struct alignas(128) Wide {
         char bytes[200];
       };
       Recording r;
       Wide* p = new Wide;
       delete p;
       return Expected{{3, u(p), 128, sizeof(Wide)}, {0, u(p), u(p), 0}};
     }},
    {"failed_nothrow_new_returns_null",
     [] {
       Recording r;
       void* p = operator new(kHuge, std::nothrow);
       return Expected{{1, u(p), kHuge, 0}};
     }},
    {"failed_new_throws_bad_alloc",
     [] {
       Recording r;
       bool thrown = false;
       try {
         hide(operator new(kHuge));
       } catch (const std::bad_alloc&) {
         thrown = true;
       }
       // If nothing was thrown, the expected size turns to 0 and the case fails.
       return Expected{{1, 0, thrown ? kHuge : 0, 0}};
     },
     true},
    {"new_handler_runs_until_it_gives_up",
     [] {
       static int calls;
       // Reset on each run, because the static keeps its value. It is static so that the handler
       // needs no capture and converts to a plain function pointer.
       calls = 0;
       std::set_new_handler([] {
         // Attempts one to three fail and call the handler, which removes itself on its third
         // call. The fourth attempt finds no handler and throws. The whole loop must arrive as one
         // event with a null result.
         if (++calls == 3) std::set_new_handler(nullptr);
       });
       Recording r;
       bool thrown = false;
       try {
         hide(operator new[](kHuge, std::align_val_t{64}));
       } catch (const std::bad_alloc&) {
         thrown = true;
       }
       return Expected{{3, 0, 64, thrown && calls == 3 ? kHuge : 0}};
     },
     true},
};

class EveryCall : public Dispatch, public ::testing::WithParamInterface<CallCase> {};

// run() has ended its recording by the time it returns, so the vectors built here add no events.
TEST_P(EveryCall, ArrivesAsItsEvents) {
  Expected e = GetParam().run();
  std::vector<Event> got(g_events, g_events + std::min(g_event_count.load(), kMaxEvents));
  std::vector<Event> expected(e.events, e.events + e.count);
  // The two extra events are cut off only when exactly two follow the expected ones. Any other
  // surplus stays in the list and fails the comparison.
  if (GetParam().then_exception && got.size() == expected.size() + 2) {
    EXPECT_EQ(got[expected.size()].type, MALLOC_DISPATCH_MALLOC);
    EXPECT_EQ(got[expected.size() + 1].type, MALLOC_DISPATCH_FREE);
    got.resize(expected.size());
  }
  EXPECT_EQ(got, expected) << "got " << show(got) << "\nexpected " << show(expected);
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryCall, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The count covers the whole process, so it also shows that the install calls made by the suites'
// set-up led to no further start.
TEST_F(Dispatch, StartsOnceWithTheGlibcDescriptor) {
  malloc_dispatch_install();  // again: no second onStart
  EXPECT_EQ(g_on_start_calls.load(), 1);
  EXPECT_STREQ(g_descriptor.name, "glibc");
  EXPECT_STREQ(g_descriptor.vma_name, "");
  EXPECT_EQ(g_descriptor.granule, 16);
}

// Sizes 11 and 12 are allocated at depth two and one and leave no event. The other thread gives
// events 0 and 1 for size 13, and the main thread gives 2 and 3 for size 14. Creating the thread
// allocates too, which is why it happens while the main thread is still disabled.
TEST_F(Dispatch, DisableNestsAndActsOnTheCallingThreadOnly) {
  Recording r;
  malloc_dispatch_disable();
  malloc_dispatch_disable();
  free(hide(malloc(11)));
  malloc_dispatch_enable();
  free(hide(malloc(12)));
  std::thread other([] {  // another thread stays tracked
    t_recording = true;
    free(hide(malloc(13)));
    t_recording = false;
  });
  other.join();
  malloc_dispatch_enable();
  malloc_dispatch_enable();  // one too many: no effect
  void* p = malloc(14);
  free(p);
  std::vector<Event> got = r.events();
  ASSERT_EQ(got.size(), 4u) << show(got);
  EXPECT_EQ(got[0].a, 13u);
  EXPECT_EQ(got[2], (Event{1, u(p), 14, 0}));
}

TEST_F(Dispatch, StatisticsGiveTheAllocatorsCost) {
  std::vector<void*> blocks(20000);
  for (int round = 0; round < 10; ++round) {
    for (auto& b : blocks) b = malloc(64);
    for (auto& b : blocks) free(b);
  }
  // Starting from -1 makes a field that was never filled in fail the checks below.
  malloc_dispatch_stats_t stats = {-1, -1};
  malloc_dispatch_stats(&stats);
  EXPECT_GT(stats.malloc_us, 0.0f);
  EXPECT_GT(stats.free_us, 0.0f);
  EXPECT_LT(stats.malloc_us, 100.0f);  // a sanity bound, not a timing target
  EXPECT_LT(stats.free_us, 100.0f);
}

// A program that alternates malloc and free must get both kinds sampled.
// Run in a fresh process, whose sums hold nothing from earlier tests.
TEST_F(Dispatch, StatisticsSampleBothKindsWhenCallsAlternate) {
  // With this style gtest starts the test program anew for the child instead of carrying on in a
  // plain fork, which would inherit the sums gathered so far.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 200000; ++i) free(hide(malloc(64)));
        malloc_dispatch_stats_t stats;
        stats.malloc_us = stats.free_us = -1;
        malloc_dispatch_stats(&stats);
        exit(stats.malloc_us > 0.0f && stats.free_us > 0.0f ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Done in a child process, since a pause cannot be undone and would silence the tests that follow.
// Neither a later install nor a new thread may bring events back.
TEST_F(Dispatch, PauseIsProcessWideAndPermanent) {
  EXPECT_EXIT(
      {
        malloc_dispatch_pause();
        malloc_dispatch_install();
        Recording r;
        free(hide(malloc(10)));
        std::thread([] {
          t_recording = true;
          free(hide(malloc(10)));
        }).join();
        exit(g_event_count.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// glibc's heap blocks, small, large (mmap-backed) and from thread arenas,
// all lie in read-write mappings whose name contains the descriptor's
// vma_name, so a plug-in's heap-mapping check never rejects one.
TEST_F(Dispatch, EveryHeapBlockIsInAMappingNamedWithVmaName) {
  constexpr int kThreads = 8;
  // With glibc's default threshold of 128 KiB, the first two sizes come from an arena and the last
  // two from mmap.
  const size_t sizes[] = {24, 4000, 200000, 4u << 20};
  std::vector<void*> blocks;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (size_t size : sizes) {
        void* p = malloc(size);
        // Writes at most 64 bytes and never more than the block holds: 24 for the smallest size.
        memset(p, 1, size < 64 ? size : 64);
        std::lock_guard<std::mutex> g(lock);
        blocks.push_back(p);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<vma_desc_t> maps;
  // Reserved up front so that push_back does not allocate, and perhaps change the mappings, while
  // they are being visited. This holds for up to 4096 mappings.
  maps.reserve(4096);
  visit_maps([&](vma_desc_t* vma) {
    maps.push_back(*vma);
    return true;
  });
  for (void* p : blocks) {
    // Mapping bounds are plain addresses, so a tagged pointer has to be untagged before it is
    // compared with them.
    uint64_t a = u(p);
    const vma_desc_t* found = nullptr;
    for (const auto& m : maps)
      if (a >= m.start && a < m.end) found = &m;
    ASSERT_NE(found, nullptr) << p;
    EXPECT_EQ(found->perms[0], 'r');
    EXPECT_EQ(found->perms[1], 'w');
    EXPECT_NE(strstr(found->name, g_descriptor.vma_name), nullptr) << found->name;
  }
  // The blocks are kept until here because freeing could unmap the large ones before they are
  // looked up.
  for (void* p : blocks) free(p);
}

// Must stay out of line to have a frame of its own for the walks to find. The work after the
// allocation keeps the call from becoming a tail call, which would remove that frame.
__attribute__((noinline)) void* allocate_from_cxx() {
  Recording r(true);
  int* p = new int[7];
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

__attribute__((noinline)) void* allocate_from_c() {
  Recording r(true);
  void* p = malloc(28);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

// release must match allocate, as the array form of new needs delete[]. caller serves both as the
// test's name and as the text looked for in the symbol name.
struct CallerCase {
  const char* caller;
  void* (*allocate)();
  void (*release)(void*);
  const char* wrapper;
};

class HeapCallCaller : public Dispatch, public ::testing::WithParamInterface<CallerCase> {};

// The wrappers keep frame pointers (our operator new too, unlike the
// distribution's libstdc++): every walk reaches the caller of the heap
// function (symbolised walk, stack key, plain frame-pointer walk), and the
// one host frame above it is the "ternix_" wrapper (the standard-name entry
// left no frame).
TEST_P(HeapCallCaller, IsReachedByEveryWalk) {
  const CallerCase& c = GetParam();
  void* p = c.allocate();
  // Recording ended when allocate returned, so this release leaves the saved frames alone.
  c.release(p);
  ASSERT_GT(g_frame_count, 0);
  // A substring match, because the symbol of a C++ function may carry more than its bare name.
  EXPECT_NE(strstr(g_frames[0].function, c.caller), nullptr) << g_frames[0].function;
  ASSERT_GT(g_host_frame_count, 1);
  EXPECT_STREQ(g_host_frames[0].function, c.wrapper);
  EXPECT_NE(strstr(g_host_frames[1].function, c.caller), nullptr) << g_host_frames[1].function;
  uint64_t start = u(reinterpret_cast<void*>(c.allocate));
  EXPECT_GE(g_key_frame0, start);
  // The frame is an address inside the allocating function, so it must lie within 512 bytes of its
  // start. A function that grows beyond that needs a larger bound here and below.
  EXPECT_LT(g_key_frame0, start + 512);
  ASSERT_GT(g_fp_backtrace.depth, 0);
  EXPECT_GE(g_fp_backtrace.frames[0], start);
  EXPECT_LT(g_fp_backtrace.frames[0], start + 512);
}

// The first case allocates with new[] and still expects the ternix_operator_new wrapper.
INSTANTIATE_TEST_SUITE_P(
    Callers, HeapCallCaller,
    ::testing::Values(CallerCase{"allocate_from_cxx", allocate_from_cxx,
                                 [](void* p) { delete[] static_cast<int*>(p); }, "ternix_operator_new"},
                      CallerCase{"allocate_from_c", allocate_from_c, [](void* p) { free(p); }, "ternix_malloc"}),
    [](const auto& info) { return std::string(info.param.caller); });

}  // namespace
