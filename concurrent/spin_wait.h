// spin_lock_yielding: takes a pthread spin lock like pthread_spin_lock, but a
// waiter that has waited a while gives up its processor now and then. On a
// machine with more runnable threads than cores, a holder that loses its
// processor inside its short critical section otherwise leaves every waiter
// spinning for whole time slices. Waiting reads the lock word and retries
// only once it changes, so waiters do not take the line from the holder.
// No allocation; not for signal handlers.
#ifndef TERNIX_CONCURRENT_SPIN_WAIT_H
#define TERNIX_CONCURRENT_SPIN_WAIT_H

#include <errno.h>
#include <pthread.h>
#include <sched.h>

namespace concurrent {

constexpr int kSpinReads = 64;     // reads of the lock word between attempts
constexpr int kSpinAttempts = 64;  // attempts between two yields

// 0 once the lock is taken; an error of pthread_spin_trylock other than EBUSY.
inline int spin_lock_yielding(pthread_spinlock_t* lock) {
  int result = pthread_spin_trylock(lock);
  for (int attempt = 1; result == EBUSY; ++attempt) {
    const int held = __atomic_load_n(lock, __ATOMIC_RELAXED);
    for (int i = 0; i < kSpinReads && __atomic_load_n(lock, __ATOMIC_RELAXED) == held; ++i) {
    }
    if (attempt % kSpinAttempts == 0) sched_yield();
    result = pthread_spin_trylock(lock);
  }
  return result;
}

}  // namespace concurrent

#endif  // TERNIX_CONCURRENT_SPIN_WAIT_H
