// The general step of the walk by unwind tables, cfi_walk and
// unwind_backtrace. Everything here reads other functions' frames: no
// sanitizer instrumentation (UNWIND_NO_SANITIZE, walker.h).
#include "unwind/cfi_walker.h"

#include "platform/export.h"
#include "unwind/backtrace.h"

namespace unwind {
namespace {

// The range of `ranges` holding [addr, addr + size), moving from the
// signal stack to the interrupted stack once; -1 when none.
UNWIND_NO_SANITIZE int place(uint64_t addr, uint64_t size, StackRanges* ranges, int cur) {
  if (addr >= ranges->lo[cur] && addr <= ranges->hi[cur] - size) return cur;
  if (cur != 0) return -1;
  int to = range_of(*ranges, addr);
  if (to < 0 && add_interrupted_stack(addr, ranges)) to = range_of(*ranges, addr);
  if (to != 1 || addr > ranges->hi[1] - size) return -1;
  return 1;
}

UNWIND_NO_SANITIZE uint64_t read_word(uint64_t addr) { return *reinterpret_cast<const uint64_t*>(addr); }

// A rule that says how to find the CFA.
UNWIND_NO_SANITIZE bool step_by_rule(WalkState* s, Rule rule, StackRanges* ranges) {
  if (!rule.cfa_from_fp() && !s->sp_exact) return false;
  const uint64_t base = rule.cfa_from_fp() ? frame_address(s->fp) : s->sp;
  if (base == 0) return false;  // the frame pointer is not known
  const uint64_t cfa = base + static_cast<uint64_t>(rule.cfa_offset());
  if ((cfa & 7) != 0) return false;
  const int to = place(cfa - 8, 8, ranges, s->cur);
  if (to < 0) return false;
  if (to == s->cur && (cfa < s->sp || (cfa == s->sp && !(rule.ra_in_lr() && s->lr_valid)))) return false;
  uint64_t next_pc;
  if (rule.ra_in_lr()) {
    if (!s->lr_valid) return false;
    next_pc = s->lr;
  } else {
    const uint64_t slot = cfa + static_cast<uint64_t>(rule.ra_offset());
    if (place(slot, 8, ranges, to) != to) return false;
    next_pc = read_word(slot);
  }
  uint64_t next_fp = s->fp;
  if (rule.fp() == FpRule::kSaved) {
    const uint64_t slot = cfa + static_cast<uint64_t>(rule.fp_offset());
    if (place(slot, 8, ranges, to) != to) return false;
    next_fp = read_word(slot);
  } else if (rule.fp() == FpRule::kLost) {
    next_fp = 0;
  }
  s->pc = next_pc & kCodeAddressMask;
  s->sp = cfa;
  s->fp = next_fp;
  s->cur = to;
  s->sp_exact = true;
  return true;
}

// No rule: the frame record, if the frame pointer names one.
UNWIND_NO_SANITIZE bool step_by_frame_record(WalkState* s, StackRanges* ranges) {
  const uint64_t record = frame_address(s->fp);
  if (record == 0 || (record & 7) != 0) return false;
  const int to = place(record, kRecordSize, ranges, s->cur);
  if (to < 0 || (to == s->cur && record < s->sp)) return false;
  s->fp = read_word(record);
  s->pc = read_word(record + 8) & kCodeAddressMask;
  s->sp = record + kRecordSize;
  s->cur = to;
  // x86_64: the caller's stack pointer is right above the record; on
  // aarch64 the record may lie anywhere in the caller's frame.
  s->sp_exact = !prim::kHasLinkRegister;
  return true;
}

}  // namespace

UNWIND_NO_SANITIZE bool cfi_step(WalkState* s, uint64_t probe) {
  Rule rule;
  if (s->pc_exact) {
    rule = find_rule_in_tables(s->pc, s->sequence);
  } else {
    const uint32_t compact = probe <= compact_rule::kMask ? static_cast<uint32_t>(probe)
                                                          : find_return_rule_slow(s->pc, s->sequence);
    rule = compact == compact_rule::kTableOnly ? find_rule_in_tables(s->pc - 1, s->sequence)
                                               : compact_rule::expand(compact);
  }
  bool stepped = false;
  if (rule.kind() == RuleKind::kStep) {
    stepped = step_by_rule(s, rule, s->ranges);
  } else if (rule.kind() == RuleKind::kUnknown) {
    stepped = step_by_frame_record(s, s->ranges);
  }
  s->pc_exact = false;
  s->lr_valid = false;
  s->hi = s->ranges->hi[s->cur];
  return stepped;
}

UNWIND_NO_SANITIZE int cfi_walk(const WalkStart& start, StackRanges* ranges, uint64_t* out, int max, int skip) {
  return cfi_walk_with(start, ranges, max, skip, [out](long i, uint64_t pc) { out[i] = pc; });
}

}  // namespace unwind

// No heap, no lock; safe in a signal handler.
extern "C" TERNIX_EXPORT UNWIND_NO_SANITIZE __attribute__((noinline)) int unwind_backtrace(uint64_t* out, int max) {
  if (out == nullptr) return 0;
  // Our caller's pc is the first.
  const unwind::WalkStart start = UNWIND_CALLER_START();
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(start.sp, &ranges);
  return unwind::cfi_walk(start, &ranges, out, max, 0);
}

// No heap, no lock; safe in a signal handler.
extern "C" TERNIX_EXPORT UNWIND_NO_SANITIZE int unwind_backtrace_from(uint64_t pc, uint64_t sp, uint64_t fp, uint64_t* out,
                                                                      int max) {
  if (out == nullptr) return 0;
  const unwind::WalkStart start = {pc, sp, fp, 0, true, false};
  unwind::StackRanges ranges;
  unwind::current_stack_ranges(reinterpret_cast<uint64_t>(__builtin_frame_address(0)), &ranges);
  return unwind::cfi_walk(start, &ranges, out, max, 0);
}
