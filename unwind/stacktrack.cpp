// stacktrack_unwind: identifies the current call stack for every heap event
// of corvel. On this path: no heap, no lock, no system call except the
// clock on sampled events.
//
// Timings (platform/cost_sampling.h): a thread's first events are all
// timed, later only one in kSamplePeriod, which reports kSamplePeriod times
// what it measured, so the sums the caller keeps are unbiased estimates of
// the true totals at every count while most events report 0. Sub-microsecond
// remainders are carried per thread and per figure. fpunwind_us covers the
// walk and the key, stacksum_us the key's final step (the rest is mixed in
// during the walk, where it costs next to nothing), callback_us the callback.
#include "host/callstack.h"
#include "platform/cost_sampling.h"
#include "platform/export.h"
#include "runtime/heap_call.h"
#include "unwind/cfi_walker.h"
#include "unwind/stack_bounds.h"
#include "unwind/stack_key.h"
#include "unwind/walker.h"

namespace {

constexpr uint32_t kSamplePeriod = 64;
static_assert(STACKTRACK_MAX_FRAMES <= unwind::kMaxKeyFrames, "every recorded frame counts in the key");
static_assert(cost_sampling::kFullyTimedEvents % kSamplePeriod == 0, "the period keeps its phase");

struct Timing {
  uint32_t events;        // events seen by this thread
  uint64_t carry_ns[3];   // not yet reported: unwind, key, callback
};
__thread Timing tls_timing __attribute__((tls_model("initial-exec")));

}  // namespace

// May run on any thread inside a heap call; never allocates, never locks;
// the callback's own rules are the caller's.
extern "C" TERNIX_EXPORT UNWIND_NO_SANITIZE __attribute__((noinline)) long stacktrack_unwind(
    track_request* request, long (*callback)(void*)) {
  Timing& timing = tls_timing;
  const uint32_t weight = cost_sampling::next_weight(timing.events, kSamplePeriod);
  const bool timed = weight != 0;
  const uint64_t t0 = timed ? cost_sampling::clock_ns() : 0;

  // Inside a delivered heap call, start at the application's frame that
  // called the heap function: the host wrapper's frame record holds its
  // return address into it and its frame pointer, and the wrapper's CFA is
  // its stack pointer. So the key covers the application's frames only.
  // Otherwise start at our caller.
  const uint64_t heap_call_fp = ternix_heap_call_frame;
  unwind::WalkStart start = UNWIND_CALLER_START();
  if (heap_call_fp != 0) {
    const uint64_t* wrapper_record = reinterpret_cast<const uint64_t*>(heap_call_fp);
    start.pc = wrapper_record[1];
    start.fp = wrapper_record[0];
    start.sp = ternix_heap_call_cfa;
  }
  stacktrack_record record;
  record.reserved = 0;
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  // The key is mixed in while walking: the walk waits on each frame's
  // loads, and the mixing fills that time. Only its last step runs afterwards.
  unwind::KeyMixer mixer;
  record.depth = unwind::cfi_walk_with(start, &ranges, STACKTRACK_MAX_FRAMES, 0, [&](long i, uint64_t ret) {
    record.frames[i] = ret;
    mixer.add(i, ret);
  });
  const uint64_t t1 = timed ? cost_sampling::clock_ns() : 0;
  record.key = mixer.finish(record.depth);
  const uint64_t t2 = timed ? cost_sampling::clock_ns() : 0;

  long result = 0;
  if (request != nullptr) {
    request->stack = &record;
    if (callback != nullptr) result = callback(request);
  }
  if (request == nullptr) return result;
  if (timed) {
    const uint64_t t3 = cost_sampling::clock_ns();
    request->fpunwind_us = cost_sampling::take_us(timing.carry_ns[0], t2 - t0, weight);
    request->stacksum_us = cost_sampling::take_us(timing.carry_ns[1], t2 - t1, weight);
    request->callback_us = cost_sampling::take_us(timing.carry_ns[2], t3 - t2, weight);
  } else {
    request->fpunwind_us = 0;
    request->stacksum_us = 0;
    request->callback_us = 0;
  }
  // The record dies with this frame: do not leave a dangling pointer behind.
  request->stack = nullptr;
  return result;
}
