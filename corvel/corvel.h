// corvel, the heap-growth tracker: activation and signal capture.
//
// The library blocks signals 50 and 51 in the loading thread, learns the
// program name and, when it is on "persist.track.malloc.program", asks the
// host to deliver heap events. After the process has used one second of
// user-mode processor time (or what "persist.corvel.start_cpu_ms" says),
// the capture thread "corvel:sigc" serves signal 50 (restart tracking, new
// baseline) and 51 (heap report), one at a time; requests sent earlier wait
// for it. A forked child gets a capture thread of its own.
#ifndef TERNIX_CORVEL_CORVEL_H
#define TERNIX_CORVEL_CORVEL_H

#include <signal.h>

#include "corvel/thresholds.h"
#include "corvel/report.h"
#include "platform/bionic.h"

extern "C" {
// Load-time constructor, first of the library's initialisers.
void corvel_ctor(void);
// Starts tracking without a name check; signal 51 also gets a handler
// (which only forwards the request to the capture thread). Returns 0.
int corvel_stub(void);
// Returns 0 and does nothing else.
int corvel_stub2(void);
}

// The signals of the control interface.
constexpr int kSignalRestart = 50;
constexpr int kSignalReport = 51;

// Acts on signal 50 or 51 when called by the capture thread (info null).
// Installed as a real handler by corvel_stub: in signal context (info set)
// it only forwards the signal to the capture thread (async-signal-safe).
void corvel_signal_handler(int sig, siginfo_t* info, void* context);

// The baseline heap figures of the latest (re)start.
heap_figures corvel_baseline();

#endif  // TERNIX_CORVEL_CORVEL_H
