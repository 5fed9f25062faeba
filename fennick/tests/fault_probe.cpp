// The program the fault-path tests run under the host and fennick (and
// plain, to compare): one mode per fault, what the test needs on stdout.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/tests/fault_makers.h"

// The modes read and free memory they must not, on purpose.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

__attribute__((noinline)) void* probe_allocate(size_t size) {
  void* p = malloc(size);
  memset(p, 1, size);
  return p;
}

__attribute__((noinline)) void probe_free(void* p) { free(p); }

// A read through a dangling pointer into a freed block of 1 MiB: glibc
// gives such a block back to the system, so the read faults, and the
// report's own work may map something there before the read runs again.
int dangling_large() {
  volatile char* block = static_cast<volatile char*>(probe_allocate(1 << 20));
  probe_free(const_cast<char*>(block));
  printf("read %d\n", block[4096]);
  puts("ran on after the fault");
  return 0;
}

// A fault on a freed object whose access would succeed if it ran again.
int fault_not_repeating() {
  void* object = probe_allocate(64);
  probe_free(object);
  fault_makers::fault_that_does_not_repeat(object);
  puts("ran on after the fault");
  return 0;
}

// A stack buffer passed to free behind a header that looks like glibc's.
// The bytes the free may touch are counted afterwards, or, when glibc
// aborts, in a SIGABRT handler of our own.
alignas(16) unsigned char wild_area[256];

int poison_bytes() {
  int n = 0;
  for (unsigned char c : wild_area) n += c == 0x5A;
  return n;
}

void show_poison_and_die(int sig) {
  char line[64];
  const int n = snprintf(line, sizeof line, "poisoned %d\n", poison_bytes());
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(n));
  (void)ignored;
  signal(sig, SIG_DFL);
  raise(sig);
}

// `size_word`: the header's size field (0x91 passes glibc's checks, so the
// buffer goes to its tcache; 0x99 is misaligned and glibc aborts).
int wild_free(uint64_t size_word) {
  signal(SIGABRT, show_poison_and_die);
  memset(wild_area, 0x11, sizeof wild_area);
  uint64_t* header = reinterpret_cast<uint64_t*>(wild_area + 64);
  header[0] = 0;
  header[1] = size_word;
  free(wild_area + 80);
  printf("poisoned %d\n", poison_bytes());
  return 0;
}

int double_free() {
  void* p = probe_allocate(48);
  probe_free(p);
  probe_free(p);
  puts("survived the double free");
  return 0;
}

int malloc_arena_fault() {
  probe_free(probe_allocate(100));  // tracked objects around
  fault_makers::corrupt_the_fastbin();
  void* volatile block = malloc(24);
  printf("malloc returned %p\n", block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dangling-large") return dangling_large();
  if (mode == "fault-not-repeating") return fault_not_repeating();
  if (mode == "wild-free") return wild_free(0x91);
  if (mode == "wild-free-invalid") return wild_free(0x99);
  if (mode == "double-free") return double_free();
  if (mode == "malloc-arena-fault") return malloc_arena_fault();
  fprintf(stderr,
          "usage: %s dangling-large|fault-not-repeating|wild-free|wild-free-invalid|double-free|malloc-arena-fault\n",
          argv[0]);
  return 2;
}
