// corvel's benchmark: the same heap workload run with glibc alone, with the
// host (libternix.so) alone, and with the host and corvel; ns per
// malloc+free pair on 1 and 8 threads with the ratios to glibc alone from
// the same run, for the workload built with frame pointers and for the same
// workload built without them (-fomit-frame-pointer: walked by the unwind
// tables), and per operation of a C++ std::map of strings to vectors
// (operator new/delete); corvel's resident memory per live block; then
// the time corvel takes to build one report at 10^6 live blocks, and how
// long the program's heap calls stall while a report
// (with its heap profile) is built at 10^6 live blocks over 10^5 stacks.
//
//   corvel_bench [--pairs N] [--repeat R] [--blocks B] [--stacks S]
//
// CORVEL_BENCH_HOST_LIB and CORVEL_BENCH_CORVEL_LIB name other builds of
// the host and the plug-in (to compare two builds with the same workload).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_options.h"

namespace {

enum class Setup { kGlibc, kHost, kCorvel };
const char* const kSetupNames[] = {"glibc alone", "host alone", "host + corvel"};

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  int in = -1;
};

std::string g_dir;

Child spawn(Setup setup, const std::vector<std::string>& args, const char* workload = CORVEL_BENCH_WORKLOAD) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) exit(1);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[1]);
    close(from[0]);
    unsetenv("LD_PRELOAD");
    setenv("TERNIX_PROPERTY_FILE", (g_dir + "/properties").c_str(), 1);
    setenv("TERNIX_LOG_FILE", (g_dir + "/log").c_str(), 1);
    setenv("TERNIX_RUNTIME_DIR", g_dir.c_str(), 1);
    const char* host = getenv("CORVEL_BENCH_HOST_LIB") ? getenv("CORVEL_BENCH_HOST_LIB") : TERNIX_HOST_LIB;
    const char* corvel = getenv("CORVEL_BENCH_CORVEL_LIB") ? getenv("CORVEL_BENCH_CORVEL_LIB") : CORVEL_LIB;
    if (setup == Setup::kHost) setenv("LD_PRELOAD", host, 1);
    if (setup == Setup::kCorvel) setenv("LD_PRELOAD", (std::string(host) + ":" + corvel).c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(workload)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(workload, argv.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  c.in = to[1];
  c.out = fdopen(from[0], "r");
  return c;
}

std::string read_line(Child& c) {
  char line[256];
  if (fgets(line, sizeof line, c.out) == nullptr) return "";
  return line;
}

void finish(Child& c) {
  close(c.in);
  fclose(c.out);
  waitpid(c.pid, nullptr, 0);
}

// One run of the workload program at `path` with `args`: the figure of the
// line it prints ("ns_per_pair X", "ns_per_op X", "rss_growth_kb X").
double figure_of(Setup setup, const std::vector<std::string>& args, const char* path = CORVEL_BENCH_WORKLOAD) {
  Child c = spawn(setup, args, path);
  std::string line = read_line(c);
  finish(c);
  double figure = 0;
  if (sscanf(line.c_str(), "%*s %lf", &figure) != 1) {
    fprintf(stderr, "corvel_bench: the workload failed (%s)\n", line.c_str());
    exit(1);
  }
  return figure;
}

// One run of a timed workload ("ring" or "cxxmap"): ns per step.
double workload_ns(Setup setup, const char* mode, int threads, long count, const char* path) {
  return figure_of(setup, {mode, std::to_string(threads), std::to_string(count)}, path);
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string log_text() {
  std::ifstream in(g_dir + "/log");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Signal 51, then wait until the log has one more whole report.
void signal_and_wait_for_report(pid_t pid) {
  const std::string end = "End of report";
  const size_t before = count_of(log_text(), end);
  const double t0 = now_s();
  kill(pid, 51);
  while (count_of(log_text(), end) == before) {
    if (now_s() - t0 > 120) {
      fprintf(stderr, "corvel_bench: no report within 120 s\n");
      exit(1);
    }
    usleep(200);
  }
}

// What corvel adds to the resident set per live block: BLOCKS blocks of 32
// bytes left live, glibc alone against host + corvel, best of `repeat`.
void resident_per_block(long blocks, int repeat) {
  double best[2] = {1e300, 1e300};
  const Setup setups[2] = {Setup::kGlibc, Setup::kCorvel};
  for (int r = 0; r < repeat; ++r) {
    for (int s = 0; s < 2; ++s) {
      best[s] = std::min(best[s], figure_of(setups[s], {"resident", std::to_string(blocks), "32"}));
    }
  }
  printf("  glibc alone %.1f MiB, host + corvel %.1f MiB: %.1f bytes per live block beyond glibc's\n",
         best[0] / 1024, best[1] / 1024, (best[1] - best[0]) * 1024 / static_cast<double>(blocks));
}

void report_times(long blocks, int repeat) {
  unlink((g_dir + "/log").c_str());
  Child c = spawn(Setup::kCorvel, {"grow", std::to_string(blocks)});
  if (read_line(c) != "grown\n") {
    fprintf(stderr, "corvel_bench: the growing workload failed\n");
    exit(1);
  }
  for (int r = 0; r < repeat; ++r) {
    double t0 = now_s();
    signal_and_wait_for_report(c.pid);
    double t1 = now_s();
    std::string log = log_text();
    size_t items = log.rfind("Map \"memref_map\" has ");
    long live = items == std::string::npos ? -1 : atol(log.c_str() + items + 21);
    printf("  report %d at %ld live blocks: %.1f ms (signal to last log line)\n", r + 1, live, (t1 - t0) * 1e3);
  }
  finish(c);
}

// Signal 51 at many stacks while four threads go on with heap calls: the
// slowest heap call during each report against the slowest in as long a
// quiet time before it.
void report_stalls(long blocks, long stacks, int repeat) {
  unlink((g_dir + "/log").c_str());
  Child c = spawn(Setup::kCorvel, {"grow", std::to_string(blocks), std::to_string(stacks), "probe"});
  if (read_line(c) != "grown\n") {
    fprintf(stderr, "corvel_bench: the growing workload failed\n");
    exit(1);
  }
  auto slowest_ms = [&] {
    if (write(c.in, "m\n", 2) != 2) exit(1);
    unsigned long long ns = 0;
    if (sscanf(read_line(c).c_str(), "max_ns %llu", &ns) != 1) exit(1);
    return static_cast<double>(ns) / 1e6;
  };
  for (int r = 0; r < repeat; ++r) {
    slowest_ms();
    double t0 = now_s();
    signal_and_wait_for_report(c.pid);
    usleep(300000);  // the profile is built and sent after the text is logged
    const double elapsed = now_s() - t0;
    const double during = slowest_ms();
    usleep(static_cast<useconds_t>(elapsed * 1e6));
    const double quiet = slowest_ms();
    std::string log = log_text();
    size_t items = log.rfind("Map \"stackref_map\" has ");
    long live_stacks = items == std::string::npos ? -1 : atol(log.c_str() + items + 23);
    printf("  report %d at %ld stacks: slowest heap call %.3f ms during the report, %.3f ms in as long without\n",
           r + 1, live_stacks, during, quiet);
  }
  finish(c);
}

}  // namespace

int main(int argc, char** argv) {
  long pairs = 2000000, blocks = 1000000, repeat = 3, stacks = 100000;
  parse_bench_options(argc, argv,
                      "corvel's cost per malloc+free pair (glibc alone, host alone, host + corvel) on 1 and 8 "
                      "threads, then the time of a report at many live blocks",
                      {{"--pairs", &pairs, "malloc+free pairs per thread in each run"},
                       {"--repeat", &repeat, "runs per setup (the best is shown) and reports timed"},
                       {"--blocks", &blocks, "live blocks when the report is timed"},
                       {"--stacks", &stacks, "distinct stacks of those blocks when the stalls are measured"}});
  char pattern[] = "/tmp/corvel-bench-XXXXXX";
  g_dir = mkdtemp(pattern);
  // corvel serves reports from the start, as under "ternix run".
  std::ofstream(g_dir + "/properties") << "persist.track.malloc.program=corvel_bench_workload,corvel_bench_workload_nofp\n"
                                          "persist.corvel.start_cpu_ms=0\n";

  printf("corvel benchmark: %ld malloc+free pairs (or map operations) per thread, best of %ld interleaved runs\n",
         pairs, repeat);
  const struct {
    const char* name;
    const char* mode;
    const char* path;
    const char* unit;
  } workloads[] = {{"mixed sizes, workload with frame pointers", "ring", CORVEL_BENCH_WORKLOAD, "pair"},
                   {"mixed sizes, workload built with -fomit-frame-pointer", "ring", CORVEL_BENCH_WORKLOAD_NOFP, "pair"},
                   {"std::map<std::string, std::vector<int>> through operator new/delete", "cxxmap",
                    CORVEL_BENCH_WORKLOAD, "op"}};
  for (const auto& workload : workloads) {
    printf("%s:\n", workload.name);
    for (int threads : {1, 8}) {
      // The setups take turns, so that a change in the machine's load falls
      // on all three alike.
      double best[3] = {1e300, 1e300, 1e300};
      for (int r = 0; r < repeat; ++r) {
        for (int s = 0; s < 3; ++s) {
          best[s] = std::min(best[s],
                             workload_ns(static_cast<Setup>(s), workload.mode, threads, pairs, workload.path));
        }
      }
      printf(" %d thread%s:\n", threads, threads == 1 ? "" : "s");
      for (int s = 0; s < 3; ++s) {
        printf("   %-14s %8.1f ns per %-4s (%.2fx glibc alone)\n", kSetupNames[s], best[s], workload.unit,
               best[s] / best[0]);
      }
    }
  }
  printf("resident memory at %ld live blocks of 32 bytes:\n", blocks);
  resident_per_block(blocks, static_cast<int>(repeat));
  printf("report time, host + corvel:\n");
  report_times(blocks, static_cast<int>(repeat));
  printf("heap calls during a report, host + corvel, %ld live blocks:\n", blocks);
  report_stalls(blocks, stacks, static_cast<int>(repeat));
  unlink((g_dir + "/properties").c_str());
  unlink((g_dir + "/log").c_str());
  rmdir(g_dir.c_str());
  return 0;
}
