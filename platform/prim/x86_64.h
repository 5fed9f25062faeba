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

// Bytes of the faulting instruction memory_base_register looks at.
constexpr int kInstructionWindow = 15;

namespace detail {

// Register numbers of the instruction encoding (rax, rcx, rdx, rbx, rsp,
// rbp, rsi, rdi, r8...) in register_name's order.
inline int encoded_register(int n) {
  static const int order[16] = {0, 2, 3, 1, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
  return order[n & 15];
}

// One-byte opcodes followed by a ModRM byte.
inline bool one_byte_has_modrm(uint8_t op) {
  if (op < 0x40) return (op & 7) < 4;  // add, or, adc, sbb, and, sub, xor, cmp
  switch (op) {
    case 0x63: case 0x69: case 0x6B: case 0x80: case 0x81: case 0x83: case 0x84: case 0x85: case 0x86:
    case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8F: case 0xC0: case 0xC1: case 0xC6:
    case 0xC7: case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xF6: case 0xF7: case 0xFE: case 0xFF:
      return true;
    default:
      return false;
  }
}

// Two-byte (0f xx) opcodes without a ModRM byte.
inline bool two_byte_lacks_modrm(uint8_t op) {
  return op == 0x05 || op == 0x06 || op == 0x07 || op == 0x08 || op == 0x09 || op == 0x0B || op == 0x30 ||
         op == 0x31 || op == 0x32 || op == 0x33 || op == 0x34 || op == 0x35 || op == 0x77 || op == 0xA0 ||
         op == 0xA1 || op == 0xA2 || op == 0xA8 || op == 0xA9 || (op >= 0x80 && op <= 0x8F) ||
         (op >= 0xC8 && op <= 0xCF);
}

// The base register of the memory operand a ModRM byte (and its SIB byte)
// describe, or -1: a register operand, rip-relative or absolute.
inline int modrm_base(const uint8_t* p, const uint8_t* end, bool rex_b) {
  if (p >= end) return -1;
  const int mod = p[0] >> 6;
  const int rm = p[0] & 7;
  if (mod == 3) return -1;
  if (rm == 4) {
    if (p + 1 >= end) return -1;
    const int base = p[1] & 7;
    if (base == 5 && mod == 0) return -1;
    return encoded_register(base | (rex_b ? 8 : 0));
  }
  if (rm == 5 && mod == 0) return -1;
  return encoded_register(rm | (rex_b ? 8 : 0));
}

}  // namespace detail

// The register (in register_name's order) that holds the base address of
// the memory access made by the instruction at `code` (n bytes of it), or
// -1 when the instruction has none or is not one this knows: the common
// loads, stores and arithmetic on memory, with legacy, REX, VEX and EVEX
// prefixes, and the string instructions with one implicit operand. Pure.
inline int memory_base_register(const uint8_t* code, int n) {
  const uint8_t* p = code;
  const uint8_t* end = code + (n < kInstructionWindow ? n : kInstructionWindow);
  while (p < end && (*p == 0x66 || *p == 0x67 || *p == 0xF0 || *p == 0xF2 || *p == 0xF3 || *p == 0x2E ||
                     *p == 0x3E || *p == 0x26 || *p == 0x36 || *p == 0x64 || *p == 0x65))
    ++p;
  if (p >= end) return -1;
  if (*p == 0xC5 && p + 3 < end) return detail::modrm_base(p + 3, end, false);  // VEX, 2 bytes
  if (*p == 0xC4 && p + 4 < end) return detail::modrm_base(p + 4, end, !(p[1] & 0x20));  // VEX, 3 bytes
  if (*p == 0x62 && p + 5 < end) return detail::modrm_base(p + 5, end, !(p[1] & 0x20));  // EVEX
  bool rex_b = false;
  if ((*p & 0xF0) == 0x40) {
    rex_b = (*p & 1) != 0;
    ++p;
  }
  if (p >= end) return -1;
  const uint8_t op = *p++;
  switch (op) {
    case 0xAA: case 0xAB: case 0xAE: case 0xAF: return detail::encoded_register(7);  // stos, scas: [rdi]
    case 0xAC: case 0xAD: return detail::encoded_register(6);                          // lods: [rsi]
    default: break;
  }
  if (op != 0x0F) return detail::one_byte_has_modrm(op) ? detail::modrm_base(p, end, rex_b) : -1;
  if (p >= end) return -1;
  const uint8_t op2 = *p++;
  if (op2 == 0x38) return detail::modrm_base(p + 1, end, rex_b);  // 0f 38 xx /r
  if (op2 == 0x3A) return detail::modrm_base(p + 1, end, rex_b);  // 0f 3a xx /r ib
  return detail::two_byte_lacks_modrm(op2) ? -1 : detail::modrm_base(p, end, rex_b);
}

// Enables the tagged-address ABI where there is one; there is none here.
inline bool enable_tagged_addresses() { return false; }

}  // namespace prim

#endif  // TERNIX_PLATFORM_PRIM_X86_64_H
