// stacktrack_unwind: identifies the current call stack for every heap event
// of corvel. On this path: no heap, no lock, no system call except the
// clock on sampled events.
//
// Timings. A clock read costs more than the whole walk, so only one event in
// kSamplePeriod per thread is timed, and that event reports kSamplePeriod
// times what it measured: over many events the sums the caller keeps are
// unbiased estimates of the true totals, while the other events report 0.
// Times are taken in nanoseconds and handed out in whole microseconds; the
// remainder below one microsecond is carried, per thread and per figure, to
// the next sampled event, so no time is lost to rounding (a thread's sums
// lag the truth by less than 1 us each). fpunwind_us covers the walk and the
// key, stacksum_us the key's final step (the rest is mixed in during the
// walk, where it costs next to nothing), callback_us the callback.
#include <time.h>

#include "host/callstack.h"
#include "platform/export.h"
#include "runtime/heap_call.h"
#include "unwind/cfi_walker.h"
#include "unwind/stack_bounds.h"
#include "unwind/stack_key.h"
#include "unwind/walker.h"

namespace {

constexpr uint32_t kSamplePeriod = 64;
static_assert(STACKTRACK_MAX_FRAMES <= unwind::kMaxKeyFrames, "every recorded frame counts in the key");

struct Timing {
  uint32_t events;        // events seen by this thread
  uint64_t carry_ns[3];   // not yet reported: unwind, key, callback
};
__thread Timing tls_timing __attribute__((tls_model("initial-exec")));

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Adds one sample (scaled to the events it stands for) and returns the whole
// microseconds now due, keeping the rest.
uint64_t take_us(uint64_t& carry_ns, uint64_t sample_ns) {
  carry_ns += sample_ns * kSamplePeriod;
  const uint64_t us = carry_ns / 1000;
  carry_ns -= us * 1000;
  return us;
}

}  // namespace

// May run on any thread inside a heap call; never allocates, never locks;
// the callback's own rules are the caller's.
extern "C" TERNIX_EXPORT UNWIND_NO_SANITIZE __attribute__((noinline)) long stacktrack_unwind(
    track_request* request, long (*callback)(void*)) {
  Timing& timing = tls_timing;
  const bool timed = (timing.events++ % kSamplePeriod) == 0;
  const uint64_t t0 = timed ? now_ns() : 0;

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
  record.depth = unwind::cfi_walk_with(start, &ranges, STACKTRACK_MAX_FRAMES, 0, [&](int i, uint64_t ret) {
    record.frames[i] = ret;
    mixer.add(i, ret);
  });
  const uint64_t t1 = timed ? now_ns() : 0;
  record.key = mixer.finish(record.depth);
  const uint64_t t2 = timed ? now_ns() : 0;

  long result = 0;
  if (request != nullptr) {
    request->stack = &record;
    if (callback != nullptr) result = callback(request);
  }
  if (request == nullptr) return result;
  if (timed) {
    const uint64_t t3 = now_ns();
    request->fpunwind_us = take_us(timing.carry_ns[0], t2 - t0);
    request->stacksum_us = take_us(timing.carry_ns[1], t2 - t1);
    request->callback_us = take_us(timing.carry_ns[2], t3 - t2);
  } else {
    request->fpunwind_us = 0;
    request->stacksum_us = 0;
    request->callback_us = 0;
  }
  // The record dies with this frame: do not leave a dangling pointer behind.
  request->stack = nullptr;
  return result;
}
