// The stack-reference table: per stack key, the references and bytes a
// caller charged to it, since when, and, once the stack has shown itself to
// be interesting, its frames.
//
// An entry's value word holds the reference count in its low half and the
// byte total in its high half, both wrapping modulo 2^32; its timestamp is
// the creation second, its reportTag 1 once the object-size report went
// out, its addition the frames buffer.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <sstream>
#include <string>

#include "corvel/reftable/open_addressing_table.h"
#include "corvel/reftable/reftable.h"
#include "corvel/reftable/reftable_internal.h"
#include "corvel/reftable/stackref_frames.h"
#include "corvel/thresholds.h"
#include "platform/bionic.h"

// Counters: changed under the table's lock (stackref_fail_cnt also after a
// failed lock attempt), read by the statistics without it.
uint64_t stackref_incr_cnt;
uint64_t stackref_fail_cnt;
uint64_t stackref_decr_cnt;
// Decreases whose key was not in the table.
uint64_t stackref_fail2_cnt;
// Rises on each increase that finds an entry without frames and either has mode 2 or a qualified
// entry, whether or not a capture follows.
uint64_t stackref_live_add_cnt;
// This and the cost below have external linkage because __callstack_acquire adds to them; the cost
// is in milliseconds.
uint64_t stackref_unwind_cnt;
uint64_t stackref_unwind_cost;
// Frames buffers freed by retire.
uint64_t stackref_live_del_cnt;

