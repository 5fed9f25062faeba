// A double free: two owners of one buffer both release it. Under fennick the
// second free stops the process with both stacks: where it was freed first
// and where it was allocated.
//
//   ternix run --fennick -- double_free_demo
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct owner {
  char* buffer;
};

__attribute__((noinline)) char* make_buffer() {
  char* b = static_cast<char*>(malloc(64));
  strcpy(b, "shared buffer");
  return b;
}

__attribute__((noinline)) void release(owner* o) { free(o->buffer); }

int main() {
  char* shared = make_buffer();
  owner first = {shared};
  owner second = {shared};
  printf("two owners of %p; both release it\n", static_cast<void*>(shared));
  fflush(stdout);
  release(&first);
  release(&second);
  printf("not reached under fennick\n");
  return 0;
}
