// A program that keeps its heap busy for SECONDS of processor time (so that
// corvel's capture thread starts), holding some of what it allocates.
#include <stdlib.h>
#include <time.h>

#include <vector>

static double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

__attribute__((noinline)) static void* grow(size_t size) { return malloc(size); }

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  std::vector<void*> kept;
  const double start = cpu_seconds();
  size_t round = 0;
  while (cpu_seconds() - start < seconds) {
    void* block = grow(64 + round % 4000);
    if (round % 8 == 0 && kept.size() < 20000) {
      kept.push_back(block);
    } else {
      free(block);
    }
    ++round;
  }
  for (void* block : kept) free(block);
  return 0;
}
