// The program the end-to-end tests run under the host and fennick. One mode
// per behaviour; it prints what the test needs to know on stdout.
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct node {
  long value;
  long id;
  node* next;  // past the allocator's own words in a freed block
  char pad[40];
};

__attribute__((noinline)) void* probe_allocate_block(size_t size) {
  void* p = malloc(size);
  memset(p, 1, size);
  return p;
}

__attribute__((noinline)) void probe_free_block(void* p) { free(p); }

__attribute__((noinline)) void probe_free_in_thread(void* p) {
  std::thread t([p] {
    printf("first free in thread %d\n", gettid());
    fflush(stdout);
    probe_free_block(p);
  });
  t.join();
}

int double_free() {
  void* p = probe_allocate_block(48);
  probe_free_in_thread(p);
  probe_free_block(p);
  puts("survived the double free");
  return 0;
}

__attribute__((noinline)) node* probe_make_node() {
  node* n = static_cast<node*>(probe_allocate_block(sizeof(node)));
  n->next = static_cast<node*>(probe_allocate_block(sizeof(node)));
  return n;
}

// Follows the link of a freed node: it now holds the poison.
__attribute__((noinline)) long probe_follow(node* volatile* head) {
  node* first = *head;
  node* second = first->next;
  return second->value;
}

int use_after_free() {
  node* volatile head = probe_make_node();
  printf("node at %p\n", static_cast<void*>(head));
  fflush(stdout);
  probe_free_block(head);
  printf("value %ld\n", probe_follow(&head));
  return 0;
}

// A crash with no heap pointer around: a thread on a stack of its own,
// writing to a small address.
volatile uintptr_t wild_address = 16;

void* wild_write(void*) {
  *reinterpret_cast<volatile int*>(wild_address) = 1;
  return nullptr;
}

// Runs `body` on a thread whose stack is [stack, stack + size).
void run_on_stack(void* stack, size_t size, void* (*body)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  pthread_t thread;
  pthread_create(&thread, &attr, body, nullptr);
  pthread_join(thread, nullptr);
}

int wild_pointer() {
  const size_t size = 256 * 1024;
  run_on_stack(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0), size,
               wild_write);
  return 0;
}

int statistics_signal() {
  void* kept = probe_allocate_block(100);
  probe_free_block(probe_allocate_block(200));
  kill(getpid(), 56);
  sleep(1);
  printf("still running after signal 56\n");
  probe_free_block(kept);
  return 0;
}

std::string read_text(const char* path) {
  std::string text;
  if (FILE* f = fopen(path, "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    fclose(f);
  }
  return text;
}

// Prints the name and blocked-signal mask of every thread named like ours.
void print_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name = read_text((base + "/comm").c_str());
    if (name.find("fennick") == std::string::npos) continue;
    const std::string status = read_text((base + "/status").c_str());
    const size_t at = status.find("SigBlk:\t");
    printf("thread %s SigBlk %s\n", name.substr(0, name.size() - 1).c_str(),
           at == std::string::npos ? "?" : status.substr(at + 8, 16).c_str());
  }
  closedir(dir);
}

// Waits until the recycler's first round is over: it ended early, or its
// last pass (level 1) is done.
bool wait_for_round_end() {
  const char* log = getenv("TERNIX_LOG_FILE");
  const std::string last_pass = "lunch recycle at level 1";
  for (int waited = 0; log != nullptr && waited < 1200; ++waited) {
    const std::string text = read_text(log);
    if (text.find("end this round recycle") != std::string::npos) return true;
    const size_t at = text.find(last_pass);
    if (at != std::string::npos && text.find("mempool_recycle_iterate", at + last_pass.size()) != std::string::npos)
      return true;
    usleep(100 * 1000);
  }
  return false;
}

// Fills the (small) metadata list with live objects, waits for the
// recycler to bring availability back, then shows tracking goes on.
int recycle(int objects) {
  std::vector<void*> kept;
  for (int i = 0; i < objects; ++i) kept.push_back(probe_allocate_block(32));
  const bool ended = wait_for_round_end();
  print_threads();
  printf("round ended: %s\n", ended ? "yes" : "no");
  fflush(stdout);
  void* fresh = probe_allocate_block(24);
  probe_free_block(fresh);
  probe_free_block(fresh);  // tracked again: reported
  return 0;
}

// The program's own rand() sequence after a recycling round (which draws
// for every word it examines): the first five numbers after srand(7).
int rand_after_round(int objects) {
  srand(7);
  std::vector<void*> kept;
  for (int i = 0; i < objects; ++i) kept.push_back(probe_allocate_block(32));
  const bool ended = wait_for_round_end();
  printf("round ended: %s\nrand:", ended ? "yes" : "no");
  for (int i = 0; i < 5; ++i) printf(" %d", rand());
  printf("\n");
  return 0;
}

