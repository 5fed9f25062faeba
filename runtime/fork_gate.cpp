// The fork gate (fork_gate.h): shards, their assignment, the wait of a
// delivery that meets a fork, and the fork handlers that close and open it.
#include "runtime/fork_gate.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "runtime/dispatch.h"

namespace ternix::runtime {

GateShard g_gate_shards[kGateShards];
std::atomic<bool> g_gate_closed{false};
__thread int t_gate_shard __attribute__((tls_model("initial-exec"), visibility("hidden"))) = -1;

namespace {

// Set once at start-up when the kernel runs the process-wide barrier.
std::atomic<bool> g_barrier_ready{false};
std::atomic<int> g_threads_seen{0};
// Nesting of the gate's fork handlers (one pair is registered per plug-in):
// the first preparation closes it, the last parent or child handler opens
// it. glibc runs one fork's handlers at a time.
std::atomic<int> g_fork_depth{0};

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// Every running thread of the process passes a full memory barrier: their
// plain stores to their exclusive shards are seen, or they see the gate
// closed. Falls back to the global form should the private one fail.
void barrier_all_threads() {
  if (!g_barrier_ready.load(std::memory_order_relaxed)) return;
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  membarrier(MEMBARRIER_CMD_GLOBAL);
}

void pause_briefly() {
  struct timespec step = {0, 50 * 1000};
  nanosleep(&step, nullptr);
}

// The first preparation: the forking thread's own heap calls reach no
// plug-in from here on (their fork handlers hold the plug-ins' locks), the
// gate closes, and every delivery in progress ends. Takes no lock, no heap.
void close_gate() {
  if (g_fork_depth.fetch_add(1, std::memory_order_relaxed) != 0) return;
  ++t_state.quiet;
  g_gate_closed.store(true, std::memory_order_seq_cst);
  barrier_all_threads();
  for (GateShard& shard : g_gate_shards) {
    for (unsigned spins = 0; shard.inside.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 64) {
        sched_yield();
      } else {
        pause_briefly();
      }
    }
  }
}

// The last parent or child handler: deliveries go on. In the child the
// forking thread is the only one, and no shard holds a delivery.
void open_gate() {
  if (g_fork_depth.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  g_gate_closed.store(false, std::memory_order_release);
  --t_state.quiet;
}

}  // namespace

int fork_gate_assign_shard() {
  const int n = g_threads_seen.fetch_add(1, std::memory_order_relaxed);
  int state;
  if (g_barrier_ready.load(std::memory_order_relaxed)) {
    state = n < kExclusiveGateShards ? n * 2 + 1
                                     : (kExclusiveGateShards + n % (kGateShards - kExclusiveGateShards)) * 2;
  } else {
    state = (n % kGateShards) * 2;
  }
  t_gate_shard = state;
  return state;
}

void fork_gate_wait(GateShard& shard, bool exclusive) {
  for (;;) {
    if (exclusive) {
      shard.inside.store(shard.inside.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      shard.inside.fetch_sub(1, std::memory_order_release);
    }
    while (g_gate_closed.load(std::memory_order_acquire)) pause_briefly();
    if (exclusive) {
      shard.inside.store(shard.inside.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      shard.inside.fetch_add(1, std::memory_order_seq_cst);
    }
    if (!g_gate_closed.load(std::memory_order_seq_cst)) return;
  }
}

void fork_gate_init() {
  if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) g_barrier_ready.store(true);
}

void fork_gate_register() { pthread_atfork(close_gate, open_gate, open_gate); }

}  // namespace ternix::runtime
