// Activation: the load-time constructor, the program match, the installation
// of the fault handler and the start callback. Also the library's statics.
#include "fennick/fennick.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "fennick/fennick_log.h"
#include "platform/cost_sampling.h"
#include "host/program_identify.h"
#include "host/proc_reporter.h"
#include "platform/properties.h"

namespace {

// Storage whose object is never destroyed: threads still in heap calls while
// the process exits keep finding the pool and the list intact.
template <typename T>
union never_destroyed {
  T value;
  constexpr never_destroyed() : value() {}
  ~never_destroyed() {}
};

// Constant-initialised: ready before the loader runs any constructor.
constinit never_destroyed<heapobj_shadow_mempool> shadow_mempool_storage;
constinit never_destroyed<heapobj_meta_list> meta_list_storage;
constinit never_destroyed<heapobj_stack_table> stack_table_storage;
// Built before every default-priority constructor of the library.
never_destroyed<std::ostringstream> report_stream_storage __attribute__((init_priority(101)));

}  // namespace

constinit heapobj_shadow_mempool& __shadow_mempool = shadow_mempool_storage.value;
constinit heapobj_meta_list& __meta_list = meta_list_storage.value;
constinit heapobj_stack_table& __stack_table = stack_table_storage.value;
constinit std::ostringstream& uaf_report_oss = report_stream_storage.value;
struct sigaction __old_sigaction[64];

constinit sharded_counter __malloc_counter;
constinit sharded_counter __free_counter;
constinit sharded_counter __realloc_counter;
constinit sharded_counter __memalign_counter;
constinit sharded_counter __alive_counter;
constinit sharded_counter __malloc_track_consume;
constinit sharded_counter __free_track_consume;

std::atomic<bool> uaf_error_detected{false};

