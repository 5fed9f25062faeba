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

// The walk's registers between two frames. fp 0 stands for a frame
// pointer that is not known (lost, or never set): no rule can use it.
struct WalkState {
  uint64_t pc;
  uint64_t sp;
  uint64_t fp;
  uint64_t lr;
  int cur;         // the range of `ranges` sp lies in
  bool pc_exact;   // first frame only: pc is an interrupted instruction
  bool lr_valid;   // first frame only
  bool sp_exact;   // false after a frame record on aarch64 (sp is only
                   // near) or for a misaligned start: no rule can use sp
};

// One step from the frame in `s` to its caller by the rule at `key` (its
// compact form from the cache), for every rule and every change of stack
// range; false when the walk ends there. The walk's own loop takes the
// common frames itself.
UNWIND_NO_SANITIZE bool cfi_step(WalkState* s, uint32_t compact, uint64_t key, uint64_t sequence,
                                 StackRanges* ranges);

namespace cfi_detail {

constexpr uint32_t compact_step(bool cfa_from_fp, int64_t cfa_offset, int64_t ra_offset, FpRule fp, int64_t fp_offset) {
  Rule rule;
  Rule::make(cfa_from_fp, cfa_offset, false, ra_offset, fp, fp_offset, &rule);
  return compact_rule::compact(rule);
}

// A frame-pointer frame as x86_64 compilers lay it out: CFA = fp + 16, the
// return address and the caller's frame pointer in the frame record at fp.
constexpr uint32_t kFrameRecord = compact_step(true, 16, -8, FpRule::kSaved, -16);
static_assert(compact_rule::expand(kFrameRecord).is_frame_record(), "the record at fp");
constexpr uint32_t kNoRule = compact_rule::compact(Rule::unknown());

// A step from the stack pointer with the return address right below the
// CFA (every frame of x86_64 code without frame pointers): the bits that
// say so, whatever the CFA offset and the frame pointer's rule.
constexpr uint32_t kSpStepMask = 0xf | (0xfu << 16);
constexpr uint32_t kSpStep = compact_step(false, 0, -8, FpRule::kSame, 0);
static_assert(kSpStep == 1, "kind step, from sp, return address at CFA - 8");

template <uint64_t N>
__attribute__((always_inline)) inline uint64_t opaque_constant() {
  uint64_t v = N;
  asm("" : "+r"(v));
  return v;
}

// The CFA offset of a stack-pointer step, or 0 when the loop leaves it to
// cfi_step (a frame without one). For the usual offsets the value comes
// from a branch on the offset, not from the rule itself: the processor
// predicts the branch, so the next frame's load need not wait for the
// rule's look-up, and the walk runs at the speed of the stack's loads.
__attribute__((always_inline)) inline uint64_t predicted_cfa_offset(uint32_t compact) {
  const uint64_t offset = compact_rule::cfa_offset(compact);
  switch (offset) {
#define UNWIND_OFFSET_CASE(n) \
  case n:                     \
    return opaque_constant<n>();
    UNWIND_OFFSET_CASE(8) UNWIND_OFFSET_CASE(16) UNWIND_OFFSET_CASE(24) UNWIND_OFFSET_CASE(32)
    UNWIND_OFFSET_CASE(40) UNWIND_OFFSET_CASE(48) UNWIND_OFFSET_CASE(56) UNWIND_OFFSET_CASE(64)
    UNWIND_OFFSET_CASE(72) UNWIND_OFFSET_CASE(80) UNWIND_OFFSET_CASE(88) UNWIND_OFFSET_CASE(96)
    UNWIND_OFFSET_CASE(104) UNWIND_OFFSET_CASE(112) UNWIND_OFFSET_CASE(120) UNWIND_OFFSET_CASE(128)
#undef UNWIND_OFFSET_CASE
    default:
      return offset;
  }
}

}  // namespace cfi_detail

