// What the reference tables cost per call: a memory reference created and
// destroyed, a stack charged and discharged (its entry present, and a new
// entry each time), a lookup that misses, and the full walks (top-k, total)
// over a table of 10000 stacks. Prints ns per call; single thread and with
// threads contending for a table's spin lock.
#include <benchmark/benchmark.h>

#include <sstream>

#include "corvel/reftable/reftable.h"

namespace {

void* Addr(unsigned long a) { return reinterpret_cast<void*>(a); }

void Setup() {
  static bool done = [] {
    zd_memref_initialize(nullptr);
    zd_stackref_initialize(nullptr);
    return true;
  }();
  (void)done;
}

void BM_MemrefCreateDestroy(benchmark::State& state) {
  Setup();
  const unsigned long base = 0x10000000ul * static_cast<unsigned long>(state.thread_index() + 1);
  unsigned long i = 0;
  for (auto _ : state) {
    const unsigned long a = base + 16 * (i++ % 4096 + 1);
    benchmark::DoNotOptimize(zd_memref_create(Addr(a), 64, i));
    benchmark::DoNotOptimize(zd_memref_destroy(Addr(a), nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemrefCreateDestroy)->Threads(1)->Threads(4);

void BM_StackrefChargePresent(benchmark::State& state) {
  Setup();
  const unsigned long key = 0x7000 + static_cast<unsigned long>(state.thread_index());
  zd_stackref_increase(key, 1, nullptr, 0);  // keeps the entry alive
  for (auto _ : state) {
    benchmark::DoNotOptimize(zd_stackref_increase(key, 64, nullptr, 0));
    zd_stackref_decrease(key, 64);
  }
  zd_stackref_decrease(key, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StackrefChargePresent)->Threads(1)->Threads(4);

void BM_StackrefNewEntry(benchmark::State& state) {
  Setup();
  unsigned long key = 0x900000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zd_stackref_increase(++key, 64, nullptr, 0));
    zd_stackref_decrease(key, 64);  // the entry goes again: no growth
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StackrefNewEntry);

void BM_MemrefReplaceMiss(benchmark::State& state) {
  Setup();
  unsigned long size, value;
  unsigned long a = 0x20000000;
  for (auto _ : state) benchmark::DoNotOptimize(zd_memref_replace(Addr(a += 16), 1, 1, &size, &value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemrefReplaceMiss);

void BM_StackrefWalks(benchmark::State& state) {
  Setup();
  for (unsigned long k = 1; k <= 10000; ++k) zd_stackref_increase(0x100000 + k * 7919, static_cast<unsigned>(k), nullptr, 0);
  for (auto _ : state) {
    std::ostringstream os;
    zd_stackref_topk(os, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(zd_stackref_totalsz(nullptr));
  }
  for (unsigned long k = 1; k <= 10000; ++k) zd_stackref_decrease(0x100000 + k * 7919, static_cast<unsigned>(k));
}
BENCHMARK(BM_StackrefWalks)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
