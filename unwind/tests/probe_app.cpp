// An ordinary program (it does not link the host) whose marker-size
// allocations come from known functions, each call site twice.
#include <stdlib.h>

#include <new>

#include "unwind/tests/probe_marker.h"

__attribute__((noinline)) void* app_site_one() {
  void* p = malloc(kProbeMarkerSize);
  asm volatile("" ::: "memory");
  return p;
}

__attribute__((noinline)) void* app_site_two() {
  void* p = malloc(kProbeMarkerSize);
  asm volatile("" ::: "memory");
  return p;
}

__attribute__((noinline)) void* app_site_new() {
  void* p = ::operator new(kProbeMarkerSize);
  asm volatile("" ::: "memory");
  return p;
}

int main() {
  void* blocks[6];
  int n = 0;
  volatile int rounds = 2;  // a loop the compiler cannot unroll: one call site each
  for (int i = 0; i < rounds; ++i) {
    blocks[n++] = app_site_one();
    blocks[n++] = app_site_two();
    blocks[n++] = app_site_new();
  }
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 2) {
      ::operator delete(blocks[i]);
    } else {
      free(blocks[i]);
    }
  }
  return 0;
}
