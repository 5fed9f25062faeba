// The plug-ins' own threads and the program's credential changes.
//
// Capabilities, keep-caps and the securebits belong to each thread in the
// kernel, while glibc makes every thread of the process take each set*id
// change (setuid, setresgid, setgroups, ...) and aborts the process when
// the threads' results differ. A program that raises its capabilities on
// its own thread around a uid change (setpriv, daemons using libcap) would
// then fail on a thread of ours that still has the old ones, or keep us a
// thread with privilege the program gave up.
//
// So the host keeps a registry of the plug-ins' threads. Before each
// set*id change, the thread that makes it has every registered thread take
// its capability sets, keep-caps flag and securebits, and waits (bounded)
// until each has. The request reaches a registered thread as its own
// signal, aimed at that thread alone (which blocks it) and taken where it
// waits for signals: no program thread ever sees one.
#ifndef TERNIX_HOST_HELPER_THREADS_H
#define TERNIX_HOST_HELPER_THREADS_H

#include <signal.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// The creating thread, just before it creates a thread of the plug-in's
// own: a credential change waits (bounded) until that thread has
// registered. Normal context (may register a fork handler); no lock.
void malloc_dispatch_helper_expect(void);

// The creating thread, when the creation failed: the thread it expected
// will not come. No heap, no lock.
void malloc_dispatch_helper_unexpect(void);

// The new thread itself, first thing: registers it, to be sent
// `request_signal` (which it keeps blocked and waits for) when a credential
// change is coming. No heap, no lock. False when the registry is full.
bool malloc_dispatch_helper_register(int request_signal);

// A registered thread, for each signal its wait returns: true when `info`
// is a credential request, which it has then served (the signal is the
// host's, not a request for the plug-in). Async-signal-safe; no heap, no
// lock.
bool malloc_dispatch_helper_request(const siginfo_t* info);

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_HOST_HELPER_THREADS_H
