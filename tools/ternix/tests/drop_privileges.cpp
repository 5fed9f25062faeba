// A program that starts as root and drops to another user, as a server's
// workers do: drop_privileges UID GID SECONDS. It holds some heap from
// before the drop, gives up root for good (groups, gid, then uid), says
// "dropped to uid UID gid GID (pid PID)" (also when it was started as that
// user), and goes on allocating for SECONDS of wall
// time before it exits with 0 (3 when the drop failed), holding it all.
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <vector>

__attribute__((noinline)) static void* keep_from_start(size_t size) { return malloc(size); }
__attribute__((noinline)) static void* keep_after_drop(size_t size) { return malloc(size); }

static double wall_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: drop_privileges UID GID SECONDS\n");
    return 2;
  }
  const uid_t uid = uid_t(strtoul(argv[1], nullptr, 10));
  const gid_t gid = gid_t(strtoul(argv[2], nullptr, 10));
  const double seconds = atof(argv[3]);
  std::vector<void*> kept;
  for (int i = 0; i < 64; ++i) kept.push_back(keep_from_start(4096));
  // Started as that user already (runuser): nothing to give up.
  const bool already = getuid() == uid && geteuid() == uid && getgid() == gid;
  if (!already && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                   setresuid(uid, uid, uid) != 0 || getuid() != uid || geteuid() != uid)) {
    perror("drop_privileges");
    return 3;
  }
  printf("dropped to uid %u gid %u (pid %d)\n", unsigned(uid), unsigned(gid), int(getpid()));
  fflush(stdout);
  const double end = wall_seconds() + seconds;
  while (wall_seconds() < end) {
    if (kept.size() < 4096) kept.push_back(keep_after_drop(1024));
    timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}
