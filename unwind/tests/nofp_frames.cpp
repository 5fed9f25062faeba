// Built with -O2 -fomit-frame-pointer: no frame records, and the leaf keeps
// no frame of its own beyond what the call to malloc needs. Also built into
// a module the test program loads with dlopen (NOFP_MODULE set), whose
// functions carry other names.
#include <stdint.h>
#include <stdlib.h>

#include "unwind/tests/nofp_frames.h"

#ifdef NOFP_MODULE
#define NOFP_NAME(n) module_##n
#else
#define NOFP_NAME(n) n
#endif

extern "C" {

// Keeps a value alive across a call without a frame pointer to hold it.
volatile size_t g_nofp_sink;

__attribute__((noinline)) void* NOFP_NAME(nofp_leaf)(size_t size) {
  void* p = malloc(size);
  g_nofp_sink = reinterpret_cast<size_t>(p);  // not a tail call
  return p;
}

__attribute__((noinline)) void* NOFP_NAME(nofp_middle)(int site, size_t size) {
  void* p;
  if (site == 0) {
    p = NOFP_NAME(nofp_leaf)(size);
  } else {
    p = NOFP_NAME(nofp_leaf)(size + 0);
    g_nofp_sink = g_nofp_sink + 1;
  }
  g_nofp_sink = g_nofp_sink + static_cast<size_t>(site);
  return p;
}

__attribute__((noinline, visibility("default"))) void* NOFP_NAME(nofp_outer)(int site, size_t size) {
  char pad[64];  // a frame with room of its own, addressed from sp
  pad[site & 63] = 1;
  g_nofp_sink = static_cast<size_t>(pad[site & 63]);
  void* p = NOFP_NAME(nofp_middle)(site, size);
  g_nofp_sink = g_nofp_sink + 2;
  return p;
}

// A fault in a leaf without any frame, two frames without frame pointers
// below the caller.
__attribute__((noinline)) void NOFP_NAME(nofp_fault_leaf)(volatile int* p) { *p = 1; }

__attribute__((noinline)) void NOFP_NAME(nofp_fault_middle)(volatile int* p) {
  NOFP_NAME(nofp_fault_leaf)(p);
  g_nofp_sink = g_nofp_sink + 1;
}

__attribute__((noinline, visibility("default"))) void NOFP_NAME(nofp_fault)(volatile int* p) {
  char pad[64];
  pad[reinterpret_cast<uintptr_t>(p) & 63] = 1;
  g_nofp_sink = static_cast<size_t>(pad[reinterpret_cast<uintptr_t>(p) & 63]);
  NOFP_NAME(nofp_fault_middle)(p);
  g_nofp_sink = g_nofp_sink + 2;
}

}  // extern "C"
