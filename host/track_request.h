// track_request: one heap event on its way from corvel's intake through the
// unwinder (stacktrack_unwind) to the accounting. It crosses into the
// unwinder library, so its layout is fixed: 72 bytes, natural alignment.
#ifndef TERNIX_HOST_TRACK_REQUEST_H
#define TERNIX_HOST_TRACK_REQUEST_H

#include <stddef.h>
#include <stdint.h>

enum { TRACK_ALLOC = 2, TRACK_RELEASE = 3 };

struct track_request {
  int32_t action;        // TRACK_ALLOC or TRACK_RELEASE
  uint32_t reserved0;
  const char* tag;       // static text naming the event
  uintptr_t addr;        // block allocated or released
  uint64_t size;         // requested size; 0 for a release
  void* stack;           // the unwinder's stack record (key at offset 168)
  uint64_t reserved1;    // the unwinder's
  uint64_t fpunwind_us;  // time spent unwinding
  uint64_t stacksum_us;  // time spent computing the stack key
  uint64_t callback_us;  // time spent in the callback
};

static_assert(sizeof(track_request) == 72, "track_request is 72 bytes");
static_assert(offsetof(track_request, action) == 0, "layout");
static_assert(offsetof(track_request, tag) == 8, "layout");
static_assert(offsetof(track_request, addr) == 16, "layout");
static_assert(offsetof(track_request, size) == 24, "layout");
static_assert(offsetof(track_request, stack) == 32, "layout");
static_assert(offsetof(track_request, reserved1) == 40, "layout");
static_assert(offsetof(track_request, fpunwind_us) == 48, "layout");
static_assert(offsetof(track_request, stacksum_us) == 56, "layout");
static_assert(offsetof(track_request, callback_us) == 64, "layout");

#endif  // TERNIX_HOST_TRACK_REQUEST_H
