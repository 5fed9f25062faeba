// The quarantine recycler: a background thread that takes metadata entries
// back from old (then from any) objects when the list runs short.
//
// Start-up: malloc_dispatch_onStart creates the thread (normal context, all
// signals blocked); it names itself, waits one second on the monotonic
// clock and starts watching. No alarm, no signal to the program. In a
// forked child, whose fork handler may not create threads, the child's
// first heap event creates its own.
//
// The thread also takes the statistics requests sent to it (signal 56,
// thread-directed, as `ternix stats` sends them): it waits for them
// wherever it would sleep, and looks for one between the levels of a
// round, so a program thread never sees one. (A request sent to the
// process still reaches the fault handler on a thread that does not block
// it, or this thread when every other one blocks it.)
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "fennick/fennick.h"
#include "host/helper_threads.h"
#include "fennick/fennick_log.h"
#include "fennick/recycle_rules.h"
#include "fennick/tracking_reach.h"

namespace {

std::atomic<bool> recycler_due{false};
std::atomic<bool> recycler_started{false};

constexpr unsigned kCheckIntervalSeconds = 10;
constexpr unsigned kStartDelaySeconds = 1;

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

sigset_t statistics_request() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kStatisticsSignal);
  return set;
}

// A signal 56 this thread took: the host's credential request
// (host/helper_threads.h), or a statistics request.
void take_request(const siginfo_t& info) {
  if (!malloc_dispatch_helper_request(&info)) fennick_answer_statistics_request(kStatisticsSignal);
}

// Answers the statistics requests that wait for this thread (or for the
// process), without waiting for more. Recycler thread only.
void answer_waiting_requests() {
  const sigset_t request = statistics_request();
  const timespec now = {0, 0};
  siginfo_t info;
  while (sigtimedwait(&request, &info, &now) == kStatisticsSignal) take_request(info);
}

