#include "runtime/helper_threads.h"

#include <errno.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "host/helper_threads.h"
#include "platform/export.h"

namespace ternix::runtime {
namespace {

constexpr int kMaxHelpers = 8;
// What a credential request carries as its value, beside our own process
// id and SI_QUEUE: no program sends this to a thread of ours.
constexpr uintptr_t kRequestMarker = 0x7465726e69786372u;  // "ternixcr"
constexpr int64_t kWaitNs = 5'000'000'000;  // a thread busy with a long report may take a while
constexpr long kStepNs = 100'000;
constexpr int64_t kAnswerStepNs = 10'000'000;

struct Helper {
  std::atomic<pid_t> tid{0};  // 0: a free slot
  std::atomic<int> signal{0};
  std::atomic<uint64_t> served{0};  // the last request it took
};

Helper g_helpers[kMaxHelpers];
std::atomic<int> g_starting{0};  // expected, not registered yet
std::atomic<pid_t> g_change_holder{0};  // the thread that holds a change, 0 for none
std::atomic<uint64_t> g_request{0};
std::atomic<uint32_t> g_answers{0};  // bumped (and woken) as each thread takes a request
static_assert(sizeof(g_answers) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free, "a futex word");
// The requesting thread's state, word by word; written while the change is
// held, before g_request moves on.
constexpr int kWantedWords = sizeof(ThreadCredentials) / sizeof(uint32_t);
static_assert(sizeof(ThreadCredentials) == kWantedWords * sizeof(uint32_t), "whole words");
std::atomic<uint32_t> g_wanted[kWantedWords];
std::atomic<bool> g_fork_handler{false};

// The child has none of the parent's threads of ours, and no thread that
// holds a change: it starts afresh (its plug-ins expect their own again).
void reset_in_child() {
  for (Helper& helper : g_helpers) {
    helper.tid.store(0, std::memory_order_relaxed);
    helper.served.store(0, std::memory_order_relaxed);
  }
  g_starting.store(0, std::memory_order_relaxed);
  g_change_holder.store(0, std::memory_order_relaxed);
  g_request.store(0, std::memory_order_relaxed);
}

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void pause_step() {
  const timespec step = {0, kStepNs};
  nanosleep(&step, nullptr);
}

// Bounded: false when `deadline` passed first.
template <typename Done>
bool wait_until(int64_t deadline, Done done) {
  while (!done()) {
    if (monotonic_ns() >= deadline) return false;
    pause_step();
  }
  return true;
}

void publish_wanted(const ThreadCredentials& state) {
  uint32_t words[kWantedWords];
  memcpy(words, &state, sizeof words);
  for (int i = 0; i < kWantedWords; ++i) g_wanted[i].store(words[i], std::memory_order_relaxed);
}

ThreadCredentials wanted_state() {
  uint32_t words[kWantedWords];
  for (int i = 0; i < kWantedWords; ++i) words[i] = g_wanted[i].load(std::memory_order_relaxed);
  ThreadCredentials state;
  memcpy(&state, words, sizeof state);
  return state;
}

bool send_request(pid_t pid, pid_t tid, int sig) {
  siginfo_t info = {};
  info.si_signo = sig;
  info.si_code = SI_QUEUE;
  info.si_pid = pid;
  info.si_uid = getuid();
  info.si_value.sival_ptr = reinterpret_cast<void*>(kRequestMarker);
  return syscall(SYS_rt_tgsigqueueinfo, pid, tid, sig, &info) == 0;
}

// Sends request `seq` to every registered thread but the caller's and
// waits (until `deadline`) for each that it reached.
void ask_helpers(uint64_t seq, pid_t self, int64_t deadline) {
  const pid_t pid = getpid();
  bool asked[kMaxHelpers] = {};
  for (int i = 0; i < kMaxHelpers; ++i) {
    const pid_t tid = g_helpers[i].tid.load(std::memory_order_acquire);
    const int sig = g_helpers[i].signal.load(std::memory_order_relaxed);
    if (tid == 0 || tid == self || sig <= 0) continue;
    asked[i] = send_request(pid, tid, sig);
  }
  for (;;) {
    const uint32_t answers = g_answers.load(std::memory_order_acquire);
    bool all = true;
    for (int i = 0; i < kMaxHelpers; ++i) {
      if (asked[i] && g_helpers[i].served.load(std::memory_order_acquire) < seq) all = false;
    }
    const int64_t left = deadline - monotonic_ns();
    if (all || left <= 0) return;
    // Until the next answer; in steps, in case a wake-up goes astray.
    const int64_t step = left < kAnswerStepNs ? left : kAnswerStepNs;
    const timespec pause = {static_cast<time_t>(step / 1'000'000'000), static_cast<long>(step % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_answers), FUTEX_WAIT_PRIVATE, answers, &pause, nullptr, 0);
  }
}

bool any_helper() {
  if (g_starting.load(std::memory_order_acquire) > 0) return true;
  for (const Helper& helper : g_helpers) {
    if (helper.tid.load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}

}  // namespace

bool read_thread_credentials(ThreadCredentials* out) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  if (bits < 0) return false;
  for (int i = 0; i < 2; ++i) {
    out->effective[i] = data[i].effective;
    out->permitted[i] = data[i].permitted;
    out->inheritable[i] = data[i].inheritable;
  }
  out->securebits = bits;
  return true;
}

void apply_thread_credentials(const ThreadCredentials& wanted) {
  constexpr int kKeepCapsBit = 1 << 4;  // SECBIT_KEEP_CAPS
  const int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  // Setting securebits needs CAP_SETPCAP, which the capability change may
  // take away: first, and again after it when the first try failed.
  bool bits_done = bits == wanted.securebits || prctl(PR_SET_SECUREBITS, wanted.securebits, 0, 0, 0) == 0;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = wanted.effective[i];
    data[i].permitted = wanted.permitted[i];
    data[i].inheritable = wanted.inheritable[i];
  }
  if (syscall(SYS_capset, &header, data) != 0) {
    // The kernel refuses anything above what this thread has: take at
    // least no more than the caller.
    __user_cap_data_struct own[2] = {};
    __user_cap_header_struct own_header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &own_header, own) == 0) {
      for (int i = 0; i < 2; ++i) {
        data[i].permitted &= own[i].permitted;
        data[i].effective &= data[i].permitted;
        data[i].inheritable &= own[i].inheritable;
      }
      syscall(SYS_capset, &header, data);
    }
  }
  if (!bits_done) bits_done = prctl(PR_SET_SECUREBITS, wanted.securebits, 0, 0, 0) == 0;
  if (!bits_done && ((bits ^ wanted.securebits) & kKeepCapsBit) != 0)
    prctl(PR_SET_KEEPCAPS, (wanted.securebits & kKeepCapsBit) != 0 ? 1 : 0, 0, 0, 0);
}

CredentialChange::CredentialChange() {
  if (!any_helper()) return;
  const int saved_errno = errno;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  // A signal handler's change on a thread that holds one already (the
  // set*id calls are async-signal-safe) goes ahead without.
  if (g_change_holder.load(std::memory_order_relaxed) == self) return;
  const int64_t deadline = monotonic_ns() + kWaitNs;
  // Bounded: in a child made by a raw clone or vfork, a holder the child
  // does not have would keep it forever.
  held_ = wait_until(deadline, [self] {
    pid_t none = 0;
    return g_change_holder.compare_exchange_strong(none, self, std::memory_order_acquire);
  });
  // A thread of ours that is starting registers before anything else.
  wait_until(deadline, [] { return g_starting.load(std::memory_order_acquire) <= 0; });
  ThreadCredentials own;
  if (held_ && read_thread_credentials(&own)) {
    publish_wanted(own);
    const uint64_t seq = g_request.fetch_add(1, std::memory_order_acq_rel) + 1;
    ask_helpers(seq, self, deadline);
  }
  errno = saved_errno;
}

CredentialChange::~CredentialChange() {
  if (held_) g_change_holder.store(0, std::memory_order_release);
}

}  // namespace ternix::runtime

