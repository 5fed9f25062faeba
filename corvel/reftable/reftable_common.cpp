/*
 * Supplies the set-up and bounded acquisition of the tables' spin lock, plus the wall-clock
 * readings whose differences the callers report as elapsed time.
 */
#include <string.h>
#include <sys/time.h>

#include "corvel/reftable/reftable_internal.h"

void reftable_lock::setUp(const char* text) {
  strncpy(name, text, sizeof(name) - 1);
  // strncpy writes no terminator when the text has 31 characters or more.
  name[sizeof(name) - 1] = '\0';
  pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
}

bool reftable_lock::tryLock(int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (pthread_spin_trylock(&spin) == 0) return true;
  }
  return false;
}

uint64_t reftable_now_us() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

uint64_t reftable_now_ms() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}
