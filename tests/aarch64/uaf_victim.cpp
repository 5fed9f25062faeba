// A program that dies of a use-after-free, for the fault report's tests:
//   uaf_victim x19     the freed object's inner pointer in x19
//   uaf_victim stack   the same pointer in a stack word at sp+40
// It writes "object 0x<address>" (the pointer malloc returned) to stderr,
// then dies of SIGSEGV; exit status 2 for an unknown mode.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

extern "C" void uaf_pointer_in_x19(void);
extern "C" void uaf_pointer_on_stack(void);

// Called between the free and the crash: no heap use, no stdio.
extern "C" void uaf_note_object(void* object) {
  char text[40] = "object 0x";
  char* end = text + strlen(text);
  uint64_t value = reinterpret_cast<uint64_t>(object);
  for (int shift = 60; shift >= 0; shift -= 4) *end++ = "0123456789abcdef"[(value >> shift) & 0xF];
  *end++ = '\n';
  ssize_t ignored = write(2, text, end - text);
  (void)ignored;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "x19") == 0) uaf_pointer_in_x19();
  if (argc == 2 && strcmp(argv[1], "stack") == 0) uaf_pointer_on_stack();
  return 2;
}