using namespace ternix::runtime;

extern "C" TERNIX_EXPORT void malloc_dispatch_helper_expect(void) {
  if (!g_fork_handler.exchange(true)) pthread_atfork(nullptr, nullptr, reset_in_child);
  g_starting.fetch_add(1, std::memory_order_acq_rel);
}

extern "C" TERNIX_EXPORT void malloc_dispatch_helper_unexpect(void) {
  g_starting.fetch_sub(1, std::memory_order_acq_rel);
}

extern "C" TERNIX_EXPORT bool malloc_dispatch_helper_register(int request_signal) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  bool registered = false;
  for (Helper& helper : g_helpers) {
    pid_t free_slot = 0;
    if (!helper.tid.compare_exchange_strong(free_slot, self, std::memory_order_acq_rel)) continue;
    // A change reads the slot only once no thread is starting (below).
    helper.signal.store(request_signal, std::memory_order_relaxed);
    helper.served.store(g_request.load(std::memory_order_acquire), std::memory_order_release);
    registered = true;
    break;
  }
  g_starting.fetch_sub(1, std::memory_order_acq_rel);
  return registered;
}

extern "C" TERNIX_EXPORT bool malloc_dispatch_helper_request(const siginfo_t* info) {
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != getpid() ||
      reinterpret_cast<uintptr_t>(info->si_value.sival_ptr) != kRequestMarker)
    return false;
  const uint64_t seq = g_request.load(std::memory_order_acquire);
  apply_thread_credentials(wanted_state());
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (Helper& helper : g_helpers) {
    if (helper.tid.load(std::memory_order_acquire) == self) helper.served.store(seq, std::memory_order_release);
  }
  g_answers.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_answers), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  return true;
}
