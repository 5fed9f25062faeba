// A/B comparison of two builds of fennick's heap hooks inside one process:
// both libraries are loaded side by side (each with its own shadow pool and
// metadata list), and short blocks of the same heap workload alternate
// between them, so that the machine's changing load falls on both alike.
// Each build drives its own ring of live blocks; the calls go straight to
// its malloc_dispatch_onTrack, as the host would make them.
//
//   fennick_hooks_ab LIB_A LIB_B [PAIRS_PER_LIB [BLOCK]]
//
// LIB_A and LIB_B must be different files (copy one build aside first).
// Prints the ns per malloc+free pair of each (hooks and allocator), the
// median of the per-block ratios B/A and the share of blocks B won.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "host/malloc_dispatch.h"

namespace {

using on_start_fn = void (*)(void*);
using on_track_fn = void (*)(malloc_dispatch_type_t, void*, ...);

constexpr int kRingSlots = 4096;
constexpr int kMaxDepth = 12;

struct plugin {
  const char* path;
  on_track_fn on_track;
  std::vector<void*> ring;
  unsigned seed;
  long done;
  double seconds;
};

const malloc_dispatch_allocator_t kGlibc = {"glibc", "", 16};

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t pick_size(unsigned& seed) {  // as the ring workload: 1 % from 64 KiB to 2 MiB
  seed = seed * 1103515245u + 12345u;
  const unsigned r = seed >> 8;
  if (r % 100 == 0) return 65536 + (r / 100) % (2u << 20);
  return 16 + (r / 100) % 4081;
}

// The innermost frame: what the host would deliver around a free and a malloc.
__attribute__((noinline)) void heap_pair(plugin& p, void** slot, size_t size) {
  void* old = *slot;
  if (old != nullptr) p.on_track(MALLOC_DISPATCH_FREE, nullptr, old);
  free(old);
  void* block = malloc(size);
  p.on_track(MALLOC_DISPATCH_MALLOC, block, size);
  *slot = block;
}

// Call stacks of 3 to 12 frames, as the workload's.
__attribute__((noinline)) void nest(plugin& p, void** slot, size_t size, int depth) {
  if (depth == 0) {
    heap_pair(p, slot, size);
  } else {
    nest(p, slot, size, depth - 1);
  }
  asm volatile("" ::: "memory");  // not a tail call
}

void run_block(plugin& p, long pairs) {
  const double t0 = now_s();
  for (long i = 0; i < pairs; ++i, ++p.done) {
    void** slot = &p.ring[static_cast<size_t>(p.done) % kRingSlots];
    const size_t size = pick_size(p.seed);
    nest(p, slot, size, 3 + static_cast<int>(p.done * 7919 % (kMaxDepth - 2)));
  }
  p.seconds += now_s() - t0;
}

bool load(plugin& p) {
  void* handle = dlopen(p.path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "fennick_hooks_ab: %s\n", dlerror());
    return false;
  }
  auto on_start = reinterpret_cast<on_start_fn>(dlsym(handle, "malloc_dispatch_onStart"));
  p.on_track = reinterpret_cast<on_track_fn>(dlsym(handle, "malloc_dispatch_onTrack"));
  if (on_start == nullptr || p.on_track == nullptr) {
    fprintf(stderr, "fennick_hooks_ab: %s is not a fennick build\n", p.path);
    return false;
  }
  on_start(const_cast<malloc_dispatch_allocator_t*>(&kGlibc));
  p.ring.assign(kRingSlots, nullptr);
  return true;
}

int usage(const char* self) {
  fprintf(stderr,
          "usage: %s LIB_A LIB_B [PAIRS_PER_LIB [BLOCK]]\n"
          "  Alternates blocks of BLOCK malloc+free pairs (default 10000) between two\n"
          "  different files of libfennick.so, PAIRS_PER_LIB pairs each (default 400000).\n",
          self);
  return 2;
}

long positive(const char* text) {
  char* end = nullptr;
  const long n = strtol(text, &end, 10);
  return end != text && *end == '\0' && n > 0 ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 || strcmp(argv[1], "--help") == 0) return usage(argv[0]);
  const long pairs = argc > 3 ? positive(argv[3]) : 400000;
  const long block = argc > 4 ? positive(argv[4]) : 10000;
  if (pairs < 0 || block < 0) return usage(argv[0]);
  plugin a{argv[1], nullptr, {}, 777u, 0, 0};
  plugin b{argv[2], nullptr, {}, 777u, 0, 0};
  if (!load(a) || !load(b)) return 1;
  // Older builds start their recycler from an alarm, which would end this
  // process or start it for one of the two only; newer ones start their own.
  signal(SIGALRM, SIG_IGN);
  std::vector<double> ratios;
  int b_won = 0;
  for (long left = pairs; left > 0; left -= block) {
    const long n = std::min(left, block);
    const double a0 = a.seconds, b0 = b.seconds;
    // Who goes first alternates, so neither always meets the other's leftovers.
    if (ratios.size() % 2 == 0) {
      run_block(a, n);
      run_block(b, n);
    } else {
      run_block(b, n);
      run_block(a, n);
    }
    const double r = (b.seconds - b0) / (a.seconds - a0);
    ratios.push_back(r);
    if (r < 1) ++b_won;
  }
  std::sort(ratios.begin(), ratios.end());
  printf("A %s: %.1f ns per pair\n", a.path, a.seconds * 1e9 / static_cast<double>(a.done));
  printf("B %s: %.1f ns per pair\n", b.path, b.seconds * 1e9 / static_cast<double>(b.done));
  printf("B/A: %.3f overall, median block %.3f, B faster in %d of %zu blocks\n", b.seconds / a.seconds,
         ratios[ratios.size() / 2], b_won, ratios.size());
  return 0;
}