namespace {

constexpr int kInsertLockAttempts = 10000;
constexpr char kModeNever = 0;
constexpr char kModeAlways = 2;

OpenAddressingTable* g_stacktable;
reftable_lock g_stacktable_lock;

// Requested stack keys: nothing in the system adds to the queue.
std::list<uint64_t> __stack_request_q;
pthread_mutex_t __stack_request_lock = PTHREAD_MUTEX_INITIALIZER;
// fork: the forking thread takes both locks around the fork (the table's
// once the table is set up, and its lock with it; they are never held
// together elsewhere); the parent releases them, the child makes them
// afresh. No allocation.
bool g_table_locked_for_fork;
// Holding both locks across the fork means no other thread is halfway through changing the table
// or the queue when the child's copy is made. The flag records whether the table's lock was taken,
// so the two later handlers undo exactly that.
void lock_before_fork() {
  g_table_locked_for_fork = __atomic_load_n(&g_stacktable, __ATOMIC_ACQUIRE) != nullptr;
  if (g_table_locked_for_fork) g_stacktable_lock.lock();
  pthread_mutex_lock(&__stack_request_lock);
}
void unlock_after_fork() {
  pthread_mutex_unlock(&__stack_request_lock);
  if (g_table_locked_for_fork) g_stacktable_lock.unlock();
}
// Only the forking thread exists in the child, so both locks are initialised again instead of
// being released.
void reinit_after_fork() {
  pthread_mutex_init(&__stack_request_lock, nullptr);
  if (g_table_locked_for_fork) g_stacktable_lock.reinit();
}
__attribute__((constructor)) void register_fork_handlers() {
  pthread_atfork(lock_before_fork, unlock_after_fork, reinit_after_fork);
}

// Bounds the search in zd_stackref_match_stack to the oldest four requests at the front of the
// queue.
constexpr size_t kRequestsCompared = 4;
constexpr size_t kRequestBacklogLimit = 9;

// Results of the last listing operations; guarded by the table's lock.
std::list<int> topk_positions;
int topk_k;
uint64_t _totalsz, _totalnbr;
uint32_t check2purge_nbr, purged_nbr;
uint32_t quality_total, quality_stack;

// The acquire load pairs with the release store in zd_stackref_initialize: whoever sees a non-null
// pointer also sees the constructed table.
OpenAddressingTable* stacktable() { return __atomic_load_n(&g_stacktable, __ATOMIC_ACQUIRE); }

uint32_t ref_count(uint64_t word) { return static_cast<uint32_t>(word); }
uint32_t byte_total(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
// A total of 64 bytes with one reference gives 0x4000000001; ref_count reads back 1 and byte_total
// 64.
uint64_t value_word(uint32_t total, uint32_t count) { return (static_cast<uint64_t>(total) << 32) | count; }

// Both operands are widened to signed 64 bits, so a timestamp later than the current second gives
// a small negative age and not a huge positive one.
int64_t age_seconds(OpenAddressingTable* table, int position) {
  return static_cast<int64_t>(corvel_now_seconds()) - static_cast<int64_t>(table->getTimestamp(position));
}

// Both limits are inclusive and read at each call, so an entry can start or stop qualifying as
// thresholds, bytes or age change. The caller must hold the table's lock.
bool qualified(OpenAddressingTable* table, int position) {
  const uint32_t total = byte_total(table->get(position));
  return total >= static_cast<uint32_t>(corvel_threshold(STACKREF_SIZE_THRESH)) &&
         age_seconds(table, position) >= static_cast<int64_t>(corvel_threshold(STACKREF_LIVE_THRESH));
}

// One more reference and `size` more bytes on an existing entry; the new total.
uint32_t charge(OpenAddressingTable* table, int position, unsigned int size) {
  // The halves are changed separately in 32 bits, so a wrapping reference count cannot carry into
  // the byte total. With total 64 and count 1, a charge of 16 stores total 80 and count 2.
  const uint64_t word = table->get(position);
  const uint32_t total = byte_total(word) + size;
  table->set(position, value_word(total, ref_count(word) + 1));
  return total;
}

// Vacates an entry and frees its frames: the end of an entry's life.
void retire(OpenAddressingTable* table, int position) {
  table->setTimestamp(position, 0);
  table->setReportTag(position, 0);
  if (void* frames = table->getAddition(position)) {
    free(frames);
    reftable_count(stackref_live_del_cnt);
    table->setAddition(position, nullptr);
  }
  table->vacate(position);
}

// Runs under the table's lock, which keeps the entry and its frames in place while they are
// formatted; zd_statckref_showinfo takes no lock itself.
void report_object_size(int position) {
  REFTABLE_REPORT("\n");
  REFTABLE_REPORT("***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** *****\n");
  REFTABLE_REPORT("OBJECT_SIZE_EVENT\n");
  REFTABLE_REPORT("The object size increased up to %u bytes:\n",
                  static_cast<unsigned>(corvel_threshold(CORVEL_REPORT_OBJECTSIZE)));
  REFTABLE_REPORT("\n");
  std::ostringstream text;
  zd_statckref_showinfo(text, position, true);
  REFTABLE_REPORT("%s\n", text.str().c_str());
}

// Descending byte total (unsigned).
bool __stackref_compare(int a, int b) {
  OpenAddressingTable* table = stacktable();
  return byte_total(table->get(a)) > byte_total(table->get(b));
}

// Admits `position` (total T) to a top-k list that is full: it replaces the
// listed entry whose total is below T by the greatest amount.
void topk_admit(OpenAddressingTable* table, int position, uint64_t k) {
  const uint32_t total = byte_total(table->get(position));
  if (topk_positions.size() < k) {
    topk_positions.push_front(position);
    return;
  }
  auto smallest = topk_positions.end();
  int32_t widest = 0;
  for (auto it = topk_positions.begin(); it != topk_positions.end(); ++it) {
    // The widest positive gap marks the smallest listed total. With 50, 20 and 35 listed and a new
    // total of 40, the gaps are -10, 20 and 5, so the entry with 20 gives way. An equal total has
    // gap 0 and displaces nothing.
    const int32_t gap = static_cast<int32_t>(total - byte_total(table->get(*it)));
    if (gap > widest) {
      widest = gap;
      smallest = it;
    }
  }
  // No listed total is smaller, or the list is empty because k is 0: the position is not admitted.
  if (smallest == topk_positions.end()) return;
  topk_positions.erase(smallest);
  topk_positions.push_front(position);
}

}  // namespace

extern "C" {

void zd_stackref_initialize(void* handler) {
  if (stacktable() == nullptr) {
    auto* table = new OpenAddressingTable(ZD_STACKREF_CAPACITY, const_cast<char*>("stackref table"),
                                          reinterpret_cast<void (*)(int)>(handler));
    __atomic_store_n(&g_stacktable, table, __ATOMIC_RELEASE);
  }
  g_stacktable_lock.setUp("stackref mutex");
}

// Charges an existing entry or inserts a new one, then decides on capture and on the one-time size
// report, all under the table's lock. It must remain a real frame that calls __callstack_acquire
// directly, because the number of skipped frames counts it.
__attribute__((noinline)) int zd_stackref_increase(unsigned long key, unsigned int size, void*, char mode) {
  if (key == 0) {
    REFTABLE_LOG("[%s] invalid key (%lx) to refer\n", "zd_stackref_increase", 0UL);
    return -1;
  }
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) return -1;

  g_stacktable_lock.lock();
  int p = table->lookup(key);
  uint32_t total = 0;
  if (p != -1) {
    total = charge(table, p, size);
  } else {
    // Insertion competes for the lock with a bounded number of attempts, so a new key is given up
    // under heavy contention, whereas the first lookup and the charge of a known key wait as long
    // as needed.
    g_stacktable_lock.unlock();
    if (!g_stacktable_lock.tryLock(kInsertLockAttempts)) {
      reftable_count(stackref_fail_cnt);
      return -1;
    }
    // Another thread may have entered the key while the lock was free: look
    // again, so that a stack never gets two entries.
    p = table->lookup(key);
    if (p != -1) {
      total = charge(table, p, size);
    } else {
      reftable_count(stackref_incr_cnt);
      // The first reference and its bytes go in as the packed value word, passed through the
      // pointer parameter.
      p = table->insert(key, reinterpret_cast<void*>(value_word(size, 1)), INSERT_DEFAULT);
      if (p == -1) {
        reftable_count(stackref_fail_cnt);
        g_stacktable_lock.unlock();
        return -1;
      }
      table->setTimestamp(p, static_cast<unsigned int>(corvel_now_seconds()));
      total = size;
    }
  }

  int result = 0;
  bool capture = false;
  // Frames are captured at most once in an entry's life; when a capture fails the pointer stays
  // null and a later call may try again.
  if (table->getAddition(p) == nullptr) {
    if (mode == kModeAlways) {
      reftable_count(stackref_live_add_cnt);
      // Mode 0 still counts a qualified entry here but takes no frames. Any value other than 0 and
      // 2 captures once the size and age limits are both met.
      capture = true;
    } else if (qualified(table, p)) {
      reftable_count(stackref_live_add_cnt);
      capture = mode != kModeNever;
    }
  }
  if (capture) {
    if (stackref_frames* frames = __callstack_acquire()) {
      table->setAddition(p, frames);
      // The entry owns the buffer from here on, and retire frees it.
      result = p;
    }
  }

  // Comes after the capture so that the report can show frames taken by this same call. The flag
  // limits the report to one per entry life; retire clears it, so a key that is removed and
  // entered again can be reported again.
  if (total >= static_cast<uint32_t>(corvel_threshold(CORVEL_REPORT_OBJECTSIZE)) && table->getReportTag(p) == 0) {
    table->setReportTag(p, 1);
    report_object_size(p);
  }
  g_stacktable_lock.unlock();
  return result;
}

void zd_stackref_decrease(unsigned long key, unsigned int size) {
  OpenAddressingTable* table = stacktable();
  if (key == 0 || table == nullptr) return;
  g_stacktable_lock.lock();
  const int p = table->lookup(key);
  if (p == -1) {
    reftable_count(stackref_fail2_cnt);
    g_stacktable_lock.unlock();
    return;
  }
  const uint64_t word = table->get(p);
  const uint32_t total = byte_total(word);
  uint32_t new_total = total - size;
  // The subtraction above wraps when more is discharged than is held: 100 - 120 would give
  // 4294967276. Such a total is set to 0 instead.
  if (total < size) {
    REFTABLE_LOG("[%s] key \"x%lx\" holds the inconsistent oob high-32 %d < %d\n", "zd_stackref_decrease", key,
                 static_cast<int>(total), static_cast<int>(size));
    new_total = 0;
  }
  const uint32_t new_count = ref_count(word) - 1;
  table->set(p, value_word(new_total, new_count));
  if (new_count != 0) {
    g_stacktable_lock.unlock();
    return;
  }
  reftable_count(stackref_decr_cnt);
  // Bytes left over at the last reference are logged and the word is cleared; otherwise both
  // halves are already 0, as retire expects.
  if (new_total != 0) {
    REFTABLE_LOG("[%s] Warning: non-zero (%u) oob high-32 while to remove the key \"x%lx\"\n", "zd_stackref_decrease",
                 new_total, key);
    table->set(p, 0);
  }
  retire(table, p);
  g_stacktable_lock.unlock();
}

void zd_stackref_purge(void) {
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) return;
  // Taken before the lock, so the reported time includes the wait for it.
  const uint64_t t0 = reftable_now_us();
  g_stacktable_lock.lock();
  check2purge_nbr = 0;
  purged_nbr = 0;
  // Removing entries during the walk is fine because vacating one does not move the others.
  for (int p = 0; p < table->capacity(); ++p) {
    if (!table->occupied(p)) continue;
    check2purge_nbr += 1;
    if (qualified(table, p)) continue;
    // retire does not touch the value word, so it is cleared here.
    table->set(p, 0);
    retire(table, p);
    purged_nbr += 1;
  }
  REFTABLE_REPORT("-> %u are purged in %u stackref; %u us\n", purged_nbr, check2purge_nbr,
                  static_cast<unsigned>(reftable_now_us() - t0));
  g_stacktable_lock.unlock();
}

