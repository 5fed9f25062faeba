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

// The walk between two frames, as the general step sees it. fp 0 stands
// for a frame pointer that is not known (lost, or never set): no rule can
// use it.
struct WalkState {
  uint64_t pc;
  uint64_t sp;
  uint64_t fp;
  uint64_t lr;
  uint64_t hi;        // the end of the range sp lies in: ranges->hi[cur]
  uint64_t sequence;  // the module list's counter when the walk began
  StackRanges* ranges;
  int cur;            // the range of `ranges` sp lies in
  bool pc_exact;      // first frame only: pc is an interrupted instruction
  bool lr_valid;      // first frame only
  bool sp_exact;      // false after a frame record on aarch64 (sp is only
                      // near) or for a misaligned start: no rule can use sp
};

// One step from the frame in `s` to its caller, for every rule and every
// change of stack range; false when the walk ends there. `probe` is what
// the rule cache gave for s->pc (probe_return_rule: a hit or a miss); a
// first frame with an exact pc looks its rule up itself. The walk's own
// loop takes the common frames.
UNWIND_NO_SANITIZE bool cfi_step(WalkState* s, uint64_t probe);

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
constexpr uint32_t kNoRule = compact_rule::kNoRule;
static_assert(compact_step(false, 48, -8, FpRule::kLost, 0) ==
                  (48 / 8 << compact_rule::kCfaShift | static_cast<uint32_t>(FpRule::kLost)),
              "a stack-pointer step is its CFA offset and frame-pointer rule");

template <uint64_t N>
__attribute__((always_inline)) inline uint64_t opaque_constant() {
  uint64_t v = N;
  asm("" : "+r"(v));
  return v;
}

}  // namespace cfi_detail

// Hands at most `max` pcs to sink(long i, pc), innermost first, after leaving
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
  WalkState s;
  s.sequence = modules_sequence();
  s.ranges = ranges;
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
  s.hi = ranges->hi[s.cur];
  const uint64_t generation = rule_cache::generation_bits(s.sequence);
  long i = -skip;  // the index of the next pc handed over
  // A first frame with an exact pc or the link register (a signal's
  // context), or a misaligned stack pointer, takes the general step; the
  // loop below then walks return addresses only (on x86_64 from an exact
  // sp: cfi_step leaves it so).
  if (__builtin_expect(s.pc_exact || s.lr_valid || !s.sp_exact, 0)) {
    if (s.pc == 0) return 0;
    if (i >= 0) sink(i, s.pc);
    if (++i == max) return max;
    if (!cfi_step(&s, probe_return_rule(s.pc, generation))) return i > 0 ? static_cast<int>(i) : 0;
  }
  uint64_t pc = s.pc, sp = s.sp, fp = s.fp, hi = s.hi;
  const long last = max;
  for (;;) {
    if (pc == 0) break;
    if (__builtin_expect(i >= 0, 1)) sink(i, pc);
    if (++i == last) break;
    const uint64_t probe = probe_return_rule(pc, generation);
    // A frame-pointer frame, or code without a rule (no table): on from
    // the frame record. (aarch64: the record may lie anywhere in a frame
    // without a rule, so the caller's sp is only near it.)
    if (__builtin_expect(probe == cfi_detail::kFrameRecord || probe == cfi_detail::kNoRule, 1)) {
      const uint64_t record = frame_address(fp);
      if (__builtin_expect((record & 7) == 0 && record >= sp && record <= hi - kRecordSize, 1)) {
        const uint64_t* words = reinterpret_cast<const uint64_t*>(record);
        fp = words[0];
        pc = words[1] & kCodeAddressMask;
        sp = record + kRecordSize;
        if constexpr (prim::kHasLinkRegister) s.sp_exact = probe != cfi_detail::kNoRule;
        continue;
      }
    } else if (probe < compact_rule::kSpStepLimit && (!prim::kHasLinkRegister || s.sp_exact)) {
      // A stack-pointer step. For the usual CFA offsets (multiples of 16
      // at call sites on both machines) the offset comes from a branch of
      // this switch, not from the rule: the processor predicts the branch,
      // so the next frame's load need not wait for the rule's look-up, and
      // the walk runs at the speed of the stack's loads.
      uint64_t cfa, next_fp;
      switch (probe >> compact_rule::kCfaShift) {
#define UNWIND_SP_STEP_CASE(n)                  \
  case n / 8:                                   \
    cfa = sp + cfi_detail::opaque_constant<n>(); \
    break;
        UNWIND_SP_STEP_CASE(16) UNWIND_SP_STEP_CASE(32) UNWIND_SP_STEP_CASE(48) UNWIND_SP_STEP_CASE(64)
        UNWIND_SP_STEP_CASE(80) UNWIND_SP_STEP_CASE(96) UNWIND_SP_STEP_CASE(112) UNWIND_SP_STEP_CASE(128)
        UNWIND_SP_STEP_CASE(144) UNWIND_SP_STEP_CASE(160) UNWIND_SP_STEP_CASE(176) UNWIND_SP_STEP_CASE(192)
        UNWIND_SP_STEP_CASE(208) UNWIND_SP_STEP_CASE(224) UNWIND_SP_STEP_CASE(240) UNWIND_SP_STEP_CASE(256)
#undef UNWIND_SP_STEP_CASE
        case 0:
          goto general;  // no CFA offset: not a frame
        default:
          cfa = sp + compact_rule::cfa_offset(static_cast<uint32_t>(probe));
      }
      if (__builtin_expect(cfa > hi, 0)) goto general;
      switch (compact_rule::fp(static_cast<uint32_t>(probe))) {
        case FpRule::kSame:
          next_fp = fp;
          break;
        case FpRule::kSaved: {
          // The slot lies below the CFA (the compact form keeps it so), so
          // at most at cfa - 8 <= hi - 8.
          const uint64_t slot = cfa + static_cast<uint64_t>(compact_rule::fp_offset(static_cast<uint32_t>(probe)));
          if (__builtin_expect(slot < sp, 0)) goto general;
          next_fp = *reinterpret_cast<const uint64_t*>(slot);
          break;
        }
        default:
          next_fp = 0;
      }
      pc = *reinterpret_cast<const uint64_t*>(cfa - 8) & kCodeAddressMask;
      sp = cfa;
      fp = next_fp;
      continue;
    }
  general:
    s.pc = pc;
    s.sp = sp;
    s.fp = fp;
    if (!cfi_step(&s, probe)) break;
    pc = s.pc;
    sp = s.sp;
    fp = s.fp;
    hi = s.hi;
  }
  return i > 0 ? static_cast<int>(i) : 0;
}

// cfi_walk_with, writing the pcs to out[0..max).
UNWIND_NO_SANITIZE int cfi_walk(const WalkStart& start, StackRanges* ranges, uint64_t* out, int max, int skip);

}  // namespace unwind

#endif  // TERNIX_UNWIND_CFI_WALKER_H
