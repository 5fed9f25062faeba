// Runs corvel's heap workload (mixed sizes, mostly 16 B to 4 KiB and 1 % from
// 64 KiB to 2 MiB, a ring of live slots, 300 call stacks 3 to 12 frames
// deep) under each configuration in one go and prints the nanoseconds per
// malloc+free pair (slowest thread) with the ratios to glibc alone:
//   glibc alone | host alone | host + fennick | fennick with its write-after-free
//   check | AddressSanitizer build
// and then the resident memory each adds for many small and a few large
// live blocks.
//
// Each configuration runs ROUNDS times, interleaved with the others, and the
// best figure of each is kept: on a shared machine the others' load only
// ever adds time.
//
//   fennick_bench [PAIRS_PER_THREAD [ROUNDS]]     (--help: usage)
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct config {
  const char* name;
  const char* program;
  std::string preload;
  const char* properties = "properties";  // the property file in the run's directory
};

// Runs the workload of one configuration with `args` and returns the figure
// it prints after `key`, or 0.
double run_workload(const config& c, std::vector<std::string> args, const char* key, const std::string& dir) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERNIX_PROPERTY_FILE=" + dir + "/" + c.properties,
                                  "TERNIX_LOG_FILE=" + dir + "/log", "TERNIX_RUNTIME_DIR=" + dir,
                                  "TERNIX_PROGNAME=fennick_workload", "ASAN_OPTIONS=detect_leaks=0"};
  if (!c.preload.empty()) env.push_back("LD_PRELOAD=" + c.preload);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = c.program;
  std::vector<char*> argv = {program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) return 0;
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  double figure = 0;
  const char* at = strstr(text.c_str(), key);
  if (at == nullptr || sscanf(at + strlen(key), " %lf", &figure) != 1) {
    fprintf(stderr, "%s: no figure (status %d); log in %s/log\n", c.name, status, dir.c_str());
    return 0;
  }
  return figure;
}

// ns per pair on `threads` threads, or 0.
double run_once(const config& c, int threads, const std::string& pairs, const std::string& dir) {
  return run_workload(c, {"ring", std::to_string(threads), pairs}, "ns_per_pair", dir);
}

// What fennick's metadata and shadow add to the resident set, next to the
// others: many small live blocks, and large blocks that glibc maps one by one.
void print_resident_memory(const std::vector<config>& configs, const std::string& dir) {
  struct shape {
    const char* what;
    const char* blocks;
    const char* size;
  };
  const shape shapes[] = {{"100000 live blocks of 64 B", "100000", "64"},
                          {"200 live blocks of 4 MiB", "200", "4194304"}};
  printf("\nresident memory added (MiB)");
  for (const shape& s : shapes) printf("  %28s", s.what);
  printf("\n");
  for (const config& c : configs) {
    printf("%-27s", c.name);
    for (const shape& s : shapes) {
      printf("  %28.1f", run_workload(c, {"resident", s.blocks, s.size}, "rss_growth_kb", dir) / 1024.0);
    }
    printf("\n");
  }
}

void usage(FILE* to, const char* self) {
  fprintf(to,
          "usage: %s [PAIRS_PER_THREAD [ROUNDS]]\n"
          "  Runs the ring heap workload on 1 and on 8 threads under glibc alone, the host\n"
          "  alone, the host with fennick (without and with its write-after-free check) and\n"
          "  an AddressSanitizer build, ROUNDS times each\n"
          "  (interleaved, default 2), and prints the best ns per malloc+free pair of each\n"
          "  with its ratio to glibc alone. PAIRS_PER_THREAD defaults to 2000000.\n"
          "  Then the resident memory each adds for 100000 live blocks of 64 bytes and for\n"
          "  200 live blocks of 4 MiB.\n",
          self);
}

// A whole positive decimal number, or -1.
long positive_number(const char* text) {
  if (text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  const long n = strtol(text, &end, 10);
  return *end == '\0' && errno == 0 && n > 0 ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout, argv[0]);
    return 0;
  }
  const long pair_count = argc > 1 ? positive_number(argv[1]) : 2000000;  // as corvel_bench
  const long rounds = argc > 2 ? positive_number(argv[2]) : 2;
  if (argc > 3 || pair_count < 0 || rounds < 0 || rounds > 1000) {
    if (argc > 3) {
      fprintf(stderr, "%s: too many arguments\n", argv[0]);
    } else {
      fprintf(stderr, "%s: %s is not a positive whole number%s\n", argv[0], pair_count < 0 ? argv[1] : argv[2],
              pair_count < 0 ? "" : " up to 1000");
    }
    usage(stderr, argv[0]);
    return 2;
  }
  const std::string pairs = std::to_string(pair_count);
  char pattern[] = "/tmp/fennick-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    fprintf(stderr, "%s: cannot make a directory in /tmp: %s\n", argv[0], strerror(errno));
    return 1;
  }
  const std::string dir = pattern;
  if (FILE* f = fopen((dir + "/properties").c_str(), "w")) {
    fprintf(f, "persist.track.malloc.program=fennick_workload\n");
    fclose(f);
  }
  if (FILE* f = fopen((dir + "/properties-check").c_str(), "w")) {
    fprintf(f, "persist.track.malloc.program=fennick_workload\npersist.fennick.check_poison=1\n");
    fclose(f);
  }
  const std::vector<config> configs = {
      {"glibc alone", WORKLOAD, ""},
      {"host alone", WORKLOAD, TERNIX_HOST},
      {"host + fennick", WORKLOAD, std::string(TERNIX_HOST) + ":" + FENNICK_PLUGIN},
      // with the write-after-free check at reuse (persist.fennick.check_poison=1)
      {"fennick + check", WORKLOAD, std::string(TERNIX_HOST) + ":" + FENNICK_PLUGIN, "properties-check"},
      {"AddressSanitizer", WORKLOAD_ASAN, ""},
  };
  std::vector<std::map<int, double>> best(configs.size());
  for (long round = 0; round < rounds; ++round) {
    fprintf(stderr, "round %ld of %ld...\n", round + 1, rounds);
    for (size_t i = 0; i < configs.size(); ++i) {
      for (int threads : {1, 8}) {
        const double ns = run_once(configs[i], threads, pairs, dir);
        if (ns > 0 && (!best[i].count(threads) || ns < best[i][threads])) best[i][threads] = ns;
      }
    }
  }
  printf("heap workload, %s malloc+free pairs per thread, best of %ld rounds; ns per pair (slowest thread)\n",
         pairs.c_str(), rounds);
  printf("%-18s %14s %8s %14s %8s\n", "", "1 thread", "ratio", "8 threads", "ratio");
  const std::map<int, double>& base = best[0];
  for (size_t i = 0; i < configs.size(); ++i) {
    const config& c = configs[i];
    std::map<int, double> r = best[i];
    printf("%-18s", c.name);
    for (int threads : {1, 8}) {
      const double ns = r.count(threads) ? r[threads] : 0;
      const double ratio = base.count(threads) && base.at(threads) > 0 ? ns / base.at(threads) : 0;
      printf(" %11.1f ns %7.2fx", ns, ratio);
    }
    printf("\n");
  }
  print_resident_memory(configs, dir);
  return 0;
}
