// x86_64: heap pointers carry no tag; user addresses have 47 bits.
#ifndef TERNIX_PLATFORM_PRIM_X86_64_H
#define TERNIX_PLATFORM_PRIM_X86_64_H

#include <signal.h>
#include <stdint.h>
#include <ucontext.h>

namespace prim {

constexpr bool kIsAarch64 = false;  // for code that decodes instructions
constexpr bool kHeapPointersTagged = false;
constexpr unsigned kHeapTag = 0;  // unused: nothing is tagged here
constexpr int kUserAddressBits = 47;

// General registers of a signal context, in a fixed order, with their usual
// names. The stack pointer is one of them ("rsp").
constexpr int kRegisterCount = 16;
inline const char* register_name(int i) {
  static const char* const names[kRegisterCount] = {
      "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  return (i >= 0 && i < kRegisterCount) ? names[i] : "?";
}
inline uint64_t register_value(const ucontext_t* uc, int i) {
  static const int index[kRegisterCount] = {
      REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP,
      REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return (i >= 0 && i < kRegisterCount) ? static_cast<uint64_t>(uc->uc_mcontext.gregs[index[i]]) : 0;
}
inline uint64_t context_sp(const ucontext_t* uc) { return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]); }
inline uint64_t context_pc(const ucontext_t* uc) { return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]); }
inline uint64_t context_fp(const ucontext_t* uc) { return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]); }

// Call-frame information (DWARF register numbers of .eh_frame): the stack
// pointer, the frame pointer, and the column of the return address. There
// is no link register: a return address always lies on the stack.
constexpr int kDwarfSp = 7;
constexpr int kDwarfFp = 6;
constexpr int kDwarfReturnColumn = 16;
constexpr bool kHasLinkRegister = false;
inline uint64_t context_lr(const ucontext_t*) { return 0; }

// Enables the tagged-address ABI where there is one; there is none here.
inline bool enable_tagged_addresses() { return false; }

}  // namespace prim

#endif  // TERNIX_PLATFORM_PRIM_X86_64_H
