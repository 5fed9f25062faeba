#include "platform/src/vma_name_registry.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

namespace ternix {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint32_t kNoName = 0xFFFFFFFFu;
constexpr long kMaxReadAttempts = 1L << 22;
}  // namespace

bool VmaNameRegistry::lock() {
  pid_t self = gettid();
  for (unsigned spins = 0;; ++spins) {
    pid_t expected = 0;
    if (owner_.compare_exchange_weak(expected, self, std::memory_order_acquire, kRelaxed)) return true;
    if (expected == self) return false;  // a signal handler interrupted our own write
    if (spins % 64 == 63) sched_yield();
  }
}

void VmaNameRegistry::unlock() { owner_.store(0, std::memory_order_release); }

void VmaNameRegistry::lock_for_fork() {
  while (!lock()) {
  }
}

void VmaNameRegistry::unlock_after_fork() { unlock(); }

int VmaNameRegistry::intern(const char* name) {
  char text[kNameSize];
  size_t len = strnlen(name, kNameSize - 1);
  memcpy(text, name, len);
  text[len] = '\0';
  int count = name_count_.load(kRelaxed);
  for (int i = 0; i < count; ++i) {
    if (strcmp(names_[i], text) == 0) return i;
  }
  if (count == kMaxNames) return -1;
  memcpy(names_[count], text, len + 1);
  name_count_.store(count + 1, std::memory_order_release);
  return count;
}

// The current table with [start, end) named `name` (kNoName: unnamed), into
// scratch_. Only the lock holder calls it.
bool VmaNameRegistry::rebuild(uint64_t start, uint64_t end, int name, int* out_count) {
  int count = count_.load(kRelaxed);
  int n = 0;
  bool placed = (name < 0);
  auto emit = [&](uint64_t s, uint64_t e, uint32_t id) {
    if (s >= e) return true;
    if (n > 0 && scratch_[n - 1].end == s && scratch_[n - 1].name == id) {
      scratch_[n - 1].end = e;  // same name continues: one range
      return true;
    }
    if (n == kMaxRanges) return false;
    scratch_[n++] = PlainRange{s, e, id};
    return true;
  };
  for (int i = 0; i < count; ++i) {
    uint64_t s = ranges_[i].start.load(kRelaxed);
    uint64_t e = ranges_[i].end.load(kRelaxed);
    uint32_t id = ranges_[i].name.load(kRelaxed);
    if (!placed && s >= start) {
      if (!emit(start, end, static_cast<uint32_t>(name))) return false;
      placed = true;
    }
    if (e <= start || s >= end) {
      if (!emit(s, e, id)) return false;
      continue;
    }
    if (s < start && !emit(s, start, id)) return false;
    if (!placed) {
      if (!emit(start, end, static_cast<uint32_t>(name))) return false;
      placed = true;
    }
    if (e > end && !emit(end, e, id)) return false;
  }
  if (!placed && !emit(start, end, static_cast<uint32_t>(name))) return false;
  *out_count = n;
  return true;
}

void VmaNameRegistry::publish(int count) {
  // Release stores after an acquire-release increment: a reader that sees
  // any new value also sees the odd sequence, so it retries. (No standalone
  // fences: the thread sanitizer does not model them.)
  constexpr auto kRelease = std::memory_order_release;
  sequence_.fetch_add(1, std::memory_order_acq_rel);  // odd: readers will retry
  for (int i = 0; i < count; ++i) {
    ranges_[i].start.store(scratch_[i].start, kRelease);
    ranges_[i].end.store(scratch_[i].end, kRelease);
    ranges_[i].name.store(scratch_[i].name, kRelease);
  }
  count_.store(count, kRelease);
  sequence_.fetch_add(1, std::memory_order_release);
}

bool VmaNameRegistry::record(uint64_t start, uint64_t end, const char* name) {
  if (start >= end) return true;
  if (!lock()) return false;
  int id = name != nullptr ? intern(name) : static_cast<int>(kNoName);
  int count = 0;
  bool ok = (name == nullptr || id >= 0) && rebuild(start, end, name != nullptr ? id : -1, &count);
  if (ok) publish(count);
  unlock();
  return ok;
}

int VmaNameRegistry::overlapping(uint64_t start, uint64_t end, vma_name_range* out, int capacity) const {
  // Acquire loads of the table keep the final check of the sequence after
  // them, so a torn read is always noticed.
  constexpr auto kAcquire = std::memory_order_acquire;
  // A writer on another thread finishes soon: wait for it (bounded, in
  // case it was stopped). A writer on this thread is the code a signal
  // handler interrupted: waiting would never end, so take one look.
  const pid_t self = gettid();
  int copied = 0;
  for (long attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    uint32_t before = sequence_.load(std::memory_order_acquire);
    bool last = attempt + 1 == kMaxReadAttempts || owner_.load(kRelaxed) == self;
    if ((before & 1) != 0 && !last) {
      if (attempt % 16 == 15) sched_yield();
      continue;
    }
    int count = count_.load(kAcquire);
    if (count < 0 || count > kMaxRanges) count = 0;
    // First range that ends after `start`.
    int lo = 0, hi = count;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (ranges_[mid].end.load(kAcquire) <= start) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    int names = name_count_.load(std::memory_order_acquire);
    copied = 0;
    for (int i = lo; i < count && copied < capacity; ++i) {
      uint64_t s = ranges_[i].start.load(kAcquire);
      uint64_t e = ranges_[i].end.load(kAcquire);
      uint32_t id = ranges_[i].name.load(kAcquire);
      if (s >= end) break;
      if (id == kNoName || id >= static_cast<uint32_t>(names) || e <= start) continue;
      out[copied++] = vma_name_range{s < start ? start : s, e > end ? end : e, names_[id]};
    }
    if ((sequence_.load(kRelaxed) == before && (before & 1) == 0) || last) break;
  }
  return copied;
}

}  // namespace ternix
