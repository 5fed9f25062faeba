// The program the fault-path tests run under the host and fennick (and
// plain, to compare): one mode per fault, what the test needs on stdout.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/tests/fault_makers.h"

// The modes read and free memory they must not, on purpose.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

__attribute__((noinline)) void* probe_allocate(size_t size) {
  void* p = malloc(size);
  memset(p, 1, size);
  return p;
}

__attribute__((noinline)) void probe_free(void* p) { free(p); }

// A read through a dangling pointer into a freed block of 1 MiB: glibc
// gives such a block back to the system, so the read faults, and the
// report's own work may map something there before the read runs again.
int dangling_large() {
  volatile char* block = static_cast<volatile char*>(probe_allocate(1 << 20));
  probe_free(const_cast<char*>(block));
  printf("read %d\n", block[4096]);
  puts("ran on after the fault");
  return 0;
}

// A fault on a freed object whose access would succeed if it ran again.
int fault_not_repeating() {
  void* object = probe_allocate(64);
  probe_free(object);
  fault_makers::fault_that_does_not_repeat(object);
  puts("ran on after the fault");
  return 0;
}

// A stack buffer passed to free behind a header that looks like glibc's.
// The bytes the free may touch are counted afterwards, or, when glibc
// aborts, in a SIGABRT handler of our own.
alignas(16) unsigned char wild_area[256];

// glibc's cache writes its two link words (a mangled pointer and a random
// key) at the freed pointer, wild_area + 80: their bytes may be 0x5A by
// chance, so they are not counted.
int poison_bytes() {
  int n = 0;
  for (size_t i = 0; i < sizeof wild_area; ++i) n += (i < 80 || i >= 96) && wild_area[i] == 0x5A;
  return n;
}

void show_poison_and_die(int sig) {
  char line[64];
  const int n = snprintf(line, sizeof line, "poisoned %d\n", poison_bytes());
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(n));
  (void)ignored;
  signal(sig, SIG_DFL);
  raise(sig);
}

// `size_word`: the header's size field (0x91 passes glibc's checks, so the
// buffer goes to its tcache; 0x99 is misaligned and glibc aborts).
int wild_free(uint64_t size_word) {
  signal(SIGABRT, show_poison_and_die);
  memset(wild_area, 0x11, sizeof wild_area);
  uint64_t* header = reinterpret_cast<uint64_t*>(wild_area + 64);
  header[0] = 0;
  header[1] = size_word;
  free(wild_area + 80);
  printf("poisoned %d\n", poison_bytes());
  return 0;
}

int double_free() {
  void* p = probe_allocate(48);
  probe_free(p);
  probe_free(p);
  puts("survived the double free");
  return 0;
}

int malloc_arena_fault() {
  probe_free(probe_allocate(100));  // tracked objects around
  fault_makers::corrupt_the_fastbin();
  void* volatile block = malloc(24);
  printf("malloc returned %p\n", block);
  return 0;
}

#if defined(__x86_64__)
// Faults with a freed object's address in one stack word (at sp + 40) and
// nowhere else: the words below it and every general register but the stack
// pointer are cleared, then a read from address 16 faults.
extern "C" void probe_fault_with_pointer_on_stack(void* object);
asm(".text\n"
    ".type probe_fault_with_pointer_on_stack, @function\n"
    "probe_fault_with_pointer_on_stack:\n"
    "  sub $64, %rsp\n"
    "  movq $0, 0(%rsp)\n"
    "  movq $0, 8(%rsp)\n"
    "  movq $0, 16(%rsp)\n"
    "  movq $0, 24(%rsp)\n"
    "  movq $0, 32(%rsp)\n"
    "  mov %rdi, 40(%rsp)\n"
    "  xor %ebx, %ebx\n  xor %ecx, %ecx\n  xor %edx, %edx\n  xor %esi, %esi\n  xor %edi, %edi\n"
    "  xor %ebp, %ebp\n  xor %r8d, %r8d\n  xor %r9d, %r9d\n  xor %r10d, %r10d\n  xor %r11d, %r11d\n"
    "  xor %r12d, %r12d\n  xor %r13d, %r13d\n  xor %r14d, %r14d\n  xor %r15d, %r15d\n"
    "  mov $16, %eax\n"
    "  movl (%rax), %eax\n"
    "  add $64, %rsp\n"
    "  ret\n"
    ".size probe_fault_with_pointer_on_stack, .-probe_fault_with_pointer_on_stack\n");

int pointer_on_stack() {
  void* object = probe_allocate(64);
  printf("object %p\n", object);
  probe_free(object);
  probe_fault_with_pointer_on_stack(object);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dangling-large") return dangling_large();
  if (mode == "fault-not-repeating") return fault_not_repeating();
  if (mode == "wild-free") return wild_free(0x91);
  if (mode == "wild-free-invalid") return wild_free(0x99);
  if (mode == "double-free") return double_free();
  if (mode == "malloc-arena-fault") return malloc_arena_fault();
#if defined(__x86_64__)
  if (mode == "pointer-on-stack") return pointer_on_stack();
#endif
  fprintf(stderr,
          "usage: %s dangling-large|fault-not-repeating|wild-free|wild-free-invalid|double-free|malloc-arena-fault"
          "|pointer-on-stack (x86_64)\n",
          argv[0]);
  return 2;
}
