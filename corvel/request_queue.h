// The requests (signals 50 and 51) that reached corvel's signal handler on
// a thread that does not block them. The handler cannot act in signal
// context, so it leaves the request here for the capture thread, which
// serves them in arrival order once it is ready: a request that comes
// before that waits, none is lost while there is room.
//
// Many producers (handlers on any thread, in signal context), one consumer
// (the capture thread). No allocation, no lock; push is async-signal-safe.
#ifndef TERNIX_CORVEL_REQUEST_QUEUE_H
#define TERNIX_CORVEL_REQUEST_QUEUE_H

#include <stdint.h>

#include <atomic>

class signal_request_queue {
 public:
  static constexpr uint32_t kCapacity = 64;

  constexpr signal_request_queue() = default;

  // Adds `sig` (non-zero) at the end; false when the queue is full.
  bool push(int sig);
  // Takes the oldest request; 0 when there is none (or the oldest one's
  // producer has not finished writing it yet: it wakes the consumer after).
  int pop();
  // Empties the queue (in a forked child, where no producer runs).
  void reset();

 private:
  std::atomic<uint32_t> head_{0};  // next to take; written by the consumer only
  std::atomic<uint32_t> tail_{0};  // next free; claimed by producers
  std::atomic<int> slots_[kCapacity] = {};
};

#endif  // TERNIX_CORVEL_REQUEST_QUEUE_H
