// The fork gate: at fork(), no thread is inside a plug-in's callback.
//
// Every delivery made outside all plug-ins holds the gate (enter/leave);
// the fork preparation closes it, waits until no thread holds it, and keeps
// new deliveries waiting until the fork is done. So the plug-ins' own fork
// handlers find their locks, busy bits and half-made records released by
// every callback, and a child never inherits one held by a thread it does
// not have. The forking thread's own heap calls in that window reach no
// plug-in (their locks are held by their fork handlers).
//
// A thread marks its presence in a shard of its own (the first threads of
// the process each get one that no other thread writes: a plain store,
// ordered against the fork by a process-wide memory barrier that the
// preparation issues) or, for later threads or when the kernel has no such
// barrier, in a shared shard with a sequentially consistent update.
#ifndef TERNIX_RUNTIME_FORK_GATE_H
#define TERNIX_RUNTIME_FORK_GATE_H

#include <stdint.h>

#include <atomic>

namespace ternix::runtime {

struct alignas(64) GateShard {
  std::atomic<uint32_t> inside;  // deliveries of the shard's threads in progress
};
constexpr int kGateShards = 128;
constexpr int kExclusiveGateShards = 96;  // shards 0-95: one writer each

extern GateShard g_gate_shards[kGateShards];
extern std::atomic<bool> g_gate_closed;

// The calling thread's shard and whether it writes it alone, packed:
// shard * 2 + exclusive, or -1 before its first delivery.
extern __thread int t_gate_shard __attribute__((tls_model("initial-exec"), visibility("hidden")));
// Assigns the calling thread's shard. No allocation, no lock.
int fork_gate_assign_shard();
inline int fork_gate_shard_state() {
  const int state = t_gate_shard;
  return state >= 0 ? state : fork_gate_assign_shard();
}
// A delivery found the gate closed: waits for the fork to end, then holds
// the gate again. No allocation; sleeps in short steps.
void fork_gate_wait(GateShard& shard, bool exclusive);

// Holds the gate for one delivery. No allocation, no lock; safe in a signal
// handler that interrupted the same thread's enter or leave.
__attribute__((always_inline)) inline void fork_gate_enter() {
  const int state = fork_gate_shard_state();
  GateShard& shard = g_gate_shards[state >> 1];
  const bool exclusive = (state & 1) != 0;
  if (exclusive) {
    shard.inside.store(shard.inside.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the preparation's barrier orders the rest
  } else {
    shard.inside.fetch_add(1, std::memory_order_seq_cst);
  }
  if (__builtin_expect(g_gate_closed.load(std::memory_order_seq_cst), 0)) fork_gate_wait(shard, exclusive);
}

__attribute__((always_inline)) inline void fork_gate_leave() {
  const int state = fork_gate_shard_state();
  GateShard& shard = g_gate_shards[state >> 1];
  if ((state & 1) != 0) {
    shard.inside.store(shard.inside.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  } else {
    shard.inside.fetch_sub(1, std::memory_order_release);
  }
}

// Once at start-up: asks the kernel for the process-wide barrier the
// exclusive shards rely on. Without it every thread takes a shared shard.
void fork_gate_init();

// Registers the gate's fork handlers. Called after each plug-in's onStart,
// so that the gate closes before any plug-in's fork preparation runs and
// opens after every plug-in's handlers in the parent and the child. May
// allocate (pthread_atfork); not in a hook.
void fork_gate_register();

}  // namespace ternix::runtime

#endif  // TERNIX_RUNTIME_FORK_GATE_H
