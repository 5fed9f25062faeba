// A program that gives up root the way setpriv and capability-aware
// daemons do, or the ordinary way with threads of its own:
//
//   keep_caps_drop keep     keeps its capabilities across the uid change
//                           (keep-caps), narrows them with capset, changes
//                           its groups with the capability it kept, drops
//                           that one too; then setuid(0) must fail
//   keep_caps_drop threads  starts threads, then drops groups, gid and uid
//   keep_caps_drop fork     forks a child that does what "keep" does
//
// After each step it checks that no thread of the process has a uid or
// capabilities other than the main thread's (threads_agree says when
// not). Prints what it did; exits 0 when everything went as it should, 1
// (with the reason) otherwise.
#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <string>

namespace {

constexpr uid_t kNobody = 65534;

uint64_t bit(int cap) { return uint64_t{1} << cap; }

bool set_caps(uint64_t permitted, uint64_t effective) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].permitted = uint32_t(permitted >> (32 * i));
    data[i].effective = uint32_t(effective >> (32 * i));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// The lines of a task's status that say what it may do.
std::string privilege_lines(const std::string& status_path) {
  FILE* file = fopen(status_path.c_str(), "r");
  if (file == nullptr) return "";
  std::string lines;
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, "Uid:", 4) == 0 || strncmp(line, "Gid:", 4) == 0 || strncmp(line, "Groups:", 7) == 0 ||
        strncmp(line, "Cap", 3) == 0)
      lines += line;
  }
  fclose(file);
  return lines;
}

// Every thread of the process may do what the main thread may, no more.
// Not under an emulator, whose own threads change their ids on their own
// (KEEP_CAPS_DROP_EMULATED=1).
bool threads_agree(const char* step) {
  const char* emulated = getenv("KEEP_CAPS_DROP_EMULATED");
  if (emulated != nullptr && strcmp(emulated, "1") == 0) return true;
  const std::string main_lines = privilege_lines("/proc/self/status");
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool agree = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string lines = privilege_lines(std::string("/proc/self/task/") + entry->d_name + "/status");
    if (!lines.empty() && lines != main_lines) {
      fprintf(stderr, "after %s, thread %s has\n%sbut the main thread\n%s", step, entry->d_name, lines.c_str(),
              main_lines.c_str());
      agree = false;
    }
  }
  closedir(tasks);
  return agree;
}

int fail(const char* what) {
  fprintf(stderr, "keep_caps_drop: %s: %s\n", what, strerror(errno));
  return 1;
}

int keep_caps() {
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return fail("keep-caps");
  if (setresuid(kNobody, kNobody, kNobody) != 0) return fail("setresuid");
  if (!threads_agree("setresuid")) return 1;
  // Keep two; make the one for groups effective, and use it.
  if (!set_caps(bit(CAP_SETGID) | bit(CAP_NET_BIND_SERVICE), bit(CAP_SETGID))) return fail("capset");
  if (setresgid(kNobody, kNobody, kNobody) != 0) return fail("setresgid with CAP_SETGID kept");
  if (setgroups(0, nullptr) != 0) return fail("setgroups with CAP_SETGID kept");
  if (!threads_agree("setgroups")) return 1;
  printf("changed groups as uid %u with the capability kept\n", unsigned(getuid()));
  if (!set_caps(bit(CAP_NET_BIND_SERVICE), 0)) return fail("capset to fewer");
  errno = 0;
  if (setuid(0) == 0 || errno != EPERM) return fail("setuid(0) did not fail with EPERM");
  if (setgid(0) == 0 || errno != EPERM) return fail("setgid(0) did not fail with EPERM");
  if (!threads_agree("setuid(0)")) return 1;
  printf("setuid(0) and setgid(0) fail: root is gone for good\n");
  return 0;
}

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_done_cond = PTHREAD_COND_INITIALIZER;
bool g_done = false;

void* wait_until_done(void*) {
  pthread_mutex_lock(&g_lock);
  while (!g_done) pthread_cond_wait(&g_done_cond, &g_lock);
  pthread_mutex_unlock(&g_lock);
  return nullptr;
}

int with_threads() {
  pthread_t threads[3];
  for (pthread_t& thread : threads) {
    if (pthread_create(&thread, nullptr, wait_until_done, nullptr) != 0) return fail("pthread_create");
  }
  int result = 0;
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0) {
    result = fail("drop");
  } else if (setuid(0) == 0 || errno != EPERM) {
    result = fail("setuid(0) did not fail with EPERM");
  } else if (!threads_agree("the drop")) {
    result = 1;
  } else {
    printf("4 threads dropped to uid %u\n", unsigned(getuid()));
  }
  pthread_mutex_lock(&g_lock);
  g_done = true;
  pthread_cond_broadcast(&g_done_cond);
  pthread_mutex_unlock(&g_lock);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  return result;
}

char* volatile g_kept;

int in_child() {
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    // A heap call first: the tools' threads of the child start with it.
    g_kept = strdup("in the child");
    const int result = keep_caps();
    fflush(stdout);
    _exit(result);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return fail("waitpid");
  printf("the child ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "keep") == 0) return keep_caps();
  if (argc == 2 && strcmp(argv[1], "threads") == 0) return with_threads();
  if (argc == 2 && strcmp(argv[1], "fork") == 0) return in_child();
  fprintf(stderr, "usage: keep_caps_drop keep|threads|fork\n");
  return 2;
}
