// An ordinary program whose marker-size allocations come through frames
// built without frame pointers (nofp_frames.cpp), from two call sites, each
// twice; with NOFP_MODULE_PATH, the same through that module, loaded with
// dlopen and unloaded, and all of it a second time. With NOFP_FAULT, it
// then crashes in a frameless leaf below two such frames.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "unwind/tests/nofp_frames.h"
#include "unwind/tests/probe_marker.h"

namespace {

using Outer = void* (*)(int, size_t);

// Both call sites, twice; the blocks are freed at the end.
__attribute__((noinline)) void allocate_from(Outer outer, void** blocks, int* n) {
  volatile int rounds = 2;
  for (int r = 0; r < rounds; ++r)
    for (int site = 0; site < 2; ++site) blocks[(*n)++] = outer(site, kProbeMarkerSize);
  asm volatile("" ::: "memory");
}

// Loads the module, allocates through it, unloads it. The first allocation
// (not of the marker size) goes through the module's code before the
// marked ones: a walk through code the host does not know yet is what
// tells it about the new module.
__attribute__((noinline)) bool through_module(const char* path, void** blocks, int* n) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  auto outer = reinterpret_cast<Outer>(dlsym(handle, "module_nofp_outer"));
  if (outer == nullptr) return false;
  free(outer(0, 16));
  allocate_from(outer, blocks, n);
  dlclose(handle);
  // NOFP_SPACER names a library loaded (and kept) after the first round, so
  // that the module is loaded again somewhere else.
  static int rounds;
  if (++rounds == 1 && getenv("NOFP_SPACER") != nullptr) dlopen(getenv("NOFP_SPACER"), RTLD_NOW | RTLD_LOCAL);
  return true;
}

}  // namespace

int main() {
  void* blocks[32];
  int n = 0;
  const char* module = getenv("NOFP_MODULE_PATH");
  volatile int rounds = module != nullptr ? 2 : 1;
  for (int r = 0; r < rounds; ++r) {  // one call site each: same stacks in both rounds
    allocate_from(nofp_outer, blocks, &n);
    if (module != nullptr && !through_module(module, blocks, &n)) return 1;
  }
  if (getenv("NOFP_FAULT") != nullptr) nofp_fault(nullptr);  // a crash dump
  for (int i = 0; i < n; ++i) free(blocks[i]);
  return 0;
}
