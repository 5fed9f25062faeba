#include "corvel/corvel.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvel/report.h"
#include "host/malloc_dispatch.h"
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

// The capture thread is created in normal context when the name callback
// runs, with every signal blocked, and waits on this semaphore; the first
// SIGVTALRM only posts it (thread creation allocates and is not
// async-signal-safe).
sem_t __capture_start;
std::atomic<pid_t> __capture_tid{0};

void take_baseline() {
  heap_figures now = bionic::mallinfo();
  pthread_mutex_lock(&__baseline_lock);
  __initial_mallinfo = now;
  pthread_mutex_unlock(&__baseline_lock);
}

// Body of the capture thread; its argument is ignored. Never returns.
void* __signal_capture_routine(void*) {
  __capture_tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
  while (sem_wait(&__capture_start) != 0 && errno == EINTR) {
  }
  pthread_setname_np(pthread_self(), "corvel:sigc");
  for (;;) {
    int sig = 0;
    sigwait64(&__sigset, &sig);
    if (sig == kSignalRestart || sig == kSignalReport) corvel_signal_handler(sig, nullptr, nullptr);
  }
  return nullptr;
}

void start_capture_thread() {
  sigset64_t all, old;
  sigfillset64(&all);
  sigprocmask64(SIG_SETMASK, &all, &old);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, __signal_capture_routine, nullptr) == 0) pthread_detach(thread);
  sigprocmask64(SIG_SETMASK, &old, nullptr);
}

// SIGVTALRM: the process has used one second of user-mode time. Runs in
// signal context on any thread: no allocation, no lock.
void corvel_signal_capture(int) {
  static bool initialized = false;
  if (initialized) return;
  initialized = true;
  sem_post(&__capture_start);
}

// Signal context, any thread: hand the request to the capture thread, which
// takes it with sigwait. No allocation, no lock.
void forward_to_capture_thread(int sig) {
  pid_t tid = __capture_tid.load(std::memory_order_acquire);
  if (tid == 0) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_ERROR, kTag, "%s: no capture thread, signal %d dropped\n",
                            "corvel_signal_handler", sig);
    return;
  }
  syscall(SYS_tgkill, getpid(), tid, sig);
}

void start_up_by_progname(const char* name) {
  static std::atomic<bool> started{false};
  if (!started.exchange(true)) start_capture_thread();
  signal(SIGVTALRM, corvel_signal_capture);
  struct itimerval timer = {{0, 0}, {1, 0}};
  setitimer(ITIMER_VIRTUAL, &timer, nullptr);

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
  static std::atomic<bool> is_reporting{false};
  malloc_dispatch_disable();
  if (sig == kSignalReport) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_INFO, kTag, "Report heap-tracking stacks\n");
    bool expected = false;
    if (is_reporting.compare_exchange_strong(expected, true)) {
      corvel_emit_report(corvel_baseline());
      is_reporting.store(false);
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
  sem_init(&__capture_start, 0, 0);
  sigemptyset64(&__sigset);
  sigaddset64(&__sigset, kSignalRestart);
  sigaddset64(&__sigset, kSignalReport);
  sigprocmask64(SIG_BLOCK, &__sigset, nullptr);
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
