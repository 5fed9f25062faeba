// The heap workload of the plug-in benchmarks: mixed sizes (mostly 16 B to
// 4 KiB, 1 % from 64 KiB to 2 MiB), a ring of live slots per thread, and a
// few hundred distinct call stacks 3 to 12 frames deep. Prints, for 1 and 8
// threads, the nanoseconds per malloc+free pair seen by one thread.
//
//   fennick_workload [PAIRS_PER_THREAD [THREADS]]
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <thread>
#include <vector>

namespace {

constexpr int kRingSlots = 1024;
constexpr int kStacks = 300;

struct rng {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

size_t pick_size(rng& r) {
  const uint32_t roll = r.next();
  if (roll % 100 == 0) return 64 * 1024 + r.next() % (2 * 1024 * 1024 - 64 * 1024);
  // Skewed towards small blocks, as programs are: 16 B .. 4 KiB.
  const unsigned shift = r.next() % 9;  // 16 << 0..8 = 16 .. 4096
  const size_t base = size_t{16} << shift;
  return base + r.next() % base / 2;
}

// Four distinct frames; the path through them makes the call stack.
__attribute__((noinline)) void* alloc_path(uint32_t path, int depth, size_t size);
template <int N>
__attribute__((noinline)) void* frame(uint32_t path, int depth, size_t size) {
  void* p = alloc_path(path / 4, depth - 1, size);
  asm volatile("" ::: "memory");  // keeps the frame
  return p;
}
__attribute__((noinline)) void* alloc_path(uint32_t path, int depth, size_t size) {
  if (depth <= 0) {
    void* p = malloc(size);
    if (p != nullptr) static_cast<char*>(p)[0] = 1;
    return p;
  }
  switch (path % 4) {
    case 0: return frame<0>(path, depth, size);
    case 1: return frame<1>(path, depth, size);
    case 2: return frame<2>(path, depth, size);
    default: return frame<3>(path, depth, size);
  }
}

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

void run_thread(unsigned seed, long pairs) {
  std::vector<void*> ring(kRingSlots, nullptr);
  rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  for (long i = 0; i < pairs; ++i) {
    const uint32_t slot = r.next() % kRingSlots;
    free(ring[slot]);
    const uint32_t stack = r.next() % kStacks;
    const int depth = 3 + static_cast<int>(stack % 10);  // 3 .. 12 frames
    ring[slot] = alloc_path(stack * 2654435761u, depth - 2, pick_size(r));
  }
  for (void* p : ring) free(p);
}

double measure(int threads, long pairs) {
  std::vector<std::thread> workers;
  const double t0 = now_ns();
  for (int t = 0; t < threads; ++t) workers.emplace_back(run_thread, static_cast<unsigned>(t + 1), pairs);
  for (auto& w : workers) w.join();
  return (now_ns() - t0) / static_cast<double>(pairs);
}

}  // namespace

int main(int argc, char** argv) {
  const long pairs = argc > 1 ? atol(argv[1]) : 400000;
  run_thread(99, pairs / 10);  // warm-up: arenas, first regions, symbol tables
  if (argc > 2) {
    const int threads = atoi(argv[2]);
    printf("threads=%d ns_per_pair=%.1f\n", threads, measure(threads, pairs));
    return 0;
  }
  for (int threads : {1, 8}) printf("threads=%d ns_per_pair=%.1f\n", threads, measure(threads, pairs));
  return 0;
}
