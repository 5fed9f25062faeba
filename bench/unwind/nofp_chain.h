// Frames without frame pointers for the walk benchmarks (nofp_chain.cpp).
#ifndef TERNIX_BENCH_UNWIND_NOFP_CHAIN_H
#define TERNIX_BENCH_UNWIND_NOFP_CHAIN_H
extern "C" void nofp_chain(int depth, void (*leaf)(void*), void* ctx);
#endif
