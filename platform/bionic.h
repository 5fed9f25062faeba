// The bionic extras the plug-ins use, on glibc.
#ifndef TERNIX_PLATFORM_BIONIC_H
#define TERNIX_PLATFORM_BIONIC_H

#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/export.h"

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

// prctl: libternix exports its own, which hands every option to the kernel;
// PR_SET_VMA_ANON_NAME requests that the kernel refuses (EINVAL: it cannot
// name anonymous mappings) are checked as the kernel would check them
// (page-aligned start, at most 79 printable characters without []\$`) and
// go to the registry of platform/vma_names.h, and the call returns 0.
// Async-signal-safe, no allocation.

// glibc's sigset_t already covers every signal, the real-time ones included.
typedef sigset_t sigset64_t;
inline int sigemptyset64(sigset64_t* set) { return sigemptyset(set); }
inline int sigfillset64(sigset64_t* set) { return sigfillset(set); }
inline int sigaddset64(sigset64_t* set, int sig) { return sigaddset(set, sig); }
inline int sigismember64(const sigset64_t* set, int sig) { return sigismember(set, sig); }
inline int sigprocmask64(int how, const sigset64_t* set, sigset64_t* old) { return pthread_sigmask(how, set, old); }
inline int sigwait64(const sigset64_t* set, int* sig) { return sigwait(set, sig); }

extern "C" {

// The program name as the identification library reports it.
// Async-signal-safe, no allocation.
TERNIX_EXPORT const char* getprogname(void);

// Keeps the first message only (later ones and null are ignored), in a
// mapping of its own named "abort message", cut at 64 KiB; the crash dump
// shows it. Async-signal-safe, no heap allocation.
TERNIX_EXPORT void android_set_abort_message(const char* msg);
// The message set so far, or null. Async-signal-safe.
TERNIX_EXPORT const char* android_get_abort_message(void);

}  // extern "C"

namespace bionic {

// Heap figures in unsigned machine words (glibc's own struct mallinfo has
// int fields that wrap past 2 GiB); built from mallinfo2().
struct mallinfo {
  size_t arena;     // non-mmapped space allocated from the system
  size_t ordblks;   // free chunks
  size_t smblks;    // free fastbin blocks
  size_t hblks;     // mmapped regions
  size_t hblkhd;    // bytes in mmapped regions
  size_t usmblks;   // maximum total allocated space
  size_t fsmblks;   // free bytes held in fastbins
  size_t uordblks;  // total allocated space
  size_t fordblks;  // total free space
  size_t keepcost;  // topmost releasable block
};
// Takes glibc's arena locks: not for signal handlers.
TERNIX_EXPORT struct mallinfo mallinfo();

}  // namespace bionic

#endif  // TERNIX_PLATFORM_BIONIC_H
