// A program for the start-up tests of "ternix run": what a tracked program
// must be able to do as it does without the tools.
//
//   startup_probe timers SECONDS  catches SIGVTALRM and SIGALRM the way sort
//                                 does (clean up, then die by the signal
//                                 with its default action), uses SECONDS of
//                                 processor time on heap churn, prints a
//                                 checksum and exits 0
//   startup_probe idle SECONDS    prints "idle", then sleeps (no processor
//                                 time) for SECONDS
//   startup_probe fork            keeps 3 blocks of 300000 bytes, forks; the
//                                 child keeps 5 blocks of 200000 bytes; both
//                                 print "parent PID" / "child PID" and wait
//                                 for the test to end them
//   startup_probe short           25 allocations and frees, then exits
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

void* volatile g_sink;

double user_seconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

// What sort does with these signals: its clean-up, then the default action.
void clean_up_and_die(int sig) {
  static const char text[] = "caught a timer signal: cleaning up\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  signal(sig, SIG_DFL);
  raise(sig);
}

int timers(double seconds) {
  for (int sig : {SIGVTALRM, SIGALRM}) signal(sig, clean_up_and_die);
  unsigned long checksum = 0;
  std::vector<void*> ring(256, nullptr);
  unsigned seed = 12345;
  // At least the 64 rounds the checksum covers, however slow the machine.
  for (unsigned long round = 0; round < 64 || user_seconds() < seconds; ++round) {
    for (int i = 0; i < 4096; ++i) {
      seed = seed * 1103515245u + 12345u;
      const size_t slot = (seed >> 8) % ring.size();
      free(ring[slot]);
      const size_t size = 16 + (seed >> 12) % 2000;
      ring[slot] = malloc(size);
      memset(ring[slot], int(seed & 0xff), 8);
      if (round < 64) checksum = checksum * 31 + size;  // the same however long it runs
    }
  }
  for (void* p : ring) free(p);
  printf("checksum %lu\n", checksum);
  return 0;
}

void sleep_seconds(double seconds) {
  timespec pause = {time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

int idle(double seconds) {
  printf("idle\n");
  fflush(stdout);
  sleep_seconds(seconds);
  return 0;
}

__attribute__((noinline)) void keep_in_parent(std::vector<void*>* kept) {
  for (int i = 0; i < 3; ++i) kept->push_back(malloc(300000));
}

__attribute__((noinline)) void keep_in_child(std::vector<void*>* kept) {
  for (int i = 0; i < 5; ++i) kept->push_back(malloc(200000));
}

int fork_and_wait() {
  std::vector<void*> kept;
  kept.reserve(16);
  keep_in_parent(&kept);
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    keep_in_child(&kept);
    printf("child %d\n", getpid());
    fflush(stdout);
    sleep_seconds(120);
    _exit(0);
  }
  printf("parent %d\n", getpid());
  fflush(stdout);
  sleep_seconds(120);
  return 0;
}

int short_run() {
  for (int i = 0; i < 25; ++i) {
    void* p = malloc(64 + size_t(i) * 16);
    g_sink = p;
    free(p);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? atof(argv[2]) : 1.5;
  if (strcmp(mode, "timers") == 0) return timers(seconds);
  if (strcmp(mode, "idle") == 0) return idle(seconds);
  if (strcmp(mode, "fork") == 0) return fork_and_wait();
  if (strcmp(mode, "short") == 0) return short_run();
  fprintf(stderr, "usage: %s timers|idle [SECONDS] | fork | short\n", argv[0]);
  return 2;
}
