// What the reference-table files share: the lock record, the two message
// channels and the statistics hooks of corvel_verbose.
#ifndef TERNIX_CORVEL_REFTABLE_REFTABLE_INTERNAL_H
#define TERNIX_CORVEL_REFTABLE_REFTABLE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "corvel/channel.h"
#include "host/proc_reporter.h"
#include "platform/android_log.h"

// A statistics line on the report channel (level 5). May allocate on the
// reporter's first use; not for signal handlers.
#define REFTABLE_REPORT(...) corvel_reporter()->report(5, 0, nullptr, __VA_ARGS__)
// A problem line in the main log. No allocation.
#define REFTABLE_LOG(...) __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, "TERNIX corvel", __VA_ARGS__)

// A named, process-private spin lock. A zero-filled record is a usable
// unlocked lock (glibc), so a lock used before its set-up does not hang.
struct reftable_lock {
  char name[32];
  pthread_spinlock_t spin;

  void setUp(const char* text);
  void lock() { pthread_spin_lock(&spin); }
  // Tries up to `attempts` times without waiting in between.
  bool tryLock(int attempts);
  void unlock() { pthread_spin_unlock(&spin); }
  // In a forked child whose one thread took it before the fork: afresh.
  void reinit() { pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE); }
};

// Relaxed counter updates: the counters are changed under the tables' locks
// but read by the statistics without them.
inline void reftable_count(uint64_t& counter, uint64_t n = 1) { __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED); }
inline uint64_t reftable_read(const uint64_t& counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

// Microseconds and milliseconds of the wall clock (gettimeofday).
uint64_t reftable_now_us();
uint64_t reftable_now_ms();

// The statistics lines of corvel_verbose: nothing when the table does not exist.
void memref_table_verbose();
void stackref_table_verbose();

#endif  // TERNIX_CORVEL_REFTABLE_REFTABLE_INTERNAL_H
