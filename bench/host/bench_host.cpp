// What the host adds per malloc/free pair over plain glibc.
//
//   ternix_bench_host [--pairs N] [--runs R]
//
// Runs its own measuring loop in child processes: plain (glibc alone), with
// libternix.so preloaded (the host alone, no plug-in) and with a no-op
// plug-in installed (host plus delivery), on 1 and 8 threads. The
// configurations alternate within each run; the table shows the median ns
// per pair per thread and the ratios to glibc from the same run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"

namespace {

constexpr int kBatch = 32;

void* keep(void* p) {
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Batches of 32 blocks of mixed small sizes: allocate all, free all.
void loop(long pairs) {
  static const size_t sizes[kBatch] = {16,  24,  32,  48,  64,  80,  96,  128, 160, 192, 256,
                                       320, 384, 512, 40,  72,  16,  24,  32,  48,  64,  80,
                                       96,  128, 160, 192, 256, 320, 384, 512, 40,  72};
  void* blocks[kBatch];
  for (long done = 0; done < pairs; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = keep(malloc(sizes[i]));
    for (int i = 0; i < kBatch; ++i) free(keep(blocks[i]));
  }
}

// In the child: ns per pair per thread, printed on stdout.
int measure(int threads, long pairs) {
  loop(pairs / 10);  // warm up the arenas
  std::vector<std::thread> pool;
  uint64_t t0 = now_ns();
  for (int t = 0; t < threads; ++t) pool.emplace_back(loop, pairs);
  for (auto& th : pool) th.join();
  double ns = double(now_ns() - t0) / double(pairs);
  printf("%.3f\n", ns);
  return 0;
}

double run_child(const char* self, const std::string& preload, int threads, long pairs) {
  std::string command;
  if (!preload.empty()) command = "LD_PRELOAD='" + preload + "' ";
  command += std::string("'") + self + "' --measure " + std::to_string(threads) + " " + std::to_string(pairs);
  FILE* out = popen(command.c_str(), "r");
  double ns = -1;
  if (out == nullptr || fscanf(out, "%lf", &ns) != 1) ns = -1;
  if (out) pclose(out);
  return ns;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--measure") == 0) return measure(atoi(argv[2]), atol(argv[3]));
  long pairs = 4000000, runs = 5;
  parse_bench_options(argc, argv, "what the host adds per malloc+free pair over glibc, with and without a no-op plug-in",
                      {{"--pairs", &pairs, "malloc+free pairs per thread in each run"},
                       {"--runs", &runs, "runs per setup (the median is shown)"}});
  const std::string host = HOST_LIBRARY;
  const std::string noop = host + ":" + NOOP_PLUGIN;
  printf("malloc+free pairs, ns per pair per thread (median of %ld runs, %ld pairs per thread)\n", runs, pairs);
  printf("%-8s %10s %10s %8s %16s %8s\n", "threads", "glibc", "host", "ratio", "host+no-op", "ratio");
  for (int threads : {1, 8}) {
    std::vector<double> plain, alone, noop_plugin, r_alone, r_noop;
    for (int r = 0; r < runs; ++r) {
      double p = run_child(argv[0], "", threads, pairs);
      double a = run_child(argv[0], host, threads, pairs);
      double n = run_child(argv[0], noop, threads, pairs);
      if (p <= 0 || a <= 0 || n <= 0) {
        fprintf(stderr, "bench_host: a measuring child failed\n");
        return 1;
      }
      plain.push_back(p);
      alone.push_back(a);
      noop_plugin.push_back(n);
      r_alone.push_back(a / p);
      r_noop.push_back(n / p);
    }
    printf("%-8d %10.2f %10.2f %8.3f %16.2f %8.3f\n", threads, median(plain), median(alone), median(r_alone),
           median(noop_plugin), median(r_noop));
  }
  return 0;
}