// True when a thread of this process is named `name`. Only system calls:
// no heap use (a heap event could start what the caller waits for).
bool has_thread_named(const char* name) {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool found = false;
  char entries[4096];
  long got;
  while (!found && (got = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got && !found;) {
      const dirent64* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      char path[320];
      snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char comm[32] = {};
      const ssize_t n = read(fd, comm, sizeof comm - 1);
      close(fd);
      if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
      found = strcmp(comm, name) == 0;
    }
  }
  close(dir);
  return found;
}

// After its start the program makes no heap call at all; the recycler
// must come up all the same.
int idle() {
  bool seen = false;
  for (int waited = 0; waited < 600 && !seen; ++waited) {
    timespec pause = {0, 100 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    seen = has_thread_named("fennick:recyc");
  }
  printf("recycler while idle: %s\n", seen ? "yes" : "no");
  return 0;
}

// Many threads, mixed sizes including big blocks (mapped on their own or
// in thread arenas): every block must be accepted as heap.
int threads() {
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([t] {
      std::vector<void*> ring(64, nullptr);
      unsigned seed = static_cast<unsigned>(t) * 7919u + 1;
      for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t slot = (seed >> 8) % ring.size();
        free(ring[slot]);
        const size_t size = (seed % 100 == 0) ? (64 * 1024 + (seed >> 4) % (2 * 1024 * 1024)) : 16 + (seed >> 12) % 4080;
        ring[slot] = (i % 7 == 0) ? realloc(malloc(8), size) : malloc(size);
        memset(ring[slot], 0, 16);
      }
      for (void* p : ring) free(p);
    });
  }
  for (auto& w : workers) w.join();
  puts("threads done");
  return 0;
}

// A child forked while other threads use the heap keeps using it, and is
// itself tracked: a new mapping needs the pool's lock in the child.
int fork_child() {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t)
    busy.emplace_back([&] {
      while (!stop) probe_free_block(probe_allocate_block(64 + static_cast<size_t>(rand() % 4096)));
    });
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int j = 0; j < 100; ++j) probe_free_block(probe_allocate_block(j % 10 == 0 ? (1 << 20) : 100));
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  for (auto& t : busy) t.join();
  printf("forked children failed: %d\n", failures);
  void* p = probe_allocate_block(32);
  const pid_t pid = fork();
  if (pid == 0) {
    probe_free_block(p);
    probe_free_block(p);  // the child's double free is caught in the child
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  printf("double-freeing child killed by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 0;
}

// True once a thread named like the recycler runs; heap use meanwhile, so
// that the recycler's start (on a heap event) comes.
bool wait_for_recycler() {
  for (int waited = 0; waited < 600; ++waited) {
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    while (dir != nullptr && !found) {
      dirent* e = readdir(dir);
      if (e == nullptr) break;
      if (e->d_name[0] == '.') continue;
      found = read_text((std::string("/proc/self/task/") + e->d_name + "/comm").c_str()).find("fennick:recyc") == 0;
    }
    if (dir != nullptr) closedir(dir);
    if (found) return true;
    probe_free_block(probe_allocate_block(16));
    usleep(100 * 1000);
  }
  return false;
}


constexpr size_t kBigBlock = 256 * 1024;  // glibc maps it on its own, and unmaps it at the free

__attribute__((noinline)) long probe_read_at(volatile char* p, long offset) { return p[offset]; }

// Not reached: the fault ends the process (even when the handlers mapped
// memory where the freed block was, so that the read would succeed again).
int survived_the_fault(long value) {
  printf("survived the fault, read %ld\n", value);
  return 0;
}

// A freed block, then thousands of frees (3000 by default) that fill the list, then
// a recycler round, then the use after free: the freed block is named.
// glibc maps big blocks on their own up to a threshold that moves up with
// the frees it sees; fixed, it stays where these modes need it.
void map_big_blocks_alone() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kBigBlock / 2)); }

int uaf_after_recycle(int others_count) {
  map_big_blocks_alone();
  if (!wait_for_recycler()) puts("no recycler");
  char* victim = static_cast<char*>(probe_allocate_block(kBigBlock));
  printf("victim at %p\n", static_cast<void*>(victim));
  probe_free_block(victim);
  std::vector<void*> others;
  for (int i = 0; i < others_count; ++i) others.push_back(probe_allocate_block(32));
  for (void* p : others) probe_free_block(p);
  printf("round seen: %s\n", wait_for_round_end() ? "yes" : "no");
  return survived_the_fault(probe_read_at(victim, 16));
}

