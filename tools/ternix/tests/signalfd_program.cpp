// A program that owns every signal: it blocks them all and reads them from
// a signalfd, as event-loop servers do, while it keeps its heap busy for
// SECONDS of wall-clock time. It prints "got signal N" for each signal it
// reads and exits 3 if it read any, else 0.
//   signalfd_program SECONDS
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

static double now_s() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  int fd = signalfd(-1, &all, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return 2;
  int seen = 0;
  std::vector<void*> kept;
  for (const double end = now_s() + seconds; now_s() < end;) {
    for (int i = 0; i < 1000; ++i) kept.push_back(malloc(64 + i % 512));
    for (void* block : kept) free(block);
    kept.clear();
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10) > 0) {
      signalfd_siginfo info;
      while (read(fd, &info, sizeof info) == sizeof info) {
        printf("got signal %u\n", info.ssi_signo);
        ++seen;
      }
    }
  }
  return seen ? 3 : 0;
}
