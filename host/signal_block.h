// Blocking a plug-in's own signals without the program seeing it.
//
// A plug-in that serves its signals on a thread of its own with sigwait
// blocks them in the thread that loads it, so that the threads started from
// there inherit the block and a signal sent to the process waits for the
// plug-in's thread. The program did not ask for that block: the host keeps
// it out of what the program sees and hands on. The masks that
// sigprocmask and pthread_sigmask report leave it out (a mask the program
// saves and sets again keeps the block in force), a thread's own explicit
// SIG_UNBLOCK lifts it, and a program the process starts (the exec family,
// posix_spawn, system, popen) starts with the mask it would have had
// without the block.
#ifndef TERNIX_HOST_SIGNAL_BLOCK_H
#define TERNIX_HOST_SIGNAL_BLOCK_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// Blocks `set` in the calling thread on the plug-in's behalf. No heap, no
// lock; not in a signal handler.
void malloc_dispatch_block_signals(const sigset_t* set);

#ifdef __cplusplus
}
#endif

#endif  // TERNIX_HOST_SIGNAL_BLOCK_H
