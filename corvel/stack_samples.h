// Copies of live stack records taken while the report visits stackref_map,
// for the heap profile sent beside the report: the same visit as the
// report's top list, so the profile's books are the report's.
//
// Copies are added under a slot's lock, so the store never moves what it
// holds (a growing array would copy megabytes under the lock): it grows by
// chunks small enough to come from the heap without a new mapping.
// Allocates; for the reporting thread, with dispatching disabled for it.
#ifndef TERNIX_CORVEL_STACK_SAMPLES_H
#define TERNIX_CORVEL_STACK_SAMPLES_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "corvel/records.h"

struct stack_sample {
  uint64_t key;
  uint32_t size;
  uint32_t refcnt;
  uint32_t stamp;
  track_stackaddrs addrs;
};

class StackSamples {
 public:
  static constexpr size_t kChunk = 256;

  // Under the record's slot lock.
  void add(uint64_t key, const track_stackref* rec);
  size_t size() const { return count_; }
  const stack_sample& at(size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

 private:
  std::vector<std::unique_ptr<stack_sample[]>> chunks_;
  size_t count_ = 0;
};

#endif  // TERNIX_CORVEL_STACK_SAMPLES_H
