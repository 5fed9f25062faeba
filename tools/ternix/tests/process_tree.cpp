// A small server-like process tree: the first process forks WORKERS
// workers that retitle themselves as servers do ("process_tree: worker N",
// written over their command line), and one child that execs `sleep` (a
// program not on the tracking list). All allocate now and then (a forked
// process starts corvel's capture thread at its first heap event) until
// SECONDS have passed; the first process then ends the others and exits 0.
// When the tree is complete, it creates the file READY.
//   process_tree READY WORKERS SECONDS
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/ternix/tests/retitle.h"

namespace {

double now_s() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void churn_until(double end) {
  std::vector<void*> kept;
  while (now_s() < end) {
    kept.push_back(malloc(128 + kept.size() % 512));
    if (kept.size() > 200) {
      for (void* block : kept) free(block);
      kept.clear();
    }
    usleep(2000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int workers = atoi(argv[2]);
  const double end = now_s() + atof(argv[3]);
  std::vector<pid_t> children;
  for (int n = 1; n <= workers; ++n) {
    pid_t pid = fork();
    if (pid == 0) {
      ternix_test::retitle(argc, argv, ("process_tree: worker " + std::to_string(n)).c_str());
      churn_until(end + 60);  // ended by the first process
      _exit(0);
    }
    children.push_back(pid);
  }
  pid_t sleeper = fork();
  if (sleeper == 0) {
    execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  children.push_back(sleeper);
  int fd = open(argv[1], O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  churn_until(end);
  for (pid_t child : children) kill(child, SIGKILL);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  return 0;
}
