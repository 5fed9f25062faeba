// The table behind platform/vma_names.h: which address ranges carry which
// mapping name, for kernels that cannot name anonymous mappings.
//
// Fixed size, no heap: up to kMaxRanges disjoint ranges, kept sorted, and up
// to kMaxNames distinct names of at most kNameSize - 1 bytes. A name, once
// interned, never changes or moves, so readers may keep its pointer.
// Writers (prctl calls: rare) take turns on a spin lock and publish each
// change under a sequence counter; readers retry while a writer on another
// thread publishes (bounded), and never wait for a writer on their own
// thread (a signal handler that interrupted it): they return what they see,
// every range of it well-formed and every name pointer valid.
#ifndef TERNIX_PLATFORM_SRC_VMA_NAME_REGISTRY_H
#define TERNIX_PLATFORM_SRC_VMA_NAME_REGISTRY_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "platform/vma_names.h"

namespace ternix {

class VmaNameRegistry {
 public:
  static constexpr int kMaxRanges = 4096;
  static constexpr int kMaxNames = 1024;
  static constexpr int kNameSize = 80;

  constexpr VmaNameRegistry() = default;
  VmaNameRegistry(const VmaNameRegistry&) = delete;
  VmaNameRegistry& operator=(const VmaNameRegistry&) = delete;

  // Names [start, end) (null: forgets its names). Older ranges keep only
  // what lies outside it; neighbours with the same name merge. False, with
  // nothing changed, when the ranges or the names would overflow, or when
  // called from a signal handler that interrupted a writer on this thread.
  // Async-signal-safe, no allocation; spins while another thread writes.
  bool record(uint64_t start, uint64_t end, const char* name);

  // Up to `capacity` named ranges overlapping [start, end), ascending,
  // clipped to it. Async-signal-safe, no allocation, no lock; waits only
  // for another thread's publication in progress.
  int overlapping(uint64_t start, uint64_t end, vma_name_range* out, int capacity) const;

  // Number of ranges held now.
  int size() const { return count_.load(std::memory_order_acquire); }

  // Around fork(): the child must not inherit a writer's lock.
  void lock_for_fork();
  void unlock_after_fork();

 private:
  struct Range {
    std::atomic<uint64_t> start{0};
    std::atomic<uint64_t> end{0};
    std::atomic<uint32_t> name{0};
  };
  struct PlainRange {
    uint64_t start;
    uint64_t end;
    uint32_t name;
  };

  bool lock();
  void unlock();
  int intern(const char* name);  // -1 when the name table is full
  bool rebuild(uint64_t start, uint64_t end, int name, int* out_count);
  void publish(int count);

  std::atomic<pid_t> owner_{0};     // writer lock: tid of the holder, 0 free
  std::atomic<uint32_t> sequence_{0};  // odd while a change is being published
  std::atomic<int> count_{0};
  Range ranges_[kMaxRanges];
  PlainRange scratch_[kMaxRanges]{};  // the writer's next table
  std::atomic<int> name_count_{0};
  char names_[kMaxNames][kNameSize]{};
};

}  // namespace ternix

#endif  // TERNIX_PLATFORM_SRC_VMA_NAME_REGISTRY_H
