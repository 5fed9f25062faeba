// The set*id family, interposed: glibc makes every thread take each of
// these changes and aborts when their results differ, so each call first
// has the plug-ins' threads take the calling thread's capabilities,
// keep-caps and securebits (runtime/helper_threads.h), then makes the real
// call. setfsuid and setfsgid change the calling thread alone and are left
// as they are. initgroups is here because glibc's reaches its own setgroups
// without passing through ours.
//
// Normal context, any thread; no heap of ours (dlsym may allocate the
// first time); the change is held across the real call only.
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "platform/export.h"
#include "runtime/helper_threads.h"

namespace ternix::runtime {
namespace {

template <typename Fn>
Fn next_definition(std::atomic<void*>& cache, const char* name) {
  void* fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = dlsym(RTLD_NEXT, name);
    cache.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(fn);
}

// The real call under a held change; ENOSYS when glibc has no such call.
template <typename... Args>
int changed(std::atomic<void*>& cache, const char* name, Args... args) {
  using Fn = int (*)(Args...);
  Fn real = next_definition<Fn>(cache, name);
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  CredentialChange change;
  return real(args...);
}

std::atomic<void*> g_setuid, g_setgid, g_seteuid, g_setegid, g_setreuid, g_setregid, g_setresuid, g_setresgid,
    g_setgroups, g_initgroups;

}  // namespace
}  // namespace ternix::runtime

using namespace ternix::runtime;

extern "C" TERNIX_EXPORT int setuid(uid_t uid) { return changed(g_setuid, "setuid", uid); }
extern "C" TERNIX_EXPORT int setgid(gid_t gid) { return changed(g_setgid, "setgid", gid); }
extern "C" TERNIX_EXPORT int seteuid(uid_t uid) { return changed(g_seteuid, "seteuid", uid); }
extern "C" TERNIX_EXPORT int setegid(gid_t gid) { return changed(g_setegid, "setegid", gid); }
extern "C" TERNIX_EXPORT int setreuid(uid_t ruid, uid_t euid) { return changed(g_setreuid, "setreuid", ruid, euid); }
extern "C" TERNIX_EXPORT int setregid(gid_t rgid, gid_t egid) { return changed(g_setregid, "setregid", rgid, egid); }
extern "C" TERNIX_EXPORT int setresuid(uid_t ruid, uid_t euid, uid_t suid) {
  return changed(g_setresuid, "setresuid", ruid, euid, suid);
}
extern "C" TERNIX_EXPORT int setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
  return changed(g_setresgid, "setresgid", rgid, egid, sgid);
}
extern "C" TERNIX_EXPORT int setgroups(size_t size, const gid_t* list) {
  return changed(g_setgroups, "setgroups", size, list);
}
extern "C" TERNIX_EXPORT int initgroups(const char* user, gid_t group) {
  return changed(g_initgroups, "initgroups", user, group);
}
