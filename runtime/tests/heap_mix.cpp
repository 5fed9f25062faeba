// A test program that makes every interposed heap call from many threads,
// with the marker sizes of markers.h. Run under the host with the checking
// plug-in preloaded (or dlopened with "dlopen PATH").
//
//   heap_mix [threads N] [iterations K] [dlopen PLUGIN] [fork-exec SELF]
//
// Prints nothing on success; exits non-zero when a child or a check failed.
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <thread>
#include <vector>

#include "runtime/tests/markers.h"

namespace {

using Toggle = void (*)();
Toggle g_disable = nullptr;
Toggle g_enable = nullptr;

// Hides a block from the optimiser, which would otherwise drop a malloc/free
// pair or turn realloc(NULL, n) into malloc(n).
void* keep(void* p) {
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

void fill(void* p, size_t n) {
  if (p == nullptr) {
    fprintf(stderr, "heap_mix: allocation of %zu failed\n", n);
    exit(3);
  }
  memset(keep(p), 0x5a, n);
  keep(p);
}

// One round of every call, each block released with its matching form.
void one_round() {
  void* p = malloc(4001);
  fill(p, 4001);
  free(p);
  p = calloc(3, 1337);  // 4011 bytes
  fill(p, 4011);
  free(p);
  p = realloc(keep(nullptr), 4021);
  fill(p, 4021);
  p = realloc(p, 4031);
  fill(p, 4031);
  p = reallocarray(p, 1, 4041);
  fill(p, 4041);
  free(p);
  p = memalign(64, 4051);
  fill(p, 4051);
  free(p);
  if (posix_memalign(&p, 128, 4061) != 0) p = nullptr;
  fill(p, 4061);
  free(p);
  p = aligned_alloc(256, 4071);
  fill(p, 4071);
  free(p);
  p = valloc(4081);
  fill(p, 4081);
  free(p);
  p = pvalloc(4091);
  fill(p, 4091);
  free(p);

  char* c = static_cast<char*>(operator new(4101));
  fill(c, 4101);
  operator delete(c, size_t{4101});
  c = new char[4111];
  fill(c, 4111);
  delete[] c;
  c = static_cast<char*>(operator new(4121, std::nothrow));
  fill(c, 4121);
  operator delete(c, std::nothrow);
  c = new (std::nothrow) char[4131];
  fill(c, 4131);
  delete[] c;
  c = static_cast<char*>(operator new(4141, std::align_val_t{512}));
  fill(c, 4141);
  operator delete(c, std::align_val_t{512});
  c = static_cast<char*>(operator new[](4151, std::align_val_t{512}));
  fill(c, 4151);
  operator delete[](c, size_t{4151}, std::align_val_t{512});
  c = static_cast<char*>(operator new(4161, std::align_val_t{1024}, std::nothrow));
  fill(c, 4161);
  operator delete(c, std::align_val_t{1024}, std::nothrow);
  c = static_cast<char*>(operator new[](4171, std::align_val_t{1024}, std::nothrow));
  fill(c, 4171);
  operator delete[](c, std::align_val_t{1024}, std::nothrow);

  p = malloc(1u << 21);
  fill(p, 64);
  free(p);
  free(keep(nullptr));  // never delivered
}

// Dispatching disabled (nested) for this thread only: those sizes must not
// show; after the last enable they show again.
void disabled_section() {
  g_disable();
  free(keep(malloc(7777)));
  g_disable();
  free(keep(malloc(7778)));
  g_enable();
  free(keep(malloc(7778)));
  g_enable();
  free(keep(malloc(7779)));
}

void worker(int index, int iterations) {
  for (int i = 0; i < iterations; ++i) {
    one_round();
    if (index == 0 && g_disable != nullptr) disabled_section();
    else free(keep(malloc(5555)));
  }
}

int run_threads(int threads, int iterations) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t, iterations);
  for (auto& th : pool) th.join();
  return 0;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A tracked process forks: a child that allocates and exits, a child that
// execs /bin/true, and a child that execs this program again.
int fork_and_exec(const char* self) {
  run_threads(2, 5);
  pid_t allocating = fork();
  if (allocating == 0) {
    run_threads(2, 5);
    exit(0);
  }
  pid_t exec_true = fork();
  if (exec_true == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t exec_self = fork();
  if (exec_self == 0) {
    execl(self, self, "threads", "2", "iterations", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  run_threads(2, 5);
  int a = wait_status(allocating), b = wait_status(exec_true), c = wait_status(exec_self);
  if (a != 0 || b != 0 || c != 0) {
    fprintf(stderr, "heap_mix: children ended with %d %d %d\n", a, b, c);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 8, iterations = 50;
  const char* plugin = nullptr;
  const char* fork_self = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "threads") == 0) threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "iterations") == 0) iterations = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "dlopen") == 0) plugin = argv[i + 1];
    else if (strcmp(argv[i], "fork-exec") == 0) fork_self = argv[i + 1];
  }
  if (plugin != nullptr) {
    // Installed from the plug-in's constructor, on another thread, while
    // this one allocates.
    std::thread loader([plugin] {
      if (dlopen(plugin, RTLD_NOW) == nullptr) {
        fprintf(stderr, "heap_mix: %s\n", dlerror());
        exit(2);
      }
    });
    for (int i = 0; i < 1000; ++i) free(keep(malloc(100)));
    loader.join();
  }
  g_disable = reinterpret_cast<Toggle>(dlsym(RTLD_DEFAULT, "malloc_dispatch_disable"));
  g_enable = reinterpret_cast<Toggle>(dlsym(RTLD_DEFAULT, "malloc_dispatch_enable"));
  if (fork_self != nullptr) return fork_and_exec(fork_self);
  return run_threads(threads, iterations);
}