void zd_stackref_dumpstacks(void) {
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) return;
  const uint64_t t0 = reftable_now_us();
  g_stacktable_lock.lock();
  REFTABLE_REPORT("-> \"%s\" dumps the qualified objects (%u, %u sec):\n", getprogname(),
                  static_cast<unsigned>(corvel_threshold(STACKREF_SIZE_THRESH)),
                  static_cast<unsigned>(corvel_threshold(STACKREF_LIVE_THRESH)));
  // Listing results live in shared variables, so they are reset, filled and printed within one
  // hold of the lock.
  quality_total = 0;
  quality_stack = 0;
  for (int p = 0; p < table->capacity(); ++p) {
    if (!table->occupied(p) || !qualified(table, p)) continue;
    std::ostringstream text;
    zd_statckref_showinfo(text, p, false);
    REFTABLE_REPORT("%s\n", text.str().c_str());
    quality_total += 1;
    if (table->getAddition(p) != nullptr) quality_stack += 1;
  }
  REFTABLE_REPORT("the qualified stackref have %u, and %u are unwinded; %u us\n", quality_total, quality_stack,
                  static_cast<unsigned>(reftable_now_us() - t0));
  g_stacktable_lock.unlock();
}

void zd_stackref_topk(std::ostringstream& os, int k) {
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) return;
  const uint64_t t0 = reftable_now_us();
  os << "-> \"" << getprogname() << "\" dumps stack size's TOP-" << std::to_string(k) << ":\n";
  g_stacktable_lock.lock();
  topk_positions.clear();
  topk_k = k;
  const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(k));  // a negative k admits every entry
  for (int p = 0; p < table->capacity(); ++p) {
    if (table->occupied(p)) topk_admit(table, p, limit);
  }
  topk_positions.sort(__stackref_compare);  // stable: equal totals keep their order
  // Still under the lock: a concurrent decrease or purge could otherwise free the frames being
  // printed.
  for (int p : topk_positions) zd_statckref_showinfo(os, p, true);
  g_stacktable_lock.unlock();
  os << "-> TOP-" << std::to_string(k) << " dumping completed, " << std::to_string(reftable_now_us() - t0) << " us\n";
}

