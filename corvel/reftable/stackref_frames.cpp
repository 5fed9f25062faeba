#include "corvel/reftable/stackref_frames.h"

#include <stdlib.h>
#include <string.h>

#include "corvel/reftable/reftable_internal.h"

// Counters shared with the stack table (stackref_table.cpp).
extern uint64_t stackref_unwind_cnt;
extern uint64_t stackref_unwind_cost;

namespace {

const char kHostPrefix[] = "ternix_";
constexpr size_t kHostPrefixLength = sizeof(kHostPrefix) - 1;
constexpr uint64_t kRefreshIntervalSeconds = 31;
// callstack_unwind counts from its caller (this function, number 1): five
// left out are this function, zd_stackref_increase and its three nearest
// callers.
constexpr int kSkip = 5;

// The refresh limit of this table, separate from the live pipeline's.
uint64_t acquisition_stamp;
int32_t acquisition_mutex;

void refresh_maps_if_due(uint64_t now_seconds) {
  if (now_seconds - __atomic_load_n(&acquisition_stamp, __ATOMIC_RELAXED) < kRefreshIntervalSeconds) return;
  int32_t expected = 0;
  if (!__atomic_compare_exchange_n(&acquisition_mutex, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    return;  // another thread refreshes; never wait for it
  }
  callstack_refresh_maps();
  __atomic_store_n(&acquisition_stamp, now_seconds, __ATOMIC_RELAXED);
  __atomic_store_n(&acquisition_mutex, 0, __ATOMIC_RELEASE);
}

}  // namespace

void stackref_mark_host_frame(callstack_frame* frame) {
  if (strncmp(frame->function, kHostPrefix, kHostPrefixLength) != 0) return;
  const size_t rest = strnlen(frame->function + kHostPrefixLength, sizeof(frame->function) - kHostPrefixLength);
  memmove(frame->function, frame->function + kHostPrefixLength, rest);
  frame->function[rest] = '\0';
  memset(frame->module, 0, sizeof(frame->module));
  strcpy(frame->module, "corvel");
  frame->pc = ~frame->pc & 0x00ffffffu;
}

stackref_frames* __callstack_acquire() {
  const uint64_t t0 = reftable_now_ms();
  refresh_maps_if_due(t0 / 1000);
  stackref_frames* buffer = static_cast<stackref_frames*>(malloc(sizeof(stackref_frames)));
  if (buffer == nullptr) return nullptr;
  memset(buffer->frames, 0, sizeof(buffer->frames));
  buffer->count = ZD_STACKREF_MAX_FRAMES;
  const int result = callstack_unwind(kSkip, buffer->frames, &buffer->count);
  if ((result & 1) == 0) {
    free(buffer);
    return nullptr;
  }
  if (buffer->count < 0) buffer->count = 0;
  if (buffer->count > ZD_STACKREF_MAX_FRAMES) buffer->count = ZD_STACKREF_MAX_FRAMES;
  if (buffer->count > 0) stackref_mark_host_frame(&buffer->frames[0]);
  reftable_count(stackref_unwind_cnt);
  reftable_count(stackref_unwind_cost, reftable_now_ms() - t0);
  return buffer;
}
