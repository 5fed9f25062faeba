// Run with libternix.so preloaded: checks, from inside an ordinary program,
// that every kind of heap block comes tagged 0xB4 and that the kernel takes
// such pointers in system calls on every thread the program has (the main
// thread, a thread started later, a forked child). Prints one line per
// check, "ok NAME" or "FAIL NAME: why", then "done".
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

namespace {

bool tagged(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 56) == 0xB4; }

void check(const char* name, bool ok, const char* why) {
  if (ok) printf("ok %s\n", name);
  else printf("FAIL %s: %s\n", name, why);
  fflush(stdout);
}

// A heap buffer through a pipe and back: both directions take the tagged
// pointer.
bool syscalls_take_heap_buffer() {
  char* out = static_cast<char*>(malloc(64));
  char* in = static_cast<char*>(malloc(64));
  int fds[2];
  bool ok = out && in && pipe(fds) == 0;
  if (ok) {
    strcpy(out, "tagged");
    ok = write(fds[1], out, 7) == 7 && read(fds[0], in, 7) == 7 && strcmp(in, "tagged") == 0;
    close(fds[0]);
    close(fds[1]);
  }
  free(out);
  free(in);
  return ok;
}

bool abi_enabled() { return (prctl(PR_GET_TAGGED_ADDR_CTRL, 0, 0, 0, 0) & PR_TAGGED_ADDR_ENABLE) != 0; }

void* on_thread(void*) {
  check("thread-abi", abi_enabled(), "tagged-address ABI off in a new thread");
  void* p = malloc(40);
  check("thread-malloc-tagged", tagged(p), "untagged block on a new thread");
  free(p);
  check("thread-syscalls", syscalls_take_heap_buffer(), "a system call refused a heap buffer");
  return nullptr;
}

}  // namespace

int main() {
  check("abi", abi_enabled(), "tagged-address ABI off");

  void* m = malloc(24);
  void* c = calloc(3, 8);
  void* r = realloc(malloc(8), 4000);
  void* a = nullptr;
  const bool aligned = posix_memalign(&a, 64, 100) == 0;
  void* al = aligned_alloc(256, 512);
  void* big = malloc(4 << 20);  // a mapping of its own
  int* n = new int[10];
  check("malloc-tagged", tagged(m), "malloc");
  check("calloc-tagged", tagged(c), "calloc");
  check("realloc-tagged", tagged(r), "realloc");
  check("memalign-tagged", aligned && tagged(a) && (reinterpret_cast<uintptr_t>(a) & 63) == 0, "posix_memalign");
  check("aligned-alloc-tagged", tagged(al) && (reinterpret_cast<uintptr_t>(al) & 255) == 0, "aligned_alloc");
  check("big-tagged", tagged(big), "a mapped block");
  check("new-tagged", tagged(n), "operator new[]");
  check("usable-size", malloc_usable_size(m) >= 24, "malloc_usable_size of a tagged pointer");
  void* moved = realloc(m, 100000);
  check("realloc-moves-tagged", tagged(moved), "realloc to a new block");
  free(moved);
  free(c);
  free(r);
  free(a);
  free(al);
  free(big);
  delete[] n;
  check("syscalls", syscalls_take_heap_buffer(), "a system call refused a heap buffer");

  pthread_t thread;
  if (pthread_create(&thread, nullptr, on_thread, nullptr) == 0) pthread_join(thread, nullptr);

  pid_t child = fork();
  if (child == 0) {
    void* p = malloc(32);
    const bool ok = abi_enabled() && tagged(p) && syscalls_take_heap_buffer();
    free(p);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  check("fork-child", WIFEXITED(status) && WEXITSTATUS(status) == 0, "the forked child lost the tag or the ABI");
  puts("done");
  return 0;
}
