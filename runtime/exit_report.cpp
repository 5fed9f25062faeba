// TERNIX_REPORT_AT_EXIT=1: at normal exit the host asks corvel for one last
// heap report and waits for it, boundedly.
//
// At exit (an atexit hook registered when the first plug-in is installed, so
// it runs before the plug-ins' static objects are destroyed):
//  1. Signal 51 asks for the report, sent to corvel's capture thread
//     ("corvel:sigc") itself, so no thread of the program sees it. Only when
//     that cannot kill the process: signal 51 has a handler, or every thread
//     blocks it or waits for it in sigwait (corvel blocks it at load; its
//     capture thread takes it with sigwait); and only when the capture
//     thread serves (looked for up to a second): otherwise the request
//     would only keep the exiting process waiting. Else nothing is sent and
//     a notice is logged.
//  2. Waits, polling every 10 ms for at most 10 s, until the report channel
//     has delivered one more level-6 message (ProcReporter::delivered(6)) or
//     the process's reporter dropped one (no collector listening).
// corvel serves the request once its capture thread is ready: at once under
// "ternix run", which sets corvel's start-up share of processor time to 0.
// Only the process that installed the plug-in does this; a forked child that
// exits does not (its capture thread is its own, and it has not used the
// heap there necessarily).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/proc_reporter.h"
#include "platform/android_log.h"
#include "runtime/dispatch.h"

namespace ternix::runtime {
namespace {

constexpr int kReportSignal = 51;
constexpr int kWaitLimitMs = 10000;
constexpr int kPollMs = 10;
constexpr int kReadyWaitMs = 1000;
constexpr const char* kTag = "TERNIX host";

std::atomic<bool> g_registered{false};
pid_t g_owner_pid = 0;

bool has_handler(int signo) {
  struct sigaction current;
  if (sigaction(signo, nullptr, &current) != 0) return false;
  if (current.sa_flags & SA_SIGINFO) return current.sa_sigaction != nullptr;
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// Reads /proc/self/task/TID/<file> into buf; false when it cannot.
bool read_task_file(const char* tid, const char* file, char* buf, size_t size) {
  char path[96] = "/proc/self/task/";
  strncat(path, tid, 32);
  strcat(path, "/");
  strcat(path, file);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

// A thread cannot be killed by `signo` when it blocks it, or when it waits
// for it in sigwait (the kernel shows the waited signals unblocked then). A
// thread on its way into sigwait is briefly neither: look a few times.
bool thread_blocks(const char* tid, int signo) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[2048];
    if (!read_task_file(tid, "status", buf, sizeof(buf))) return true;  // the thread is gone
    const char* line = strstr(buf, "SigBlk:");
    if (line != nullptr && ((strtoull(line + 7, nullptr, 16) >> (signo - 1)) & 1)) return true;
    char wchan[128];
    if (read_task_file(tid, "wchan", wchan, sizeof(wchan)) && strstr(wchan, "sigtimedwait") != nullptr)
      return true;
    timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

bool every_thread_blocks(int signo) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool all = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    if (!thread_blocks(entry->d_name, signo)) {
      all = false;
      break;
    }
  }
  closedir(tasks);
  return all;
}

void sleep_ms(int ms) {
  timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

// corvel names its capture thread once it serves signals 50 and 51: its
// thread id, or 0.
pid_t capture_thread() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    char name[32];
    if (read_task_file(entry->d_name, "comm", name, sizeof(name)) && strcmp(name, "corvel:sigc\n") == 0) {
      found = static_cast<pid_t>(atoi(entry->d_name));
      break;
    }
  }
  closedir(tasks);
  return found;
}

// A program that ends right after its start may end before a capture
// thread that serves from the start has named itself: look for a while.
pid_t serving_capture_thread() {
  for (int waited = 0; waited < kReadyWaitMs; waited += kPollMs) {
    if (pid_t tid = capture_thread()) return tid;
    sleep_ms(kPollMs);
  }
  return capture_thread();
}

unsigned long dropped_so_far() {
  ProcReporter* reporter = __atomic_load_n(&ProcReporter::instance, __ATOMIC_ACQUIRE);
  return reporter ? reporter->dropped() : 0;
}


void request_report_at_exit() {
  if (getpid() != g_owner_pid) return;
  QuietScope quiet;
  unsigned long delivered_before = ProcReporter::delivered(6);
  unsigned long dropped_before = dropped_so_far();
  if (!has_handler(kReportSignal) && !every_thread_blocks(kReportSignal)) {
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, kTag,
                            "report at exit: signal %d is neither handled nor blocked; not sent\n",
                            kReportSignal);
    return;
  }
  const pid_t capture = serving_capture_thread();
  if (capture == 0) {
    // The request would wait for it, and keep the exiting process waiting.
    __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, kTag,
                            "report at exit: corvel's capture thread does not serve yet (it does after the "
                            "program's first second of processor time, or with persist.corvel.start_cpu_ms=0); "
                            "not sent\n");
    return;
  }
  // To the capture thread itself: no thread of the program sees it.
  syscall(SYS_tgkill, getpid(), capture, kReportSignal);
  for (int waited = 0; waited < kWaitLimitMs; waited += kPollMs) {
    if (ProcReporter::delivered(6) > delivered_before || dropped_so_far() > dropped_before) return;
    sleep_ms(kPollMs);
  }
  __android_log_buf_print(LOG_ID_MAIN, ANDROID_LOG_WARN, kTag,
                          "report at exit: no report within %d s\n", kWaitLimitMs / 1000);
}

// The atexit hook: runs on the exiting thread; allocates (opendir) with its
// heap calls kept out of delivery, takes no lock of ours, sleeps boundedly.
void exit_hook() { request_report_at_exit(); }

}  // namespace

void register_exit_report() {
  const char* wanted = getenv("TERNIX_REPORT_AT_EXIT");
  if (wanted == nullptr || strcmp(wanted, "1") != 0) return;
  if (g_registered.exchange(true)) return;
  g_owner_pid = getpid();
  atexit(exit_hook);
}

}  // namespace ternix::runtime