// Hands at most `max` pcs to sink(i, pc), innermost first, after leaving
// out the first `skip`; returns the number handed over. `ranges` come from
// current_stack_ranges (and may gain the interrupted stack).
//
// The loop takes the frames nearly every walk is made of, each by one
// compare of the cached rule with a pattern: a frame-pointer frame or code
// without a rule (on from the frame record, one load per frame as in a
// frame-pointer walk) and a stack-pointer step with the return address
// below the CFA. Everything else, and every move to another stack range,
// goes to cfi_step. Both keep the rules above: reads inside the current
// range, sp strictly upward.
template <typename Sink>
UNWIND_NO_SANITIZE __attribute__((always_inline)) inline int cfi_walk_with(
    const WalkStart& start, StackRanges* ranges, int max, int skip, Sink&& sink) {
  if (skip < 0) skip = 0;
  if (skip > kMaxSkip) skip = kMaxSkip;
  if (max <= 0 || ranges->count == 0) return 0;
  const uint64_t sequence = modules_sequence();
  const uint64_t generation = rule_cache::generation_bits(sequence);
  WalkState s;
  s.pc = start.pc & kCodeAddressMask;
  s.sp = frame_address(start.sp);
  s.fp = start.fp;
  s.lr = start.lr & kCodeAddressMask;
  s.pc_exact = start.pc_exact;
  s.lr_valid = start.lr_valid && prim::kHasLinkRegister;
  s.sp_exact = (s.sp & 7) == 0;  // a stack pointer rule needs an aligned one
  s.cur = range_of(*ranges, s.sp);
  if (s.cur < 0 && add_interrupted_stack(s.sp, ranges)) s.cur = range_of(*ranges, s.sp);
  if (s.cur < 0) return 0;
  int i = -skip;  // the index of the next pc handed over
  // A first frame with an exact pc or the link register (a signal's
  // context), or a misaligned stack pointer, takes the general step; the
  // loop below then walks return addresses only, from an exact sp (on
  // x86_64: cfi_step leaves it so).
  if (__builtin_expect(s.pc_exact || s.lr_valid || !s.sp_exact, 0)) {
    if (s.pc == 0) return 0;
    if (i >= 0) sink(i, s.pc);
    if (++i == max) return max;
    const uint64_t key = s.pc_exact ? s.pc : s.pc - 1;
    if (!cfi_step(&s, find_rule(key, sequence), key, sequence, ranges)) return i > 0 ? i : 0;
  }
  uint64_t pc = s.pc, sp = s.sp, fp = s.fp;
  uint64_t hi = ranges->hi[s.cur];
  bool sp_exact = s.sp_exact;
  for (;;) {
    if (pc == 0) break;
    if (__builtin_expect(i >= 0, 1)) sink(i, pc);
    if (++i == max) break;
    const uint64_t key = pc - 1;
    const uint64_t probe = probe_rule(key, generation);
    // A frame-pointer frame, or code without a rule (no table): on from
    // the frame record. (aarch64: the record may lie anywhere in a frame
    // without a rule, so the caller's sp is only near it.)
    if (probe == cfi_detail::kFrameRecord || probe == cfi_detail::kNoRule) {
      const uint64_t record = frame_address(fp);
      if (__builtin_expect((record & 7) == 0 && record >= sp && record <= hi - kRecordSize, 1)) {
        const uint64_t* words = reinterpret_cast<const uint64_t*>(record);
        fp = words[0];
        pc = words[1] & kCodeAddressMask;
        sp = record + kRecordSize;
        if constexpr (prim::kHasLinkRegister) sp_exact = probe != cfi_detail::kNoRule;
        continue;
      }
    } else if ((probe & (cfi_detail::kSpStepMask | ~uint64_t{compact_rule::kMask})) == cfi_detail::kSpStep &&
               (!prim::kHasLinkRegister || sp_exact)) {
      const uint32_t rule = static_cast<uint32_t>(probe);
      const uint64_t offset = cfi_detail::predicted_cfa_offset(rule);
      const uint64_t cfa = sp + offset;
      if (__builtin_expect(offset != 0 && cfa <= hi, 1)) {
        const FpRule fp_rule = compact_rule::fp(rule);
        uint64_t next_fp = fp;
        if (fp_rule == FpRule::kSaved) {
          // Between sp and the return address's slot (cfa - 8 <= hi - 8).
          const uint64_t slot = cfa + static_cast<uint64_t>(compact_rule::fp_offset(rule));
          if (__builtin_expect(slot < sp, 0)) goto general;
          next_fp = *reinterpret_cast<const uint64_t*>(slot);
        } else if (fp_rule == FpRule::kLost) {
          next_fp = 0;
        }
        pc = *reinterpret_cast<const uint64_t*>(cfa - 8) & kCodeAddressMask;
        sp = cfa;
        fp = next_fp;
        continue;
      }
    }
  general:
    // Anything else: the general step, on a copy of the registers (so that
    // they stay in registers here).
    {
      const uint32_t rule = probe <= compact_rule::kMask ? static_cast<uint32_t>(probe) : find_rule_slow(key, sequence);
      WalkState general = s;
      general.pc = pc;
      general.sp = sp;
      general.fp = fp;
      general.pc_exact = false;
      general.lr_valid = false;
      general.sp_exact = sp_exact;
      if (!cfi_step(&general, rule, key, sequence, ranges)) break;
      s.cur = general.cur;
      pc = general.pc;
      sp = general.sp;
      fp = general.fp;
      sp_exact = general.sp_exact;
      hi = ranges->hi[s.cur];
    }
  }
  return i > 0 ? i : 0;
}

// cfi_walk_with, writing the pcs to out[0..max).
UNWIND_NO_SANITIZE int cfi_walk(const WalkStart& start, StackRanges* ranges, uint64_t* out, int max, int skip);

}  // namespace unwind

#endif  // TERNIX_UNWIND_CFI_WALKER_H
