// The write-after-free check: when a freed object's block is handed out
// again (or the recycler takes its entry), the poison its free wrote is
// compared; a changed byte is reported at ERROR with the object's stacks
// and the stack of whoever found it, and the program goes on.
//
// The hot part (a malloc that lands on a freed entry) reads the poisoned
// bytes once, word by word; everything else runs only when a byte changed.
//
// Off unless "persist.fennick.check_poison" is 1: glibc reshapes free
// memory (a realloc that grows in place over a free neighbour, splits and
// merges of free chunks), and an entry remembers only the last life of its
// block, so a changed byte does not always mean the program wrote it; on
// programs such as git and sqlite3 such changes are common.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>

#include "fennick/fault_diagnosis.h"
#include "fennick/fennick.h"
#include "fennick/fennick_log.h"
#include "fennick/poison_check.h"
#include "fennick/tracking_reach.h"
#include "fennick/unmapped_blocks.h"
#include "host/callstack.h"

namespace {

std::atomic<bool> check_enabled{false};
std::atomic<uint64_t> changes_reported{0};
std::atomic<uint64_t> changes_not_told{0};

// How far below a block the check looks for a tracked object that may
// have covered it since its free.
constexpr uint64_t kCoverLookBehind = 64 * 1024;

uint64_t page_size() {
  static const uint64_t page = static_cast<uint64_t>(getpagesize());
  return page;
}

uint64_t granule() {
  const int32_t g = __shadow_mempool.allocator != nullptr ? __shadow_mempool.allocator->granule : 16;
  return g > 0 ? static_cast<uint64_t>(g) : 16;
}

// Chunks glibc may have split off right below the block (their end is a
// chunk boundary inside or at the start of it) count as touching it.
constexpr uint64_t kTouchBelow = 64;

// True when the freed object's memory may have been used or reshaped since
// its free, so that a changed byte proves nothing: a tracked object that
// overlaps the checked bytes or ends just below them and was allocated or
// freed since (glibc splits and merges free memory at such boundaries and
// leaves its headers there), an entry the recycler took nearby (its history
// is gone), or an object that went untracked since.
bool memory_used_since(const heapobj_meta_enty* entry, const poison_change& change) {
  if (tracking_last_untracked_us() >= entry->free_time) return true;
  const uint64_t start = reinterpret_cast<uint64_t>(entry->address);
  const uint64_t lo = start > kTouchBelow ? start - kTouchBelow : 0;
  const uint64_t hi = start + change.checked_to;
  const uint64_t step = granule();
  const uint64_t from = start > kCoverLookBehind ? start - kCoverLookBehind : 0;
  for (uint64_t at = from; at < hi; at += step) {
    if (at == start) continue;
    uint32_t* word = mempool_addr2shadow(&__shadow_mempool, reinterpret_cast<void*>(at));
    if (word == nullptr) continue;
    const uint32_t index = shadow_load(word) & SHADOW_INDEX_MASK;
    if (index == HEAPOBJ_NO_INDEX) return true;
    if (index == 0 || index >= __meta_list.capacity) continue;
    const heapobj_meta_enty& other = __meta_list.entries[index];
    if (other.status != HEAPOBJ_LIVE && other.status != HEAPOBJ_DEALLOCATED) continue;
    const uint64_t other_lo = reinterpret_cast<uint64_t>(other.address);
    const uint64_t other_hi = other_lo + std::max(other.alloc_size, other.free_size);
    const uint64_t latest = std::max(other.alloc_time, other.free_time);
    if (other_lo < hi && other_hi > lo && latest >= entry->free_time) return true;
  }
  return false;
}

// `at_reuse`: found by the allocation that got the block (its stack is
// shown); else by the recycler.
void report(heapobj_meta_enty* entry, const poison_change& change, bool at_reuse) {
  const bool with_stack = at_reuse;
  char finder[64];
  if (at_reuse) {
    snprintf(finder, sizeof finder, "thread %d allocated it again", static_cast<int>(gettid()));
  } else {
    snprintf(finder, sizeof finder, "the recycler took its entry back");
  }
  heapobj_backtrace current;
  memset(&current, 0, sizeof current);
  if (with_stack) callstack_fpunwind(&current, 0);
  std::ostringstream text;
  compose_write_after_free_report(text, entry, change, finder, with_stack ? &current : nullptr,
                                  PrintBacktraceUnwindstack);
  changes_reported.fetch_add(1, std::memory_order_relaxed);
  if (android::base::ShouldLog(android::base::ERROR, FENNICK_TAG))
    android::base::LogMessage(__FILE__, __LINE__, android::base::ERROR, FENNICK_TAG, -1).stream() << text.str();
}

// Compares `bytes` (the object's poisoned bytes, offset 0 at its start)
// and reports a change nothing else can explain.
void check(heapobj_meta_enty* entry, const uint8_t* bytes, bool at_reuse) {
  poison_change change;
  if (!poison_find_changes(bytes, reinterpret_cast<uint64_t>(entry->address), entry->free_size,
                           page_size(), &change))
    return;
  if (memory_used_since(entry, change)) {
    changes_not_told.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  report(entry, change, at_reuse);
}

bool worth_checking(const heapobj_meta_enty* entry) {
  return check_enabled.load(std::memory_order_relaxed) && entry->status == HEAPOBJ_DEALLOCATED &&
         entry->free_time != 0 && entry->free_size > kPoisonSkipped + 8;
}

}  // namespace

void fennick_set_poison_check(bool on) { check_enabled.store(on, std::memory_order_relaxed); }

uint64_t fennick_writes_after_free_reported(void) { return changes_reported.load(std::memory_order_relaxed); }

void fennick_check_poison_at_reuse(heapobj_meta_enty* entry) {
  if (!worth_checking(entry)) return;
  // The block is allocated again, so its bytes are ours to read.
  check(entry, static_cast<const uint8_t*>(entry->address), true);
}

void fennick_check_poison_at_recycle(heapobj_meta_enty* entry) {
  if (!worth_checking(entry) || unmapped_blocks_contains(*entry)) return;
  // Still free, but its memory may be gone (a thread heap given back):
  // read it without faulting.
  uint8_t bytes[kPoisonBytes];
  uint32_t from, to;
  poison_checked_range(entry->free_size, &from, &to);
  if (from >= to) return;
  const uint64_t start = reinterpret_cast<uint64_t>(entry->address);
  memset(bytes, kPoisonByte, from);
  if (!fault_read_bytes(start + from, bytes + from, to - from)) return;
  check(entry, bytes, false);
}