// Sleeps `seconds` on the monotonic clock (immune to clock changes),
// answering each statistics request as it comes. Recycler thread only
// (every signal is blocked there, as sigtimedwait needs).
void sleep_seconds(unsigned seconds) {
  const sigset_t request = statistics_request();
  const uint64_t until = monotonic_ns() + static_cast<uint64_t>(seconds) * 1000000000u;
  for (uint64_t now = monotonic_ns(); now < until; now = monotonic_ns()) {
    const uint64_t left = until - now;
    const timespec pause = {static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
    siginfo_t info;
    if (sigtimedwait(&request, &info, &pause) == kStatisticsSignal) take_request(info);
  }
}

void run_round() {
  const uint64_t round = __meta_list.recycles.fetch_add(1, std::memory_order_relaxed) + 1;
  FENNICK_LOGI("%s: meta-list buffer pressure... try to recycle (%d)", "__recycle_routine", static_cast<int>(round));
  malloc_verbose();
  float ratio = fennick_meta_availability(&__meta_list);
  for (int level = 5; level >= 1; --level) {
    FENNICK_LOGI("%s: %.3f available, lunch recycle at level %d\n", "__recycle_routine", ratio, level);
    mempool_recycle_iterate(&__shadow_mempool, level, recycle_by_shadow);
    answer_waiting_requests();
    ratio = fennick_meta_availability(&__meta_list);
    if (!(static_cast<double>(ratio) < kRecycleEnough)) {
      FENNICK_LOGI("%s: end this round recycle: %.3f\n", "__recycle_routine", ratio);
      break;
    }
  }
}

// The thread's body; all signals blocked, heap calls not tracked. Named
// first, so that statistics requests find it from the start.
void* __recycle_routine(void*) {
  malloc_dispatch_helper_register(kStatisticsSignal);
  malloc_dispatch_disable();
  pthread_setname_np(pthread_self(), "fennick:recyc");
  sleep_seconds(kStartDelaySeconds);
  for (;;) {
    fennick_renew_stack_table(false);
    if (static_cast<double>(fennick_meta_availability(&__meta_list)) < kRecyclePressure) run_round();
    sleep_seconds(kCheckIntervalSeconds);
  }
  return nullptr;
}

// The status test, the draw and the level's rule, in that order, on the
// entry as it reads now.
bool recycle_would_take(const heapobj_meta_enty* entry, int seq, long now_s, int level) {
  const uint32_t status = entry->status;
  return (status == HEAPOBJ_LIVE || status == HEAPOBJ_DEALLOCATED) && recycle_draw_hits(level, now_s, seq) &&
         recycle_rule_takes(*entry, level, now_s);
}

void create_recycler_thread() {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  malloc_dispatch_helper_expect();
  if (pthread_create(&thread, nullptr, __recycle_routine, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    malloc_dispatch_helper_unexpect();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// In a forked child the thread is gone: let the child's first heap event
// start its own (async-signal-safe: two atomic stores).
void restart_in_child() {
  if (recycler_started.exchange(false)) recycler_due.store(true);
}

}  // namespace

namespace {

// Moves the stack ids of the entry `word` names into the current half of
// the stack table. False when the word's bit stayed held.
bool move_stacks_of(uint32_t* word) {
  // In order after the renewal's switch: a hook that takes this word's bit
  // later sees the new generation and stores its stack again.
  const uint32_t seen = shadow_atomic(word)->load(std::memory_order_seq_cst);
  const uint32_t seen_index = seen & SHADOW_INDEX_MASK;
  if ((seen & SHADOW_BUSY_BITS) == 0 && (seen_index == 0 || seen_index >= __meta_list.capacity)) return true;
  for (int tries = 1; !shadow_try_acquire(word); ++tries) {
    if (tries == 100000) return false;  // a hook keeps it (a double-free report, a stopped thread)
    if (tries % 100 == 0) sched_yield();
  }
  const uint32_t index = shadow_load(word) & SHADOW_INDEX_MASK;
  if (index != 0 && index < __meta_list.capacity) {
    heapobj_meta_enty* entry = &__meta_list.entries[index];
    stack_table_move(&__stack_table, &entry->alloc_stack);
    stack_table_move(&__stack_table, &entry->free_stack);
  }
  shadow_release(word);
  return true;
}

}  // namespace

void fennick_renew_stack_table(bool force) {
  if (!force && !stack_table_wants_renewal(&__stack_table)) return;
  stack_table_begin_renewal(&__stack_table);
  bool moved_all = true;
  shadow_visit_words(&__shadow_mempool, [&](uint32_t* word) {
    if (!move_stacks_of(word)) moved_all = false;
  });
  stack_table_renewed(&__stack_table, moved_all);
}

float fennick_meta_availability(const heapobj_meta_list* list) {
  const uint32_t capacity = __atomic_load_n(&list->capacity, __ATOMIC_ACQUIRE);
  const int32_t available = static_cast<int32_t>(capacity - heapobj_meta_used(list) + heapobj_meta_released(list));
  return static_cast<float>(available) / static_cast<float>(capacity);
}

void fennick_start_recycler(void) {
  if (recycler_started.exchange(true)) return;
  static std::atomic<bool> fork_handler{false};
  if (!fork_handler.exchange(true)) pthread_atfork(nullptr, nullptr, restart_in_child);
  create_recycler_thread();
}

// Runs at the end of a delivered heap event (may create a thread, which
// allocates; the event's own heap calls are not delivered). One relaxed load
// when there is nothing to do.
void fennick_start_recycler_if_due(void) {
  if (!recycler_due.load(std::memory_order_relaxed)) return;
  if (!recycler_due.exchange(false)) return;
  fennick_start_recycler();
}

void recycle_by_shadow(void* word_address, int seq, long now_s, int level, int* recycled) {
  uint32_t* word = static_cast<uint32_t*>(word_address);
  // A free word that names no entry has nothing to give back: leave it
  // untouched rather than take and release its bit. Most words are such;
  // writing them all would make the whole shadow resident on every pass.
  const uint32_t seen = shadow_load(word);
  const uint32_t seen_index = seen & SHADOW_INDEX_MASK;
  const bool busy = (seen & SHADOW_BUSY_BITS) != 0;
  if (!busy && (seen_index == 0 || seen_index >= __meta_list.capacity)) return;
  // The bit is taken only for an entry that the draw and the rule would
  // take as it reads now: every bit taken and released for nothing moves
  // the word's line, and the entry's, away from the threads that use them.
  // Whatever the entry turns out to be under the bit decides.
  if (!busy && !recycle_would_take(&__meta_list.entries[seen_index], seq, now_s, level)) return;
  if (!shadow_try_acquire(word)) {
    FENNICK_LOGE("%s: \"%s\" timeout to acquire shadow %p: %08x\n", "__acquire_shadow_addr", "recycle",
                 word_address, shadow_load(word));
    return;
  }
  const uint32_t index = shadow_load(word) & SHADOW_INDEX_MASK;
  if (index == 0 || index >= __meta_list.capacity) {
    shadow_release(word);
    return;
  }
  heapobj_meta_enty* entry = &__meta_list.entries[index];
  const uint32_t status = entry->status;
  if (!recycle_would_take(entry, seq, now_s, level)) {
    shadow_release(word);
    return;
  }
  heapobj_counter_dec(status == HEAPOBJ_LIVE ? __meta_list.alive : __meta_list.dealloc);
  tracking_note_recycled(status == HEAPOBJ_LIVE);
  if (status == HEAPOBJ_DEALLOCATED) fennick_check_poison_at_recycle(entry);
  // The word's "has entry" bit goes with the index, both under the word's
  // bit (heapobj_shadow.h): its object's events take the fast way from now.
  // Found through the object's address; when the index cannot tell, the
  // bit stays set, which costs those events a word load and nothing else.
  const shadow_ref ref = mempool_find_ref(&__shadow_mempool, entry->address);
  heapobj_meta_reset(entry);
  shadow_store_index(word, HEAPOBJ_NO_INDEX);
  if (ref.word == word) shadow_note_no_entry(ref);
  shadow_release(word);
  heapobj_meta_release(&__meta_list, entry->index);
  ++*recycled;
}
