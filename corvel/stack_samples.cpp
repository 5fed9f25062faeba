/*
 * Copies a live stack record and its return addresses into the next free place of a chunked store,
 * opening a chunk of 256 whenever the filled ones are used up.
 */
#include "corvel/stack_samples.h"

#include <string.h>

#include <new>

#include "corvel/corvel_core.h"

void StackSamples::add(uint64_t key, const track_stackref* rec) {
  if (count_ == chunks_.size() * kChunk) {
    stack_sample* chunk = new (std::nothrow) stack_sample[kChunk];
    // Without memory the record is left out and count_ stays, so a later add tries again.
    if (chunk == nullptr) return;
    chunks_.emplace_back(chunk);
  }
  stack_sample& s = chunks_[count_ / kChunk][count_ % kChunk];
  s.key = key;
  s.size = rec->size;
  s.refcnt = rec->refcnt;
  s.stamp = rec->stamp;
  const track_stackaddrs* addrs = stackref_pool != nullptr ? stackref_addrs(rec) : nullptr;
  if (addrs != nullptr) {
    constexpr uint32_t kCapacity = CORVEL_STACK_ADDRS;
    s.addrs.depth = addrs->depth <= kCapacity ? addrs->depth : kCapacity;
    memcpy(s.addrs.ret, addrs->ret, s.addrs.depth * sizeof(uint64_t));
  } else {
    s.addrs.depth = 0;
  }
  ++count_;
}
