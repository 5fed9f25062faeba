// void fill_registers_and_fault(uintptr_t bad_address)
// Puts a known value in every general register, x1-x30 (x_n = 0x7e57000000000000 + n),
// keeps the bad address in x0 and loads from it. Never returns: the test's
// SIGSEGV handler leaves by siglongjmp, which restores the callee-saved
// registers this routine clobbers.
  .text
  .global fill_registers_and_fault
  .type fill_registers_and_fault, %function
fill_registers_and_fault:
  .irp n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
  movz x\n, #0x7e57, lsl #48
  movk x\n, #\n
  .endr
  ldr xzr, [x0]
  brk #0
  .size fill_registers_and_fault, .-fill_registers_and_fault
  .section .note.GNU-stack,"",%progbits
