// When the capture thread starts serving: once the process has used a
// given amount of user-mode processor time (one second unless the setting
// below says otherwise). The capture thread waits for it on the process's
// CPU-time clock: no timer, no signal to any thread of the program, nothing
// that outlives an execve.
#ifndef TERNIX_CORVEL_CAPTURE_START_H
#define TERNIX_CORVEL_CAPTURE_START_H

#include <stdint.h>
#include <time.h>

// Milliseconds of user-mode processor time before the capture thread
// serves; "0" serves from the start ("ternix run" sets it so).
constexpr const char* kCaptureStartProperty = "persist.corvel.start_cpu_ms";
constexpr uint64_t kDefaultCaptureStartMs = 1000;

// The setting's value in microseconds (the default when unset or not a
// number). Reads the property file; no allocation.
uint64_t capture_start_user_us();

// User-mode processor time the whole process has used, in microseconds.
// Async-signal-safe.
uint64_t process_user_us();

// `us` microseconds as a timespec. Async-signal-safe.
timespec us_timespec(uint64_t us);

// Blocks the calling thread until the process has used `user_us` of
// user-mode time. Sleeps on the process's CPU-time clock (which also counts
// system time, so it may wake early and sleep again); never polls.
void wait_for_user_time(uint64_t user_us);

#endif  // TERNIX_CORVEL_CAPTURE_START_H