unsigned long zd_stackref_totalsz(unsigned long* count) {
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  g_stacktable_lock.lock();
  _totalsz = 0;
  _totalnbr = 0;
  for (int p = 0; p < table->capacity(); ++p) {
    if (!table->occupied(p)) continue;
    // The sum is 64 bits wide, so it can exceed 2^32 although each entry's total wraps there.
    _totalsz += byte_total(table->get(p));
    _totalnbr += 1;
  }
  if (count != nullptr) *count = _totalnbr;
  // Copied before unlocking, since the next caller resets the shared sum.
  const uint64_t total = _totalsz;
  g_stacktable_lock.unlock();
  return total;
}

bool zd_stackref_match_stack(unsigned long key) {
  pthread_mutex_lock(&__stack_request_lock);
  const size_t held = __stack_request_q.size();
  if (held == 0) {
    pthread_mutex_unlock(&__stack_request_lock);
    return false;
  }
  bool found = false;
  size_t compared = 0;
  for (auto it = __stack_request_q.begin(); it != __stack_request_q.end() && compared < kRequestsCompared;
       ++it, ++compared) {
    if (*it == key) {
      __stack_request_q.erase(it);
      found = true;
      break;
    }
  }
  // A backlog of nine or more left after the search is dropped whole. With ten requests held, a
  // match leaves nine and the queue is cleared; with nine held, a match leaves eight, which stay,
  // while a miss clears all nine.
  if ((found && __stack_request_q.size() >= kRequestBacklogLimit) || (!found && held >= kRequestBacklogLimit)) {
    __stack_request_q.clear();
  }
  pthread_mutex_unlock(&__stack_request_lock);
  return found;
}

