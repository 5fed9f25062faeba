// The host's registry of the plug-ins' threads, linked into this test
// program: only the host's own requests are taken for credential requests,
// and as root, registered threads take the capabilities a thread kept and
// raised across a uid change, so that glibc's set*id broadcast finds the
// same result on every thread (it aborts otherwise), and a forked child
// without them changes its ids alone.
#include <dlfcn.h>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "host/helper_threads.h"

namespace {

constexpr uid_t kNobody = 65534;

TEST(HelperThreads, OnlyTheHostsRequestsAreTaken) {
  EXPECT_FALSE(malloc_dispatch_helper_request(nullptr));
  siginfo_t info = {};
  info.si_signo = SIGRTMIN + 4;
  info.si_code = SI_TKILL;
  info.si_pid = getpid();
  EXPECT_FALSE(malloc_dispatch_helper_request(&info));  // a kill or tgkill
  info.si_code = SI_QUEUE;
  info.si_value.sival_int = 51;
  EXPECT_FALSE(malloc_dispatch_helper_request(&info));  // a program's sigqueue
  info.si_pid = getpid() + 1;
  EXPECT_FALSE(malloc_dispatch_helper_request(&info));  // another process's
}

std::atomic<pid_t> g_helper_tid{0};

// A thread of "ours": registers, then takes the requests its signal brings.
void* helper_body(void* arg) {
  const int sig = *static_cast<int*>(arg);
  g_helper_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));  // known once it has registered
  malloc_dispatch_helper_register(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&set, &info) == sig) malloc_dispatch_helper_request(&info);
  }
  return nullptr;
}

bool set_caps(uint64_t permitted, uint64_t effective) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].permitted = uint32_t(permitted >> (32 * i));
    data[i].effective = uint32_t(effective >> (32 * i));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// The capability sets of thread `tid` (0: the caller), as the kernel has them.
std::string caps_of(pid_t tid) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, tid};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return "unknown";
  std::string text;
  for (const __user_cap_data_struct& word : data)
    text += std::to_string(word.effective) + "/" + std::to_string(word.permitted) + "/" +
            std::to_string(word.inheritable) + " ";
  return text;
}

bool helper_agrees() { return caps_of(g_helper_tid.load()) == caps_of(0); }

// The forked child's steps; its exit status says which one failed.
int keep_and_narrow() {
  static int sig = SIGRTMIN + 4;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  malloc_dispatch_helper_expect();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, helper_body, &sig) != 0) return 10;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // No wait for the thread: the change waits until it has registered.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return 11;
  if (setresuid(kNobody, kNobody, kNobody) != 0) return 12;
  if (!helper_agrees()) return 13;
  constexpr uint64_t kSetgid = uint64_t{1} << CAP_SETGID;
  if (!set_caps(kSetgid, kSetgid)) return 14;
  if (setresgid(kNobody, kNobody, kNobody) != 0) return 15;  // glibc aborts when the helper fails it
  if (!helper_agrees()) return 16;
  // A child has none of its parent's threads: it changes its ids alone.
  const pid_t grandchild = fork();
  if (grandchild == 0) _exit(setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 17;
  if (!set_caps(0, 0)) return 18;
  if (setgid(0) == 0 || setuid(0) == 0) return 19;
  if (!helper_agrees()) return 20;
  return 0;
}

bool host_interposes_setxid() {
  Dl_info where;
  void* fn = dlsym(RTLD_DEFAULT, "setresuid");
  return fn != nullptr && dladdr(fn, &where) != 0 && strstr(where.dli_fname, "libternix") != nullptr;
}

TEST(HelperThreads, RegisteredThreadsTakeWhatTheCallerKeptAcrossAUidChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the child gives up root";
  if (!host_interposes_setxid()) GTEST_SKIP() << "the host's set*id interposers are not in this build";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(keep_and_narrow());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
