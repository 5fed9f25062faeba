// The heap workload of corvel's benchmark, run by corvel_bench as a child
// process with and without the host and corvel preloaded.
//
//   corvel_bench_workload ring THREADS PAIRS_PER_THREAD
//     malloc/free of mixed sizes (mostly 16-4096 bytes, 1 % from 64 KiB to
//     2 MiB) into a ring of live slots, through 300 distinct call stacks 3
//     to 12 frames deep; prints "ns_per_pair X".
//   corvel_bench_workload grow BLOCKS [STACKS [probe]]
//     leaves BLOCKS live blocks from those stacks (or from STACKS distinct
//     stacks 6 to 12 frames deep), prints "grown", then waits for stdin to
//     close. With "probe", 4 threads go on with malloc+free pairs on random
//     ones of those stacks, timing each pair; every line read from stdin
//     is answered with "max_ns X" (the slowest pair since the last
//     answer).
//   corvel_bench_workload cxxmap THREADS OPS_PER_THREAD
//     each thread keeps a std::map<std::string, std::vector<int>> of at
//     most 4096 keys (names longer than the short-string buffer) and, per
//     operation, inserts or replaces a key's vector of 1 to 64 ints, or
//     erases a key, all through operator new/delete; prints
//     "ns_per_op X".
//   corvel_bench_workload resident BLOCKS SIZE
//     allocates BLOCKS blocks of SIZE bytes, writes none of them, and prints
//     how much the resident set grew: "rss_growth_kb X".
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kStacks = 300;
constexpr int kFunctions = 16;
constexpr int kMaxDepth = 12;
constexpr int kRingSlots = 4096;

struct Path {
  int depth;
  unsigned char step[kMaxDepth];
};
std::vector<Path> g_paths(kStacks);

struct Op {
  void** slot;
  size_t size;
};

using Frame = void (*)(const Path&, int, Op&);
extern Frame g_frames[kFunctions];

// The innermost frame: free the slot's old block, allocate a new one.
__attribute__((noinline)) void heap_call(Op& op) {
  free(*op.slot);
  *op.slot = malloc(op.size);
}

template <int N>
__attribute__((noinline)) void frame(const Path& path, int level, Op& op) {
  if (level == path.depth) {
    heap_call(op);
  } else {
    g_frames[path.step[level]](path, level + 1, op);
  }
  asm volatile("" ::: "memory");  // keeps this frame out of tail position
}

Frame g_frames[kFunctions] = {frame<0>, frame<1>, frame<2>,  frame<3>,  frame<4>,  frame<5>,  frame<6>,  frame<7>,
                              frame<8>, frame<9>, frame<10>, frame<11>, frame<12>, frame<13>, frame<14>, frame<15>};

// Many stacks: at least 6 frames, so that few paths coincide.
void make_paths(size_t count = kStacks) {
  g_paths.assign(count, Path{});
  const int min_depth = count > static_cast<size_t>(kStacks) ? 6 : 3;
  unsigned seed = 12345;
  for (Path& p : g_paths) {
    seed = seed * 1103515245u + 12345u;
    p.depth = min_depth + static_cast<int>((seed >> 16) % (kMaxDepth - min_depth + 1));
    for (int i = 0; i < kMaxDepth; ++i) {
      seed = seed * 1103515245u + 12345u;
      p.step[i] = static_cast<unsigned char>((seed >> 16) % kFunctions);
    }
  }
}

