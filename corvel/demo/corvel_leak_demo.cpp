// A program with known leaks at known call sites, for corvel's demo and
// end-to-end tests. Three sites leak, and churn frees everything it takes:
//   leak_sixty_four_kib  64 KiB (two 32 KiB blocks, the second after 5 s)
//   leak_one_mebibyte    1 MiB  (one block, captured as a large request)
//   leak_four_kib_blocks 10 x 4 KiB (nine, then one more after 5 s)
// The second round of the first and third sites comes when their stacks are
// more than 4 s old, so their frames are captured too.
//
// Usage: corvel_leak_demo [--stub] [--busy] [--wait] [--threads] [--ended-threads] [--forks [N]] [--fork-tree]
//   --stub     first call corvel_stub() (found with dlsym) and start a thread
//              that does not block signals 50 and 51; print
//              "stub N listener TID".
//   --busy     after the leaks, churn until the process has used 1.5 s of
//              user-mode processor time (corvel's capture thread serves
//              after one), however loaded the machine is.
//   --wait     after the leaks, print "ready" and serve commands from stdin:
//              "grow" leaks 64 x 4 KiB more (leak_grow_site), "quit" exits.
//   --threads  then run 8 threads that allocate and free for a while (one
//              freed block in eight is freed by another thread, the last
//              ones by the main thread once they ended), each
//              keeping 25 blocks of 1000 bytes (keep_thread_blocks); print
//              "settled" when done.
//   --ended-threads  then run 8 threads that each keep 5000 blocks of 16
//              to 215 bytes (keep_ended_thread_blocks) and end; print "ended".
//   --forks    while 4 threads churn, fork 40 (or N) children that allocate
//              and free, then exit; print "forks N of 40" (children that
//              ended within 20 s). The churning threads then keep 25 blocks
//              of 1000 bytes each (keep_churner_blocks).
//   --fork-tree  fork three levels deep, two threads allocating in each
//              process while it forks; the deepest keeps 10000 blocks at
//              once, then frees them; print "tree ok" when every level
//              ended well (a level that waits 60 s for its child kills it).
//   In --wait mode "probe" sets RLIMIT_AS to 512 MiB above the process's
//   size and asks malloc, calloc, posix_memalign and aligned_alloc for more
//   (1000 times each, and a doubling search up to the limit), then lifts
//   the limit and prints "probed N failed".
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

void* volatile g_sink;
// Opaque to the compiler, so the two rounds below share their call sites.
volatile int g_rounds = 2;
std::vector<void*>* g_kept;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void keep(void* p) {
  if (!g_kept) g_kept = new std::vector<void*>();
  g_kept->push_back(p);
}

}  // namespace

extern "C" {

__attribute__((noinline)) void leak_sixty_four_kib() { keep(malloc(32 * 1024)); }

__attribute__((noinline)) void leak_one_mebibyte() { keep(malloc(1024 * 1024)); }

__attribute__((noinline)) void leak_four_kib_blocks(int count) {
  for (int i = 0; i < count; ++i) keep(malloc(4096));
}

__attribute__((noinline)) void leak_grow_site() {
  for (int i = 0; i < 64; ++i) keep(malloc(4096));
}

// Allocates and frees blocks of mixed sizes from a few stacks.
__attribute__((noinline)) void churn_small(int n) {
  void* held[64];
  for (int i = 0; i < n; ++i) {
    held[i % 64] = malloc(16 + static_cast<size_t>(i % 61) * 24);
    if (i % 64 == 63) {
      for (void* p : held) free(p);
    }
  }
  for (int i = 0; i < n % 64; ++i) free(held[i]);
}

__attribute__((noinline)) void churn_realloc(int n) {
  for (int i = 0; i < n; ++i) {
    void* p = malloc(64);
    p = realloc(p, 256 + static_cast<size_t>(i % 7) * 512);
    g_sink = p;
    free(p);
  }
}

__attribute__((noinline)) void churn_aligned(int n) {
  for (int i = 0; i < n; ++i) {
    void* p = aligned_alloc(64, 1024);
    g_sink = p;
    free(p);
  }
}

__attribute__((noinline)) void keep_thread_blocks(std::vector<void*>* mine) {
  for (int i = 0; i < 25; ++i) mine->push_back(malloc(1000));
}

__attribute__((noinline)) void keep_ended_thread_blocks(void** blocks, int n) {
  for (int i = 0; i < n; ++i) blocks[i] = malloc(16 + static_cast<size_t>(i % 200));
}

__attribute__((noinline)) void keep_churner_blocks() {
  for (int i = 0; i < 25; ++i) keep(malloc(1000));
}

}  // extern "C"

