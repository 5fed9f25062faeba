// The host's fatal path: what a thread on its way to ending the process (a
// fault report, a crash dump, a report that ends the process) uses, so that
// neither the heap the fault may have left locked or corrupt nor the memory
// the report itself maps can decide how the process ends. Part of
// libternix.so.
#ifndef TERNIX_HOST_FATAL_H
#define TERNIX_HOST_FATAL_H

#ifdef __cplusplus
extern "C" {
#endif

// From now on the calling thread's heap calls are served from memory the
// host reserved for this when it started (more is mapped if that runs out):
// glibc's allocator is never entered again by this thread, its frees are
// ignored, and its heap calls are not delivered to plug-ins. Nesting.
// Async-signal-safe; no lock, no allocation.
void ternix_enter_fatal_path(void);

// Undoes one ternix_enter_fatal_path(): for a thread whose fault turned out
// not to end the process (it passes the signal on to a handler of the
// program's). Blocks it handed out stay valid. Async-signal-safe.
void ternix_leave_fatal_path(void);

// True while the calling thread is on the fatal path. Async-signal-safe.
int ternix_on_fatal_path(void);

// For the handler of signal `sig` that received `ucontext`: makes `sig`
// end the process with its default action the moment the handler returns,
// whether or not the interrupted code would fault again (the memory it
// touched may be mapped by now). The disposition becomes the default, the
// signal is unblocked in the mask the return restores and is sent to the
// calling thread, where it waits until then. Async-signal-safe; keeps errno.
void ternix_end_by_signal(int sig, void* ucontext);

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_HOST_FATAL_H
