// A chain of frames built without frame pointers (-O2 -fomit-frame-pointer),
// for the walk benchmarks: nofp_chain(depth, leaf, ctx) calls leaf(ctx)
// `depth` frames down.
#include "bench/unwind/nofp_chain.h"

volatile int g_nofp_chain_sink;

extern "C" __attribute__((noinline)) void nofp_chain(int depth, void (*leaf)(void*), void* ctx) {
  if (depth > 1) {
    nofp_chain(depth - 1, leaf, ctx);
  } else {
    leaf(ctx);
  }
  g_nofp_chain_sink = depth;  // keeps this frame out of tail position
}
