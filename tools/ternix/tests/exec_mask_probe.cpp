// Prints the signal mask this program sees, then starts
// `grep SigBlk /proc/self/status` without LD_PRELOAD by one of the ways a
// program starts another, so that the new program's mask shows as the
// kernel has it.
//   exec_mask_probe [--block-50] [--save-restore] execve|execvp|execl|vfork|posix_spawn|system|popen
// --block-50: the program blocks signal 50 itself first; --save-restore:
// it blocks SIGCHLD and sets the mask it saved again, as shells do.
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

char grep_path[] = "/bin/grep";
char grep_name[] = "grep";
char pattern[] = "SigBlk";
char status_file[] = "/proc/self/status";
char* grep_args[] = {grep_name, pattern, status_file, nullptr};
const char kCommand[] = "grep SigBlk /proc/self/status";

int wait_child(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int start(const char* how) {
  fflush(stdout);
  if (strcmp(how, "execve") == 0) return execve(grep_path, grep_args, environ);
  if (strcmp(how, "execvp") == 0) return execvp(grep_name, grep_args);
  if (strcmp(how, "execl") == 0) return execl(grep_path, grep_name, pattern, status_file, static_cast<char*>(nullptr));
  if (strcmp(how, "vfork") == 0) {
    const pid_t child = vfork();
    if (child == 0) {
      execv(grep_path, grep_args);
      _exit(127);
    }
    return wait_child(child);
  }
  if (strcmp(how, "posix_spawn") == 0) {
    pid_t child = -1;
    if (posix_spawnp(&child, grep_name, nullptr, nullptr, grep_args, environ) != 0) return 2;
    return wait_child(child);
  }
  if (strcmp(how, "system") == 0) return system(kCommand) == 0 ? 0 : 2;
  if (strcmp(how, "popen") == 0) {
    FILE* out = popen(kCommand, "r");
    if (out == nullptr) return 2;
    char line[256];
    while (fgets(line, sizeof line, out) != nullptr) fputs(line, stdout);
    return pclose(out) == 0 ? 0 : 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (strcmp(argv[arg], "--block-50") == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, 50);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
    } else if (strcmp(argv[arg], "--save-restore") == 0) {
      sigset_t child, saved;
      sigemptyset(&child);
      sigaddset(&child, SIGCHLD);
      sigprocmask(SIG_BLOCK, &child, &saved);
      sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
  }
  if (arg + 1 != argc) return 2;
  sigset_t seen;
  sigprocmask(SIG_BLOCK, nullptr, &seen);
  uint64_t bits = 0;
  for (int sig = 1; sig <= 64; ++sig)
    if (sigismember(&seen, sig) == 1) bits |= uint64_t{1} << (sig - 1);
  printf("seen: %016llx\n", static_cast<unsigned long long>(bits));
  unsetenv("LD_PRELOAD");
  return start(argv[arg]);
}