size_t pick_size(unsigned& seed) {
  seed = seed * 1103515245u + 12345u;
  unsigned r = seed >> 8;
  if (r % 100 == 0) return 65536 + (r / 100) % (2u << 20);  // 1 %: 64 KiB to 2 MiB
  return 16 + (r / 100) % 4081;                              // 16 to 4096 bytes
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One timed thread of a workload: `count` steps from `seed`.
struct ThreadRun {
  long count;
  unsigned seed;
  double seconds;
};

void* ring_body(void* arg) {
  ThreadRun* a = static_cast<ThreadRun*>(arg);
  std::vector<void*> ring(kRingSlots, nullptr);
  unsigned seed = a->seed;
  double t0 = now_s();
  for (long i = 0; i < a->count; ++i) {
    Op op{&ring[static_cast<size_t>(i) % kRingSlots], pick_size(seed)};
    frame<0>(g_paths[static_cast<size_t>(i * 7919) % g_paths.size()], 0, op);
  }
  a->seconds = now_s() - t0;
  for (void* p : ring) free(p);
  return nullptr;
}

void* map_body(void* arg) {
  ThreadRun* a = static_cast<ThreadRun*>(arg);
  unsigned seed = a->seed;
  double t0 = now_s();
  {
    std::map<std::string, std::vector<int>> table;
    for (long i = 0; i < a->count; ++i) {
      seed = seed * 1103515245u + 12345u;
      const unsigned r = seed >> 8;
      std::string key = "a long enough key name number " + std::to_string(r % 4096);
      if (r % 4 == 0) {
        table.erase(key);
      } else {
        table[key] = std::vector<int>(1 + (r / 4096) % 64, static_cast<int>(i));
      }
    }
  }
  a->seconds = now_s() - t0;
  return nullptr;
}

// Runs `body` on `threads` threads, `count` steps each, and prints
// "`label` X": nanoseconds per step of the slowest thread.
int timed_threads(void* (*body)(void*), int threads, long count, unsigned seed, unsigned seed_step,
                  const char* label) {
  std::vector<pthread_t> ids(static_cast<size_t>(threads));
  std::vector<ThreadRun> args(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    args[static_cast<size_t>(t)] = {count, seed + static_cast<unsigned>(t) * seed_step, 0};
    pthread_create(&ids[static_cast<size_t>(t)], nullptr, body, &args[static_cast<size_t>(t)]);
  }
  double slowest = 0;
  for (int t = 0; t < threads; ++t) {
    pthread_join(ids[static_cast<size_t>(t)], nullptr);
    if (args[static_cast<size_t>(t)].seconds > slowest) slowest = args[static_cast<size_t>(t)].seconds;
  }
  printf("%s %.1f\n", label, slowest * 1e9 / static_cast<double>(count));
  return 0;
}

int ring(int threads, long pairs) { return timed_threads(ring_body, threads, pairs, 777u, 31u, "ns_per_pair"); }

int cxxmap(int threads, long ops) { return timed_threads(map_body, threads, ops, 4242u, 17u, "ns_per_op"); }

std::atomic<uint64_t> g_max_pair_ns{0};

void* probe_body(void* arg) {
  unsigned seed = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  void* slot = nullptr;
  for (;;) {
    seed = seed * 1103515245u + 12345u;
    Op op{&slot, 16 + (seed >> 16) % 256};
    const double t0 = now_s();
    frame<0>(g_paths[(seed >> 4) % g_paths.size()], 0, op);
    const uint64_t ns = static_cast<uint64_t>((now_s() - t0) * 1e9);
    uint64_t max = g_max_pair_ns.load(std::memory_order_relaxed);
    while (ns > max && !g_max_pair_ns.compare_exchange_weak(max, ns)) {
    }
  }
  return nullptr;
}

int grow(long blocks, long stacks, bool probe) {
  if (stacks > 0) make_paths(static_cast<size_t>(stacks));
  std::vector<void*> live(static_cast<size_t>(blocks), nullptr);
  unsigned seed = 99;
  for (long i = 0; i < blocks; ++i) {
    seed = seed * 1103515245u + 12345u;
    Op op{&live[static_cast<size_t>(i)], 16 + (seed >> 16) % 256};
    frame<0>(g_paths[static_cast<size_t>(i) % g_paths.size()], 0, op);
  }
  printf("grown\n");
  fflush(stdout);
  if (probe) {
    for (uintptr_t t = 1; t <= 4; ++t) {
      pthread_t id;
      pthread_create(&id, nullptr, probe_body, reinterpret_cast<void*>(t * 7777));
    }
    char line[64];
    while (fgets(line, sizeof line, stdin) != nullptr) {
      printf("max_ns %llu\n", static_cast<unsigned long long>(g_max_pair_ns.exchange(0)));
      fflush(stdout);
    }
    _exit(0);  // the probes never end
  }
  char buf[16];
  while (fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}

long resident_kb() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  }
  fclose(status);
  return kb;
}

int resident(long blocks, size_t size) {
  std::vector<void*> live(static_cast<size_t>(blocks), nullptr);
  const long before = resident_kb();
  for (void*& block : live) block = malloc(size);
  printf("rss_growth_kb %ld\n", resident_kb() - before);
  for (void* block : live) free(block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  make_paths();
  if (argc == 4 && strcmp(argv[1], "ring") == 0) return ring(atoi(argv[2]), atol(argv[3]));
  if (argc >= 3 && argc <= 5 && strcmp(argv[1], "grow") == 0) {
    return grow(atol(argv[2]), argc > 3 ? atol(argv[3]) : 0, argc > 4 && strcmp(argv[4], "probe") == 0);
  }
  if (argc == 4 && strcmp(argv[1], "cxxmap") == 0) return cxxmap(atoi(argv[2]), atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "resident") == 0) return resident(atol(argv[2]), strtoul(argv[3], nullptr, 10));
  fprintf(stderr, "usage: %s ring THREADS PAIRS | cxxmap THREADS OPS | grow BLOCKS [STACKS [probe]] | resident BLOCKS SIZE\n", argv[0]);
  return 2;
}
