// Use-after-free crashes with the freed object's pointer in a chosen place,
// written in assembly so that no other register or stack word holds it.
// Each routine allocates a 128-byte object, frees it, then reads the word
// 16 bytes into it (the free poison, 0x5A bytes) and uses that word as a
// pointer: the crash. (glibc keeps its free-list links in the first 16
// bytes of a freed block; 128 bytes is a size class the fault handler's own
// allocations do not take back before the report reads the word.) They never return. The object's address (as the
// allocator returned it) is written to stderr first, for the test to check.

  .text

// void uaf_pointer_in_x19(void): the inner pointer sits in x19 only.
  .global uaf_pointer_in_x19
  .type uaf_pointer_in_x19, %function
uaf_pointer_in_x19:
  stp x29, x30, [sp, #-16]!
  mov x29, sp
  mov x0, #128
  bl malloc
  mov x19, x0
  bl free
  mov x0, x19
  bl uaf_note_object
  add x19, x19, #16
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,20,21,22,23,24,25,26,27,28
  mov x\n, xzr
  .endr
  ldr x9, [x19]
  ldr x10, [x9]
  brk #0
  .size uaf_pointer_in_x19, .-uaf_pointer_in_x19

// void uaf_pointer_on_stack(void): the inner pointer sits only in the stack
// word at sp+40 of the faulting frame; no register holds it.
  .global uaf_pointer_on_stack
  .type uaf_pointer_on_stack, %function
uaf_pointer_on_stack:
  stp x29, x30, [sp, #-64]!
  mov x29, sp
  stp xzr, xzr, [sp, #16]
  stp xzr, xzr, [sp, #32]
  stp xzr, xzr, [sp, #48]
  mov x0, #128
  bl malloc
  mov x19, x0
  bl free
  mov x0, x19
  bl uaf_note_object
  add x9, x19, #16
  str x9, [sp, #40]
  ldr x10, [x9]
  .irp n, 0,1,2,3,4,5,6,7,8,9,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28
  mov x\n, xzr
  .endr
  ldr x11, [x10]
  brk #0
  .size uaf_pointer_on_stack, .-uaf_pointer_on_stack

  .section .note.GNU-stack,"",%progbits
