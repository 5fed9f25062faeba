/*
 * Hands out the process-wide ProcReporter; later calls need only an atomic load.
 */
#include "corvel/channel.h"

#include "host/proc_reporter.h"

ProcReporter* corvel_reporter() {
  ProcReporter* current = __atomic_load_n(&ProcReporter::instance, __ATOMIC_ACQUIRE);
  if (current != nullptr) return current;
  ProcReporter* fresh = new ProcReporter();
  // The release half publishes the constructed object with its pointer, paired with the acquire
  // load above.
  if (__atomic_compare_exchange_n(&ProcReporter::instance, &current, fresh, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return fresh;
  }
  delete fresh;  // another thread created it first; `current` holds that one
  return current;
}
