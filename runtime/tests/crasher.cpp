// Ends by the fatal signal its argument names: segv, abort (after setting an
// abort message), assert (a failed assert), terminate (an uncaught
// exception), terminate_own (the same with a terminate handler of the
// program's own), abort-nested (abort() two calls below main), overflow
// (stack overflow), overflow-thread (a stack overflow on a second thread), bus, fpe, ill, segv-thread (a bad pointer on a second
// thread), crash-in-handler (a second fault inside the crash handler),
// fault-not-repeating (a SIGSEGV that does not recur when the handler
// returns), malloc-arena-fault (a fault inside glibc's malloc, its arena
// lock held), double-free (a block freed twice), invalid-free (a pointer
// into a block handed to free), or, on x86_64, leaf (a bad pointer read in a function without
// a frame). Linked with libternix, so its crash handler is in place as in
// any tracked process.
#undef NDEBUG  // the assert below must stay in release builds
#include <assert.h>
#include <fcntl.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "host/proc_reporter.h"
#include "platform/bionic.h"
#include "runtime/tests/fault_makers.h"

namespace {

volatile uintptr_t g_bad_address = 0x10;

__attribute__((noinline)) int read_bad_pointer() {
  volatile int* bad = reinterpret_cast<volatile int*>(g_bad_address);
  return *bad;
}

volatile bool g_keep_going = true;

__attribute__((noinline)) int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (!g_keep_going) return pad[0];
  return recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) int touch_truncated_mapping() {
  char path[] = "/tmp/ternix-crasher-XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  if (ftruncate(fd, 4096) != 0) return 1;
  volatile char* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (ftruncate(fd, 0) != 0) return 1;
  return p[0];
}

volatile int g_zero = 0;
volatile int g_sink = 0;

// abort() from inside the program: libc's abort path keeps no frame
// pointers, so the program's frames are found by a stack scan.
__attribute__((noinline)) void abort_inner() {
  android_set_abort_message("crasher: nested abort");
  abort();
}

__attribute__((noinline)) void abort_outer() {
  abort_inner();
  g_sink = 1;
}

#if defined(__x86_64__)
// A leaf without a frame of its own, whatever the compiler flags: its
// caller's return address is at [sp] only.
extern "C" int crasher_frameless_leaf(volatile int* p);
asm(".text\n"
    ".type crasher_frameless_leaf, @function\n"
    "crasher_frameless_leaf:\n"
    "  movl (%rdi), %eax\n"
    "  ret\n"
    ".size crasher_frameless_leaf, .-crasher_frameless_leaf\n");

__attribute__((noinline)) int call_leaf() {
  int value = crasher_frameless_leaf(reinterpret_cast<volatile int*>(g_bad_address));
  g_sink = value;
  return value + 1;
}
#endif

__attribute__((noinline)) int divide() { return 7 / g_zero; }

volatile int g_value = 41;

__attribute__((noinline)) void check_value() {
  int v = g_value;
  assert(v == 42);
  g_sink = v;
}

// Each step its own function, so every stack of a heap report names it.
void* volatile g_block = nullptr;

__attribute__((noinline)) void crasher_allocate() { g_block = malloc(48); }
__attribute__((noinline)) void crasher_free_once() { free(g_block); }
__attribute__((noinline)) void crasher_free_again() {
  free(g_block);
  g_sink = 2;  // not the same code as crasher_free_once (the two would be folded)
}
__attribute__((noinline)) void crasher_free_inside() { free(static_cast<char*>(g_block) + 16); }

[[noreturn]] void own_terminate_handler() {
  fputs("crasher: own terminate handler\n", stderr);
  abort();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "segv";
  if (strcmp(mode, "segv") == 0) return read_bad_pointer();
  if (strcmp(mode, "abort") == 0) {
    android_set_abort_message("crasher: the abort message");
    abort();
  }
  if (strcmp(mode, "assert") == 0) {
    check_value();
    return g_sink;
  }
  if (strcmp(mode, "terminate_own") == 0) std::set_terminate(own_terminate_handler);
  if (strcmp(mode, "terminate") == 0 || strcmp(mode, "terminate_own") == 0) {
    throw std::runtime_error("unhandled: disk on fire");
  }
  if (strcmp(mode, "abort-nested") == 0) {
    abort_outer();
    return g_sink;
  }
#if defined(__x86_64__)
  if (strcmp(mode, "leaf") == 0) return call_leaf() + g_sink;
#endif
  if (strcmp(mode, "overflow") == 0) return recurse(0);
  if (strcmp(mode, "overflow-thread") == 0) {
    std::thread t([] { recurse(0); });
    t.join();
  }
  if (strcmp(mode, "bus") == 0) return touch_truncated_mapping();
  if (strcmp(mode, "fpe") == 0) return divide();
  if (strcmp(mode, "ill") == 0) __builtin_trap();
  if (strcmp(mode, "crash-in-handler") == 0) {
    // The handler faults when it reaches the report channel: the dump is in
    // the log already and the process must still end by the signal.
    ProcReporter::instance = reinterpret_cast<ProcReporter*>(g_bad_address);
    return read_bad_pointer();
  }
  if (strcmp(mode, "fault-not-repeating") == 0) {
    fault_makers::fault_that_does_not_repeat(reinterpret_cast<void*>(g_bad_address));
    fprintf(stderr, "crasher: ran on after the fault\n");
    return 3;
  }
  if (strcmp(mode, "malloc-arena-fault") == 0) {
    fault_makers::corrupt_the_fastbin();
    void* volatile block = malloc(24);
    (void)block;
    return 3;
  }
  if (strcmp(mode, "double-free") == 0 || strcmp(mode, "invalid-free") == 0) {
    crasher_allocate();
    if (mode[0] == 'd') {
      crasher_free_once();
      crasher_free_again();
    } else {
      crasher_free_inside();
    }
    fprintf(stderr, "crasher: survived the bad free\n");
    return 3;
  }
  if (strcmp(mode, "segv-thread") == 0) {
    std::thread t([] { read_bad_pointer(); });
    t.join();
  }
  fprintf(stderr, "crasher: unknown mode %s\n", mode);
  return 2;
}
