// A program that daemonises as servers do: fork, setsid, fork again, and
// the first two processes exit at once. The daemon allocates for SECONDS
// (default 1.5) of wall-clock time, then creates the file MARKER and exits.
//   daemonize MARKER [SECONDS]
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <vector>

static double now_s() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const double seconds = argc > 2 ? atof(argv[2]) : 1.5;
  if (fork() != 0) return 0;
  setsid();
  if (fork() != 0) _exit(0);
  std::vector<void*> kept;
  for (const double end = now_s() + seconds; now_s() < end;) {
    kept.push_back(malloc(256));
    if (kept.size() > 1000) {
      for (void* block : kept) free(block);
      kept.clear();
    }
  }
  int fd = open(argv[1], O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  return 0;
}
