// The calls through which a program sees or hands on its signal mask,
// interposed so that the signals the host blocks for plug-ins stay out of
// it (runtime/signal_block.h): sigprocmask and pthread_sigmask report and
// change the program's own view; the exec family, posix_spawn, system and
// popen start the new program with that view as its mask.
//
// With no such block on the calling thread each is one thread-local load
// and a jump to glibc's. The real functions are looked up when the host
// starts (resolve_program_start_calls), never later: a vfork child must
// not enter the loader.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/export.h"
#include "runtime/signal_block.h"

namespace ternix::runtime {
namespace {

using ExecveFn = int (*)(const char*, char* const[], char* const[]);
using ExecvFn = int (*)(const char*, char* const[]);
using ExecvpeFn = int (*)(const char*, char* const[], char* const[]);
using FexecveFn = int (*)(int, char* const[], char* const[]);
using ExecveatFn = int (*)(int, const char*, char* const[], char* const[], int);
using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
using SystemFn = int (*)(const char*);
using PopenFn = FILE* (*)(const char*, const char*);

struct RealCalls {
  ExecveFn execve;
  ExecvFn execv;
  ExecvFn execvp;
  ExecvpeFn execvpe;
  FexecveFn fexecve;
  ExecveatFn execveat;
  SpawnFn posix_spawn;
  SpawnFn posix_spawnp;
  SystemFn system;
  PopenFn popen;
};
RealCalls g_real;

template <typename Fn>
void look_up(Fn* slot, const char* name) {
  *slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Changes the mask as the program asks, keeping the plug-ins' block;
// reports the program's own view. One system call, as glibc's: the kernel
// applies the request (SIG_SETMASK with our block added) and returns the
// mask before it, from which the record follows. 0 or an error number.
int change_program_mask(int how, const sigset_t* set, sigset_t* old) {
  const SignalBlock block = current_signal_block();
  if (block.ours == 0) return change_real_mask(how, set, old);
  if (set == nullptr) {
    const int error = change_real_mask(how, set, old);
    if (error == 0 && old != nullptr) set_mask_bits(old, program_view(block, mask_bits(*old)));
    return error;
  }
  const uint64_t request = mask_bits(*set);
  const MaskChange expected = program_mask_change(block, 0, how, request);
  if (!expected.valid) return EINVAL;
  sigset_t applied;
  set_mask_bits(&applied, how == SIG_SETMASK ? expected.real : request);
  sigset_t before_set;
  const int error = change_real_mask(how, &applied, &before_set);
  if (error != 0) return error;
  const uint64_t before = mask_bits(before_set);
  adopt_signal_block(program_mask_change(block, before, how, request).block);
  if (old != nullptr) set_mask_bits(old, program_view(block, before));
  return 0;
}

// Gathers execl's variadic arguments (up to and with the null) into `argv`.
#define TERNIX_COLLECT_ARGS(first, args_out, after)                  \
  size_t count = 1;                                                  \
  {                                                                  \
    va_list probe;                                                   \
    va_copy(probe, after);                                           \
    while (va_arg(probe, char*) != nullptr) ++count;                 \
    va_end(probe);                                                   \
  }                                                                  \
  char* args_out[count + 1];                                         \
  args_out[0] = const_cast<char*>(first);                            \
  for (size_t i = 1; i <= count; ++i) args_out[i] = va_arg(after, char*)

int missing() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

void resolve_program_start_calls() {
  look_up(&g_real.execve, "execve");
  look_up(&g_real.execv, "execv");
  look_up(&g_real.execvp, "execvp");
  look_up(&g_real.execvpe, "execvpe");
  look_up(&g_real.fexecve, "fexecve");
  look_up(&g_real.execveat, "execveat");
  look_up(&g_real.posix_spawn, "posix_spawn");
  look_up(&g_real.posix_spawnp, "posix_spawnp");
  look_up(&g_real.system, "system");
  look_up(&g_real.popen, "popen");
}

}  // namespace ternix::runtime

using namespace ternix::runtime;

// Any thread, also in signal handlers (as glibc's): no heap, no lock.
extern "C" TERNIX_EXPORT int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return change_program_mask(how, set, old);
}

extern "C" TERNIX_EXPORT int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  const int error = change_program_mask(how, set, old);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

// System V's hold: a block the program asks for, like SIG_BLOCK.
extern "C" TERNIX_EXPORT int sighold(int sig) {
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, sig) != 0) return -1;
  return sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The calls that start programs: the mask of the program's own view for
// their span. No heap of ours, no lock; the exec family also in vfork
// children and signal handlers.
extern "C" TERNIX_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  ProgramMaskScope mask;
  return g_real.execve ? g_real.execve(path, argv, envp) : missing();
}

extern "C" TERNIX_EXPORT int execv(const char* path, char* const argv[]) {
  ProgramMaskScope mask;
  return g_real.execv ? g_real.execv(path, argv) : missing();
}

extern "C" TERNIX_EXPORT int execvp(const char* file, char* const argv[]) {
  ProgramMaskScope mask;
  return g_real.execvp ? g_real.execvp(file, argv) : missing();
}

extern "C" TERNIX_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
  ProgramMaskScope mask;
  return g_real.execvpe ? g_real.execvpe(file, argv, envp) : missing();
}

extern "C" TERNIX_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
  ProgramMaskScope mask;
  return g_real.fexecve ? g_real.fexecve(fd, argv, envp) : missing();
}

extern "C" TERNIX_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                                      int flags) {
  ProgramMaskScope mask;
  return g_real.execveat ? g_real.execveat(dirfd, path, argv, envp, flags) : missing();
}

extern "C" TERNIX_EXPORT int execl(const char* path, const char* arg, ...) {
  va_list after;
  va_start(after, arg);
  TERNIX_COLLECT_ARGS(arg, argv, after);
  va_end(after);
  return execv(path, argv);
}

extern "C" TERNIX_EXPORT int execlp(const char* file, const char* arg, ...) {
  va_list after;
  va_start(after, arg);
  TERNIX_COLLECT_ARGS(arg, argv, after);
  va_end(after);
  return execvp(file, argv);
}

extern "C" TERNIX_EXPORT int execle(const char* path, const char* arg, ...) {
  va_list after;
  va_start(after, arg);
  TERNIX_COLLECT_ARGS(arg, argv, after);
  char* const* envp = va_arg(after, char* const*);
  va_end(after);
  return execve(path, argv, envp);
}

extern "C" TERNIX_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                                         const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  ProgramMaskScope mask;
  return g_real.posix_spawn ? g_real.posix_spawn(pid, path, actions, attr, argv, envp) : ENOSYS;
}

extern "C" TERNIX_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                                          const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  ProgramMaskScope mask;
  return g_real.posix_spawnp ? g_real.posix_spawnp(pid, file, actions, attr, argv, envp) : ENOSYS;
}

// For the whole call: the calling thread waits in it with the program's
// own mask (the plug-ins' signals then reach their handlers there).
extern "C" TERNIX_EXPORT int system(const char* command) {
  ProgramMaskScope mask;
  return g_real.system ? g_real.system(command) : missing();
}

extern "C" TERNIX_EXPORT FILE* popen(const char* command, const char* type) {
  ProgramMaskScope mask;
  if (g_real.popen == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  return g_real.popen(command, type);
}
