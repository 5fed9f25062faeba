// A use-after-free: a list node is freed, then the code follows the pointer
// stored in it. Under fennick the freed node is poisoned (bytes 0x5A), the
// loaded pointer is garbage, the process crashes, and the crash dump's abort
// message names the node with its allocation and free stacks. (The link is
// not the node's first field: the allocator keeps its own list pointer in
// the first 16 bytes of a freed block.)
//
//   ternix run --fennick -- uaf_demo
#include <stdio.h>
#include <stdlib.h>

struct node {
  long value;
  long id;
  node* next;
  char name[40];
};

__attribute__((noinline)) node* make_list(int count) {
  node* head = nullptr;
  for (int i = 0; i < count; ++i) {
    node* n = static_cast<node*>(malloc(sizeof(node)));
    n->next = head;
    n->value = i;
    snprintf(n->name, sizeof n->name, "node %d", i);
    head = n;
  }
  return head;
}

__attribute__((noinline)) void drop_head(node* head) { free(head); }

// Reads through the freed node: the pointer it loads is the poison.
__attribute__((noinline)) long second_value(node* volatile* head) {
  node* first = *head;
  node* second = first->next;
  return second->value;
}

int main() {
  node* volatile head = make_list(4);
  printf("list of 4 nodes, head %p; freeing the head, then reading through it\n", static_cast<void*>(head));
  fflush(stdout);
  drop_head(head);
  printf("value %ld\n", second_value(&head));
  return 0;
}
