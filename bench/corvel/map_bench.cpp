// ConcurrentMap backends at 10^5 to 10^7 live entries: the default sorted
// chunks against one std::map per slot, with memref_map's 10007 slots.
// Prints ns per operation for filling, for a release+allocation pair at
// a steady size, and for a lookup.
//
//   corvel_map_bench [--entries N]   (default 10000000)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <random>
#include <vector>

#include "bench/bench_options.h"
#include "concurrent/concurrent_map.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool drop(void*, void*) { return true; }

// Heap-like keys: 16-byte aligned addresses in a few large regions.
uint64_t heap_key(std::mt19937_64& rng) {
  uint64_t region = 0x7f0000000000ull + (rng() % 4) * 0x100000000ull;
  return region + (rng() % (1ull << 30)) * 16;
}

template <typename Map>
void measure(const char* name, long entries) {
  Map* map = new Map("bench_map", 10007);
  map->init();
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys;
  keys.reserve(static_cast<size_t>(entries));
  void* out;
  double t0 = now_s();
  while (static_cast<long>(keys.size()) < entries) {
    uint64_t k = heap_key(rng);
    if (map->insert(k, reinterpret_cast<void*>(k), ConcurrentMap::kTry, &out, nullptr, nullptr) == 1) keys.push_back(k);
  }
  double fill = (now_s() - t0) * 1e9 / static_cast<double>(entries);

  constexpr long kOps = 1000000;
  std::vector<size_t> picks(kOps);
  for (size_t& p : picks) p = rng() % keys.size();
  t0 = now_s();
  for (long i = 0; i < kOps; ++i) {
    size_t at = picks[static_cast<size_t>(i)];
    map->remove(keys[at], drop, nullptr);
    uint64_t k = heap_key(rng);
    while (map->insert(k, reinterpret_cast<void*>(k), ConcurrentMap::kTry, &out, nullptr, nullptr) != 1) k = heap_key(rng);
    keys[at] = k;
  }
  double churn = (now_s() - t0) * 1e9 / kOps;

  t0 = now_s();
  uintptr_t sum = 0;
  for (long i = 0; i < kOps; ++i) sum += reinterpret_cast<uintptr_t>(map->find(keys[picks[static_cast<size_t>(i)]], nullptr, nullptr));
  double find = (now_s() - t0) * 1e9 / kOps;
  printf("  %-14s %9ld entries: fill %6.1f ns/insert, release+allocate %6.1f ns, find %6.1f ns%s\n", name, entries,
         fill, churn, find, sum == 0 ? " (?)" : "");
  // Maps are never destroyed; the process ends soon.
}

}  // namespace

int main(int argc, char** argv) {
  long max_entries = 10000000;
  parse_bench_options(argc, argv, "the map backends' cost per operation at 10^5 live entries and up",
                      {{"--entries", &max_entries, "the largest number of live entries measured"}});
  printf("ConcurrentMap backends, 10007 slots, one thread (the locking shell is the same for both):\n");
  for (long n = 100000; n <= max_entries; n *= 10) {
    measure<ConcurrentMap>("sorted chunks", n);
    measure<StdMapBackend>("std::map", n);
  }
  return 0;
}
