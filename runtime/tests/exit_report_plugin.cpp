// A plug-in that answers a report request the way corvel does: signal 51 is
// blocked at load and a thread started then ("corvel:sigc") takes 51 with
// sigwait and sends a level-6 report; it also leaves a marker file (EXIT_REPORT_MARKER)
// so a test sees the request arrived.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "host/malloc_dispatch.h"
#include "host/proc_reporter.h"

namespace {

void* capture(void*) {
  pthread_setname_np(pthread_self(), "corvel:sigc");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, 51);
  int sig = 0;
  sigwait(&set, &sig);
  if (const char* marker = getenv("EXIT_REPORT_MARKER")) close(open(marker, O_WRONLY | O_CREAT, 0644));
  if (ProcReporter::instance == nullptr) ProcReporter::instance = new ProcReporter();
  ProcReporter::instance->send(6, "report\n", 7);
  return nullptr;
}

void start_capture() {
  pthread_t thread;
  pthread_create(&thread, nullptr, capture, nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onStart(void*) {}
extern "C" __attribute__((visibility("default"))) void malloc_dispatch_onTrack(malloc_dispatch_type_t, void*, ...) {}

__attribute__((constructor)) static void exit_report_plugin_ctor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, 51);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // EXIT_REPORT_NO_THREAD=1: like corvel before its capture thread serves.
  const char* no_thread = getenv("EXIT_REPORT_NO_THREAD");
  if (no_thread == nullptr || no_thread[0] != '1') start_capture();
  malloc_dispatch_install();
}
