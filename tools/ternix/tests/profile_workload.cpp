// Programs for the heap profile tests.
//
//   profile_workload phases DIR
//     leaks 40 blocks of 1000 bytes at leaky_site and keeps 30 of 2000 at
//     freed_site, prints "phase 1 done", waits (at most 120 s) for the file
//     DIR/go, then leaks 60 more at leaky_site, frees everything of
//     freed_site, prints "phase 2 done" and exits.
//   profile_workload sites SECONDS
//     leaks at five sites, a little every 100 ms, for SECONDS, busy
//     in between (so corvel's capture thread starts soon).
//   profile_workload threads N SECONDS
//     N threads allocate and free at several sites for SECONDS of wall-clock
//     time, each keeping some of what it allocates until the end.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<void*> g_leaked;
std::vector<void*> g_held;

__attribute__((noinline)) void leaky_site(int n) {
  for (int i = 0; i < n; ++i) g_leaked.push_back(malloc(1000));
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void freed_site(int n) {
  for (int i = 0; i < n; ++i) g_held.push_back(malloc(2000));
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void free_held() {
  for (void* p : g_held) free(p);
  g_held.clear();
}

void wait_for(const std::string& path) {
  for (int i = 0; i < 12000 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
}

// Both phases go through the same call sites, so each site is one stack:
// one loop whose bound the compiler cannot know, so it is neither unrolled
// nor peeled.
volatile int g_phases = 2;
volatile int g_phase_leaks[2] = {40, 60};

__attribute__((noinline)) void run_phase(int phase, const std::string& go) {
  leaky_site(g_phase_leaks[phase - 1]);
  if (phase == 1) {
    freed_site(30);
  } else {
    free_held();
  }
  printf("phase %d done\n", phase);
  fflush(stdout);
  if (phase == 1) wait_for(go);
}

int phases(const std::string& dir) {
  g_leaked.reserve(1000);
  g_held.reserve(1000);
  const std::string go = dir + "/go";
  for (int phase = 1; phase <= g_phases; ++phase) run_phase(phase, go);
  return 0;
}

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

template <int Site>
__attribute__((noinline)) void leak_site(size_t size) {
  g_leaked.push_back(malloc(size * (Site + 1)));
  asm volatile("" ::: "memory");
}

int sites(double seconds) {
  const double until = now_s() + seconds;
  g_leaked.reserve(100000);
  while (now_s() < until) {
    leak_site<0>(100);
    leak_site<1>(100);
    leak_site<2>(100);
    leak_site<3>(100);
    leak_site<4>(100);
    for (const double next = now_s() + 0.1; now_s() < next;) {
    }
  }
  return 0;
}

template <int Site>
__attribute__((noinline)) void* site_alloc(size_t size) {
  void* p = malloc(size + Site);
  asm volatile("" ::: "memory");
  return p;
}

void churn(int id, double until) {
  std::vector<void*> kept;
  std::vector<void*> ring(256, nullptr);
  unsigned round = static_cast<unsigned>(id) * 7919u;
  while (now_s() < until) {
    for (int k = 0; k < 1000; ++k, ++round) {
      void*& slot = ring[round % ring.size()];
      free(slot);
      switch (round % 4) {
        case 0: slot = site_alloc<0>(16 + round % 200); break;
        case 1: slot = site_alloc<1>(64 + round % 900); break;
        case 2: slot = site_alloc<2>(300); break;
        default: slot = site_alloc<3>(4000 + round % 3000); break;
      }
      if (round % 97 == 0 && kept.size() < 4000) kept.push_back(site_alloc<4>(128));
    }
  }
  for (void* p : ring) free(p);
  for (void* p : kept) free(p);
}

int threads(int n, double seconds) {
  const double until = now_s() + seconds;
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) workers.emplace_back(churn, i, until);
  for (std::thread& t : workers) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "phases" && argc == 3) return phases(argv[2]);
  if (mode == "sites" && argc == 3) return sites(atof(argv[2]));
  if (mode == "threads" && argc == 4) return threads(atoi(argv[2]), atof(argv[3]));
  fprintf(stderr, "usage: profile_workload phases DIR | sites SECONDS | threads N SECONDS\n");
  return 2;
}