// A use after free of a block allocated once the list was full.
int uaf_untracked() {
  map_big_blocks_alone();
  if (!wait_for_recycler()) puts("no recycler");
  std::vector<void*> kept;
  for (int i = 0; i < 2100; ++i) kept.push_back(probe_allocate_block(32));
  char* victim = static_cast<char*>(probe_allocate_block(kBigBlock));
  printf("victim at %p\n", static_cast<void*>(victim));
  probe_free_block(victim);
  return survived_the_fault(probe_read_at(victim, 16));
}

volatile uintptr_t null_address = 0;

void* null_dereference(void*) {
  *reinterpret_cast<volatile long*>(null_address + 8) = 1;
  return nullptr;
}

// True when no page of [start, start + size) is mapped.
bool unmapped(char* start, size_t size) {
  const size_t page = static_cast<size_t>(getpagesize());
  unsigned char resident;
  for (size_t at = 0; at < size; at += page)
    if (mincore(start + at, page, &resident) == 0 || errno != ENOMEM) return false;
  return true;
}

// A thread whose stack is mapped where a freed 8 MiB block was; it
// dereferences a null pointer.
int stack_over_freed_block() {
  map_big_blocks_alone();
  const size_t size = 8u << 20;
  char* block = static_cast<char*>(probe_allocate_block(size));
  // glibc's chunk header starts the mapping (the address without the heap
  // pointer's tag, where there is one).
  char* mapping = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(block) & ((uintptr_t{1} << 56) - 1)) - 16);
  printf("block at %p\n", static_cast<void*>(block));
  probe_free_block(block);
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
  void* stack = mmap(mapping, size, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE, -1, 0);
  if (stack != mapping && unmapped(mapping, size)) {
    // qemu-user refuses MAP_FIXED_NOREPLACE; the range is free, so this
    // replaces nothing.
    if (stack != MAP_FAILED) munmap(stack, size);
    stack = mmap(mapping, size, PROT_READ | PROT_WRITE, flags | MAP_FIXED, -1, 0);
  }
  printf("stack over freed block: %s\n", stack == mapping ? "yes" : "no");
  if (stack == MAP_FAILED) return 3;
  run_on_stack(stack, size, null_dereference);
  return 0;
}

// A null dereference while a register holds a live object.
int null_with_live_register() {
  void* live = probe_allocate_block(16);
  printf("live at %p\n", live);
#if defined(__x86_64__)
  asm volatile("mov %0, %%rbx\n\tmovq $0, %%rax\n\tmovq 8(%%rax), %%rax" : : "r"(live) : "rax", "rbx", "memory");
#else
  asm volatile("mov x19, %0\n\tmov x0, #0\n\tldr x0, [x0, #8]" : : "r"(live) : "x0", "x19", "memory");
#endif
  return 0;
}

__attribute__((noinline)) void* probe_allocate_again(size_t size) { return malloc(size); }

// A write through a dangling pointer that does not fault; the block is
// handed out again.
int write_after_free() {
  char* block = static_cast<char*>(probe_allocate_block(64));
  probe_free_block(block);
  volatile char* dangling = block;
  dangling[40] = 0x11;
  dangling[41] = 0x22;
  dangling[42] = 0x33;
  void* again = probe_allocate_again(64);
  printf("same block: %s\n", again == block ? "yes" : "no");
  free(again);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "double-free") return double_free();
  if (mode == "use-after-free") return use_after_free();
  if (mode == "wild-pointer") return wild_pointer();
  if (mode == "signal-56") return statistics_signal();
  if (mode == "recycle") return recycle(argc > 2 ? atoi(argv[2]) : 3000);
  if (mode == "threads") return threads();
  if (mode == "rand") return rand_after_round(argc > 2 ? atoi(argv[2]) : 3000);
  if (mode == "idle") return idle();
  if (mode == "fork") return fork_child();
  if (mode == "uaf-after-recycle") return uaf_after_recycle(argc > 2 ? atoi(argv[2]) : 3000);
  if (mode == "uaf-untracked") return uaf_untracked();
  if (mode == "stack-over-freed-block") return stack_over_freed_block();
  if (mode == "null-with-live-register") return null_with_live_register();
  if (mode == "write-after-free") return write_after_free();
  fprintf(stderr,
          "usage: %s double-free|use-after-free|wild-pointer|signal-56|recycle [N]|rand [N]|idle|threads|fork|"
          "uaf-after-recycle [N]|uaf-untracked|stack-over-freed-block|null-with-live-register|write-after-free\n",
          argv[0]);
  return 2;
}
