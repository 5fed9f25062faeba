// The stack walk of every call-stack function: one rule look-up per frame
// (the modules' unwind tables behind a cache, see modules.h), and the
// frame-pointer record where a pc has no usable rule. It works through code
// built without frame pointers and through frameless leaves. Internal to
// libternix.
//
// The rules every walk keeps: it reads only inside the thread's stack
// ranges (stack_bounds.h), 8-byte aligned; each step moves the stack
// pointer strictly upward (or uses up the link register, valid only in
// the first frame), so it ends; it stops at a missing rule without a
// usable frame pointer, at the outermost frame, at a null return address,
// or after skip + max frames. No heap, no lock: safe in a signal handler.
#ifndef TERNIX_UNWIND_CFI_WALKER_H
#define TERNIX_UNWIND_CFI_WALKER_H

#include <stdint.h>

#include "platform/prim.h"
#include "unwind/cfi_rule.h"
#include "unwind/modules.h"
#include "unwind/stack_bounds.h"
#include "unwind/walker.h"

namespace unwind {

// Where a walk starts: the first frame's pc and the registers that find
// its caller.
struct WalkStart {
  uint64_t pc;     // the first frame's pc (handed over first)
  uint64_t sp;     // its stack pointer (its CFA is found from here)
  uint64_t fp;     // the frame pointer register
  uint64_t lr;     // the link register (aarch64), when lr_valid
  bool pc_exact;   // pc is an interrupted instruction, not a return address
  bool lr_valid;
};

// The caller's state at the entry of the function that expands this: its
// pc (our return address), its stack pointer (our CFA) and its frame
// pointer (saved in our frame record, which this forces).
#define UNWIND_CALLER_START()                                                                    \
  ::unwind::WalkStart {                                                                          \
    reinterpret_cast<uint64_t>(__builtin_return_address(0)),                                     \
        reinterpret_cast<uint64_t>(__builtin_dwarf_cfa()),                                       \
        *static_cast<const uint64_t*>(__builtin_frame_address(0)), 0, false, false               \
  }

namespace cfi_detail {

// The range of `ranges` holding [addr, addr + size), moving from the
// signal stack to the interrupted stack once; -1 when none.
__attribute__((always_inline)) inline int place(uint64_t addr, uint64_t size, StackRanges* ranges, int cur) {
  if (addr >= ranges->lo[cur] && addr <= ranges->hi[cur] - size) return cur;
  if (cur != 0) return -1;
  int to = range_of(*ranges, addr);
  if (to < 0 && add_interrupted_stack(addr, ranges)) to = range_of(*ranges, addr);
  if (to != 1 || addr > ranges->hi[1] - size) return -1;
  return 1;
}

}  // namespace cfi_detail

// Hands at most `max` pcs to sink(i, pc), innermost first, after leaving
// out the first `skip`; returns the number handed over. `ranges` come from
// current_stack_ranges (and may gain the interrupted stack).
template <typename Sink>
UNWIND_NO_SANITIZE __attribute__((always_inline)) inline int cfi_walk_with(
    const WalkStart& start, StackRanges* ranges, int max, int skip, Sink&& sink) {
  if (skip < 0) skip = 0;
  if (skip > kMaxSkip) skip = kMaxSkip;
  if (max <= 0 || ranges->count == 0) return 0;
  const uint64_t sequence = modules_sequence();
  uint64_t pc = start.pc & kCodeAddressMask;
  uint64_t sp = frame_address(start.sp);
  uint64_t fp = start.fp;
  uint64_t lr = start.lr & kCodeAddressMask;
  bool pc_exact = start.pc_exact;
  bool lr_valid = start.lr_valid && prim::kHasLinkRegister;
  bool sp_exact = true;
  bool fp_valid = true;
  int cur = range_of(*ranges, sp);
  if (cur < 0 && add_interrupted_stack(sp, ranges)) cur = range_of(*ranges, sp);
  if (cur < 0) return 0;
  int written = 0;
  for (;;) {
    if (pc == 0) return written;
    if (__builtin_expect(skip > 0, 0)) {
      --skip;
    } else {
      sink(written++, pc);
      if (written == max) return written;
    }
    // The frame record the frame pointer names, read before the rule is
    // known: where the rule says this is a frame-pointer frame, the walk
    // goes on from it without waiting for the rule's look-up, one load
    // per frame as in a frame-pointer walk.
    const uint64_t record = frame_address(fp);
    const bool record_here = fp_valid && (record & 7) == 0 && record >= sp && record >= ranges->lo[cur] &&
                             record <= ranges->hi[cur] - kRecordSize;
    uint64_t record_fp = 0, record_pc = 0;
    if (record_here) {
      record_fp = reinterpret_cast<const uint64_t*>(record)[0];
      record_pc = reinterpret_cast<const uint64_t*>(record)[1];
    }
    const Rule rule = find_rule(pc_exact ? pc : pc - 1, sequence);
    uint64_t next_pc, next_sp, next_fp = fp;
    int to;
    if (rule.is_frame_record() && record_here) {
      next_fp = record_fp;
      next_pc = record_pc;
      next_sp = record + static_cast<uint64_t>(rule.cfa_offset());
      to = cur;
      sp_exact = true;
    } else if (__builtin_expect(rule.kind() == RuleKind::kStep, 1)) {
      if (rule.cfa_from_fp() ? !fp_valid : !sp_exact) return written;
      const uint64_t cfa = (rule.cfa_from_fp() ? frame_address(fp) : sp) + static_cast<uint64_t>(rule.cfa_offset());
      if ((cfa & 7) != 0) return written;
      to = cfi_detail::place(cfa - 8, 8, ranges, cur);
      if (to < 0) return written;
      if (to == cur && (cfa < sp || (cfa == sp && !(rule.ra_in_lr() && lr_valid)))) return written;
      if (rule.ra_in_lr()) {
        if (!lr_valid) return written;
        next_pc = lr;
      } else {
        const uint64_t slot = cfa + static_cast<uint64_t>(rule.ra_offset());
        if (cfi_detail::place(slot, 8, ranges, to) != to) return written;
        next_pc = *reinterpret_cast<const uint64_t*>(slot);
      }
      if (rule.fp() == FpRule::kSaved) {
        const uint64_t slot = cfa + static_cast<uint64_t>(rule.fp_offset());
        if (cfi_detail::place(slot, 8, ranges, to) != to) return written;
        next_fp = *reinterpret_cast<const uint64_t*>(slot);
      } else if (rule.fp() == FpRule::kLost) {
        fp_valid = false;
      }
      next_sp = cfa;
      sp_exact = true;
    } else if (rule.kind() == RuleKind::kUnknown) {
      // No rule: the frame record, if the frame pointer names one.
      if (!fp_valid) return written;
      const uint64_t record = frame_address(fp);
      if ((record & 7) != 0) return written;
      to = cfi_detail::place(record, kRecordSize, ranges, cur);
      if (to < 0 || (to == cur && record < sp)) return written;
      const uint64_t* words = reinterpret_cast<const uint64_t*>(record);
      next_fp = words[0];
      next_pc = words[1];
      next_sp = record + kRecordSize;
      // x86_64: the caller's stack pointer is right above the record; on
      // aarch64 the record may lie anywhere in the caller's frame.
      sp_exact = !prim::kHasLinkRegister;
    } else {
      return written;  // the outermost frame
    }
    cur = to;
    pc = next_pc & kCodeAddressMask;
    sp = next_sp;
    fp = next_fp;
    pc_exact = false;
    lr_valid = false;
  }
}

// cfi_walk_with, writing the pcs to out[0..max).
UNWIND_NO_SANITIZE int cfi_walk(const WalkStart& start, StackRanges* ranges, uint64_t* out, int max, int skip);

}  // namespace unwind

#endif  // TERNIX_UNWIND_CFI_WALKER_H