namespace {

struct wildcard_entry {
  const char* entry;
  const char* prefix;
};
constexpr wildcard_entry kWildcards[] = {
    {"com.android.*", "com.android."},
    {"com.veltro.*", "com.veltro."},
    {"com.ubro.*", "com.ubro."},
};

bool wildcard_matches(const std::string& entry, const char* name) {
  for (const wildcard_entry& w : kWildcards)
    if (entry == w.entry) return android::base::StartsWith(name, w.prefix);
  return false;
}

// The report channel, made here once so that a statistics request arriving
// in a signal handler finds it and does not allocate. May allocate.
void ensure_reporter() {
  if (__atomic_load_n(&ProcReporter::instance, __ATOMIC_ACQUIRE) != nullptr) return;
  ProcReporter* made = new ProcReporter();
  ProcReporter* expected = nullptr;
  if (!__atomic_compare_exchange_n(&ProcReporter::instance, &expected, made, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    delete made;
}

// Installs the fault handler and asks the host to start dispatching. The
// return values are of no use here: there is nothing to fall back to.
void install() {
  fennick_prepare_fault_report();
  heapobj_take_utc_offset();
  // A statistics request may come as soon as its handler is in place; it
  // must find the channel made (the handler may not allocate).
  ensure_reporter();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = mempol_signal_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigfillset(&action.sa_mask);
  sigaction(kStatisticsSignal, &action, nullptr);
  sigaction(SIGILL, &action, &__old_sigaction[SIGILL]);
  sigaction(SIGBUS, &action, &__old_sigaction[SIGBUS]);
  sigaction(SIGSEGV, &action, &__old_sigaction[SIGSEGV]);
  malloc_dispatch_install();
}

// fork: the child must not inherit the pool's lock or the list's locks held
// by a thread that does not exist there (the recycler holds the pool's lock
// for a whole pass, and the busy bits it tries only under it). The host
// holds heap events back around the fork, so no hook holds a busy bit; the
// forking thread takes the locks, in their order, and the child starts them
// afresh. No allocation.
void before_fork() {
  pthread_rwlock_wrlock(&__shadow_mempool.lock);
  pthread_spin_lock(&__meta_list.free_lock);
}
void after_fork_in_parent() {
  pthread_spin_unlock(&__meta_list.free_lock);
  pthread_rwlock_unlock(&__shadow_mempool.lock);
}
void after_fork_in_child() {
  pthread_spin_init(&__meta_list.free_lock, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_init(&__meta_list.used_lock, PTHREAD_PROCESS_PRIVATE);
  pthread_rwlock_init(&__shadow_mempool.lock, nullptr);
  fennick_forget_thread_id();
}

uint64_t now_us() { return fennick_now_us(); }

// The hooks' cost sums time every event of a thread while it has made few,
// then one in kTimingSample per kind, scaled by kTimingSample
// (platform/cost_sampling.h): unbiased estimates of the full sums at every
// count. A timed event reads the wall clock in nanoseconds; its start, in
// microseconds, serves as the event's time stamp. (An event that is not
// timed reads the clock only once it has an entry to stamp.)
constexpr uint32_t kTimingSample = 32;
static_assert(cost_sampling::kFullyTimedEvents % kTimingSample == 0, "the period keeps its phase");
enum class TimedHook { kMalloc, kFree };

// How much this event of `hook` on this thread counts: 0 when not timed.
// No allocation, no lock.
template <TimedHook hook>
uint32_t timing_weight() {
  static __thread uint32_t seen __attribute__((tls_model("initial-exec")));
  return cost_sampling::next_weight(seen, kTimingSample);
}

// The weighted microseconds from `start_ns` to now, carried per hook.
template <TimedHook hook>
uint64_t timed_us_since(uint64_t start_ns, uint32_t weight) {
  static __thread uint64_t carry_ns __attribute__((tls_model("initial-exec")));
  return cost_sampling::take_us_since(carry_ns, start_ns, weight, CLOCK_REALTIME);
}

// A freed object's shadow word (when its "has entry" bit says it may name
// one) and the allocator's header in front of it (its usable size) are
// read first in the free hook. Returns the word and bit when a region
// covers the object already.
shadow_ref start_loading_object(void* freed) {
  if (freed == nullptr) return {};
  const shadow_ref ref = mempool_find_ref(&__shadow_mempool, freed);
  if (ref.word != nullptr && shadow_may_name_entry(ref)) __builtin_prefetch(ref.word, 1);
  __builtin_prefetch(static_cast<char*>(freed) - 16, 1);
  return ref;
}

// A new object's shadow word starts loading, unless the list has no entry
// to give and the word's bit says it names none: the hook then reads
// neither.
shadow_ref start_loading_word(void* allocated) {
  if (allocated == nullptr) return {};
  const shadow_ref ref = mempool_find_ref(&__shadow_mempool, allocated);
  if (ref.word != nullptr && (heapobj_meta_may_allocate(&__meta_list) || shadow_may_name_entry(ref)))
    __builtin_prefetch(ref.word, 1);
  return ref;
}

}  // namespace

bool fennick_program_matches(const std::string& list, bool wildcard, const char* name) {
  for (const std::string& entry : android::base::Split(list, ",")) {
    if (strcmp(entry.c_str(), name) == 0) return true;
    if (wildcard && wildcard_matches(entry, name)) return true;
  }
  return false;
}

void start_up_by_progname(const char* name) {
  char list[PROP_VALUE_MAX];
  char wildcard[PROP_VALUE_MAX];
  property_get("persist.track.malloc.program", list, "");
  property_get("persist.fennick.wildcard", wildcard, "0");
  if (!fennick_program_matches(list, atoi(wildcard) != 0, name)) return;
  char check_poison[PROP_VALUE_MAX];
  property_get("persist.fennick.check_poison", check_poison, "0");
  fennick_set_poison_check(atoi(check_poison) != 0);
  FENNICK_LOGI("Match UAF-tracking on \"%s\"\n", name);
  install();
}

extern "C" {

// fennick keeps the state of every heap block: it hears the blocks the other
// plug-ins take inside their callbacks too (host/malloc_dispatch.h).
const int malloc_dispatch_sees_plugin_heap = 1;

__attribute__((constructor)) void fennick_ctor(void) { soload_program_identify(start_up_by_progname); }

int fennick_stub(void) {
  install();
  return 0;
}

int fennick_stub2(void) { return 0; }

// Runs once, inside the host's start of dispatch. Maps and allocates; not
// in a signal handler.
void malloc_dispatch_onStart(void* allocator) {
  mempool_initialize(&__shadow_mempool, allocator);
  heapobj_meta_list_init(&__meta_list, FENNICK_META_CAPACITY);
  stack_table_init(&__stack_table, FENNICK_STACK_CAPACITY, FENNICK_STACK_BUCKETS);
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  fennick_start_recycler();
}

// Every heap event, on the calling thread, from many threads at once. Takes
// an object's busy bit and the list's spin locks; allocates only to report
// a fault of the heap's user or of its own state. Never in a signal handler.
void malloc_dispatch_onTrack(malloc_dispatch_type_t type, void* ptr, ...) {
  va_list args;
  va_start(args, ptr);
  // free and malloc: the object's shadow word is most often a cache miss, so
  // it starts loading first. The hook reads the clock once it has an entry
  // to stamp, while the entry is on its way (an event it cannot record
  // needs no time), except when this event is timed for the cost sums.
  switch (type) {
    case MALLOC_DISPATCH_FREE: {
      void* freed = va_arg(args, void*);
      const shadow_ref ref = start_loading_object(freed);
      const uint32_t weight = timing_weight<TimedHook::kFree>();
      const uint64_t start_ns = weight != 0 ? cost_sampling::clock_ns(CLOCK_REALTIME) : 0;
      track_on_deallocate(freed, start_ns / 1000, ref);
      __free_counter.add(1);
      heapobj_counter_dec(__alive_counter);
      if (weight != 0) __free_track_consume.add(timed_us_since<TimedHook::kFree>(start_ns, weight));
      break;
    }
    case MALLOC_DISPATCH_MALLOC: {
      const unsigned long size = va_arg(args, unsigned long);
      const shadow_ref ref = start_loading_word(ptr);
      const uint32_t weight = timing_weight<TimedHook::kMalloc>();
      const uint64_t start_ns = weight != 0 ? cost_sampling::clock_ns(CLOCK_REALTIME) : 0;
      track_on_allocate(TRACK_KIND_MALLOC, ptr, size, start_ns / 1000, ref);
      __malloc_counter.add(1);
      __alive_counter.add(1);
      if (weight != 0) __malloc_track_consume.add(timed_us_since<TimedHook::kMalloc>(start_ns, weight));
      break;
    }
    case MALLOC_DISPATCH_REALLOC: {
      const uint64_t now = now_us();
      void* old = va_arg(args, void*);
      const unsigned long size = va_arg(args, unsigned long);
      if (old != nullptr && size == 0) {
        track_on_deallocate(old, now);
        heapobj_counter_dec(__alive_counter);
      } else if (ptr == nullptr) {
        // failed: the old block is untouched
      } else if (old == nullptr) {
        track_on_allocate(TRACK_KIND_REALLOC, ptr, size, now);
        __alive_counter.add(1);
        __realloc_counter.add(1);
      } else if (old == ptr) {
        track_on_allocate(TRACK_KIND_REALLOC_IN_PLACE, ptr, size, now);
        __realloc_counter.add(1);
      } else {
        track_on_deallocate(old, now);
        track_on_allocate(TRACK_KIND_REALLOC, ptr, size, now);
        __realloc_counter.add(1);
      }
      break;
    }
    case MALLOC_DISPATCH_MEMALIGN: {
      const uint64_t now = now_us();
      (void)va_arg(args, unsigned long);  // alignment
      const unsigned long size = va_arg(args, unsigned long);
      track_on_allocate(TRACK_KIND_MEMALIGN, ptr, size, now);
      __memalign_counter.add(1);
      __alive_counter.add(1);
      break;
    }
    default:
      break;
  }
  va_end(args);
  fennick_start_recycler_if_due();
}

}  // extern "C"
