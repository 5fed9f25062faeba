#include "corvel/corvel.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvel/capture_start.h"
#include "corvel/intake.h"
#include "corvel/report.h"
#include "corvel/request_queue.h"
#include "host/helper_threads.h"
#include "host/malloc_dispatch.h"
#include "host/signal_block.h"
#include "host/program_identify.h"
#include "platform/android_base.h"
#include "platform/android_log.h"
#include "platform/export.h"
#include "platform/properties.h"

namespace {

constexpr const char* kTag = "TERNIX corvel";

// All statics are constant-initialised: corvel_ctor runs before any
// dynamic initialiser of the library.
sigset64_t __sigset;
heap_figures __initial_mallinfo;
pthread_mutex_t __baseline_lock = PTHREAD_MUTEX_INITIALIZER;

// The capture thread is created in normal context (when the name callback
// runs, and in a forked child at its first heap event), with every signal
// blocked. It registers with the host (which has it take the program's
// capabilities before each uid or gid change), waits until the process has
// used the start-up share of user-mode time, then names itself, publishes
// its id and serves. Nothing is armed that a program thread could receive
// or that an execve would keep.
uint64_t __capture_start_us = kDefaultCaptureStartMs * 1000;
std::atomic<pid_t> __capture_tid{0};  // the serving capture thread, 0 before it serves
std::atomic<bool> __capture_created{false};
signal_request_queue __forwarded;
std::atomic<bool> __is_reporting{false};  // a report is being built

// fork: the forking thread takes the baseline's lock around the fork; the
// parent releases it, the child makes it afresh. No allocation.
void baseline_lock_before_fork() { pthread_mutex_lock(&__baseline_lock); }
void baseline_unlock_after_fork() { pthread_mutex_unlock(&__baseline_lock); }
void baseline_reinit_after_fork() { pthread_mutex_init(&__baseline_lock, nullptr); }

void take_baseline() {
  heap_figures now = bionic::mallinfo();
  pthread_mutex_lock(&__baseline_lock);
  __initial_mallinfo = now;
  pthread_mutex_unlock(&__baseline_lock);
}

// A wake-up sent by our own forwarding handler: its request is in the queue.
bool is_forwarding_wake(const siginfo_t& info) { return info.si_code == SI_TKILL && info.si_pid == getpid(); }

void serve_forwarded_requests() {
  while (int sig = __forwarded.pop()) corvel_signal_handler(sig, nullptr, nullptr);
}

// Before it serves, the capture thread waits for the start-up share of
// user-mode time, and takes the host's credential requests meanwhile
// (host/helper_threads.h), so that a program that changes its uid at
// start-up finds it ready: it waits for its signals in slices of wall time
// as long as the user time still missing (one busy thread uses no more in
// that time; several may, and the thread then serves at the end of the
// slice). A request of the program's that comes in this time waits in the
// queue.
void wait_for_start_serving_requests() {
  for (;;) {
    const uint64_t used = process_user_us();
    if (used >= __capture_start_us) return;
    const timespec slice = us_timespec(__capture_start_us - used);
    siginfo_t info;
    const int sig = sigtimedwait(&__sigset, &info, &slice);
    if (sig != kSignalRestart && sig != kSignalReport) continue;
    if (malloc_dispatch_helper_request(&info) || is_forwarding_wake(info)) continue;
    __forwarded.push(sig);
  }
}

// Body of the capture thread; its argument is ignored. Never returns.
void* __signal_capture_routine(void*) {
  malloc_dispatch_helper_register(kSignalRestart);
  wait_for_start_serving_requests();
  pthread_setname_np(pthread_self(), "corvel:sigc");
  __capture_tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_seq_cst);
  for (;;) {
    serve_forwarded_requests();
    siginfo_t info;
    const int sig = sigwaitinfo(&__sigset, &info);
    if (sig != kSignalRestart && sig != kSignalReport) continue;
    if (malloc_dispatch_helper_request(&info)) continue;
    if (!is_forwarding_wake(info)) corvel_signal_handler(sig, nullptr, nullptr);
  }
  return nullptr;
}

