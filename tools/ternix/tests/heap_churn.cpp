// A program that keeps its heap busy for SECONDS of processor time (so that
// corvel's capture thread starts), holding some of what it allocates.
// With --forget-environment it first does what servers do after start:
// points TERNIX_RUNTIME_DIR elsewhere and overwrites its original
// environment block (process-title rewriting), so /proc/PID/environ no
// longer tells where it reports.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

static double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

__attribute__((noinline)) static void* grow(size_t size) { return malloc(size); }

extern char** environ;

static void forget_environment() {
  char* first = environ[0];
  char* last = first;
  for (char** entry = environ; *entry; ++entry) last = *entry + strlen(*entry);
  clearenv();
  setenv("TERNIX_RUNTIME_DIR", "/nonexistent/ternix-runtime", 1);
  if (first) memset(first, 'x', size_t(last - first));
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  if (argc > 2 && strcmp(argv[2], "--forget-environment") == 0) forget_environment();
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
