// A small, repeatable heap workload whose reports are compared between
// builds for different machines (tests/aarch64/report_forms_test.cpp):
// the same blocks from the same call stacks, the same frees, the same
// order on every machine.
//   report_workload [--stats-signal]
// Holds 64 blocks of 4000 bytes and 4 of 300000 bytes, frees half of the
// small ones, spends about 1.5 s of processor time (a tracker that waits
// for the program to have run a while then sees it), and, with
// --stats-signal, sends itself signal 56 (fennick's statistics) before it
// exits normally.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kSmall = 64;
constexpr int kLarge = 4;
void* g_small[kSmall];
void* g_large[kLarge];

__attribute__((noinline)) void* small_block() { return malloc(4000); }
__attribute__((noinline)) void* large_block() { return malloc(300000); }

__attribute__((noinline)) void build_heap() {
  for (auto& block : g_small) memset(block = small_block(), 1, 4000);
  for (auto& block : g_large) memset(block = large_block(), 2, 300000);
  for (int i = 0; i < kSmall; i += 2) {
    free(g_small[i]);
    g_small[i] = nullptr;
  }
}

double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Busy for `seconds` of processor time, without heap use.
void spend(double seconds) {
  const double until = cpu_seconds() + seconds;
  volatile unsigned long sink = 0;
  while (cpu_seconds() < until) {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  build_heap();
  spend(1.5);
  if (argc == 2 && strcmp(argv[1], "--stats-signal") == 0) {
    raise(56);
    // The statistics lines leave on this thread, inside the handler; give
    // the channel a moment before the exit closes it.
    usleep(200 * 1000);
  }
  return 0;
}