// Normal context only (creates a thread, which allocates).
void start_capture_thread() {
  if (__capture_created.exchange(true)) return;
  sigset64_t all, old;
  sigfillset64(&all);
  sigprocmask64(SIG_SETMASK, &all, &old);
  pthread_t thread;
  malloc_dispatch_helper_expect();
  if (pthread_create(&thread, nullptr, __signal_capture_routine, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    malloc_dispatch_helper_unexpect();
  }
  sigprocmask64(SIG_SETMASK, &old, nullptr);
}

// Signal context, any thread: leave the request for the capture thread and
// wake it when it serves already (a request that comes earlier is served
// when it starts). No allocation, no lock.
void forward_to_capture_thread(int sig) {
  if (!__forwarded.push(sig)) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "%s: %u requests wait already, signal %d dropped\n",
                            "corvel_signal_handler", signal_request_queue::kCapacity, sig);
    return;
  }
  const pid_t tid = __capture_tid.load(std::memory_order_seq_cst);
  if (tid != 0) syscall(SYS_tgkill, getpid(), tid, sig);
}

// fork: the child has no capture thread. Its handler may only do what is
// async-signal-safe, so it forgets the parent's thread, its requests and a
// report it may have been building, and marks its own thread due; the
// child's first heap event creates it. (The baseline lock, which that
// thread may have held, is made afresh by baseline_reinit_after_fork,
// registered before this handler.)
void capture_after_fork_in_child() {
  __is_reporting.store(false, std::memory_order_relaxed);
  __capture_tid.store(0, std::memory_order_relaxed);
  __forwarded.reset();
  __capture_created.store(false, std::memory_order_relaxed);
  corvel_capture_due.store(true, std::memory_order_relaxed);
}

void start_up_by_progname(const char* name) {
  __capture_start_us = capture_start_user_us();
  static std::atomic<bool> fork_handler{false};
  if (!fork_handler.exchange(true)) {
    corvel_capture_starter = start_capture_thread;
    pthread_atfork(nullptr, nullptr, capture_after_fork_in_child);
  }
  start_capture_thread();

  char value[PROP_VALUE_MAX];
  property_get("persist.track.malloc.program", value, "");
  for (const std::string& entry : android::base::Split(value, ",")) {
    if (strcmp(entry.c_str(), name) != 0) continue;
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, kTag, "Match tracking on \"%s\"\n", name);
    malloc_dispatch_install();
    take_baseline();
    break;
  }
}

}  // namespace

heap_figures corvel_baseline() {
  pthread_mutex_lock(&__baseline_lock);
  heap_figures copy = __initial_mallinfo;
  pthread_mutex_unlock(&__baseline_lock);
  return copy;
}

void corvel_signal_handler(int sig, siginfo_t* info, void*) {
  if (info != nullptr) {  // a real signal delivery (corvel_stub's handler)
    forward_to_capture_thread(sig);
    return;
  }
  malloc_dispatch_disable();
  if (sig == kSignalReport) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, kTag, "Report heap-tracking stacks\n");
    bool expected = false;
    if (__is_reporting.compare_exchange_strong(expected, true)) {
      corvel_emit_report(corvel_baseline());
      __is_reporting.store(false);
    }
  } else if (sig == kSignalRestart) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, kTag, "Start to track native heap\n");
    malloc_dispatch_install();
    take_baseline();
  }
  malloc_dispatch_enable();
}

namespace {

// SA_SIGINFO | SA_ONSTACK | SA_RESTART with every signal masked; the
// handler only forwards to the capture thread.
void install_forwarding_handler(int sig) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = corvel_signal_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigfillset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

}  // namespace

extern "C" TERNIX_EXPORT __attribute__((constructor(101))) void corvel_ctor(void) {
  pthread_atfork(baseline_lock_before_fork, baseline_unlock_after_fork, baseline_reinit_after_fork);
  sigemptyset64(&__sigset);
  sigaddset64(&__sigset, kSignalRestart);
  sigaddset64(&__sigset, kSignalReport);
  // Blocked through the host, which keeps the block out of what the
  // program sees and out of the programs it starts.
  malloc_dispatch_block_signals(&__sigset);
  // Threads that existed before the library was loaded do not block the two
  // signals; without a handler, either signal would end the process there.
  install_forwarding_handler(kSignalRestart);
  install_forwarding_handler(kSignalReport);
  soload_program_identify(start_up_by_progname);
}

extern "C" TERNIX_EXPORT int corvel_stub(void) {
  install_forwarding_handler(kSignalReport);
  malloc_dispatch_install();
  take_baseline();
  return 0;
}

extern "C" TERNIX_EXPORT int corvel_stub2(void) { return 0; }
