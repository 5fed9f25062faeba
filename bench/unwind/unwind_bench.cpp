// What the call-stack library costs per heap event: stacktrack_unwind with
// a callback that does nothing, and callstack_fpunwind, each from the
// bottom of a 16-frame stack; plus the symbolising calls for scale.
//
// Walks of 16 frames, same run: the frame-pointer walk (fp_walk) on code
// with frame pointers, our walk by the unwind tables (unwind_backtrace) on
// code built without them (nofp_chain.cpp) and on code with them, and
// libunwind's unw_backtrace on the code without (when libunwind is
// installed). Run with --benchmark_enable_random_interleaving=true and
// --benchmark_repetitions, and compare the best of each: the machine's
// load moves every figure.
#include <benchmark/benchmark.h>

#include <sstream>
#include <thread>

#include "bench/unwind/nofp_chain.h"
#include "host/callstack.h"
#include "unwind/backtrace.h"
#include "unwind/fp_walk.h"
#include "unwind/modules.h"

#ifdef UNWIND_BENCH_LIBUNWIND
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#endif

namespace {

constexpr int kDepth = 16;

long do_nothing(void*) { return 0; }

// Calls `leaf` with `depth` frames of ours below the caller.
template <typename Leaf>
__attribute__((noinline)) void at_depth(int depth, Leaf& leaf) {
  if (depth > 1) {
    at_depth(depth - 1, leaf);
  } else {
    leaf();
  }
  asm volatile("" ::: "memory");
}

void BM_StacktrackUnwind(benchmark::State& state) {
  unwind_tables_refresh();  // as the host does at the first heap event
  track_request req{};
  auto leaf = [&] {
    for (auto _ : state) {
      stacktrack_unwind(&req, do_nothing);
      benchmark::DoNotOptimize(req);
    }
  };
  // 16 frames of ours on top of the benchmark library's and main's: the
  // whole stack is 18 deep here, and the walk covers all of it.
  at_depth(kDepth, leaf);
}
BENCHMARK(BM_StacktrackUnwind);

void BM_CallstackFpunwind(benchmark::State& state) {
  unwind_tables_refresh();
  heapobj_backtrace bt;
  auto leaf = [&] {
    for (auto _ : state) {
      callstack_fpunwind(&bt, 0);
      benchmark::DoNotOptimize(bt);
    }
  };
  at_depth(kDepth, leaf);
  state.counters["depth"] = bt.depth;
}
BENCHMARK(BM_CallstackFpunwind);

// For scale: a walk with no checks at all (what the hardware costs).
__attribute__((noinline)) int bare_walk(uint64_t* out, int max) {
  auto* fp = static_cast<uint64_t*>(__builtin_frame_address(0));
  int n = 0;
  while (fp != nullptr && n < max) {
    out[n++] = fp[1];
    fp = reinterpret_cast<uint64_t*>(fp[0]);
  }
  return n;
}

void BM_BareWalkReference(benchmark::State& state) {
  uint64_t out[21];
  int n = 0;
  auto leaf = [&] {
    for (auto _ : state) {
      n = bare_walk(out, 21);
      benchmark::DoNotOptimize(out);
    }
  };
  at_depth(kDepth, leaf);
  state.counters["depth"] = n;
}
BENCHMARK(BM_BareWalkReference);

// ---- 16 frames: frame pointers, unwind tables, libunwind ----

constexpr int kWalkFrames = 16;

// The walk under test, at the bottom of a chain: fills out[] and keeps the
// depth, once per benchmark iteration.
struct WalkAtBottom {
  benchmark::State* state;
  int (*walk)(uint64_t* out, int max);
  uint64_t out[32];
  int depth;
};

void run_walks(void* arg) {
  auto* w = static_cast<WalkAtBottom*>(arg);
  for (auto _ : *w->state) {
    w->depth = w->walk(w->out, kWalkFrames);
    benchmark::DoNotOptimize(w->out);
  }
}

__attribute__((noinline)) int frame_pointer_walk(uint64_t* out, int max) {
  return fp_walk(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), 0, out, max);
}

__attribute__((noinline)) int table_walk(uint64_t* out, int max) { return unwind_backtrace(out, max); }

template <bool kWithFramePointers>
void walk_benchmark(benchmark::State& state, int (*walk)(uint64_t*, int)) {
  unwind_tables_refresh();
  WalkAtBottom w{&state, walk, {}, 0};
  if (kWithFramePointers) {
    auto leaf = [&] { run_walks(&w); };
    at_depth(kWalkFrames, leaf);
  } else {
    nofp_chain(kWalkFrames, run_walks, &w);
  }
  state.counters["depth"] = w.depth;
}

