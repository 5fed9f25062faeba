// A program that calls the C library's heap functions through pointers it
// looked up itself, as a ctypes or FFI caller does: dlsym(RTLD_DEFAULT)
// (the process's malloc) and dlsym of libc.so.6 (the C library's own). It
// grows, shrinks and moves blocks with realloc, takes one block of 2 MiB
// (a large request whose stack corvel captures at once), does the same on
// threads that first churn small blocks and then end, and in a forked child
// that execs a program.
//
// Usage: direct_heap_calls [threads N] [rounds N] [exec PROGRAM]
// Prints "ok" and exits 0 when every block held what was written into it.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct HeapCalls {
  void* (*malloc_fn)(size_t);
  void* (*calloc_fn)(size_t, size_t);
  void* (*realloc_fn)(void*, size_t);
  void (*free_fn)(void*);
};

template <typename Fn>
Fn look_up(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

HeapCalls calls_of(void* handle) {
  return {look_up<void* (*)(size_t)>(handle, "malloc"), look_up<void* (*)(size_t, size_t)>(handle, "calloc"),
          look_up<void* (*)(void*, size_t)>(handle, "realloc"), look_up<void (*)(void*)>(handle, "free")};
}

std::vector<HeapCalls> g_calls;
int g_rounds = 2000;
volatile bool g_bad = false;

bool holds(const unsigned char* p, size_t n, unsigned char v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// One round with one set of calls: sizes walk up and down so that realloc
// keeps blocks in place, moves them and frees them.
void round_with(const HeapCalls& c, int round) {
  const size_t sizes[] = {16, 200, 4000, 70000, 300, 24};
  auto* p = static_cast<unsigned char*>(c.malloc_fn(sizes[round % 6]));
  if (p == nullptr) return;
  memset(p, 7, sizes[round % 6]);
  size_t held = sizes[round % 6];
  for (int step = 1; step < 6; ++step) {
    size_t next = sizes[(round + step) % 6];
    auto* q = static_cast<unsigned char*>(c.realloc_fn(p, next));
    if (q == nullptr) break;
    if (!holds(q, held < next ? held : next, 7)) g_bad = true;
    memset(q, 7, next);
    p = q;
    held = next;
  }
  auto* z = static_cast<unsigned char*>(c.calloc_fn(3, 100 + static_cast<size_t>(round % 50)));
  if (z != nullptr && !holds(z, 300, 0)) g_bad = true;
  c.free_fn(z);
  if (round % 7 == 0) {
    c.free_fn(c.realloc_fn(p, 0));  // glibc frees p and returns null
  } else {
    c.free_fn(p);
  }
}

__attribute__((noinline)) void large_block(const HeapCalls& c) {
  void* big = c.malloc_fn(2u << 20);
  if (big != nullptr) memset(big, 1, 2u << 20);
  c.free_fn(big);
}

void work() {
  for (const HeapCalls& c : g_calls) large_block(c);
  for (int round = 0; round < g_rounds; ++round) round_with(g_calls[static_cast<size_t>(round) % g_calls.size()], round);
}

// Eight blocks at a time of varied small sizes, as a busy thread frees and
// takes them.
void churn(const HeapCalls& c) {
  for (int round = 0; round < 20000; ++round) {
    void* held[8];
    for (int i = 0; i < 8; ++i) held[i] = c.malloc_fn(16 + static_cast<size_t>(round * i) % 400);
    for (void* p : held) c.free_fn(p);
  }
}

void* thread_body(void*) {
  churn(g_calls[0]);
  work();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  const char* exec_program = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "threads") == 0) {
      threads = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "rounds") == 0) {
      g_rounds = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "exec") == 0) {
      exec_program = argv[i + 1];
    }
  }
  g_calls.push_back(calls_of(RTLD_DEFAULT));
  if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) g_calls.push_back(calls_of(libc));
  for (const HeapCalls& c : g_calls) {
    if (!c.malloc_fn || !c.calloc_fn || !c.realloc_fn || !c.free_fn) {
      fprintf(stderr, "cannot find the heap functions\n");
      return 2;
    }
  }
  work();
  std::vector<pthread_t> started(static_cast<size_t>(threads));
  for (pthread_t& t : started) pthread_create(&t, nullptr, thread_body, nullptr);
  for (pthread_t& t : started) pthread_join(t, nullptr);
  if (exec_program != nullptr) {
    pid_t child = fork();
    if (child == 0) {
      work();
      execlp(exec_program, exec_program, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) g_bad = true;
  }
  work();
  if (g_bad) {
    printf("bad\n");
    return 1;
  }
  printf("ok\n");
  return 0;
}