namespace {

// Churns until `seconds` have passed (and uses processor time meanwhile).
void churn_for(double seconds) {
  double end = now_s() + seconds;
  while (now_s() < end) {
    churn_small(4096);
    churn_realloc(256);
    churn_aligned(256);
  }
}

double user_seconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

void churn_until_user_seconds(double seconds) {
  while (user_seconds() < seconds) churn_small(4096);
}

void first_round_end() {
  leak_one_mebibyte();
  churn_for(5.5);  // the stacks of the first round are now more than 4 s old
}

void nothing() {}

// Blocks one churning thread hands to the others to free.
std::mutex g_handoff_lock;
std::vector<void*> g_handoff;

// Frees the block itself, or (one in eight) leaves it for another thread
// and frees one that another thread left.
void free_or_hand_off(void* p, unsigned seed) {
  if ((seed >> 12) % 8 != 0) {
    free(p);
    return;
  }
  void* other = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handoff_lock);
    if (!g_handoff.empty()) {
      other = g_handoff.back();
      g_handoff.pop_back();
    }
    g_handoff.push_back(p);
  }
  free(other);
}

void* thread_body(void* arg) {
  auto* mine = static_cast<std::vector<void*>*>(arg);
  unsigned seed = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  std::vector<void*> live;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (live.size() < 500 && (seed >> 16) % 3 != 0) {
      live.push_back(malloc(16 + (seed >> 8) % 2000));
    } else if (!live.empty()) {
      size_t at = (seed >> 4) % live.size();
      free_or_hand_off(live[at], seed);
      live[at] = live.back();
      live.pop_back();
    }
  }
  for (void* p : live) free(p);
  keep_thread_blocks(mine);
  return nullptr;
}

// A thread that takes signals 50 and 51 itself (unlike the loading thread).
void* listener_body(void* arg) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, 50);
  sigaddset(&set, 51);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  *static_cast<volatile long*>(arg) = syscall(SYS_gettid);
  for (;;) pause();
  return nullptr;
}

void start_stub() {
  auto stub = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "corvel_stub"));
  int result = stub ? stub() : -1;
  static volatile long tid = 0;
  pthread_t listener;
  pthread_create(&listener, nullptr, listener_body, const_cast<long*>(&tid));
  while (tid == 0) sched_yield();
  printf("stub %d listener %ld\n", result, tid);
  fflush(stdout);
}

volatile bool g_churning = true;
volatile int g_forks_ended = 0;
int g_fork_count = 40;
pthread_mutex_t g_keep_lock = PTHREAD_MUTEX_INITIALIZER;

// Churn from one call site; the forking thread forks between rounds, and
// its child goes on churning from that same site (the same call stack as
// the other threads, whose locks may be held at the fork) before it exits.
void* churner(void* forker) {
  int forks = 0, child_rounds = -1;
  while (g_churning || child_rounds >= 0) {
    churn_small(512);
    if (child_rounds >= 0) {
      if (--child_rounds < 0) _exit(0);
      continue;
    }
    if (forker == nullptr) continue;
    if (forks == g_fork_count) break;
    ++forks;
    pid_t child = fork();
    if (child == 0) {
      child_rounds = 3;
      continue;
    }
    for (int waited = 0; waited < 2000; ++waited) {  // 20 s
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) g_forks_ended = g_forks_ended + 1;
        break;
      }
      usleep(10000);
    }
  }
  if (forker == nullptr) {
    pthread_mutex_lock(&g_keep_lock);
    keep_churner_blocks();
    pthread_mutex_unlock(&g_keep_lock);
  }
  return nullptr;
}

// Forks while other threads are inside their heap calls: every child must
// still be able to allocate.
void run_forks() {
  constexpr int kChurners = 4;
  pthread_t churners[kChurners], forker;
  for (pthread_t& t : churners) pthread_create(&t, nullptr, churner, nullptr);
  static int forker_mark;
  pthread_create(&forker, nullptr, churner, &forker_mark);
  pthread_join(forker, nullptr);
  g_churning = false;
  for (pthread_t& t : churners) pthread_join(t, nullptr);
  printf("forks %d of %d\n", g_forks_ended, g_fork_count);
  fflush(stdout);
}