void BM_Walk16_FramePointers_FpWalk(benchmark::State& state) { walk_benchmark<true>(state, frame_pointer_walk); }
BENCHMARK(BM_Walk16_FramePointers_FpWalk);

void BM_Walk16_NoFramePointers_Tables(benchmark::State& state) { walk_benchmark<false>(state, table_walk); }
BENCHMARK(BM_Walk16_NoFramePointers_Tables);

void BM_Walk16_FramePointers_Tables(benchmark::State& state) { walk_benchmark<true>(state, table_walk); }
BENCHMARK(BM_Walk16_FramePointers_Tables);

#ifdef UNWIND_BENCH_LIBUNWIND
__attribute__((noinline)) int libunwind_walk(uint64_t* out, int max) {
  return unw_backtrace(reinterpret_cast<void**>(out), max);
}
void BM_Walk16_NoFramePointers_UnwBacktrace(benchmark::State& state) { walk_benchmark<false>(state, libunwind_walk); }
BENCHMARK(BM_Walk16_NoFramePointers_UnwBacktrace);
#endif

// stacktrack_unwind on the chain without frame pointers: walk and key.
void stacktrack_at_bottom(void* arg) {
  auto* state = static_cast<benchmark::State*>(arg);
  track_request req{};
  for (auto _ : *state) {
    stacktrack_unwind(&req, do_nothing);
    benchmark::DoNotOptimize(req);
  }
}
void BM_StacktrackUnwind_NoFramePointers(benchmark::State& state) {
  unwind_tables_refresh();
  nofp_chain(kDepth, stacktrack_at_bottom, &state);
}
BENCHMARK(BM_StacktrackUnwind_NoFramePointers);

// A thread's first walk finds its stack in /proc/self/maps (once per
// thread); compare with a thread that does not walk.
void BM_NewThreadOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] { benchmark::ClobberMemory(); });
    t.join();
  }
}
BENCHMARK(BM_NewThreadOnly)->UseRealTime();

void BM_NewThreadFirstWalk(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {
      heapobj_backtrace bt;
      callstack_fpunwind(&bt, 0);
      benchmark::DoNotOptimize(bt);
    });
    t.join();
  }
}
BENCHMARK(BM_NewThreadFirstWalk)->UseRealTime();

void BM_CallstackUnwindSymbolised(benchmark::State& state) {
  callstack_frame frames[32];
  int count = 0;
  auto leaf = [&] {
    for (auto _ : state) {
      count = 32;
      callstack_unwind(0, frames, &count);
      benchmark::DoNotOptimize(frames);
    }
  };
  at_depth(kDepth, leaf);
  state.counters["frames"] = count;
}
BENCHMARK(BM_CallstackUnwindSymbolised);

// Every iteration after a refresh of the module list: the cost of
// addresses seen for the first time (libdw's symbol search) plus the refresh.
void BM_CallstackUnwindAfterRefresh(benchmark::State& state) {
  callstack_frame frames[32];
  int count = 0;
  auto leaf = [&] {
    for (auto _ : state) {
      callstack_refresh_maps();
      count = 32;
      callstack_unwind(0, frames, &count);
      benchmark::DoNotOptimize(frames);
    }
  };
  at_depth(kDepth, leaf);
  state.counters["frames"] = count;
}
BENCHMARK(BM_CallstackUnwindAfterRefresh);

void BM_CallstackRefreshMaps(benchmark::State& state) {
  for (auto _ : state) callstack_refresh_maps();
}
BENCHMARK(BM_CallstackRefreshMaps);

void BM_PrintBacktrace(benchmark::State& state) {
  heapobj_backtrace bt;
  auto leaf = [&] { callstack_fpunwind(&bt, 0); };
  at_depth(kDepth, leaf);
  for (auto _ : state) {
    std::ostringstream os;
    PrintBacktraceUnwindstack(os, bt.frames, bt.depth);
    benchmark::DoNotOptimize(os);
  }
  state.counters["frames"] = bt.depth;
}
BENCHMARK(BM_PrintBacktrace);

void BM_VisitMaps(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) {
    visit_maps([&](vma_desc_t*) {
      ++n;
      return true;
    });
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_VisitMaps);

}  // namespace

BENCHMARK_MAIN();
