// aarch64: the allocator tags heap pointers with 0xB4 in the top byte
// (top-byte-ignore); user addresses have 48 bits.
#ifndef TERNIX_PLATFORM_PRIM_AARCH64_H
#define TERNIX_PLATFORM_PRIM_AARCH64_H

#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <ucontext.h>

#ifndef PR_SET_TAGGED_ADDR_CTRL
#define PR_SET_TAGGED_ADDR_CTRL 55
#endif
#ifndef PR_TAGGED_ADDR_ENABLE
#define PR_TAGGED_ADDR_ENABLE (1UL << 0)
#endif

namespace prim {

constexpr bool kIsAarch64 = true;  // for code that decodes instructions
constexpr bool kHeapPointersTagged = true;
constexpr unsigned kHeapTag = 0xB4;
constexpr int kUserAddressBits = 48;

// x0-x30, then sp as "x31".
constexpr int kRegisterCount = 32;
inline const char* register_name(int i) {
  static const char* const names[kRegisterCount] = {
      "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
      "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
      "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "x31"};
  return (i >= 0 && i < kRegisterCount) ? names[i] : "?";
}
inline uint64_t register_value(const ucontext_t* uc, int i) {
  if (i >= 0 && i < 31) return uc->uc_mcontext.regs[i];
  if (i == 31) return uc->uc_mcontext.sp;
  return 0;
}
inline uint64_t context_sp(const ucontext_t* uc) { return uc->uc_mcontext.sp; }
inline uint64_t context_pc(const ucontext_t* uc) { return uc->uc_mcontext.pc; }
inline uint64_t context_fp(const ucontext_t* uc) { return uc->uc_mcontext.regs[29]; }

// Call-frame information (DWARF register numbers of .eh_frame): sp, the
// frame pointer x29, and the return address column x30, the link register
// (a leaf, or a prologue before it saves x30, leaves it there).
constexpr int kDwarfSp = 31;
constexpr int kDwarfFp = 29;
constexpr int kDwarfReturnColumn = 30;
constexpr bool kHasLinkRegister = true;
inline uint64_t context_lr(const ucontext_t* uc) { return uc->uc_mcontext.regs[30]; }

// Bytes of the faulting instruction memory_base_register looks at.
constexpr int kInstructionWindow = 4;

// The register (in register_name's order: x0-x30, sp as 31) that holds the
// base address of the load or store at `code`, or -1: every instruction of
// the load/store group names it in bits 5-9, except the pc-relative literal
// loads. Pure.
inline int memory_base_register(const uint8_t* code, int n) {
  if (n < 4) return -1;
  const uint32_t insn = static_cast<uint32_t>(code[0]) | static_cast<uint32_t>(code[1]) << 8 |
                        static_cast<uint32_t>(code[2]) << 16 | static_cast<uint32_t>(code[3]) << 24;
  if ((insn & 0x0a000000u) != 0x08000000u) return -1;  // not a load or store
  if ((insn & 0x3b000000u) == 0x18000000u) return -1;  // literal: pc-relative
  return static_cast<int>((insn >> 5) & 31);
}

// Lets tagged pointers be passed to system calls. False when the kernel
// refuses (before Linux 5.4, or abi.tagged_addr_disabled set): then heap
// pointers must stay untagged, or every system call on a heap buffer fails.
inline bool enable_tagged_addresses() { return prctl(PR_SET_TAGGED_ADDR_CTRL, PR_TAGGED_ADDR_ENABLE, 0, 0, 0) == 0; }

}  // namespace prim

#endif  // TERNIX_PLATFORM_PRIM_AARCH64_H