// The wait status of `child`, or -1 after killing it when it does not end
// within `seconds`.
int wait_or_kill(pid_t child, int seconds) {
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

volatile bool g_tree_churning = false;

void* tree_churner(void*) {
  while (g_tree_churning) churn_small(256);
  return nullptr;
}

// One level of the fork tree: 0 when it and every level below ended well.
int fork_level(int level) {
  constexpr int kDeepest = 3;
  g_tree_churning = true;
  pthread_t threads[2];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, tree_churner, nullptr);
  int result = 0;
  if (level == kDeepest) {
    std::vector<void*> held;
    for (int i = 0; i < 10000; ++i) held.push_back(malloc(48));
    for (void* p : held) free(p);
  } else {
    churn_small(4096);
    pid_t child = fork();
    if (child == 0) _exit(fork_level(level + 1));  // the parent's threads are not here
    int status = wait_or_kill(child, 60);
    result = (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
  }
  g_tree_churning = false;
  for (pthread_t& t : threads) pthread_join(t, nullptr);
  return result;
}

void run_fork_tree() {
  printf(fork_level(0) == 0 ? "tree ok\n" : "tree failed\n");
  fflush(stdout);
}

// Asks for more memory than RLIMIT_AS allows, as programs that probe their
// limit do; returns the number of refusals.
int probe_memory_limit() {
  long pages = 0;
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
    fclose(statm);
  }
  rlimit old;
  getrlimit(RLIMIT_AS, &old);
  const size_t headroom = size_t{512} << 20;
  rlimit limited = old;
  limited.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  setrlimit(RLIMIT_AS, &limited);
  const size_t too_much = size_t{1} << 30;
  int failed = 0;
  for (int i = 0; i < 1000; ++i) {
    void* p = malloc(too_much);
    failed += p == nullptr;
    free(p);
    p = calloc(1, too_much);
    failed += p == nullptr;
    free(p);
    p = nullptr;
    failed += posix_memalign(&p, 64, too_much) != 0;
    free(p);
    p = aligned_alloc(64, too_much);
    failed += p == nullptr;
    free(p);
  }
  std::vector<void*> got;
  for (size_t size = 1 << 20;; size *= 2) {  // the doubling search
    void* p = malloc(size);
    if (p == nullptr) {
      ++failed;
      break;
    }
    got.push_back(p);
  }
  for (void* p : got) free(p);
  setrlimit(RLIMIT_AS, &old);
  return failed;
}

// Eight threads each keep 5000 blocks of 16 to 215 bytes (577500 bytes) and
// end (corvel hands
// what their fronts hold over as they end).
void run_ended_threads() {
  constexpr int kThreads = 8, kBlocks = 5000;
  static void* kept[kThreads][kBlocks];
  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    pthread_create(&threads[t], nullptr, [](void* blocks) -> void* {
      keep_ended_thread_blocks(static_cast<void**>(blocks), kBlocks);
      return nullptr;
    }, kept[t]);
  }
  for (pthread_t& t : threads) pthread_join(t, nullptr);
  printf("ended\n");
  fflush(stdout);
}

void run_threads() {
  constexpr int kThreads = 8;
  pthread_t threads[kThreads];
  std::vector<void*> kept[kThreads];
  for (int t = 0; t < kThreads; ++t) pthread_create(&threads[t], nullptr, thread_body, &kept[t]);
  for (pthread_t& t : threads) pthread_join(t, nullptr);
  for (void* p : g_handoff) free(p);  // left by threads that have ended
  g_handoff.clear();
  printf("settled\n");
  fflush(stdout);
  // The kept blocks stay live until the process ends.
  static std::vector<void*> all;
  for (auto& k : kept) all.insert(all.end(), k.begin(), k.end());
}

}  // namespace

int main(int argc, char** argv) {
  bool wait = false, threads = false, stub = false, forks = false, busy = false, fork_tree = false,
       ended_threads = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--wait") == 0) {
      wait = true;
    } else if (strcmp(argv[i], "--busy") == 0) {
      busy = true;
    } else if (strcmp(argv[i], "--forks") == 0) {
      forks = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') g_fork_count = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--fork-tree") == 0) {
      fork_tree = true;
    } else if (strcmp(argv[i], "--stub") == 0) {
      stub = true;
    } else if (strcmp(argv[i], "--threads") == 0) {
      threads = true;
    } else if (strcmp(argv[i], "--ended-threads") == 0) {
      ended_threads = true;
    } else if (strcmp(argv[i], "--help") == 0) {
      printf("usage: %s [--stub] [--busy] [--wait] [--threads] [--ended-threads] [--forks [N]] [--fork-tree]\n",
             argv[0]);
      return 0;
    } else {
      fprintf(stderr, "%s: unknown option %s (try --help)\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (stub) start_stub();
  // One call site for both rounds: the loop body has no branch on the
  // round, so the compiler keeps a single copy of it.
  static const int kFourKibBlocks[2] = {9, 1};
  static void (*volatile const kBetween[2])() = {first_round_end, nothing};
  for (int round = 0; round < g_rounds; ++round) {
    leak_sixty_four_kib();
    leak_four_kib_blocks(kFourKibBlocks[round]);
    kBetween[round]();
  }
  if (busy) churn_until_user_seconds(1.5);
  if (threads) run_threads();
  if (ended_threads) run_ended_threads();
  if (forks) run_forks();
  if (fork_tree) run_fork_tree();
  if (!wait) return 0;
  printf("ready\n");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (strncmp(line, "grow", 4) == 0) {
      leak_grow_site();
      printf("grown\n");
    } else if (strncmp(line, "probe", 5) == 0) {
      printf("probed %d failed\n", probe_memory_limit());
    } else if (strncmp(line, "quit", 4) == 0) {
      break;
    } else {
      printf("unknown command\n");
    }
    fflush(stdout);
  }
  return 0;
}