void zd_stackref_verbose(void) {
  if (stacktable() == nullptr) return;
  stackref_table_verbose();
}

}  // extern "C"

// Reads the counters without the table's lock, so figures from one call may belong to slightly
// different moments.
void stackref_table_verbose() {
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) return;
  table->stats();
  REFTABLE_REPORT("-> stackref insert %u (failure %u), remove %u, decr failure %u\n",
                  static_cast<unsigned>(reftable_read(stackref_incr_cnt)),
                  static_cast<unsigned>(reftable_read(stackref_fail_cnt)),
                  static_cast<unsigned>(reftable_read(stackref_decr_cnt)),
                  static_cast<unsigned>(reftable_read(stackref_fail2_cnt)));
  // Read once, so that the printed count and the divisor of the average agree.
  const uint64_t unwinds = reftable_read(stackref_unwind_cnt);
  REFTABLE_REPORT("\t qualified %u; unwind %u (avg. %.3f ms), discard %u\n",
                  static_cast<unsigned>(reftable_read(stackref_live_add_cnt)), static_cast<unsigned>(unwinds),
                  static_cast<double>(static_cast<float>(reftable_read(stackref_unwind_cost)) / static_cast<float>(unwinds)),
                  static_cast<unsigned>(reftable_read(stackref_live_del_cnt)));
}

// Callers hold the table's lock, since the frames pointer is used throughout. "(*)" marks an entry
// that has frames, even when they are not requested.
void zd_statckref_showinfo(std::ostringstream& os, int position, bool with_frames) {
  OpenAddressingTable* table = stacktable();
  if (table == nullptr) return;
  const uint64_t word = table->get(position);
  const auto* frames = static_cast<const stackref_frames*>(table->getAddition(position));
  // Numbers are formatted here, not by the stream, so the caller's stream
  // flags cannot change the text.
  char line[160];
  snprintf(line, sizeof(line), "-> pos %6d \"%16lx\" %s: ref. %u, size %u, %lld sec\n", position,
           table->getKey(position), frames != nullptr ? "(*)" : "   ", ref_count(word), byte_total(word),
           static_cast<long long>(age_seconds(table, position)));
  os << line;
  if (!with_frames || frames == nullptr) return;
  // Keeps the loop within the frames array whatever count the record carries.
  const int count = frames->count < 0 ? 0 : (frames->count > ZD_STACKREF_MAX_FRAMES ? ZD_STACKREF_MAX_FRAMES : frames->count);
  for (int i = 0; i < count; ++i) {
    const callstack_frame& f = frames->frames[i];
    snprintf(line, sizeof(line), "\t #%2d %8x: ", i, f.pc);
    os << line;
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    os.write(f.function, static_cast<std::streamsize>(strnlen(f.function, sizeof(f.function))));
    os << ", ";
    os.write(f.module, static_cast<std::streamsize>(strnlen(f.module, sizeof(f.module))));
    os << "\n";
  }
}
